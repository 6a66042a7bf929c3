"""Computes a calculation graph with one lazy Polars plan.

The graph is the JSON that TableBuilder.build_json() prints: a list of nodes
{"name": …, "spec": {"type": kind, …}}. Each node reachable from the target is
translated once into a lazy frame, in dependency order, and every consumer
reads that same frame; source columns are fetched first, one query per data
view. The target's frame is collected once.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any, NoReturn

import duckdb
import polars as pl

from . import catalog as cat
from .catalog import Catalog
from .errors import GraphError, unknown
from .expressions import (
    LEFT,
    MAX_DEPTH,
    POLARS_ERRORS,
    RIGHT,
    Context,
    Scope,
    Translator,
    data_type,
    elements,
    integer,
    listed,
    parse_ref,
    polars_reason,
    row_numbers,
    short,
    typed,
)

RECURSION_LIMIT = 8 * MAX_DEPTH + 1000
# Polars' planning time grows with the square of the plan's depth: 2,000 chained nodes plan in about
# two seconds, 30,000 in over ten minutes.
MAX_GRAPH_DEPTH = 2000
SOURCE_KINDS = ("SqlValueNode", "HttpValueNode", "GraphQlArrayParam")
KINDS = SOURCE_KINDS + ("DerivedNode", "Join", "Fork", "GroupBy", "Union", "Table", "Unpivot")
JOIN_HOW = {
    "Left": "left",
    "Right": "right",
    "Inner": "inner",
    "Full": "full",
    "Semi": "semi",
    "Anti": "anti",
    "Cross": "cross",
}
JOIN_ORDER = {"left": "left", "semi": "left", "anti": "left", "right": "right"}
TYPE_NAMES = {pl.Float32: "Float", pl.Float64: "Float", pl.String: "String", pl.Boolean: "Bool", pl.Date: "Date"}


def run(
    graph: str | bytes | list[dict[str, Any]],
    target_node_name: str | None = None,
    params: dict[str, Any] | None = None,
    catalog: Catalog | None = None,
) -> pl.DataFrame:
    """Computes the node `target_node_name` (default: the last node) of `graph` and returns its rows.

    `graph` is the JSON text that TableBuilder.build_json() prints, or the parsed
    list of node objects. `params` are the runtime parameters (GraphQlArrayParam
    columns read them). Raises GraphError for anything that cannot be computed.
    """
    if sys.getrecursionlimit() < RECURSION_LIMIT:
        # Expressions are translated recursively, a few frames per level of nesting.
        sys.setrecursionlimit(RECURSION_LIMIT)
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise GraphError("params must be a dict")
    nodes = parse_graph(graph)
    if target_node_name is None:
        if not nodes:
            raise GraphError("the graph has no nodes")
        target_node_name = nodes[-1][0]
    elif not isinstance(target_node_name, str):
        raise GraphError("target_node_name must be a string")
    index: dict[str, dict[str, Any]] = {}
    for name, spec in nodes:
        if name in index:
            raise GraphError("the node name is used twice", name, spec.get("type"))
        index[name] = spec
    if target_node_name not in index:
        raise GraphError(unknown("target node", target_node_name, index))
    if catalog is not None and not isinstance(catalog, Catalog):
        raise TypeError("catalog must be a quelt_local.Catalog")
    return Engine(index, params, catalog if catalog is not None else Catalog()).compute(target_node_name)


def run_builder(
    table_builder: Any, params: dict[str, Any] | None = None, catalog: Catalog | None = None
) -> pl.DataFrame:
    """Computes a TableBuilder's graph, as execute() would have the service compute it."""
    return run(table_builder.build_json(), None, params, catalog)


def parse_graph(graph: Any) -> list[tuple[str, dict[str, Any]]]:
    if isinstance(graph, (str, bytes, bytearray)):
        try:
            graph = json.loads(graph)
        except RecursionError:
            raise GraphError("the graph JSON is nested too deeply") from None
        except ValueError as e:
            raise GraphError(f"the graph is not valid JSON: {e}") from None
    if not isinstance(graph, list):
        raise GraphError("the graph must be a JSON array of node objects")
    nodes = []
    for position, node in enumerate(graph):
        if not isinstance(node, dict) or not isinstance(node.get("name"), str):
            raise GraphError(f"graph node {position} must be an object with a string 'name'")
        spec = node.get("spec")
        if not isinstance(spec, dict) or not isinstance(spec.get("type"), str):
            raise GraphError("the node needs a 'spec' object whose 'type' is a string", node["name"])
        nodes.append((node["name"], spec))
    return nodes


