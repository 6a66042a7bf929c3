"""Expressions, conditions and table operations of the typed plan in plain words.

One printer with a table from record class to handler, like the backends: `amount > 100`,
`sum(x)`, `upper(s)`, `when amount > 100 then 'big' else 'small'`. Each handler gives the text
and its binding strength, so that operands are put in parentheses only where needed.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable
from typing import Any

from .plan import LEFT, RIGHT, A, Agg, C, E, Expr, M, Op, Record, Ref, RuleSet, S, SortBy, Src, V

# Binding strengths: a part weaker than its place needs parentheses.
OR, AND, NOT, COMPARE, ADD, MULTIPLY, ATOM = 1, 2, 3, 4, 6, 7, 9
RULES = 0

Printed = tuple[str, int]


def ref(r: Ref, printer: Printer | None = None) -> str:
    """A column reference: the column, or node.column where it names a node other than the inputs."""
    if r.node == r.column or r.node in (LEFT, RIGHT) or (printer is not None and r.node in printer.inputs):
        return r.column
    node = printer.names.get(r.node, r.node) if printer is not None else r.node
    return f"{node}.{r.column}"


def text_literal(value: str) -> str:
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def number(value: float) -> str:
    return repr(value)


class Printer:
    """Prints the expressions and conditions of one graph.

    `names` are the nodes' names as shown; references to the nodes of `inputs` (those
    of the node being printed) are printed as their column alone.
    """

    def __init__(self, names: dict[str, str] | None = None):
        self.names = names or {}
        self.inputs: frozenset[str] = frozenset()

    def expr(self, e: Record) -> str:
        return self.part(e)[0]

    def part(self, e: Record) -> Printed:
        return PRINTERS[type(e)](self, e)

    def operand(self, e: Record, strength: int) -> str:
        text, own = self.part(e)
        return text if own >= strength else f"({text})"

    def call(self, name: str, *args: Record | str) -> Printed:
        parts = [a if isinstance(a, str) else self.expr(a) for a in args]
        return f"{name}({', '.join(parts)})", ATOM

    def joined(self, parts: Iterable[Record], word: str, strength: int) -> Printed:
        texts = [self.operand(p, strength + 1) for p in parts]
        return f" {word} ".join(texts), strength

    def rule_set(self, rule_set: RuleSet) -> Printed:
        # In the order they are tried: rules with a priority first, highest first.
        ordered = sorted(
            enumerate(rule_set.rules), key=lambda item: (item[1].priority is None, -(item[1].priority or 0), item[0])
        )
        parts = [f"when {self.expr(r.condition)} then {self.operand(r.on_match, RULES + 1)}" for _, r in ordered]
        parts.append(f"else {self.operand(rule_set.default, RULES + 1)}")
        return " ".join(parts), RULES

    def sort_key(self, key: SortBy) -> str:
        words = [self.operand(key.by, COMPARE)]
        if key.descending:
            words.append("desc")
        if not key.nulls_last:
            words.append("nulls first")
        return " ".join(words)


def _binary(p: Printer, e: E.BinaryExpression) -> Printed:
    sign, strength = BINARY[e.operator]
    # Left to right: a right operand of the same strength keeps its parentheses (a - (b - c)).
    return f"{p.operand(e.left, strength)} {sign} {p.operand(e.right, strength + 1)}", strength


BINARY = {"Add": ("+", ADD), "Subtract": ("-", ADD), "Multiply": ("*", MULTIPLY), "Divide": ("/", MULTIPLY)}


def _round(p: Printer, e: E.Round) -> Printed:
    mode = [] if e.round_mode == "HalfAwayFromZero" else ["half to even"]
    return p.call("round", e.input, str(e.decimals), *mode)


def _over(p: Printer, e: E.Over) -> Printed:
    window = []
    if e.partition_by:
        window.append("partition by " + ", ".join(p.expr(x) for x in e.partition_by))
    if e.order_by is not None:
        keys, options = e.order_by
        order = "order by " + ", ".join(p.expr(x) for x in keys)
        window.append(order + (" desc" if options.descending else ""))
    if e.options != "GroupsToRows":
        window.append("explode")
    return f"{p.operand(e.input, ATOM)} over ({' '.join(window)})", ATOM


def _sort(p: Printer, e: E.Sort) -> Printed:
    return p.call("sorted", e.input, *(["desc"] if e.sort_options.descending else []))


def _concat(p: Printer, e: E.StringConcat) -> Printed:
    extra = [f"sep={text_literal(e.separator)}"] if e.separator else []
    if e.ignore_nulls:
        extra.append("skip nulls")
    return p.call("concat", *e.expressions, *extra)


def _row_number(p: Printer, e: E.RowNumber) -> Printed:
    return ("row_number()", ATOM) if e.offset == 0 else (f"row_number() + {e.offset}", ADD)


def _value(p: Printer, e: E.Value) -> Printed:
    v = e.value
    return (ref(v.ref, p) if isinstance(v, V.Node) else VALUES[type(v)](v)), ATOM


VALUES: dict[type, Callable[[Any], str]] = {
    V.Null: lambda v: "null",
    V.Bool: lambda v: "true" if v.value else "false",
    V.Int: lambda v: str(v.value),
    V.Dec: lambda v: "null" if v.value is None else number(v.value),
    V.String: lambda v: text_literal(v.value),
    V.Date: lambda v: v.value.isoformat(),
    V.DateTime: lambda v: v.value.isoformat(sep=" "),
}


def _compare(sign: str) -> Callable[[Printer, Any], Printed]:
    return lambda p, c: (f"{p.operand(c.left, COMPARE + 1)} {sign} {p.operand(c.right, COMPARE + 1)}", COMPARE)


def _equals(p: Printer, c: C.Equals) -> Printed:
    sign = "is not distinct from" if c.null_safe else "="
    return f"{p.operand(c.left, COMPARE + 1)} {sign} {p.operand(c.right, COMPARE + 1)}", COMPARE


def _text_test(name: str) -> Callable[[Printer, Any], Printed]:
    return lambda p, c: p.call(name, c.input, text_literal(c.text), *(["ignore case"] if c.ignore_case else []))


def _between(p: Printer, c: C.Between) -> Printed:
    parts = (p.operand(x, COMPARE + 1) for x in (c.value, c.low, c.high))
    return "{} between {} and {}".format(*parts), COMPARE


def _replace(p: Printer, fn: S.ReplaceN) -> Printed:
    extra = [] if fn.n is None else [f"n={fn.n}"]
    if not fn.literal:
        extra.append("regex")
    return p.call("replace", fn.input, fn.pattern, fn.value, *extra)


def _log(p: Printer, fn: M.Log) -> Printed:
    return p.call("log", fn.input, "null" if fn.base is None else number(fn.base))


def _rank(p: Printer, fn: M.Rank) -> Printed:
    options = [fn.rank_options.method.lower()] + (["desc"] if fn.rank_options.descending else [])
    return p.call("rank", fn.input, *options)


def _count(p: Printer, fn: A.Count) -> Printed:
    return p.call("count", fn.input, *(["with nulls"] if fn.all_rows else []))


def _nan(name: str) -> Callable[[Printer, Any], Printed]:
    return lambda p, fn: p.call(name, fn.input, *(["nan wins"] if fn.propagate_nans else []))


def _ddof(name: str) -> Callable[[Printer, Any], Printed]:
    return lambda p, fn: p.call(name, fn.input, f"ddof={fn.ddof}")


def _function(name: str, *operands: str) -> Callable[[Printer, Any], Printed]:
    """A function of the record's fields `operands` (default: its input)."""
    names = operands or ("input",)
    return lambda p, fn: p.call(name, *(getattr(fn, n) for n in names))


