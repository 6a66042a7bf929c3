"""A graph in words: the nodes a target needs, what each does and the columns it outputs.

`explain` reads the typed plan: the nodes the target needs in dependency order, each with
its kind, a readable name, its inputs, its table operations in plain words and its output
columns with their types, worked out without computing any rows. A node whose columns
cannot be worked out is shown with the reason, and the nodes that read it without columns,
so a broken graph can be read as well as a sound one. The pictures (picture.py) draw the
same `View`.
"""

from __future__ import annotations

import hashlib
import re
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from . import words
from .engine import ordered
from .errors import GraphError
from .plan import C, Graph, N, Node, collector_paused, parse_graph
from .types import Typed

if TYPE_CHECKING:
    from .backends import NodeFigures
    from .profile import Profile

# A generated node name ends in "@" and seven letters or digits; names of nodes made from
# other nodes (joins, fork branches) hold their names too.
SUFFIX = re.compile(r"@([A-Za-z0-9]{7})")
SHOWN_SUFFIX = 3
# Explaining computes no rows, so any depth the dependency walk can take is allowed.
MAX_DEPTH = 10**9


def short_name(name: str) -> str:
    """A generated name with its random suffixes shortened: 'join_…@k3F', 'tbl_from_source_nodes_@x1Y'.

    Names embedding several generated names keep their first word (or a fork's whole
    prefix), the text around the last suffix and the start of that suffix.
    """
    parts = SUFFIX.split(name)  # text, suffix, text, suffix, ..., text
    count = len(parts) // 2
    if count == 0:
        return name
    if count == 1:
        return f"{parts[0]}@{parts[1][:SHOWN_SUFFIX]}{parts[2]}"
    head = "join_" if parts[0].startswith("join_") else parts[0]
    return f"{head}…{parts[-3]}@{parts[-2][:SHOWN_SUFFIX]}{parts[-1]}"


def short_names(names: Iterable[str]) -> dict[str, str]:
    """Each name's short form; names whose short forms coincide keep their full name."""
    names = list(names)
    shorts = {n: short_name(n) for n in names}
    seen: dict[str, int] = {}
    for s in shorts.values():
        seen[s] = seen.get(s, 0) + 1
    return {n: (s if seen[s] == 1 or s == n else n) for n, s in shorts.items()}


@dataclass
class NodeView:
    """One node as shown: its names, kind, inputs, what it does and its columns (None when unknown)."""

    name: str
    short: str
    kind: str
    inputs: list[str]
    lines: list[str]
    columns: dict[str, str] | None
    error: str | None = None
    figures: NodeFigures | None = None


@dataclass
class Cluster:
    """A group of nodes drawn together: one branch of a fork, or one level of a breakdown."""

    label: str
    nodes: list[str] = field(default_factory=list)
    children: list[Cluster] = field(default_factory=list)


@dataclass
class View:
    """The nodes a target needs, in dependency order, ready to print or draw.

    `profile` is the profile whose target is this view's target (its figures are the nodes'),
    None when there is none.
    """

    graph: Graph
    target: str
    nodes: dict[str, NodeView]
    profile: Profile | None = None

    def groups(self) -> tuple[list[Cluster], list[str]]:
        """The clusters (branches and breakdown levels, nested) and the nodes in none."""
        return group(self.graph, list(self.nodes), self.nodes)

    def edges(self) -> Iterable[tuple[str, str]]:
        for node in self.nodes.values():
            for source in node.inputs:
                yield source, node.name


def as_graph(graph_or_builder: Any) -> Graph:
    """The parsed graph of a TableBuilder (or branch builder), graph JSON text or bytes, or parsed node list."""
    if isinstance(graph_or_builder, Graph):
        return graph_or_builder
    build = getattr(graph_or_builder, "build_json", None)
    if build is not None and callable(build):
        graph_or_builder = build()
    return parse_graph(graph_or_builder)


def view(graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None) -> View:
    """The view of `target_node_name` (default: the last node)."""
    with collector_paused():
        return _view(graph_or_builder, target_node_name, profile)