@dataclass
class Output:
    """The columns a node produces: `columns` maps each output column to a column of `frame`.

    Outputs of one `group` line up row by row (the columns of one data view query);
    `height` is known for source columns, which are fetched before planning.
    """

    frame: pl.LazyFrame
    columns: dict[str, str]
    group: Any
    height: int | None = None
    origin: str = ""
    # For finding a fault: the frame after each table operation, and the nodes read side by side.
    steps: list[tuple[str, pl.LazyFrame]] = field(default_factory=list, repr=False)
    side_nodes: list[str] = field(default_factory=list, repr=False)
    _lazy: pl.LazyFrame | None = field(default=None, repr=False)

    def names(self) -> list[str]:
        return list(self.columns)

    def lazy(self) -> pl.LazyFrame:
        """The frame with exactly the output columns, under their own names."""
        if self._lazy is None:
            self._lazy = self.frame.select([pl.col(v).alias(k) for k, v in self.columns.items()])
        return self._lazy


def check(frame: pl.LazyFrame, plan_only: bool) -> None:
    if plan_only:
        frame.collect_schema()
    else:
        frame.collect()


def single_column(series: pl.Series, origin: str) -> Output:
    """A source column fetched on its own: its height is known, it lines up with nothing by construction."""
    return Output(
        series.to_frame().lazy(), {series.name: series.name}, group=object(), height=len(series), origin=origin
    )


def computed(frame: pl.LazyFrame, columns: list[str]) -> Output:
    """The output of a computed node: its frame has exactly these columns, in this order."""
    output = Output(frame, {c: c for c in columns}, group=object())
    output._lazy = frame
    return output