PRINTERS: dict[type, Callable[[Printer, Any], Printed]] = {
    # expressions
    E.StringConcat: _concat,
    E.Coalesce: lambda p, e: p.call("coalesce", *e.expressions),
    E.NullOf: lambda p, e: p.call("null_like", e.input),
    E.BinaryExpression: _binary,
    E.MathFn: lambda p, e: p.part(e.fn),
    E.AggExpression: lambda p, e: p.part(e.agg),
    E.Value: _value,
    E.Round: _round,
    E.RowNumber: _row_number,
    E.Sort: _sort,
    E.Over: _over,
    E.Rules: lambda p, e: p.rule_set(e.rule_set),
    E.Test: lambda p, e: p.part(e.condition),
    E.StringFn: lambda p, e: p.part(e.fn),
    # mathematical functions
    M.Abs: _function("abs"),
    M.NaturalLog: _function("ln"),
    M.Exp: _function("exp"),
    M.Log: _log,
    M.Pow: _function("pow", "input", "power"),
    M.Sqrt: _function("sqrt"),
    M.Sin: _function("sin"),
    M.Cos: _function("cos"),
    M.Tan: _function("tan"),
    M.ArcSin: _function("asin"),
    M.ArcCos: _function("acos"),
    M.ArcTan: _function("atan"),
    M.Rank: _rank,
    # aggregates
    A.Min: _nan("min"),
    A.Max: _nan("max"),
    A.First: _function("first"),
    A.Last: _function("last"),
    A.Sum: _function("sum"),
    A.Product: _function("product"),
    A.Count: _count,
    A.Mean: _function("mean"),
    A.Median: _function("median"),
    A.StandardDeviation: _ddof("std"),
    A.Variance: _ddof("var"),
    A.Len: lambda p, fn: ("len()", ATOM),
    A.NUnique: _function("n_unique"),
    # text functions
    S.Zfill: _function("zfill", "input", "len"),
    S.Uppercase: _function("upper"),
    S.Lowercase: _function("lower"),
    S.ReplaceN: _replace,
    S.StripChars: _function("strip", "input", "chars"),
    S.StripCharsEnd: _function("rstrip", "input", "chars"),
    S.StripCharsStart: _function("lstrip", "input", "chars"),
    S.StripPrefix: _function("strip_prefix", "input", "prefix"),
    S.StripSuffix: _function("strip_suffix", "input", "suffix"),
    # conditions
    C.Equals: _equals,
    C.Less: _compare("<"),
    C.LessOrEqual: _compare("<="),
    C.Greater: _compare(">"),
    C.GreaterOrEqual: _compare(">="),
    C.Between: _between,
    C.StartsWith: _text_test("starts_with"),
    C.EndsWith: _text_test("ends_with"),
    C.Contains: _text_test("contains"),
    C.IsEmpty: lambda p, c: (f"{p.operand(c.input, COMPARE + 1)} is empty", COMPARE),
    C.True_: lambda p, c: ("true", ATOM),
    C.False_: lambda p, c: ("false", ATOM),
    C.And: lambda p, c: p.joined(c.conditions, "and", AND) if c.conditions else ("true", ATOM),
    C.Or: lambda p, c: p.joined(c.conditions, "or", OR) if c.conditions else ("false", ATOM),
    C.Not: lambda p, c: (f"not {p.operand(c.inner, NOT)}", NOT),
}