def _view(graph_or_builder: Any, target_node_name: str | None, profile: Profile | None) -> View:
    graph = as_graph(graph_or_builder)
    target, order = ordered(graph, target_node_name, MAX_DEPTH)
    typed, errors = typed_leniently(graph, order)
    shorts = short_names(order)
    printer = words.Printer(shorts)
    counterparts = counterparts_of(graph, profile) if profile is not None else {}
    figures = {counterparts[name]: f for name, f in profile.nodes.items()} if profile is not None else {}
    nodes = {}
    for name in order:
        node = graph[name]
        printer.inputs = frozenset(node.inputs)
        nodes[name] = NodeView(
            name,
            shorts[name],
            node.kind,
            list(node.inputs),
            DESCRIBE[type(node.spec)](printer, node),
            typed.columns.get(name),
            errors.get(name),
            figures.get(name),
        )
    profiled = profile is not None and counterparts.get(profile.target) == target
    return View(graph, target, nodes, profile if profiled else None)


def shapes(graph: Graph) -> dict[str, str]:
    """Each node's shape: a digest of its name and record with the random suffixes of generated
    names taken out, and of its inputs' shapes. The same code builds a graph of the same shapes
    under new names; a changed node changes its shape and those of the nodes that read it."""
    out: dict[str, str] = {}
    visiting: set[str] = set()
    for root in graph.nodes:
        stack = [(root, False)]
        while stack:
            name, ready = stack.pop()
            if name in out or (not ready and name in visiting):
                continue  # done, or a cycle: its shape is left out below
            node = graph.nodes.get(name)
            if node is None:
                out[name] = "missing"
                continue
            if not ready:
                visiting.add(name)
                stack.append((name, True))
                stack.extend((i, False) for i in reversed(node.inputs))
                continue
            text = SUFFIX.sub("@", f"{name}\n{node.spec!r}")
            inputs = "\n".join(out.get(i, "cycle") for i in node.inputs)
            out[name] = hashlib.sha256(f"{text}\n{inputs}".encode()).hexdigest()
    return out


def counterparts_of(graph: Graph, profile: Profile) -> dict[str, str]:
    """The node of `graph` that each profiled node is, found by its shape, so that a profile of
    the same graph built again (new generated names) fits. ValueError when a profiled node has
    no counterpart: the profile belongs to another graph."""
    here: dict[str, list[str]] = {}
    for name, shape in shapes(graph).items():
        here.setdefault(shape, []).append(name)
    counterparts: dict[str, str] = {}
    for name in profile.nodes:
        same = here.get(profile.shapes.get(name, ""))
        if not same:
            raise ValueError(
                f"the profile belongs to another graph: its node {name!r} is not in this graph "
                "(profile the graph shown, or show the graph profiled)"
            )
        counterparts[name] = same.pop(0)
    return counterparts


def typed_leniently(graph: Graph, order: list[str]) -> tuple[Typed, dict[str, str]]:
    """The columns of every node that has them, and why the others have none."""
    typed = Typed(graph)
    errors: dict[str, str] = {}
    for name in order:
        missing = [n for n in graph[name].inputs if n not in typed.columns]
        if missing:
            errors[name] = f"its input {missing[0]} has no columns"
            continue
        try:
            typed.add(name)
        except GraphError as e:
            errors[name] = e.reason if e.node == name else str(e)
    return typed, errors


# ---------------------------------------------------------------------- node kinds


def _source(p: words.Printer, node: Node) -> list[str]:
    spec: Any = node.spec
    if isinstance(spec, N.SqlValueNode):
        return [f"read {spec.sql_projection} from {spec.data_view_name}"]
    if isinstance(spec, N.GraphQlArrayParam):
        return [f"parameter {spec.param_name} ({spec.data_view_name})"]
    return [f"read {spec.data_view_name} {words.params(spec.params)}"]


def _table(p: words.Printer, node: Node) -> list[str]:
    return [words.operation(p, op) for op in node.spec.table_operations]  # type: ignore[attr-defined]


def _join(p: words.Printer, node: Node) -> list[str]:
    spec: N.Join = node.spec  # type: ignore[assignment]
    line = f"join {spec.join_mode}"
    if spec.join_on:
        line += " on " + " and ".join(f"{p.expr(a)} = {p.expr(b)}" for a, b in spec.join_on)
    if spec.suffix is not None:
        line += f", suffix {words.text_literal(spec.suffix)}"
    return [line]