class Engine:
    def __init__(self, index: dict[str, dict[str, Any]], params: dict[str, Any], catalog: Catalog):
        self.index = index
        self.params = params
        self.catalog = catalog
        self.outputs: dict[str, Output] = {}
        self.http_frames: dict[Any, pl.DataFrame] = {}

    # --------------------------------------------------------------- the whole run

    def compute(self, target: str) -> pl.DataFrame:
        order = self.dependency_order(target)
        self.load_sources([n for n in order if self.index[n]["type"] in SOURCE_KINDS])
        for name in order:
            spec = self.index[name]
            if spec["type"] not in SOURCE_KINDS:
                self.outputs[name] = self.translate(name, spec)
        target_frame = self.outputs[target].lazy()
        try:
            target_frame.collect_schema()
        except POLARS_ERRORS as e:
            self.locate(order, e, plan_only=True)
        try:
            return target_frame.collect()
        except POLARS_ERRORS as e:
            self.locate(order, e, plan_only=False)

    def locate(self, order: list[str], error: BaseException, plan_only: bool) -> NoReturn:
        """Reports the first node, in dependency order, whose own frame fails to plan (or to compute)."""
        fault = self.first_fault(order, plan_only)
        if fault is not None:
            raise fault from None
        raise GraphError(polars_reason(error), order[-1], self.index[order[-1]]["type"]) from None

    def first_fault(self, order: list[str], plan_only: bool) -> GraphError | None:
        """The error of the first node of `order` whose frame fails, naming the table operation that fails."""
        for name in order:
            output, kind = self.outputs[name], self.index[name]["type"]
            try:
                check(output.lazy(), plan_only)
            except POLARS_ERRORS as e:
                for position, (operation, step) in enumerate(output.steps):
                    try:
                        check(step, plan_only)
                    except POLARS_ERRORS as inner:
                        return GraphError(polars_reason(inner), name, f"{kind}, operation {position + 1} {operation}")
                if isinstance(e, pl.exceptions.ShapeError) and output.side_nodes:
                    listing = ", ".join(f"'{n}'" for n in output.side_nodes)
                    reason = f"the columns of the nodes {listing} cannot stand side by side: their row counts differ"
                    return GraphError(reason, name, kind)
                return GraphError(polars_reason(e), name, kind)
        return None

    def dependency_order(self, target: str) -> list[str]:
        """The nodes the target needs, each after the nodes it reads; a cycle is an error."""
        order: list[str] = []
        state: dict[str, int] = {}  # 1: on the current path, 2: done
        depth: dict[str, int] = {}  # the longest chain of nodes down to the sources
        reads = {target: self.dependencies(target)}
        stack: list[tuple[str, Iterable[str]]] = [(target, iter(reads[target]))]
        state[target] = 1
        while stack:
            name, pending = stack[-1]
            nxt = next(pending, None)
            if nxt is None:
                stack.pop()
                state[name] = 2
                order.append(name)
                depth[name] = 1 + max((depth[n] for n in reads[name]), default=0)
                if depth[name] > MAX_GRAPH_DEPTH:
                    raise GraphError(
                        f"the graph is more than {MAX_GRAPH_DEPTH} nodes deep here; deeper graphs take too long to "
                        "plan locally",
                        name,
                        self.index[name]["type"],
                    )
            elif state.get(nxt) == 1:
                path = [n for n, _ in stack]
                cycle = path[path.index(nxt) :] + [nxt]
                raise GraphError("the graph has a cycle: " + " -> ".join(cycle), nxt, self.index[nxt]["type"])
            elif nxt not in state:
                state[nxt] = 1
                reads[nxt] = self.dependencies(nxt)
                stack.append((nxt, iter(reads[nxt])))
        return order

    def dependencies(self, name: str) -> list[str]:
        spec = self.index[name]
        kind = spec["type"]
        ctx = Context(name, kind)
        if kind == "Breakdown":
            ctx.fail("Breakdown nodes are not supported locally (TableBuilder.breakdown builds ordinary nodes)")
        if kind not in KINDS:
            ctx.fail(f"unknown node kind; the kinds are {', '.join(KINDS)}")
        if kind in SOURCE_KINDS:
            names: list[str] = []
        elif kind == "DerivedNode":
            names = [
                typed(ctx, n, str, "a depend_on entry")
                for n in listed(ctx, spec_field(ctx, spec, "depend_on"), "depend_on")
            ]
            if not names:
                names = [n for n, _ in refs_in(ctx, spec_field(ctx, spec, "rule_set")) if n in self.index]
        elif kind == "Join":
            names = [typed(ctx, spec_field(ctx, spec, side), str, side) for side in ("left", "right")]
        elif kind in ("Fork", "Table"):
            names = [node for node, _ in self.value_refs(ctx, spec)]
        elif kind == "Union":
            names = [
                typed(ctx, n, str, "a Union input") for n in listed(ctx, spec_field(ctx, spec, "inputs"), "inputs")
            ]
        else:  # GroupBy, Unpivot: every reference names the one input table
            names = [self.single_input(ctx, spec)]
        for dep in names:
            if dep not in self.index:
                ctx.fail(unknown("node", dep, self.index))
        return list(dict.fromkeys(names))

    def value_refs(self, ctx: Context, spec: dict[str, Any]) -> list[tuple[str, str]]:
        return [parse_ref(ctx, r) for r in listed(ctx, spec_field(ctx, spec, "value_nodes"), "value_nodes")]

    def single_input(self, ctx: Context, spec: dict[str, Any]) -> str:
        if ctx.kind == "GroupBy":
            refs = [parse_ref(ctx, r) for r in listed(ctx, spec_field(ctx, spec, "attributes"), "attributes")]
            for agg in listed(ctx, spec_field(ctx, spec, "value_nodes"), "value_nodes"):
                refs.extend(aggregation_refs(ctx, agg))
            if not refs:
                refs = refs_in(ctx, spec_field(ctx, spec, "filter"))
        else:
            refs = [
                parse_ref(ctx, r) for r in listed(ctx, spec_field(ctx, spec, "retained_columns"), "retained_columns")
            ]
            for mapping in listed(ctx, spec_field(ctx, spec, "column_mappings"), "column_mappings"):
                refs.extend(mapping_refs(ctx, mapping))
        nodes = list(dict.fromkeys(node for node, _ in refs))
        if len(nodes) != 1:
            if not nodes:
                ctx.fail("no column reference names the table it reads")
            ctx.fail(f"the column references name several tables: {', '.join(nodes)}")
        return nodes[0]

    # ------------------------------------------------------------- source columns

    def load_sources(self, names: list[str]) -> None:
        by_view: dict[str, list[str]] = {}
        for name in names:
            kind = self.index[name]["type"]
            ctx = Context(name, kind)
            spec = self.index[name]
            data_type(ctx, spec_field(ctx, spec, "data_type"))
            view = typed(ctx, spec_field(ctx, spec, "data_view_name"), str, "data_view_name")
            if kind == "SqlValueNode":
                by_view.setdefault(view, []).append(name)
            elif kind == "HttpValueNode":
                self.load_http(ctx, spec, view)
            else:
                self.load_param(ctx, spec)
        if by_view:
            cur = self.catalog.cursor()
            if cur is None:
                first = next(iter(by_view.values()))[0]
                raise GraphError("SQL source columns need a catalog with a DuckDB database", first, "SqlValueNode")
            try:
                for view, members in by_view.items():
                    self.load_sql(cur, view, members)
            finally:
                cur.close()

    def column_name(self, name: str, spec: dict[str, Any]) -> str:
        column = spec.get("column_name")
        if column is None:
            return name
        return typed(Context(name, spec["type"]), column, str, "column_name")

    def load_sql(self, cur: duckdb.DuckDBPyConnection, view: str, members: list[str]) -> None:
        first = Context(members[0], "SqlValueNode")
        projections = [
            typed(
                Context(m, "SqlValueNode"),
                spec_field(Context(m, "SqlValueNode"), self.index[m], "sql_projection"),
                str,
                "sql_projection",
            )
            for m in members
        ]
        sql = cat.select_query(view, projections)
        if cat.check_query(cur, sql, view, len(projections)) is not None:
            for member, projection in zip(members, projections):
                reason = cat.check_query(cur, cat.select_query(view, [projection]), view, 1)
                if reason is not None:
                    Context(member, "SqlValueNode").fail(f"the SQL projection {short(projection)} {reason}")
            first.fail(f"the SQL projections of data view '{view}' do not make one SELECT together")
        try:
            frame = cat.fetch(cur, sql)
        except duckdb.Error as e:
            views = cat.data_views(cur)  # listed only now: the listing costs more than the check is worth
            if view.lower() not in {v.lower() for v in views}:
                first.fail(unknown("data view", view, views))
            for member, projection in zip(members, projections):
                try:
                    cat.fetch(cur, cat.select_query(view, [projection]))
                except duckdb.Error as single:
                    Context(member, "SqlValueNode").fail(
                        f"the SQL projection {short(projection)} failed: {cat.first_line(single)}"
                    )
            first.fail(f"reading data view '{view}' failed: {cat.first_line(e)}")
        for position, member in enumerate(members):
            spec = self.index[member]
            column = self.column_name(member, spec)
            series = self.cast(
                Context(member, "SqlValueNode"),
                frame[f"c{position}"],
                spec["data_type"],
                f"column '{column}' of data view '{view}'",
            )
            frame = frame.with_columns(series)
        lazy = frame.lazy()
        for position, member in enumerate(members):
            self.outputs[member] = Output(
                lazy,
                {self.column_name(member, self.index[member]): f"c{position}"},
                group=("sql", view.lower()),
                height=frame.height,
                origin=f"data view '{view}'",
            )

    def cast(self, ctx: Context, series: pl.Series, type_name: str, what: str) -> pl.Series:
        converted, bad = cat.cast_source(series, type_name)
        if bad is not None:
            ctx.fail(f"{what}: the value {short(bad)} cannot be read as {type_name}")
        return converted

    def load_http(self, ctx: Context, spec: dict[str, Any], view: str) -> None:
        params = spec_field(ctx, spec, "params")
        if not isinstance(params, dict):
            ctx.fail("params must be an object")
        column = typed(ctx, spec_field(ctx, spec, "column_name"), str, "column_name")
        key = ("http", view, cat.params_key(params))
        frame = self.http_frames.get(key)
        if frame is None:
            fetcher = self.catalog.http_view(view)
            if fetcher is None:
                ctx.fail(unknown("HTTP data view", view, self.catalog.http_view_names))
            try:
                result = fetcher(json.loads(json.dumps(params)))
            except Exception as e:  # noqa: BLE001  (the caller's function: any failure is reported with the node)
                ctx.fail(f"HTTP data view '{view}' failed: {type(e).__name__}: {e}")
            frame = cat.http_frame(result)
            if frame is None:
                ctx.fail(f"HTTP data view '{view}' returned {type(result).__name__}, not a Polars frame")
            self.http_frames[key] = frame
        if column not in frame.columns:
            ctx.fail(unknown(f"column of HTTP data view '{view}'", column, frame.columns))
        series = self.cast(ctx, frame[column], spec["data_type"], f"column '{column}' of HTTP data view '{view}'")
        self.outputs[ctx.node] = single_column(series, f"HTTP data view '{view}'")

    def load_param(self, ctx: Context, spec: dict[str, Any]) -> None:
        name = typed(ctx, spec_field(ctx, spec, "param_name"), str, "param_name")
        if name not in self.params:
            ctx.fail(unknown("runtime parameter", name, self.params))
        values = self.params[name]
        values = values if isinstance(values, list) else [values]
        column = self.column_name(ctx.node, spec)
        try:
            series = pl.Series(column, values, strict=False)
        except POLARS_ERRORS as e:
            ctx.fail(f"runtime parameter '{name}' is not a list of values: {polars_reason(e)}")
        series = self.cast(ctx, series, spec["data_type"], f"runtime parameter '{name}'")
        self.outputs[ctx.node] = single_column(series, f"runtime parameter '{name}'")

    # ------------------------------------------------------------------ the nodes

    def translate(self, name: str, spec: dict[str, Any]) -> Output:
        ctx = Context(name, spec["type"])
        try:
            return getattr(self, "node_" + spec["type"])(ctx, spec)
        except POLARS_ERRORS as e:  # anything Polars raised while planning, with the node it belongs to
            if isinstance(e, GraphError):
                raise
            # Types are resolved while translating (for text functions, IsEmpty, Unpivot): the fault
            # may lie in a node this one reads.
            fault = self.first_fault(list(self.outputs), plan_only=True)
            if fault is not None:
                raise fault from None
            ctx.fail(polars_reason(e))

    def side_by_side(self, ctx: Context, refs: list[tuple[str, str]]) -> tuple[pl.LazyFrame, list[str]]:
        """The referenced columns next to each other; the first column of each name is kept."""
        columns: list[str] = []
        groups: dict[Any, tuple[Output, list[pl.Expr]]] = {}
        for node, column in refs:
            output = self.outputs[node]
            if column not in output.columns:
                ctx.fail(unknown(f"column of node '{node}'", column, output.names()))
            if column in columns:
                continue
            columns.append(column)
            key = output.group if output.height is not None else id(output)
            groups.setdefault(key, (output, []))[1].append(pl.col(output.columns[column]).alias(column))
        if not groups:
            return pl.LazyFrame(), []
        known = [(o.origin, o.height) for o, _ in groups.values() if o.height is not None]
        for origin, height in known[1:]:
            if height != known[0][1]:
                ctx.fail(
                    f"the columns of {known[0][0]} ({known[0][1]} rows) and of {origin} ({height} rows) "
                    "cannot stand side by side"
                )
        frames = [o.frame.select(exprs) for o, exprs in groups.values()]
        frame = frames[0] if len(frames) == 1 else pl.concat(frames, how="horizontal")
        if len(frames) > 1:
            frame = frame.select(columns)
        return frame, columns

    def node_Table(self, ctx: Context, spec: dict[str, Any]) -> Output:
        refs = self.value_refs(ctx, spec)
        frame, columns = self.side_by_side(ctx, refs)
        operations = listed(ctx, spec_field(ctx, spec, "table_operations"), "table_operations")
        steps = []
        for operation in operations:
            frame, columns = self.operation(ctx, frame, columns, operation)
            steps.append((next(iter(operation)), frame))
        output = computed(frame, columns)
        output.steps, output.side_nodes = steps, list(dict.fromkeys(node for node, _ in refs))
        return output

    def operation(self, ctx: Context, frame: pl.LazyFrame, columns: list[str], operation: Any):
        if not isinstance(operation, dict) or len(operation) != 1:
            ctx.fail(f"a table operation must be an object with one member, got {short(operation)}")
        kind, payload = next(iter(operation.items()))
        t = Translator(ctx, Scope(frame, columns))
        if kind == "Filter":
            return frame.filter(t.cond(payload)), columns
        if kind == "Sort":
            keys = listed(ctx, payload, "Sort")
            if not keys:
                return frame, columns
            exprs = [t.expr(spec_field(ctx, k, "by")) for k in keys]
            descending = [typed(ctx, spec_field(ctx, k, "descending"), bool, "descending") for k in keys]
            nulls_last = [typed(ctx, spec_field(ctx, k, "nulls_last"), bool, "nulls_last") for k in keys]
            return frame.sort(exprs, descending=descending, nulls_last=nulls_last, maintain_order=True), columns
        if kind == "Limit":
            offset = payload.get("offset") if isinstance(payload, dict) else ctx.fail("Limit must be an object")
            limit = payload.get("limit")
            if offset is None and limit is None:
                return frame, columns
            offset = 0 if offset is None else integer(ctx, offset, "Limit offset", -(2**63), 2**63 - 1)
            limit = None if limit is None else integer(ctx, limit, "Limit limit", 0, 2**32 - 1)
            return frame.slice(offset, limit), columns
        if kind in ("Select", "WithColumns"):
            pairs = [elements(ctx, pair, 2, f"a {kind} entry") for pair in listed(ctx, payload, kind)]
            names = [typed(ctx, n, str, f"a {kind} column name") for n, _ in pairs]
            exprs = [t.expr(e).alias(n) for n, (_, e) in zip(names, pairs)]
            if kind == "Select":
                if len(set(names)) != len(names):
                    ctx.fail(f"Select names the column '{duplicate(names)}' twice")
                return frame.with_columns(exprs).select(names), names
            # A name given twice: the last one counts, at the place of its last mention.
            last = dict(zip(names, exprs))
            added = list(dict.fromkeys(reversed(names)))[::-1]
            kept = [c for c in columns if c not in last]
            frame = frame.with_columns([last[n] for n in added])
            result = kept + added
            return (frame if result == columns else frame.select(result)), result
        if kind == "WithRowNumber":
            name, offset = elements(ctx, payload, 2, "WithRowNumber")
            name = typed(ctx, name, str, "the WithRowNumber column")
            if name in columns:
                ctx.fail(f"WithRowNumber adds the column '{name}', which exists already")
            offset = 0 if offset is None else integer(ctx, offset, "WithRowNumber offset", 0, 2**32 - 1)
            return frame.with_columns(row_numbers(offset).alias(name)), columns + [name]
        ctx.fail(f"unknown table operation '{kind}'")

    def node_Fork(self, ctx: Context, spec: dict[str, Any]) -> Output:
        refs = self.value_refs(ctx, spec)
        output = computed(*self.side_by_side(ctx, refs))
        output.side_nodes = list(dict.fromkeys(node for node, _ in refs))
        return output

    def node_Join(self, ctx: Context, spec: dict[str, Any]) -> Output:
        mode = spec_field(ctx, spec, "join_mode")
        if mode not in JOIN_HOW:
            ctx.fail(f"unknown JoinMode {short(mode)}")
        how = JOIN_HOW[mode]
        suffix = spec.get("suffix")
        suffix = "_right" if suffix is None else typed(ctx, suffix, str, "suffix")
        left, right = self.outputs[spec["left"]], self.outputs[spec["right"]]
        lcols, rcols = left.names(), right.names()
        renamed = {c: c + suffix if c in left.columns else c for c in rcols}
        out = lcols if how in ("semi", "anti") else lcols + [renamed[c] for c in rcols]
        if len(set(out)) != len(out):
            ctx.fail(
                f"the right column renamed to '{duplicate(out)}' still clashes with a left column; "
                "choose another suffix"
            )
        keys = [
            elements(ctx, pair, 2, "a join key pair")
            for pair in listed(ctx, spec_field(ctx, spec, "join_on"), "join_on")
        ]
        lframe, rframe = left.lazy(), right.lazy()
        if how == "cross":
            if keys:
                ctx.fail("a Cross join takes no keys")
            joined = lframe.join(rframe.rename(renamed), how="cross", maintain_order="left_right")
            return computed(joined.select(out), out)
        if not keys:
            ctx.fail(f"a {mode} join needs at least one key pair")
        lt = Translator(ctx, Scope(lframe, lcols, side=LEFT))
        rt = Translator(ctx, Scope(rframe, rcols, side=RIGHT))
        taken = set(lcols) | set(renamed.values())
        lnames = [fresh(f"__quelt_left_key{i}", taken) for i in range(len(keys))]
        rnames = [fresh(f"__quelt_right_key{i}", taken) for i in range(len(keys))]
        lframe = lframe.with_columns([lt.expr(k[0]).alias(n) for k, n in zip(keys, lnames)])
        rframe = rframe.with_columns([rt.expr(k[1]).alias(n) for k, n in zip(keys, rnames)]).rename(renamed)
        joined = lframe.join(
            rframe,
            left_on=lnames,
            right_on=rnames,
            how=how,
            coalesce=False,
            nulls_equal=False,
            maintain_order=JOIN_ORDER.get(how, "left_right"),
        )
        return computed(joined.select(out), out)

    def node_GroupBy(self, ctx: Context, spec: dict[str, Any]) -> Output:
        source = self.outputs[self.single_input(ctx, spec)]
        frame, columns = source.lazy(), source.names()
        t = Translator(ctx, Scope(frame, columns))
        condition = spec_field(ctx, spec, "filter")
        if condition != "True":  # the filter of every group-by the builders make: nothing to filter
            frame = frame.filter(t.cond(condition))
        keys = [t.column_name(r) for r in listed(ctx, spec_field(ctx, spec, "attributes"), "attributes")]
        aggregations = [t.aggregation(a) for a in listed(ctx, spec_field(ctx, spec, "value_nodes"), "value_nodes")]
        out = keys + [name for name, _ in aggregations]
        if len(set(out)) != len(out):
            ctx.fail(f"the output column '{duplicate(out)}' would appear twice")
        exprs = [e.alias(name) for name, e in aggregations]
        if keys:
            # Groups in ascending order of their keys, nulls last: a fixed order that costs a sort of the
            # groups only (keeping the order of first appearance would slow down every grouping).
            frame = frame.group_by(keys).agg(exprs).sort(keys, nulls_last=True, maintain_order=True)
        else:  # no grouping keys: one row of totals, also for no input rows
            frame = frame.select(exprs)
        return computed(frame, out)

    def node_Union(self, ctx: Context, spec: dict[str, Any]) -> Output:
        inputs = [self.outputs[n] for n in spec["inputs"]]
        wanted = spec.get("columns")
        if wanted is not None:
            wanted = [typed(ctx, c, str, "a Union column") for c in listed(ctx, wanted, "columns")]
            if len(set(wanted)) != len(wanted):
                ctx.fail(f"the column '{duplicate(wanted)}' is listed twice")
        columns = list(dict.fromkeys(c for o in inputs for c in o.names())) if wanted is None else wanted
        if not inputs:
            return computed(pl.LazyFrame(schema={c: pl.Null for c in columns}), columns)
        frames = [o.lazy().select([c for c in o.names() if c in set(columns)]) for o in inputs]
        frame = pl.concat(frames, how="diagonal_relaxed")
        present = set().union(*(o.names() for o in inputs))
        frame = frame.select([pl.col(c) if c in present else pl.lit(None).alias(c) for c in columns])
        return computed(frame, columns)

    def node_Unpivot(self, ctx: Context, spec: dict[str, Any]) -> Output:
        source = self.outputs[self.single_input(ctx, spec)]
        frame, columns = source.lazy(), source.names()
        t = Translator(ctx, Scope(frame, columns))
        schema = Scope(frame, columns).schema()
        retained = list(
            dict.fromkeys(
                t.column_name(r) for r in listed(ctx, spec_field(ctx, spec, "retained_columns"), "retained_columns")
            )
        )
        mappings = listed(ctx, spec_field(ctx, spec, "column_mappings"), "column_mappings")
        targets = sorted({typed(ctx, spec_field(ctx, m, "target_column"), str, "target_column") for m in mappings})
        attributes: list[tuple[str, str]] = []  # (source column, target column), in mapping order
        for mapping in mappings:
            target = mapping["target_column"]
            kind, payload = next(iter(spec_field(ctx, mapping, "source").items()))
            if kind == "ByName":
                attributes.append((t.column_name(payload), target))
            else:
                wanted = data_type(ctx, spec_field(ctx, payload, "data_type"))
                for ref in listed(ctx, spec_field(ctx, payload, "potential_sources"), "potential_sources"):
                    column = t.column_name(ref)
                    if same_type(schema[column], wanted):
                        attributes.append((column, target))
        extras = [
            (spec.get(key), key)
            for key in (
                "write_unpivoted_column_name",
                "write_unpivoted_column_type",
                "attribute_index_name",
                "index_name",
            )
        ]
        extras = [(typed(ctx, name, str, key), key) for name, key in extras if name is not None]
        out = retained + targets + [name for name, _ in extras]
        if len(set(out)) != len(out):
            ctx.fail(f"the output column '{duplicate(out)}' would appear twice")
        taken = set(columns) | set(out)
        row, attr = fresh("__quelt_row", taken), fresh("__quelt_attribute", taken)
        numbered = frame.with_columns(row_numbers(0).alias(row))
        parts = []
        for position, (column, target) in enumerate(attributes):
            values = {name: (pl.col(column) if name == target else pl.lit(None)).alias(name) for name in targets}
            generated = {
                "write_unpivoted_column_name": pl.lit(column, dtype=pl.String),
                "write_unpivoted_column_type": pl.lit(type_name(schema[column]), dtype=pl.String),
                "attribute_index_name": pl.lit(position, dtype=pl.Int64),
                "index_name": pl.col(row),
            }
            parts.append(
                numbered.select(
                    [pl.col(c) for c in retained]
                    + list(values.values())
                    + [generated[key].alias(name) for name, key in extras]
                    + [pl.col(row), pl.lit(position, dtype=pl.Int64).alias(attr)]
                )
            )
        if not parts:
            empty = frame.select([pl.col(c) for c in retained] + [pl.lit(None).alias(c) for c in out[len(retained) :]])
            return computed(empty.limit(0), out)
        stacked = pl.concat(parts, how="vertical_relaxed") if len(parts) > 1 else parts[0]
        return computed(stacked.sort([row, attr]).select(out), out)

    def node_DerivedNode(self, ctx: Context, spec: dict[str, Any]) -> Output:
        nodes = self.dependencies(ctx.node)
        refs = [(n, c) for n in nodes for c in self.outputs[n].names()]
        frame, columns = self.side_by_side(ctx, refs)
        column = self.column_name(ctx.node, spec)
        expr = Translator(ctx, Scope(frame, columns)).rule_set(spec_field(ctx, spec, "rule_set"), 0)
        return computed(frame.with_columns(expr.alias(column)).select(column), [column])


