"""Types of the plan: the output columns of every node and the type of every expression, without rows.

One checker for every backend: it refuses what no backend may compute (unknown columns,
comparisons of unlike types, arithmetic on text, ...) with a GraphError naming the node,
and gives each backend the column types it translates with. The rules are the semantics
table of README.md:

- Data types are the graph's: Int, Float, String, Bool, Date, DateTime; `Null` is the type
  of a column that holds only nulls of no declared type (a union input that lacks a column).
- Two types are comparable when they are equal, both numbers (Int, Float), Date and
  DateTime, or one of them is Null.
- Several types unify (union columns, unpivot targets, rule set results, coalesce) by one
  rule that does not depend on their order: Null is dropped; one type stays itself; String
  with anything gives String; Int with Float gives Float; Date with DateTime gives
  DateTime; any other mix is refused.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

from .errors import GraphError, generated, unknown
from .plan import (
    LEFT,
    RIGHT,
    A,
    Agg,
    C,
    Cond,
    E,
    Expr,
    Graph,
    M,
    N,
    Node,
    Op,
    Record,
    Ref,
    RuleSet,
    S,
    Src,
    V,
    aggregation_ref,
)
from .words import Printer

INT, FLOAT, STRING, BOOL, DATE, DATETIME, NULL = "Int", "Float", "String", "Bool", "Date", "DateTime", "Null"
NUMBERS = frozenset({INT, FLOAT})
TIMES = frozenset({DATE, DATETIME})

Columns = dict[str, str]  # column name -> type, in column order


def comparable(a: str, b: str) -> bool:
    return a == b or NULL in (a, b) or {a, b} <= NUMBERS or {a, b} <= TIMES


def unify(types: Iterable[str]) -> str | None:
    """The one type of several (see the module's docstring); None when they do not unify."""
    kinds = set(types) - {NULL}
    if not kinds:
        return NULL
    if len(kinds) == 1:
        return next(iter(kinds))
    if STRING in kinds:
        return STRING
    if kinds <= NUMBERS:
        return FLOAT
    if kinds <= TIMES:
        return DATETIME
    return None


def listing(types: Iterable[str]) -> str:
    return " and ".join(sorted(set(types)))


class Scope:
    """The columns expressions of one place can read, and the types worked out there.

    `side` is LEFT or RIGHT for the keys of a join. Types are kept per expression
    object, so a backend that asks again pays nothing.
    """

    def __init__(self, node: Node, columns: Columns, side: str | None = None, where: str | None = None):
        self.node = node
        self.columns = columns
        self.side = side
        self.where = where
        self._types: dict[int, str] = {}
        self._printer: Printer | None = None

    def words(self, e: Record) -> str:
        """An expression or condition as the caller wrote it, with the caller's column names (`region = 1`)."""
        if self._printer is None:
            self._printer = Printer()
            self._printer.inputs = frozenset(self.node.inputs)
        text = self._printer.expr(e)
        return text if len(text) <= WORDS else text[: WORDS - 1] + "…"

    def fail(self, reason: str) -> NoReturn:
        kind = self.node.kind if self.where is None else f"{self.node.kind}, {self.where}"
        raise GraphError(reason, self.node.name, kind)

    def column(self, ref: Ref) -> str:
        """The column a reference names here; its node part only matters for the join sentinels."""
        if ref.node in (LEFT, RIGHT) and ref.node != ref.column:
            if self.side is None:
                self.fail(f"the join reference [{ref.node!r}, {ref.column!r}] is used outside the keys of a join")
            if ref.node != self.side:
                side = "left" if self.side == LEFT else "right"
                self.fail(f"the {side} key of a join refers to [{ref.node!r}, {ref.column!r}] of the other table")
        if ref.column not in self.columns:
            self.fail(unknown("column", ref.column, self.columns))
        return ref.column

    def type(self, e: Expr) -> str:
        known = self._types.get(id(e))
        if known is None:
            known = EXPRESSION_TYPES[type(e)](self, e)
            self._types[id(e)] = known
        return known

    def check(self, c: Cond) -> None:
        if id(c) not in self._types:
            CONDITIONS[type(c)](self, c)
            self._types[id(c)] = BOOL

    def number(self, e: Expr, what: str) -> str:
        t = self.type(e)
        if t not in NUMBERS and t != NULL:
            self.fail(f"{what} needs a number, and {self.words(e)} is {t}")
        return t

    def comparable(self, a: Expr, b: Expr, what: str, whole: Record) -> None:
        ta, tb = self.type(a), self.type(b)
        if not comparable(ta, tb):
            self.fail(f"{what} compares {ta} with {tb} in {self.words(whole)}; {UNLIKE}")

    def unified(self, exprs: Sequence[Expr], what: str) -> str:
        types = [self.type(e) for e in exprs]
        t = unify(types)
        if t is None:
            each = ", ".join(f"{self.words(e)} is {ty}" for e, ty in zip(exprs, types, strict=True) if ty != NULL)
            self.fail(f"{what} mixes {listing(types)} ({each}), which have no common type")
        return t


UNLIKE = "values of unlike types are not compared"
WORDS = 200  # the longest expression a message shows whole


# ------------------------------------------------------------------------ expressions


def _binary(s: Scope, e: E.BinaryExpression) -> str:
    what = {"Add": "adding", "Subtract": "subtracting", "Multiply": "multiplying", "Divide": "dividing"}[e.operator]
    if e.operator == "Add" and STRING in (s.type(e.left), s.type(e.right)):
        # Adding two texts joins them.
        if {s.type(e.left), s.type(e.right)} <= {STRING, NULL}:
            return STRING
        s.fail(
            f"adding joins two texts or adds two numbers; {s.words(e.left)} ({s.type(e.left)}) and "
            f"{s.words(e.right)} ({s.type(e.right)}) are neither"
        )
    a, b = s.number(e.left, what), s.number(e.right, what)
    if e.operator == "Divide":
        return FLOAT
    return INT if {a, b} <= {INT, NULL} and INT in (a, b) else (FLOAT if FLOAT in (a, b) else NULL)


def _round(s: Scope, e: E.Round) -> str:
    return s.number(e.input, "Round")


def _math(s: Scope, e: E.MathFn) -> str:
    return MATH_TYPES[type(e.fn)](s, e.fn)


def _agg(s: Scope, e: E.AggExpression) -> str:
    return AGG_TYPES[type(e.agg)](s, e.agg)


def _string_fn(s: Scope, e: E.StringFn) -> str:
    fn = e.fn
    for name in ("input", "chars", "prefix", "suffix", "pattern", "value"):
        part = getattr(fn, name, None)
        if part is not None:
            s.type(part)
    if isinstance(fn, S.Zfill) and s.type(fn.len) not in (INT, NULL):
        s.fail(f"Zfill needs an Int length, and {s.words(fn.len)} is {s.type(fn.len)}")
    if isinstance(fn, S.ReplaceN) and not fn.literal and fn.n is not None and fn.n > 1:
        s.fail("ReplaceN with a regular expression replaces all matches or the first one; n > 1 is refused")
    if isinstance(fn, S.ReplaceN) and not fn.literal and isinstance(fn.pattern, E.Value):
        pattern = fn.pattern.value
        if isinstance(pattern, V.String):
            try:
                re.compile(pattern.value)
            except re.error as e:
                s.fail(f"regex error: {e}")
    return STRING


def _over(s: Scope, e: E.Over) -> str:
    for p in e.partition_by or ():
        s.type(p)
    if e.order_by is not None:
        for o in e.order_by[0]:
            s.type(o)
    return s.type(e.input)


def _rules(s: Scope, e: E.Rules) -> str:
    return rule_set_type(s, e.rule_set)


def rule_set_type(s: Scope, rule_set: RuleSet) -> str:
    for rule in rule_set.rules:
        s.check(rule.condition)
    return s.unified([*(r.on_match for r in rule_set.rules), rule_set.default], "the rule set's values")


def _checked(s: Scope, c: Cond) -> str:
    s.check(c)
    return BOOL


def _each_then(s: Scope, exprs: Iterable[Expr], result: Any) -> Any:
    """Types each expression (so its faults show), then gives `result`."""
    for e in exprs:
        s.type(e)
    return result


VALUE_TYPES: dict[type, Callable[[Scope, Any], str]] = {
    V.Null: lambda s, v: v.data_type,
    V.Bool: lambda s, v: BOOL,
    V.Int: lambda s, v: INT,
    V.Dec: lambda s, v: FLOAT,
    V.String: lambda s, v: STRING,
    V.Date: lambda s, v: DATE,
    V.DateTime: lambda s, v: DATETIME,
    V.Node: lambda s, v: s.columns[s.column(v.ref)],
}

EXPRESSION_TYPES: dict[type, Callable[[Scope, Any], str]] = {
    E.StringConcat: lambda s, e: _each_then(s, e.expressions, STRING),
    E.Coalesce: lambda s, e: (
        s.unified(e.expressions, "Coalesce") if e.expressions else s.fail("Coalesce needs at least one expression")
    ),
    E.NullOf: lambda s, e: s.type(e.input),
    E.BinaryExpression: _binary,
    E.MathFn: _math,
    E.AggExpression: _agg,
    E.Value: lambda s, e: VALUE_TYPES[type(e.value)](s, e.value),
    E.Round: _round,
    E.RowNumber: lambda s, e: INT,
    E.Sort: lambda s, e: s.type(e.input),
    E.Over: _over,
    E.Rules: _rules,
    E.Test: lambda s, e: _checked(s, e.condition),
    E.StringFn: _string_fn,
}


def _float_of(s: Scope, fn: Any) -> str:
    s.number(fn.input, fn.wire)
    return FLOAT


def _rank(s: Scope, fn: M.Rank) -> str:
    s.type(fn.input)
    return FLOAT if fn.rank_options.method == "Average" else INT


def _log(s: Scope, fn: M.Log) -> str:
    if fn.base is None:
        s.fail("Log has no finite base")
    return _float_of(s, fn)


def _pow(s: Scope, fn: M.Pow) -> str:
    s.number(fn.input, "Pow")
    s.number(fn.power, "Pow")
    return FLOAT


MATH_TYPES: dict[type, Callable[[Scope, Any], str]] = {
    M.Abs: lambda s, fn: s.number(fn.input, "Abs"),
    M.NaturalLog: _float_of,
    M.Exp: _float_of,
    M.Log: _log,
    M.Pow: _pow,
    M.Sqrt: _float_of,
    M.Sin: _float_of,
    M.Cos: _float_of,
    M.Tan: _float_of,
    M.ArcSin: _float_of,
    M.ArcCos: _float_of,
    M.ArcTan: _float_of,
    M.Rank: _rank,
}


def _total(s: Scope, fn: Any) -> str:
    t = s.number(fn.input, fn.wire)
    return INT if t == NULL else t


AGG_TYPES: dict[type, Callable[[Scope, Any], str]] = {
    A.Min: lambda s, fn: s.type(fn.input),
    A.Max: lambda s, fn: s.type(fn.input),
    A.First: lambda s, fn: s.type(fn.input),
    A.Last: lambda s, fn: s.type(fn.input),
    A.Sum: _total,
    A.Product: _total,
    A.Count: lambda s, fn: _each_then(s, [fn.input], INT),
    A.Mean: _float_of,
    A.Median: _float_of,
    A.StandardDeviation: _float_of,
    A.Variance: _float_of,
    A.Len: lambda s, fn: INT,
    A.NUnique: lambda s, fn: _each_then(s, [fn.input], INT),
}


# ------------------------------------------------------------------------- conditions


def _compare(s: Scope, c: Any) -> None:
    s.comparable(c.left, c.right, c.wire, c)


def _between(s: Scope, c: C.Between) -> None:
    s.comparable(c.value, c.low, "Between", c)
    s.comparable(c.value, c.high, "Between", c)


def _each(s: Scope, c: C.And | C.Or) -> None:
    for part in c.conditions:
        s.check(part)


CONDITIONS: dict[type, Callable[[Scope, Any], None]] = {
    C.Equals: _compare,
    C.Less: _compare,
    C.LessOrEqual: _compare,
    C.Greater: _compare,
    C.GreaterOrEqual: _compare,
    C.Between: _between,
    C.StartsWith: lambda s, c: _each_then(s, [c.input], None),
    C.EndsWith: lambda s, c: _each_then(s, [c.input], None),
    C.Contains: lambda s, c: _each_then(s, [c.input], None),
    C.IsEmpty: lambda s, c: _each_then(s, [c.input], None),
    C.True_: lambda s, c: None,
    C.False_: lambda s, c: None,
    C.And: _each,
    C.Or: _each,
    C.Not: lambda s, c: s.check(c.inner),
}


# ------------------------------------------------------------------------------ nodes


@dataclass
class Typed:
    """The columns of every node of a plan, worked out in dependency order, and the scopes used."""

    graph: Graph
    columns: dict[str, Columns] = field(default_factory=dict)
    # Per node: the scope of each table operation (Table), of the keys (Join: left and right) or of
    # the node's own expressions, so backends reuse the types.
    scopes: dict[str, list[Scope]] = field(default_factory=dict)

    def add(self, name: str) -> Columns:
        node = self.graph[name]
        scopes: list[Scope] = []
        columns = NODE_COLUMNS[type(node.spec)](self, node, scopes)
        self.columns[name] = columns
        self.scopes[name] = scopes
        return columns


def duplicate(names: Iterable[str]) -> str | None:
    """The first name that comes a second time, if any."""
    names = list(names)
    if len(set(names)) == len(names):
        return None
    seen: set[str] = set()
    for n in names:
        if n in seen:
            return n
        seen.add(n)
    return None


def side_by_side(t: Typed, node: Node, refs: Iterable[Ref]) -> Columns:
    """The referenced columns next to each other; the first column of each name is kept."""
    columns: Columns = {}
    for ref in refs:
        source = t.columns[ref.node]
        if ref.column not in source:
            Scope(node, {}).fail(unknown(f"column of node '{ref.node}'", ref.column, source))
        columns.setdefault(ref.column, source[ref.column])
    return columns


def _source(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: Any = node.spec
    return {spec.column(node.name): spec.data_type}


def _table(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.Table = node.spec  # type: ignore[assignment]
    columns = side_by_side(t, node, spec.value_nodes)
    for position, operation in enumerate(spec.table_operations):
        scope = Scope(node, columns, where=f"operation {position + 1} {operation.wire}")
        scopes.append(scope)
        columns = OPERATIONS[type(operation)](scope, operation)
    return columns


def _filter(s: Scope, op: Op.Filter) -> Columns:
    s.check(op.condition)
    return s.columns


def _sort(s: Scope, op: Op.Sort) -> Columns:
    for key in op.by:
        s.type(key.by)
    return s.columns


def _select(s: Scope, op: Op.Select) -> Columns:
    twice = duplicate(name for name, _ in op.columns)
    if twice is not None:
        s.fail(f"Select names the column '{twice}' twice")
    return {name: s.type(e) for name, e in op.columns}


def _with_columns(s: Scope, op: Op.WithColumns) -> Columns:
    # A name given twice: the last one counts, at the place of its last mention; a replaced
    # column moves to the end.
    last = {name: e for name, e in op.columns}
    added = list(dict.fromkeys(reversed([name for name, _ in op.columns])))[::-1]
    result = {c: t for c, t in s.columns.items() if c not in last}
    for e in (e for _, e in op.columns):
        s.type(e)
    result.update({name: s.type(last[name]) for name in added})
    return result


def _row_number(s: Scope, op: Op.WithRowNumber) -> Columns:
    if op.column in s.columns:
        s.fail(f"WithRowNumber adds the column '{op.column}', which exists already")
    return {**s.columns, op.column: INT}


OPERATIONS: dict[type, Callable[[Scope, Any], Columns]] = {
    Op.Filter: _filter,
    Op.Sort: _sort,
    Op.Limit: lambda s, op: s.columns,
    Op.Select: _select,
    Op.WithColumns: _with_columns,
    Op.WithRowNumber: _row_number,
}


def join_layout(spec: N.Join, left: Columns, right: Columns) -> tuple[dict[str, str], list[str]]:
    """The right columns' output names and the output columns of a join, in order."""
    suffix = "_right" if spec.suffix is None else spec.suffix
    renamed = {c: c + suffix if c in left else c for c in right}
    out = list(left) if spec.join_mode in ("Semi", "Anti") else [*left, *renamed.values()]
    return renamed, out


def _join(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.Join = node.spec  # type: ignore[assignment]
    left, right = t.columns[spec.left], t.columns[spec.right]
    renamed, out = join_layout(spec, left, right)
    fail = Scope(node, {}).fail
    twice = duplicate(out)
    if twice is not None:
        fail(f"the right column renamed to '{twice}' still clashes with a left column; choose another suffix")
    ls, rs = Scope(node, left, LEFT, "left key"), Scope(node, right, RIGHT, "right key")
    scopes.extend([ls, rs])
    if spec.join_mode == "Cross":
        if spec.join_on:
            fail("a Cross join takes no keys")
    elif not spec.join_on:
        fail(f"a {spec.join_mode} join needs at least one key pair")
    for position, (a, b) in enumerate(spec.join_on):
        ta, tb = ls.type(a), rs.type(b)
        if not comparable(ta, tb):
            keys = f"{side_words(ls, spec.left, a)} = {side_words(rs, spec.right, b)}"
            fail(f"join key pair {position + 1} compares {ta} with {tb} in {keys}; {UNLIKE}")
    types = {**left, **{renamed[c]: ty for c, ty in right.items()}}
    return {c: types[c] for c in out}


def side_words(scope: Scope, table: str, key: Expr) -> str:
    """A join key in words, after the name of its table where the caller named it (`orders.amount`)."""
    text = scope.words(key)
    column = isinstance(key, E.Value) and isinstance(key.value, V.Node)
    return f"{table}.{text}" if column and not generated(table) else text


def _fork(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    return side_by_side(t, node, node.spec.value_nodes)  # type: ignore[attr-defined]


WEIGHTED = (Agg.WeightedSum, Agg.WeightedAvg, Agg.WeightedMedian)


def aggregation_type(s: Scope, agg: Record) -> str:
    value = s.columns[s.column(aggregation_ref(agg))]
    if isinstance(agg, Agg.Unique):
        return value
    if value not in NUMBERS and value != NULL:
        s.fail(f"{agg.wire} of the column '{aggregation_ref(agg).column}' needs numbers, not {value}")
    if isinstance(agg, WEIGHTED):
        weight = s.columns[s.column(agg.weight)]  # type: ignore[attr-defined]
        if weight not in NUMBERS and weight != NULL:
            s.fail(f"the weight column '{agg.weight.column}' of {agg.wire} needs numbers, not {weight}")  # type: ignore[attr-defined]
        if isinstance(agg, Agg.WeightedSum):
            return INT if value == weight == INT else FLOAT
        return FLOAT if isinstance(agg, Agg.WeightedAvg) else value
    if isinstance(agg, Agg.Sum):
        return FLOAT if value == FLOAT else INT
    return FLOAT


def _group_by(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.GroupBy = node.spec  # type: ignore[assignment]
    scope = Scope(node, t.columns[node.inputs[0]] if node.inputs else {})
    scopes.append(scope)
    scope.check(spec.filter)
    out: Columns = {}
    names = [scope.column(r) for r in spec.attributes] + [aggregation_ref(a).column for a in spec.value_nodes]
    twice = duplicate(names)
    if twice is not None:
        scope.fail(f"the output column '{twice}' would appear twice")
    for ref in spec.attributes:
        out[ref.column] = scope.columns[scope.column(ref)]
    for agg in spec.value_nodes:
        out[aggregation_ref(agg).column] = aggregation_type(scope, agg)
    return out


def _union(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.Union = node.spec  # type: ignore[assignment]
    fail = Scope(node, {}).fail
    inputs = [t.columns[n] for n in spec.inputs_]
    if spec.columns is not None:
        twice = duplicate(spec.columns)
        if twice is not None:
            fail(f"the column '{twice}' is listed twice")
        names = list(spec.columns)
    else:
        names = list(dict.fromkeys(c for columns in inputs for c in columns))
    out: Columns = {}
    for name in names:
        types = [columns.get(name, NULL) for columns in inputs]
        unified = unify(types)
        if unified is None:
            fail(f"the column '{name}' is {listing(types)} in different inputs, which have no common type")
        out[name] = unified
    return out


def unpivot_attributes(scope: Scope, spec: N.Unpivot) -> list[tuple[str, str]]:
    """The (source column, target column) pairs an unpivot writes, in mapping order."""
    attributes = []
    for mapping in spec.column_mappings:
        source = mapping.source
        if isinstance(source, Src.ByName):
            attributes.append((scope.column(source.column), mapping.target_column))
        else:
            assert isinstance(source, Src.ByDataType)
            for ref in source.potential_sources:
                column = scope.column(ref)
                if scope.columns[column] == source.data_type:
                    attributes.append((column, mapping.target_column))
    return attributes


UNPIVOT_EXTRAS = (
    ("write_unpivoted_column_name", STRING),
    ("write_unpivoted_column_type", STRING),
    ("attribute_index_name", INT),
    ("index_name", INT),
)


def _unpivot(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.Unpivot = node.spec  # type: ignore[assignment]
    scope = Scope(node, t.columns[node.inputs[0]])
    scopes.append(scope)
    retained = list(dict.fromkeys(scope.column(r) for r in spec.retained_columns))
    attributes = unpivot_attributes(scope, spec)
    targets = sorted({m.target_column for m in spec.column_mappings})
    extras = [(getattr(spec, key), ty) for key, ty in UNPIVOT_EXTRAS if getattr(spec, key) is not None]
    names = retained + targets + [name for name, _ in extras]
    twice = duplicate(names)
    if twice is not None:
        scope.fail(f"the output column '{twice}' would appear twice")
    out: Columns = {c: scope.columns[c] for c in retained}
    for target in targets:
        types = [scope.columns[c] for c, tgt in attributes if tgt == target]
        unified = unify(types)
        if unified is None:
            scope.fail(f"the target column '{target}' would hold {listing(types)}, which have no common type")
        out[target] = unified
    out.update(extras)
    return out


def _derived(t: Typed, node: Node, scopes: list[Scope]) -> Columns:
    spec: N.DerivedNode = node.spec  # type: ignore[assignment]
    columns = side_by_side(t, node, [Ref(n, c) for n in node.inputs for c in t.columns[n]])
    scope = Scope(node, columns)
    scopes.append(scope)
    name = spec.column_name if spec.column_name is not None else node.name
    return {name: rule_set_type(scope, spec.rule_set)}


NODE_COLUMNS: dict[type, Callable[[Typed, Node, list[Scope]], Columns]] = {
    N.SqlValueNode: _source,
    N.GraphQlArrayParam: _source,
    N.HttpValueNode: _source,
    N.Table: _table,
    N.Join: _join,
    N.Fork: _fork,
    N.GroupBy: _group_by,
    N.Union: _union,
    N.Unpivot: _unpivot,
    N.DerivedNode: _derived,
}


def typed(graph: Graph, order: Sequence[str]) -> Typed:
    """The columns of the nodes of `order` (a dependency order), checked."""
    t = Typed(graph)
    for name in order:
        t.add(name)
    return t