def _group_by(p: words.Printer, node: Node) -> list[str]:
    spec: N.GroupBy = node.spec  # type: ignore[assignment]
    lines = [] if isinstance(spec.filter, C.True_) else [f"filter {p.expr(spec.filter)}"]
    keys = ", ".join(words.ref(r, p) for r in spec.attributes)
    values = ", ".join(words.aggregation(p, a) for a in spec.value_nodes)
    lines.append(f"group by {keys}: {values}" if keys else f"total {values}")
    return lines


def _union(p: words.Printer, node: Node) -> list[str]:
    spec: N.Union = node.spec  # type: ignore[assignment]
    line = f"union of {len(spec.inputs_)} inputs"
    return [line] if spec.columns is None else [line, "columns " + ", ".join(spec.columns)]


def _unpivot(p: words.Printer, node: Node) -> list[str]:
    spec: N.Unpivot = node.spec  # type: ignore[assignment]
    targets: dict[str, list[str]] = {}
    for mapping in spec.column_mappings:
        targets.setdefault(mapping.target_column, []).append(words.mapping_source(p, mapping.source))
    lines = [f"unpivot {', '.join(sources)} into {target}" for target, sources in targets.items()]
    if spec.retained_columns:
        lines.append("keep " + ", ".join(words.ref(r, p) for r in spec.retained_columns))
    for key, what in (
        ("write_unpivoted_column_name", "source column name"),
        ("write_unpivoted_column_type", "source column type"),
        ("attribute_index_name", "source column position"),
        ("index_name", "row position"),
    ):
        column = getattr(spec, key)
        if column is not None:
            lines.append(f"{what} in {column}")
    return lines


def _derived(p: words.Printer, node: Node) -> list[str]:
    spec: N.DerivedNode = node.spec  # type: ignore[assignment]
    column = spec.column_name if spec.column_name is not None else node.name
    return [f"{column} = {p.rule_set(spec.rule_set)[0]}"]


DESCRIBE: dict[type, Callable[[words.Printer, Node], list[str]]] = {
    N.SqlValueNode: _source,
    N.GraphQlArrayParam: _source,
    N.HttpValueNode: _source,
    N.Table: _table,
    N.Join: _join,
    N.Fork: lambda p, node: [],
    N.GroupBy: _group_by,
    N.Union: _union,
    N.Unpivot: _unpivot,
    N.DerivedNode: _derived,
}


# ------------------------------------------------------------------------- clusters

LEVEL_COLUMNS = frozenset({"NODE_ID", "PARENT_NODE_ID", "LEVEL_VALUE"})
BREAKDOWN_FORK = "brk_fork_"

Path = tuple[tuple[str, int], ...]  # the (fork, branch) pairs a node lies in, outermost first


def group(graph: Graph, order: list[str], nodes: dict[str, NodeView]) -> tuple[list[Cluster], list[str]]:
    """Groups each fork's branches (a breakdown's levels are the branches of its fork).

    A table that reads only a fork starts one of its branches (in graph order); every
    node reads its inputs' branch, so the nodes made inside a branch stay in it, also a
    join with a table from outside; a node that reads two branches of one fork (the union
    or join that combines them) leaves them. Forks with a single branch are not grouped.
    """
    needed = set(order)
    starts: dict[str, list[str]] = {}
    for name in graph.nodes:  # graph order: the order the branches were made in
        node = graph[name]
        if name in needed and node.kind == "Table" and len(node.inputs) == 1:
            source = graph[node.inputs[0]]
            if source.kind == "Fork":
                starts.setdefault(source.name, []).append(name)
    branch_of = {s: (fork, i) for fork, names in starts.items() if len(names) > 1 for i, s in enumerate(names)}
    paths: dict[str, Path] = {}
    for name in order:
        inherited = combine([paths[n] for n in graph[name].inputs])
        start = branch_of.get(name)
        paths[name] = (*inherited, start) if start is not None else inherited
    return clusters_of(paths, order, nodes)


def combine(paths: list[Path]) -> Path:
    """The deepest path when the others lie on it; otherwise their common start."""
    if not paths:
        return ()
    deepest = max(paths, key=len)
    if all(deepest[: len(p)] == p for p in paths):
        return deepest
    common: Path = ()
    for steps in zip(*paths, strict=False):
        if any(s != steps[0] for s in steps):
            break
        common = (*common, steps[0])
    return common


