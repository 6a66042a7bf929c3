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
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

from . import words
from .engine import ordered
from .errors import GraphError
from .plan import C, Graph, N, Node, Op, collector_paused, parse_graph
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
    step: Step | None = None  # the builder call this node stands for, in a view of calls as one node


@dataclass
class Cluster:
    """A group of nodes drawn together: one builder call, one branch of a fork, or one level of a breakdown."""

    label: str
    nodes: list[str] = field(default_factory=list)
    children: list[Cluster] = field(default_factory=list)
    step: bool = False  # the nodes of one builder call


@dataclass
class Step:
    """The nodes one builder call made, shown as one step: a breakdown (its levels and their
    combination) or a partition (its branches and their union). Found from the graph alone.

    `nodes` are in dependency order; the last, `end`, gives the call's rows. `summary` is
    one line: a breakdown's keys and aggregations, a partition's branches.
    """

    call: str
    name: str
    fork: str
    end: str
    nodes: list[str]
    summary: str

    @property
    def label(self) -> str:
        return f"{self.call} {self.name}"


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
    _steps: list[Step] | None = field(default=None, repr=False)

    def groups(self) -> tuple[list[Cluster], list[str]]:
        """The clusters (builder calls, branches and breakdown levels, nested) and the nodes in none."""
        return group(self.graph, list(self.nodes), self.nodes, self.steps())

    def steps(self) -> list[Step]:
        """The builder calls whose nodes the target needs, outer ones before those inside them."""
        if self._steps is None:
            self._steps = steps_of(self.graph, list(self.nodes), self.nodes)
        return self._steps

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
STEP = -1  # the branch number of a path's step that stands for the builder call that made the fork


def group(
    graph: Graph, order: list[str], nodes: dict[str, NodeView], steps: list[Step] | None = None
) -> tuple[list[Cluster], list[str]]:
    """Groups each builder call's nodes, and each fork's branches (a breakdown's levels are the
    branches of its fork).

    A table that reads only a fork starts one of its branches (in graph order); every
    node reads its inputs' branch, so the nodes made inside a branch stay in it, also a
    join with a table from outside; a node that reads two branches of one fork (the union
    or join that combines them) leaves them. Forks with a single branch are not grouped.
    """
    starts: dict[str, list[str]] = {}
    for name in graph.nodes:  # graph order: the order the branches were made in
        node = nodes.get(name)
        if node is not None and node.kind == "Table" and len(node.inputs) == 1:
            source = nodes.get(node.inputs[0])
            if source is not None and source.kind == "Fork":
                starts.setdefault(source.name, []).append(name)
    branch_of = {s: (fork, i) for fork, names in starts.items() if len(names) > 1 for i, s in enumerate(names)}
    paths: dict[str, Path] = {}
    for name in order:
        inherited = combine([paths[n] for n in nodes[name].inputs])
        start = branch_of.get(name)
        paths[name] = (*inherited, start) if start is not None else inherited
    labels: dict[str, str] = {}
    for step in steps or []:  # outer calls first, so that an inner call's marker goes inside theirs
        outside = paths[step.fork]
        marker = (step.fork, STEP)
        if all(paths[n][: len(outside)] == outside for n in step.nodes):
            labels[step.fork] = f"{step.label}: {step.summary}"
            for n in step.nodes:
                paths[n] = (*outside, marker, *paths[n][len(outside) :])
    return clusters_of(paths, order, nodes, labels)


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
    paths: dict[str, Path], order: list[str], nodes: dict[str, NodeView], steps: dict[str, str]
) -> tuple[list[Cluster], list[str]]:
    """The nested clusters of the paths; `steps` labels the clusters of builder calls by their fork."""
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
                fork, branch = key[-1]
                label = steps[fork] if branch == STEP else f"branch {branch} of {nodes[fork].short}"
                made[key] = Cluster(label, step=branch == STEP)
                (made[key[:-1]].children if depth > 1 else top).append(made[key])
        made[path].nodes.append(name)
    # The branches of one fork: named levels when they are a breakdown's.
    forks: dict[tuple[Path, str], list[tuple[int, Cluster]]] = {}
    for key, cluster in made.items():
        if key[-1][1] != STEP:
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


# ------------------------------------------------------------------- builder calls