def spec_field(ctx: Context, spec: Any, name: str) -> Any:
    if not isinstance(spec, dict):
        ctx.fail(f"expected an object, got {short(spec)}")
    if name not in spec:
        ctx.fail(f"missing member '{name}'")
    return spec[name]


def duplicate(names: list[str]) -> str:
    seen = set()
    for n in names:
        if n in seen:
            return n
        seen.add(n)
    return ""


def fresh(name: str, taken: set[str]) -> str:
    candidate, n = name, 0
    while candidate in taken:
        n += 1
        candidate = f"{name}_{n}"
    taken.add(candidate)
    return candidate


def same_type(actual: pl.DataType, wanted: pl.DataType) -> bool:
    if wanted == pl.Int64:
        return actual.is_integer()
    if wanted == pl.Float64:
        return actual.is_float()
    if wanted == pl.Datetime("us"):
        return isinstance(actual, pl.Datetime)
    return actual == wanted


def type_name(dtype: pl.DataType) -> str:
    if dtype.is_integer():
        return "Int"
    if isinstance(dtype, pl.Datetime):
        return "DateTime"
    for kind, name in TYPE_NAMES.items():
        if dtype == kind:
            return name
    return str(dtype)


def refs_in(ctx: Context, value: Any) -> list[tuple[str, str]]:
    """Every column reference inside an expression, condition or rule set."""
    found, stack = [], [value]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            for key, inner in item.items():
                if key == "Node":
                    found.append(parse_ref(ctx, inner))
                else:
                    stack.append(inner)
        elif isinstance(item, list):
            stack.extend(item)
    return found


def aggregation_refs(ctx: Context, agg: Any) -> list[tuple[str, str]]:
    if not isinstance(agg, dict) or len(agg) != 1:
        ctx.fail(f"an aggregation must be an object with one member, got {short(agg)}")
    (payload,) = agg.values()
    if isinstance(payload, dict):
        return [parse_ref(ctx, payload.get(k)) for k in ("value", "weight")]
    return [parse_ref(ctx, payload)]


def mapping_refs(ctx: Context, mapping: Any) -> list[tuple[str, str]]:
    source = spec_field(ctx, mapping, "source")
    if not isinstance(source, dict) or len(source) != 1:
        ctx.fail(f"a column mapping source must be ByName or ByDataType, got {short(source)}")
    kind, payload = next(iter(source.items()))
    if kind == "ByName":
        return [parse_ref(ctx, payload)]
    if kind == "ByDataType":
        return [
            parse_ref(ctx, r) for r in listed(ctx, spec_field(ctx, payload, "potential_sources"), "potential_sources")
        ]
    ctx.fail(f"unknown column mapping source '{kind}'")