def clusters_of(
    paths: dict[str, Path], order: list[str], nodes: dict[str, NodeView]
) -> tuple[list[Cluster], list[str]]:
    made: dict[Path, Cluster] = {}
    top: list[Cluster] = []
    outer: list[str] = []
    for name in order:
        path = paths[name]
        if not path:
            outer.append(name)
            continue
        for depth in range(1, len(path) + 1):
            key = path[:depth]
            if key not in made:
                made[key] = Cluster(f"branch {key[-1][1]} of {nodes[key[-1][0]].short}")
                (made[key[:-1]].children if depth > 1 else top).append(made[key])
        made[path].nodes.append(name)
    # The branches of one fork: named levels when they are a breakdown's.
    forks: dict[tuple[Path, str], list[tuple[int, Cluster]]] = {}
    for key, cluster in made.items():
        forks.setdefault((key[:-1], key[-1][0]), []).append((key[-1][1], cluster))
    for (_, fork), branches in forks.items():
        breakdown = breakdown_name(fork, [c for _, c in branches], nodes)
        if breakdown is not None:
            for level, cluster in branches:
                cluster.label = f"{breakdown} level {level}"
    return top, outer


def breakdown_name(fork: str, branches: list[Cluster], nodes: dict[str, NodeView]) -> str | None:
    """What to call a breakdown's fork, None for another fork.

    Its name says so, or its branches make a level's columns (NODE_ID, …) that the fork
    does not have: the levels of a breakdown with level operations.
    """
    if fork.startswith(BREAKDOWN_FORK):
        return SUFFIX.sub("", fork)[len(BREAKDOWN_FORK) :].rstrip("_") or "breakdown"
    columns = nodes[fork].columns
    if columns is None or not LEVEL_COLUMNS.isdisjoint(columns):
        return None
    levels = all(any(LEVEL_COLUMNS <= set(nodes[n].columns or ()) for n in c.nodes) for c in branches)
    return "breakdown" if levels else None


# --------------------------------------------------------------------------- text


def seconds(value: float) -> str:
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 0.001:
        return f"{value * 1000:.1f} ms"
    return f"{value * 1_000_000:.0f} µs"


def figures_text(figures: NodeFigures) -> str:
    return f"{figures.rows:,} rows, {seconds(figures.seconds)}"


def columns_text(columns: dict[str, str]) -> str:
    return ", ".join(f"{c} {t}" for c, t in columns.items()) if columns else "none"


def explain(graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None) -> str:
    """The graph in words: the nodes the target needs, in dependency order.

    Each node with its kind, its readable name (the caller's table names as set,
    generated suffixes shortened: 'join_…@k3F'), its inputs, its table operations one
    per line in plain words and its output columns with their types, worked out
    without computing rows. Given a `profile` (see `profile()`), each node also shows
    the rows it produced and the time it took. `graph_or_builder` is a TableBuilder, the
    graph JSON (text or bytes) or its parsed node list; the target defaults to the
    last node.
    """
    with collector_paused():
        return explain_view(view(graph_or_builder, target_node_name, profile))


def explain_view(v: View) -> str:
    target = v.nodes[v.target]
    count = len(v.nodes)
    out = [f"{target.short} ({target.kind}): {count} node{'s' if count != 1 else ''}"]
    if v.profile is not None:
        p = v.profile
        out[0] += f"; {p.result.height:,} rows in {seconds(p.seconds)} ({p.engine})"
    for position, node in enumerate(v.nodes.values(), 1):
        out.append(f"[{position}] {node.short}: {node.kind}")
        if node.inputs:
            out.append("    inputs: " + ", ".join(v.nodes[n].short for n in node.inputs))
        out.extend(f"    {line}" for line in node.lines)
        if node.error is not None:
            out.append(f"    columns: unknown: {node.error}")
        elif node.columns is not None:
            out.append(f"    columns: {columns_text(node.columns)}")
        if node.figures is not None:
            out.append(f"    {figures_text(node.figures)}")
    return "\n".join(out) + "\n"