PARTITION_FORK = "partition_"
LEVEL_COLUMN = re.compile(r"^LEVEL_[0-9]+_NODE_ID_@")  # a level's node id as a window column
LEVEL_NAME = re.compile(r"^LEVEL_([0-9]+)_LEVEL_NAME_@")  # a level's name as a window column
LEVEL_AGGREGATION = re.compile(r"^LEVEL_0_(.*)_@[A-Za-z0-9]{7}$")  # a grand total as a window column
TEXT = re.compile(r"^'((?:[^'\\]|\\.)*)'")


def steps_of(graph: Graph, order: list[str], nodes: dict[str, NodeView]) -> list[Step]:
    """The breakdowns and partitions among the nodes, from the names and shapes their expansion writes.

    A breakdown starts at its fork: named "brk_fork_<name>_" when its levels are group-bys, or
    carrying the levels' window columns (LEVEL_<level>_NODE_ID_…) when it has level operations.
    It ends at the first node after the fork with the tree's columns (NODE_ORDER_PATH). A
    partition starts at its fork ("partition_") and ends at the first node that reads all its
    branches. The step's nodes are those between: read from the fork, read by the end.
    """
    readers: dict[str, list[str]] = {}
    for name in order:
        for i in graph[name].inputs:
            readers.setdefault(i, []).append(name)
    found: list[Step] = []
    for fork in order:
        if graph[fork].kind != "Fork":
            continue
        columns = nodes[fork].columns or {}
        if fork.startswith(BREAKDOWN_FORK) or any(LEVEL_COLUMN.match(c) for c in columns):
            call = "breakdown"
        elif fork.startswith(PARTITION_FORK):
            call = "partition"
        else:
            continue
        after = downstream(fork, readers, order)
        if call == "breakdown":
            end = next((n for n in after if "NODE_ORDER_PATH" in (nodes[n].columns or {})), None)
        else:
            end = closing(fork, after, graph, readers)
        if end is None:
            continue
        inside = upstream(end, fork, graph, set(after))
        members = [n for n in order if n in inside]
        if call == "breakdown":
            name, summary = breakdown_summary(graph, fork, end, members, nodes)
        else:
            name, summary = nodes[fork].short, f"{len(readers.get(fork, []))} branches"
        found.append(Step(call, name, fork, end, members, summary))
    return found


def downstream(start: str, readers: dict[str, list[str]], order: list[str]) -> list[str]:
    """The nodes that read `start`, directly or not, in dependency order."""
    seen = {start}
    stack = [start]
    while stack:
        for r in readers.get(stack.pop(), []):
            if r not in seen:
                seen.add(r)
                stack.append(r)
    return [n for n in order if n in seen and n != start]


def upstream(end: str, start: str, graph: Graph, within: set[str]) -> set[str]:
    """`start`, `end` and the nodes of `within` that `end` reads, directly or not."""
    seen = {start, end}
    stack = [end]
    while stack:
        for i in graph[stack.pop()].inputs:
            if i in within and i not in seen:
                seen.add(i)
                stack.append(i)
    return seen


def closing(fork: str, after: list[str], graph: Graph, readers: dict[str, list[str]]) -> str | None:
    """The first node after a fork that reads every one of its branches, None when none does."""
    branches = readers.get(fork, [])
    reached: dict[str, frozenset[str]] = {b: frozenset({b}) for b in branches}
    for name in after:
        mine = reached.get(name, frozenset()).union(*(reached.get(i, frozenset()) for i in graph[name].inputs))
        reached[name] = mine
        if len(branches) > 1 and len(mine) == len(branches):
            return name
    return None