# ------------------------------------------------------------------- table operations


def _named(p: Printer, columns: tuple[tuple[str, Expr], ...], word: str) -> str:
    parts = []
    for name, e in columns:
        text = p.expr(e)
        if word == "select":
            parts.append(name if text == name else f"{text} as {name}")
        else:
            parts.append(f"{name} = {text}")
    return f"{word} {', '.join(parts)}"


def _limit(op: Op.Limit) -> str:
    words = []
    if op.offset:
        words.append(f"offset {op.offset}")
    if op.limit is not None:
        words.append(f"limit {op.limit}")
    return " ".join(words) or "limit none"


def _row_number_op(op: Op.WithRowNumber) -> str:
    offset = f" from {op.offset}" if op.offset else ""
    return f"row number as {op.column}{offset}"


OPERATIONS: dict[type, Callable[[Printer, Any], str]] = {
    Op.Filter: lambda p, op: f"filter {p.expr(op.condition)}",
    Op.Sort: lambda p, op: "sort by " + ", ".join(p.sort_key(k) for k in op.by),
    Op.Limit: lambda p, op: _limit(op),
    Op.Select: lambda p, op: _named(p, op.columns, "select"),
    Op.WithColumns: lambda p, op: _named(p, op.columns, "with"),
    Op.WithRowNumber: lambda p, op: _row_number_op(op),
}


def operation(p: Printer, op: Record) -> str:
    return OPERATIONS[type(op)](p, op)


AGGREGATIONS = {
    Agg.Sum: "sum",
    Agg.Avg: "avg",
    Agg.Median: "median",
    Agg.WeightedSum: "weighted_sum",
    Agg.WeightedAvg: "weighted_avg",
    Agg.WeightedMedian: "weighted_median",
    Agg.Unique: "unique",
}


def aggregation(p: Printer, agg: Record) -> str:
    name = AGGREGATIONS[type(agg)]
    if isinstance(agg, (Agg.WeightedSum, Agg.WeightedAvg, Agg.WeightedMedian)):
        return f"{name}({ref(agg.value, p)}, weight {ref(agg.weight, p)})"
    return f"{name}({ref(agg.column, p)})"  # type: ignore[attr-defined]


def mapping_source(p: Printer, source: Record) -> str:
    if isinstance(source, Src.ByName):
        return ref(source.column, p)
    assert isinstance(source, Src.ByDataType)
    return f"the {source.data_type} columns of " + ", ".join(ref(r, p) for r in source.potential_sources)


def params(value: dict[str, Any]) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True, default=str)