def breakdown_summary(
    graph: Graph, fork: str, end: str, members: list[str], nodes: dict[str, NodeView]
) -> tuple[str, str]:
    """A breakdown's name (its last table's) and its keys and aggregations in one line."""
    printer = words.Printer()
    grouped: list[str] = []  # levels made by group-bys: each level's table names it, in level order
    windowed: dict[int, str] = {}  # levels made with window columns: named by number
    totals: list[str] = []
    windowed_totals: list[str] = []
    for name in [*graph[fork].inputs, *members]:
        spec = graph[name].spec
        printer.inputs = frozenset(graph[name].inputs)
        if isinstance(spec, N.GroupBy) and not spec.attributes and not totals:
            totals = [words.aggregation(printer, a) for a in spec.value_nodes]
        for op in getattr(spec, "table_operations", ()):
            if not isinstance(op, Op.WithColumns):
                continue
            for column, expression in op.columns:
                level = LEVEL_NAME.match(column)
                total = LEVEL_AGGREGATION.match(column)
                text = TEXT.match(printer.expr(expression))
                if level is not None:
                    windowed.setdefault(int(level.group(1)), text.group(1) if text else "?")
                elif column == "LEVEL_NAME":
                    grouped.append(text.group(1) if text else "?")
                elif total is not None and total.group(1) not in LEVEL_OUTPUTS:
                    windowed_totals.append(printer.expr(expression))
    levels = [windowed[n] for n in sorted(windowed)] if windowed else grouped
    summary = f"by {' > '.join(levels[1:])}" if len(levels) > 1 else "grand total"
    aggregations = windowed_totals if windowed else totals
    if aggregations:
        summary += ": " + ", ".join(aggregations)
    if windowed:
        summary += "; level operations"
    return nodes[end].short, summary


LEVEL_OUTPUTS = frozenset({"NODE_ID", "PARENT_NODE_ID", "LEVEL_VALUE", "LEVEL_NAME", "NODE_NAME"})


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


def explain(
    graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None, expand: bool = False
) -> str:
    """The graph in words: the nodes the target needs, in dependency order.

    Each node with its kind, its readable name (the caller's table names as set,
    generated suffixes shortened: 'join_…@k3F'), its inputs, its table operations one
    per line in plain words and its output columns with their types, worked out
    without computing rows. Given a `profile` (see `profile()`), each node also shows
    the rows it produced and the time it took. `graph_or_builder` is a TableBuilder, the
    graph JSON (text or bytes) or its parsed node list; the target defaults to the
    last node.

    The nodes one builder call made (a breakdown's levels and their combination, a
    partition's branches and their union) are one entry: the call, its name, its keys
    and aggregations (or branches) and the columns it gives. `expand=True` lists the
    nodes inside each call as well, after a line that names the call.
    """
    with collector_paused():
        return explain_view(view(graph_or_builder, target_node_name, profile), expand)


def explain_view(v: View, expand: bool = False) -> str:
    target = v.nodes[v.target]
    count = len(v.nodes)
    out = [f"{target.short} ({target.kind}): {count} node{'s' if count != 1 else ''}"]
    if v.profile is not None:
        p = v.profile
        out[0] += f"; {p.result.height:,} rows in {seconds(p.seconds)} ({p.engine})"
    starting: dict[str, list[Step]] = {}
    if expand:
        for step in v.steps():
            starting.setdefault(step.nodes[0], []).append(step)
    else:
        v = collapsed(v)
    for position, node in enumerate(v.nodes.values(), 1):
        out.extend(f"{step.label}, {len(step.nodes)} nodes: {step.summary}" for step in starting.get(node.name, []))
        if node.step is None:
            out.append(f"[{position}] {node.short}: {node.kind}")
        else:
            out.append(f"[{position}] {node.short}: {node.kind} of {len(node.step.nodes)} nodes")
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


def collapsed(v: View) -> View:
    """The view with each builder call (the outermost ones) as one node: its last node, standing for
    the call, with the call's inputs, summary, columns and figures. Other nodes that read a node
    inside a call read the call."""
    into: dict[str, str] = {}  # node inside a call -> the call's last node
    calls: dict[str, Step] = {}
    for step in v.steps():
        if step.fork not in into:
            calls[step.end] = step
            into.update((n, step.end) for n in step.nodes)
    if not calls:
        return v
    nodes: dict[str, NodeView] = {}
    for name, node in v.nodes.items():
        call = calls.get(name)
        if call is not None:
            inputs = [into.get(i, i) for n in call.nodes for i in v.nodes[n].inputs if into.get(i) != name]
            nodes[name] = NodeView(
                name, call.name, call.call, list(dict.fromkeys(inputs)), [call.summary], node.columns,
                node.error, node.figures, call,
            )  # fmt: skip
        elif name not in into:
            nodes[name] = replace(node, inputs=list(dict.fromkeys(into.get(i, i) for i in node.inputs)))
    return View(v.graph, v.target, nodes, v.profile, [])
