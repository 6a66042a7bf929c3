"""The `polars` backend: the typed plan as lazy Polars frames.

Each node the target needs is translated once into a lazy frame that every consumer
shares; source columns are fetched first, one query per data view. The target's frame is
collected once. Every union of the plan is translated through one table from record class
to handler, built when the module loads.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from decimal import ROUND_HALF_EVEN, ROUND_HALF_UP, Decimal, localcontext
from typing import Any, NoReturn

import polars as pl
import polars.selectors as cs

from .. import progress
from ..catalog import Catalog, SourceError
from ..errors import GraphError
from ..plan import A, Agg, C, E, Expr, M, N, Node, Op, Record, Ref, RuleSet, S, V, aggregation_ref, walk
from ..types import BOOL, DATE, DATETIME, FLOAT, INT, NULL, STRING, TIMES, Scope, join_layout, unify, unpivot_attributes
from . import Backend, Limits, NodeFigures, Prepared, collected, polars_reason, portable_regex, unequal_rows
from .sources import SourceReader, declared

DTYPES: dict[str, pl.DataType] = {
    INT: pl.Int64(),
    FLOAT: pl.Float64(),
    STRING: pl.String(),
    BOOL: pl.Boolean(),
    DATE: pl.Date(),
    DATETIME: pl.Datetime("us"),
    NULL: pl.Null(),
}

# What Polars raises for a plan or data it cannot handle: its own errors, a Rust panic
# (a BaseException), and the Python errors of its expression constructors.
POLARS_ERRORS: tuple[type[BaseException], ...] = (
    pl.exceptions.PolarsError,
    pl.exceptions.PanicException,
    TypeError,
    ValueError,
    ArithmeticError,
    OverflowError,
)

# Plans that would make more rows than this in one node are refused before computing.
MAX_ROWS = 1_000_000_000
JOIN_HOW = {"Left": "left", "Right": "right", "Inner": "inner", "Full": "full", "Semi": "semi", "Anti": "anti"}
JOIN_ORDER = {"left": "left", "semi": "left", "anti": "left", "right": "right"}
ROUND_MODES = {"HalfAwayFromZero": ROUND_HALF_UP, "HalfToEven": ROUND_HALF_EVEN}
MAPPINGS = {"GroupsToRows": "group_to_rows", "Explode": "explode"}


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
            self._lazy = pick(self.frame, [pl.col(v).alias(k) for k, v in self.columns.items()])
        return self._lazy


# Polars keeps the height of a frame without columns only when its columns were dropped
# (selecting none gives no rows), so frames that may end up without columns are made by `pick`.
ONE_ROW = pl.LazyFrame({"__quelt_row": [None]}).drop("__quelt_row")


def pick(frame: pl.LazyFrame, columns: list[Any]) -> pl.LazyFrame:
    """`frame.select(columns)`, keeping the row count when there are no columns."""
    return frame.select(columns) if columns else frame.drop(cs.all())


def computed(frame: pl.LazyFrame, columns: list[str]) -> Output:
    output = Output(frame, {c: c for c in columns}, group=object())
    output._lazy = frame
    return output


def single_column(series: pl.Series, origin: str) -> Output:
    """A source column fetched on its own: its height is known, it lines up with nothing by construction."""
    return Output(
        series.to_frame().lazy(), {series.name: series.name}, group=object(), height=len(series), origin=origin
    )


def row_numbers(offset: int) -> pl.Expr:
    if offset < 2**62:  # no frame has 2**62 rows: the last number fits Int
        return pl.int_range(pl.len(), dtype=pl.Int64) + pl.lit(offset, dtype=pl.Int64)
    return fit_int(pl.int_range(pl.len(), dtype=pl.Int128) + pl.lit(offset, dtype=pl.Int128))


# Integers are computed exactly in 128 bits and must fit Int: a result past 64 bits fails the run
# (the strict cast raises) instead of wrapping around, as on the SQL engines.
def wide(e: pl.Expr) -> pl.Expr:
    return e.cast(pl.Int128)


def from_zero(total: pl.Expr) -> pl.Expr:
    """A Float sum (or mean) as IEEE addition starting from +0.0 gives it: polars starts a group's from
    its first value, so that -0.0 alone would stay -0.0. (Adding 0.0 is not enough: beside some other
    aggregations polars' group-by leaves it out.)"""
    return pl.when(total == 0).then(total.abs()).otherwise(total)


def fit_int(e: pl.Expr) -> pl.Expr:
    return e.cast(pl.Int64, strict=True)


def int_product(e: pl.Expr) -> pl.Expr:
    """The product of Int values, failing past 64 bits. A 128-bit product wraps around past 127 bits, so the
    magnitude is checked first by the sum of the factors' binary logarithms (-inf with a zero factor):
    within 64 bits (plus rounding) the 128-bit product is exact and the cast decides."""
    bits = e.cast(pl.Float64).abs().log(2).sum()
    too_wide = pl.lit(2**63, dtype=pl.Int128)
    return fit_int(pl.when(bits > 65).then(too_wide).otherwise(wide(e).product()))


def fresh(name: str, taken: set[str]) -> str:
    candidate, n = name, 0
    while candidate in taken:
        n += 1
        candidate = f"{name}_{n}"
    taken.add(candidate)
    return candidate


def plain(e: Expr) -> bool:
    """Whether `e` is a column or a literal: the same value in every window."""
    return isinstance(e, E.Value)


def cast_to(e: pl.Expr, have: str, want: str) -> pl.Expr:
    """A value of type `have` as type `want` (the unified type of a union, a join key, a rule set)."""
    if have == want:
        return e
    if want == STRING:
        return as_text(e, have)
    return e.cast(DTYPES[want])


def float_texts(values: pl.Series) -> pl.Series:
    """Floats written as the shortest text that reads back as the same number, in Python's
    form (`1e-09`, `1.5e-05`, `1e+16`, `nan`), which the SQL engines write too; Polars'
    own cast differs in the exponent and in where it switches to one."""
    return pl.Series(values.name, [None if v is None else repr(v) for v in values.to_list()], dtype=pl.String)


def decimal_round(values: pl.Series, decimals: int, rounding: str) -> pl.Series:
    """Floats rounded as the decimal text they are written as (2.675 to 2.68), keeping their sign; Polars
    rounds the value times 10**decimals, which is not the text's digit (1.005 to 1.0)."""
    quantum = Decimal(1).scaleb(-decimals)
    out = []
    with localcontext() as context:
        context.prec = 1000
        for v in values.to_list():
            if v is None or not math.isfinite(v) or abs(v) >= 2**52:
                out.append(v)  # no digit to cut
            else:
                out.append(math.copysign(float(Decimal(repr(v)).quantize(quantum, rounding=rounding)), v))
    return pl.Series(values.name, out, dtype=pl.Float64)


def as_text(e: pl.Expr, have: str) -> pl.Expr:
    """A value as text: floats as `float_texts` writes them, Bool as true/false, dates in ISO form."""
    if have == STRING:
        return e
    if have == DATETIME:
        # Python's form: six fraction digits, none for a whole second.
        whole = e.dt.to_string("%Y-%m-%d %H:%M:%S")
        return pl.when(e.dt.microsecond() == 0).then(whole).otherwise(e.dt.to_string("%Y-%m-%d %H:%M:%S%.6f"))
    if have == FLOAT:
        return e.map_batches(float_texts, return_dtype=pl.String, is_elementwise=True)
    return e.cast(pl.String)


class Translator:
    """Translates the expressions of one scope (the columns of one frame)."""

    def __init__(self, scope: Scope):
        self.scope = scope
        # How many partitioned or ordered Overs enclose the expression being translated, and the order of the
        # innermost one's rows: (key, descending, nulls last), its own keys first, then those enclosing it.
        self.enclosing = 0
        self.enclosing_order: list[tuple[Expr, bool, bool]] = []

    def fail(self, reason: str) -> NoReturn:
        self.scope.fail(reason)

    def expr(self, e: Expr) -> pl.Expr:
        return EXPRESSIONS[type(e)](self, e)

    def operand(self, e: Expr) -> pl.Expr:
        """The operand of an aggregate or rank: a literal (a value that reads neither a column nor an
        aggregate or rank) is that value on every row of the table or partition, as in SQL, not one value."""
        if any(isinstance(x, (Ref, E.RowNumber, E.AggExpression, M.Rank)) for x in walk(e)):
            return self.expr(e)
        return pl.repeat(self.expr(e), pl.len())

    def typed(self, e: Expr, want: str) -> pl.Expr:
        return cast_to(self.expr(e), self.scope.type(e), want)

    def text(self, e: Expr) -> pl.Expr:
        return as_text(self.expr(e), self.scope.type(e))

    def cond(self, c: Record) -> pl.Expr:
        return CONDITIONS[type(c)](self, c)

    # ---- expressions
    def string_concat(self, e: E.StringConcat) -> pl.Expr:
        if not e.expressions:
            return pl.lit("", dtype=pl.String)
        return pl.concat_str([self.text(x) for x in e.expressions], separator=e.separator, ignore_nulls=e.ignore_nulls)

    def coalesce(self, e: E.Coalesce) -> pl.Expr:
        want = self.scope.type(e)
        return pl.coalesce([self.typed(x, want) for x in e.expressions])

    def null_of(self, e: E.NullOf) -> pl.Expr:
        # A null of the operand's type, as long as the operand.
        return pl.when(pl.lit(False)).then(self.expr(e.input)).otherwise(None)

    def binary(self, e: E.BinaryExpression) -> pl.Expr:
        left, right = self.expr(e.left), self.expr(e.right)
        if e.operator != "Divide" and self.scope.type(e) == INT:
            operation = {"Add": pl.Expr.__add__, "Subtract": pl.Expr.__sub__, "Multiply": pl.Expr.__mul__}
            return fit_int(operation[e.operator](wide(left), wide(right)))
        if e.operator == "Add":
            return left + right
        if e.operator == "Subtract":
            return left - right
        if e.operator == "Multiply":
            return left * right
        return left.cast(pl.Float64) / right.cast(pl.Float64)

    def value(self, e: E.Value) -> pl.Expr:
        v = e.value
        if isinstance(v, V.Node):
            return pl.col(self.scope.column(v.ref))
        if isinstance(v, V.Null):
            return pl.lit(None, dtype=DTYPES[v.data_type])
        if isinstance(v, V.Dec):
            # A NaN or infinite literal is written as null: it reads as a null Float.
            return pl.lit(v.value, dtype=pl.Float64)
        return pl.lit(v.value, dtype=DTYPES[LITERAL_TYPES[type(v)]])  # type: ignore[attr-defined]

    def round(self, e: E.Round) -> pl.Expr:
        inner = self.expr(e.input)
        if self.scope.type(e.input) != FLOAT:
            return inner
        decimals, rounding = min(e.decimals, 400), ROUND_MODES[e.round_mode]
        return inner.map_batches(
            lambda values: decimal_round(values, decimals, rounding), return_dtype=pl.Float64, is_elementwise=True
        )

    def sort(self, e: E.Sort) -> pl.Expr:
        o = e.sort_options
        return self.expr(e.input).sort(descending=o.descending, nulls_last=o.nulls_last)

    def over(self, e: E.Over) -> pl.Expr:
        partition = [self.expr(x) for x in e.partition_by or ()]
        order: list[pl.Expr] = []
        descending = nulls_last = False
        own: list[tuple[Expr, bool, bool]] = []
        if e.order_by is not None:
            order = [self.expr(x) for x in e.order_by[0]]
            descending, nulls_last = e.order_by[1].descending, e.order_by[1].nulls_last
            own = [(x, descending, nulls_last) for x in e.order_by[0]]
        windowed = bool(partition or order)
        # Inside another window, this one's ties keep the enclosing window's order.
        effective = own + self.enclosing_order
        if self.enclosing and windowed and effective:
            # Polars sorts a window inside another one ascending, keeping ties in the rows' own order, but a
            # descending order loses both the ties' order and the values' places: the window is ordered
            # ascending by keys that give the wanted order, the enclosing order's keys last.
            if any(not plain(x) for x, _, _ in self.enclosing_order):
                self.fail("a window inside another window ordered by a computed key")
            order = [key for x, d, n in effective for key in self.ascending_keys(x, d, n)]
            descending = nulls_last = False
        saved = self.enclosing_order
        self.enclosing += windowed
        self.enclosing_order = effective if windowed else saved
        try:
            inner = self.expr(e.input)
        finally:
            self.enclosing -= windowed
            self.enclosing_order = saved
        if not windowed:
            return inner  # the whole table is the one window
        return inner.over(
            partition_by=partition or None,
            order_by=order or None,
            descending=descending,
            nulls_last=nulls_last,
            mapping_strategy=MAPPINGS[e.options],  # type: ignore[arg-type]
        )

    def ascending_keys(self, e: Expr, descending: bool, nulls_last: bool) -> list[pl.Expr]:
        """Keys, computed row by row, whose ascending order (nulls first) is the order of `e` asked for."""
        value, kind = self.expr(e), self.scope.type(e)
        nulls = value.is_null() if nulls_last else value.is_not_null()
        if not descending:
            return [nulls, value]
        if kind in (INT, BOOL):
            return [nulls, ~value]  # bitwise: -v - 1, which never overflows
        if kind == DATE:
            return [nulls, ~value.cast(pl.Int32)]
        if kind == DATETIME:
            return [nulls, ~value.cast(pl.Int64)]
        if kind == FLOAT:
            return [nulls, ~value.is_nan(), -value]  # NaN sorts above every number, so first
        if kind == NULL:
            return [nulls]
        self.fail("a window ordered descending by text inside another partitioned or ordered window")

    def rules(self, e: E.Rules) -> pl.Expr:
        return self.rule_set(e.rule_set, self.scope.type(e))

    def rule_set(self, rule_set: RuleSet, want: str) -> pl.Expr:
        # Rules with a priority first, highest first; then the others; ties keep their order.
        ordered = sorted(
            enumerate(rule_set.rules), key=lambda item: (item[1].priority is None, -(item[1].priority or 0), item[0])
        )
        default = self.typed(rule_set.default, want)
        if not ordered:
            return default
        chain: Any = pl
        for _, rule in ordered:
            chain = chain.when(self.cond(rule.condition)).then(self.typed(rule.on_match, want))
        return chain.otherwise(default)

    def math(self, e: E.MathFn) -> pl.Expr:
        return MATH[type(e.fn)](self, e.fn)

    def agg(self, e: E.AggExpression) -> pl.Expr:
        return AGGREGATES[type(e.agg)](self, e.agg)

    def string_fn(self, e: E.StringFn) -> pl.Expr:
        return STRINGS[type(e.fn)](self, e.fn)

    # ---- math
    def rank(self, fn: M.Rank) -> pl.Expr:
        method = fn.rank_options.method.lower()
        ranked = self.operand(fn.input).rank(method, descending=fn.rank_options.descending, seed=fn.seed)  # type: ignore[arg-type]
        return ranked if method == "average" else ranked.cast(pl.Int64)

    def floats(self, fn: Any) -> pl.Expr:
        return self.expr(fn.input).cast(pl.Float64)

    def float_operand(self, fn: Any) -> pl.Expr:
        return self.operand(fn.input).cast(pl.Float64)

    # ---- aggregates
    def extremum(self, fn: A.Min | A.Max) -> pl.Expr:
        inner = self.operand(fn.input)
        if isinstance(fn, A.Min):
            return inner.nan_min() if fn.propagate_nans else inner.min()
        return inner.nan_max() if fn.propagate_nans else inner.max()

    def total(self, fn: A.Sum | A.Product) -> pl.Expr:
        inner, have = self.operand(fn.input), self.scope.type(fn.input)
        if have == FLOAT:
            return from_zero(inner.sum()) if isinstance(fn, A.Sum) else inner.product()
        return fit_int(wide(inner).sum()) if isinstance(fn, A.Sum) else int_product(inner)

    def abs(self, fn: M.Abs) -> pl.Expr:
        inner = self.expr(fn.input)
        return fit_int(wide(inner).abs()) if self.scope.type(fn.input) == INT else inner.abs()

    # ---- strings
    def zfill(self, fn: S.Zfill) -> pl.Expr:
        # A width below the length of the text, negative ones included, keeps the text.
        return self.text(fn.input).str.zfill(self.expr(fn.len).clip(lower_bound=0))

    def replace_n(self, fn: S.ReplaceN) -> pl.Expr:
        text, pattern, value = self.text(fn.input), self.text(fn.pattern), self.text(fn.value)
        if not fn.literal:
            pattern = self.regex(fn.pattern, pattern)
            # The value is inserted as written: a `$` would name a group of the match.
            value = value.str.replace_all("$", "$$", literal=True)
        if fn.n is None:
            return text.str.replace_all(pattern, value, literal=fn.literal)
        return text.str.replace(pattern, value, literal=fn.literal, n=fn.n)

    def regex(self, e: Expr, pattern: pl.Expr) -> pl.Expr:
        """A regular expression in the graphs' syntax as Rust's regex reads it (`portable_regex`)."""
        if isinstance(e, E.Value) and isinstance(e.value, V.String):
            return pl.lit(portable_regex(e.value.value, java=False), dtype=pl.String)
        return pattern.map_batches(
            lambda s: pl.Series([None if p is None else portable_regex(p, java=False) for p in s], dtype=pl.String),
            return_dtype=pl.String,
            is_elementwise=True,
        )

    def strip(self, fn: Any) -> pl.Expr:
        method, operand = STRIPS[type(fn)]
        return getattr(self.text(fn.input).str, method)(self.text(getattr(fn, operand)))

    # ---- conditions
    def compare(self, c: Any) -> pl.Expr:
        a, b = self.comparable(c.left, c.right)
        if isinstance(c, C.Equals):
            return a.eq_missing(b) if c.null_safe else a == b
        return getattr(a, COMPARISONS[type(c)])(b)

    def comparable(self, *exprs: Expr) -> list[pl.Expr]:
        """The operands of a comparison in one type: Date becomes DateTime beside a DateTime."""
        types = [self.scope.type(x) for x in exprs]
        want = unify(types) if set(types) - {NULL} <= TIMES else None
        return [self.typed(x, want) if want is not None else self.expr(x) for x in exprs]

    def between(self, c: C.Between) -> pl.Expr:
        x, low, high = self.comparable(c.value, c.low, c.high)
        return x.is_between(low, high, closed="both")

    def text_test(self, c: C.StartsWith | C.EndsWith | C.Contains) -> pl.Expr:
        text, part = self.text(c.input), c.text
        if c.ignore_case:
            text, part = text.str.to_lowercase(), part.lower()
        if isinstance(c, C.StartsWith):
            return text.str.starts_with(part)
        if isinstance(c, C.EndsWith):
            return text.str.ends_with(part)
        return text.str.contains(part, literal=True)

    def is_empty(self, c: C.IsEmpty) -> pl.Expr:
        e = self.expr(c.input)
        if self.scope.type(c.input) == STRING:
            return e.is_null() | (e.str.len_bytes() == 0)
        return e.is_null()

    def connective(self, c: C.And | C.Or) -> pl.Expr:
        parts = [self.cond(x) for x in c.conditions]
        if not parts:
            return pl.lit(isinstance(c, C.And))
        result = parts[0]
        for part in parts[1:]:
            result = (result & part) if isinstance(c, C.And) else (result | part)
        return result

    # ---- group-by aggregations
    def aggregation(self, agg: Record) -> tuple[str, pl.Expr]:
        """A group-by aggregation: its output column (the value's column) and its expression."""
        column = self.scope.column(aggregation_ref(agg))
        v = pl.col(column)
        if isinstance(agg, Agg.Sum):
            return column, from_zero(v.sum()) if self.scope.columns[column] == FLOAT else fit_int(wide(v).sum())
        if isinstance(agg, Agg.Avg):
            return column, from_zero(v.mean())
        if isinstance(agg, Agg.Median):
            return column, v.median()
        if isinstance(agg, Agg.Unique):
            return column, pl.when(v.n_unique() == 1).then(v.first()).otherwise(None)
        weight = self.scope.column(agg.weight)  # type: ignore[attr-defined]
        w = pl.col(weight)
        both = v.is_not_null() & w.is_not_null()
        whole = {self.scope.columns[column], self.scope.columns[weight]} <= {INT, NULL}
        if isinstance(agg, Agg.WeightedSum):
            # Each product must fit Int, as a product in an expression.
            return column, fit_int(wide(fit_int(wide(v) * wide(w))).sum()) if whole else from_zero((v * w).sum())
        if isinstance(agg, Agg.WeightedAvg):
            total = w.filter(both).sum()
            return column, pl.when(total != 0).then(from_zero((v * w).sum()) / total).otherwise(None)
        # Int weights are summed in 128 bits, so that their running total cannot wrap around.
        values, weights = v.filter(both), (wide(w) if whole else w).filter(both)
        ascending = weights.sort_by(values, maintain_order=True)
        reached = ascending.cum_sum() * 2 >= weights.sum()
        return column, values.sort_by(values, maintain_order=True).filter(reached).first()


LITERAL_TYPES = {V.Bool: BOOL, V.Int: INT, V.String: STRING, V.Date: DATE, V.DateTime: DATETIME}
COMPARISONS = {C.Less: "__lt__", C.LessOrEqual: "__le__", C.Greater: "__gt__", C.GreaterOrEqual: "__ge__"}
STRIPS = {
    S.StripChars: ("strip_chars", "chars"),
    S.StripCharsEnd: ("strip_chars_end", "chars"),
    S.StripCharsStart: ("strip_chars_start", "chars"),
    S.StripPrefix: ("strip_prefix", "prefix"),
    S.StripSuffix: ("strip_suffix", "suffix"),
}
T = Translator
Handler = Callable[[Translator, Any], pl.Expr]

EXPRESSIONS: dict[type, Handler] = {
    E.StringConcat: T.string_concat,
    E.Coalesce: T.coalesce,
    E.NullOf: T.null_of,
    E.BinaryExpression: T.binary,
    E.MathFn: T.math,
    E.AggExpression: T.agg,
    E.Value: T.value,
    E.Round: T.round,
    E.RowNumber: lambda t, e: row_numbers(e.offset),
    E.Sort: T.sort,
    E.Over: T.over,
    E.Rules: T.rules,
    E.Test: lambda t, e: t.cond(e.condition),
    E.StringFn: T.string_fn,
}
# One-liners: a Polars method of the same meaning.
MATH: dict[type, Handler] = {
    M.Abs: T.abs,
    M.NaturalLog: lambda t, fn: t.floats(fn).log(),
    M.Exp: lambda t, fn: t.floats(fn).exp(),
    M.Log: lambda t, fn: t.floats(fn).log(fn.base),
    M.Pow: lambda t, fn: t.floats(fn).pow(t.expr(fn.power).cast(pl.Float64)),
    M.Sqrt: lambda t, fn: t.floats(fn).sqrt(),
    M.Sin: lambda t, fn: t.floats(fn).sin(),
    M.Cos: lambda t, fn: t.floats(fn).cos(),
    M.Tan: lambda t, fn: t.floats(fn).tan(),
    M.ArcSin: lambda t, fn: t.floats(fn).arcsin(),
    M.ArcCos: lambda t, fn: t.floats(fn).arccos(),
    M.ArcTan: lambda t, fn: t.floats(fn).arctan(),
    M.Rank: T.rank,
}
AGGREGATES: dict[type, Handler] = {
    A.Min: T.extremum,
    A.Max: T.extremum,
    A.First: lambda t, fn: t.operand(fn.input).first(),
    A.Last: lambda t, fn: t.operand(fn.input).last(),
    A.Sum: T.total,
    A.Product: T.total,
    A.Count: lambda t, fn: (t.operand(fn.input).len() if fn.all_rows else t.operand(fn.input).count()).cast(pl.Int64),
    A.Mean: lambda t, fn: from_zero(t.float_operand(fn).mean()),
    A.Median: lambda t, fn: t.float_operand(fn).median(),
    A.StandardDeviation: lambda t, fn: t.float_operand(fn).std(fn.ddof),
    A.Variance: lambda t, fn: t.float_operand(fn).var(fn.ddof),
    A.Len: lambda t, fn: pl.len().cast(pl.Int64),
    A.NUnique: lambda t, fn: t.operand(fn.input).n_unique().cast(pl.Int64),
}
STRINGS: dict[type, Handler] = {
    S.Zfill: T.zfill,
    S.Uppercase: lambda t, fn: t.text(fn.input).str.to_uppercase(),
    S.Lowercase: lambda t, fn: t.text(fn.input).str.to_lowercase(),
    S.ReplaceN: T.replace_n,
    S.StripChars: T.strip,
    S.StripCharsEnd: T.strip,
    S.StripCharsStart: T.strip,
    S.StripPrefix: T.strip,
    S.StripSuffix: T.strip,
}
CONDITIONS: dict[type, Handler] = {
    C.Equals: T.compare,
    C.Less: T.compare,
    C.LessOrEqual: T.compare,
    C.Greater: T.compare,
    C.GreaterOrEqual: T.compare,
    C.Between: T.between,
    C.StartsWith: T.text_test,
    C.EndsWith: T.text_test,
    C.Contains: T.text_test,
    C.IsEmpty: T.is_empty,
    C.True_: lambda t, c: pl.lit(True),
    C.False_: lambda t, c: pl.lit(False),
    C.And: T.connective,
    C.Or: T.connective,
    C.Not: lambda t, c: ~t.cond(c.inner),
}
# The union tables of this backend, for the check that every alternative has a handler.
HANDLERS: dict[str, dict[type, Any]] = {
    "Expression": EXPRESSIONS,
    "MathFn": MATH,
    "AggExpression": AGGREGATES,
    "StringFn": STRINGS,
    "Condition": CONDITIONS,
}


class Run:
    """One computation of a prepared plan."""

    def __init__(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any]):
        self.p = prepared
        self.catalog = catalog
        self.params = params
        self.outputs: dict[str, Output] = {}
        self.reader = SourceReader(catalog, params)
        # The most rows each node can make, where the sizes of its inputs tell it (None: unknown).
        self.rows: dict[str, int | None] = {}
        # Frames of unknown heights read side by side, and the error when their heights differ.
        self.lined_up: list[tuple[list[pl.LazyFrame], GraphError]] = []

    def compute(self) -> pl.DataFrame:
        p = self.p
        self.load_sources([n for n in p.order if isinstance(p.graph[n].spec, SOURCES)])
        self.rows = {name: output.height for name, output in self.outputs.items()}
        self.report(len(self.outputs), known=False)  # the rest is one plan collected at once
        for name in p.order:
            node = p.graph[name]
            if not isinstance(node.spec, SOURCES):
                self.outputs[name] = self.translate(node)
        target = self.outputs[p.target].lazy()
        try:
            target.collect_schema()
        except POLARS_ERRORS as e:
            self.locate(e, plan_only=True)
        # The heights of frames read side by side are computed with the rows: later operations may need
        # none of their rows, which would leave a difference unseen.
        heights = [
            pl.concat([f.select(pl.len().alias(str(i))) for i, f in enumerate(frames)], how="horizontal")
            for frames, _ in self.lined_up
        ]
        try:
            *counted, result = collected(lambda: pl.collect_all([*heights, target]))
        except POLARS_ERRORS as e:
            try:
                counted = pl.collect_all(heights)
            except POLARS_ERRORS:
                counted = []
            self.check_heights(counted)
            self.locate(e, plan_only=False)
        self.check_heights(counted)
        return result

    def check_heights(self, counted: list[pl.DataFrame]) -> None:
        for found, (_, fault) in zip(counted, self.lined_up, strict=False):
            if len(set(found.row(0))) > 1:
                raise fault

    def profile(self) -> tuple[pl.DataFrame, dict[str, NodeFigures]]:
        """Computes each node in dependency order and keeps its rows for the nodes that read it.

        Each node's time is thus its own. Source columns are fetched together (one query per
        data view), so their time is shared out equally among them.
        """
        p = self.p
        sources = [n for n in p.order if isinstance(p.graph[n].spec, SOURCES)]
        start = time.perf_counter()
        self.load_sources(sources)
        share = (time.perf_counter() - start) / max(len(sources), 1)
        self.rows = {name: output.height for name, output in self.outputs.items()}
        figures = {n: NodeFigures(self.outputs[n].height or 0, share) for n in sources}
        self.report(len(figures))
        frame = None
        for name in p.order:
            node = p.graph[name]
            if isinstance(node.spec, SOURCES):
                continue
            start = time.perf_counter()
            output = self.outputs[name] = self.translate(node)
            try:
                frame = collected(output.lazy().collect)
            except POLARS_ERRORS as e:
                self.locate(e, plan_only=False)
            figures[name] = NodeFigures(frame.height, time.perf_counter() - start)
            kept = computed(frame.lazy(), frame.columns)
            kept.height, kept.origin = frame.height, f"node '{name}'"
            self.outputs[name], self.rows[name] = kept, frame.height
            self.report(len(figures))
        if frame is None or isinstance(p.graph[p.target].spec, SOURCES):
            frame = collected(self.outputs[p.target].lazy().collect)
        return frame, figures

    def report(self, done: int, known: bool = True) -> None:
        """`done` nodes of the plan computed, and the rows of the source columns read; the part done
        is that of the nodes when each is computed on its own (`known`)."""
        rows = sum(self.outputs[n].height or 0 for n in self.outputs if isinstance(self.p.graph[n].spec, SOURCES))
        total = len(self.p.order)
        progress.current().post(done / total if known and total else None, rows, done, total)

    def locate(self, error: BaseException, plan_only: bool) -> NoReturn:
        """Reports the first node, in dependency order, whose own frame fails to plan (or to compute)."""
        fault = self.first_fault(plan_only)
        if fault is not None:
            raise fault from None
        node = self.p.graph[self.p.target]
        raise GraphError(polars_reason(error), node.name, node.kind) from None

    def first_fault(self, plan_only: bool) -> GraphError | None:
        for name, output in self.outputs.items():
            kind = self.p.graph[name].kind
            try:
                check(output.lazy(), plan_only)
            except POLARS_ERRORS as e:
                for position, (operation, step) in enumerate(output.steps):
                    try:
                        check(step, plan_only)
                    except POLARS_ERRORS as inner:
                        return GraphError(polars_reason(inner), name, f"{kind}, operation {position + 1} {operation}")
                if isinstance(e, pl.exceptions.ShapeError) and output.side_nodes:
                    return GraphError(unequal_rows(output.side_nodes), name, kind)
                return GraphError(polars_reason(e), name, kind)
        return None

    def translate(self, node: Node) -> Output:
        self.estimate(node)
        try:
            return NODES[type(node.spec)](self, node)
        except GraphError:
            raise
        except POLARS_ERRORS as e:  # anything Polars raised while planning, with the node it belongs to
            fault = self.first_fault(plan_only=True)
            if fault is not None:
                raise fault from None
            raise GraphError(polars_reason(e), node.name, node.kind) from None

    def estimate(self, node: Node) -> None:
        """The most rows the node can make, where the sizes of its inputs tell it before computing; a plan
        past MAX_ROWS is refused, as Polars would end the whole process when its memory runs out."""
        sizes = [self.rows.get(n) for n in node.inputs]
        spec = node.spec
        if any(size is None for size in sizes):
            return
        known = [size for size in sizes if size is not None]
        if isinstance(spec, N.Join) and spec.join_mode == "Cross":
            rows = known[0] * known[-1]
        elif isinstance(spec, (N.Join, N.Unpivot)):
            # Bounded by the product of the sides (or the rows times the attributes), but usually far
            # smaller: not known before computing.
            self.rows[node.name] = None
            return
        elif isinstance(spec, N.Union):
            rows = sum(known)
        else:
            rows = max(known, default=1)
        if rows > MAX_ROWS:
            raise GraphError(
                f"this node would make {rows:,} rows, more than the {MAX_ROWS:,} the polars engine computes "
                "(the duckdb engine spills to disk instead)",
                node.name,
                node.kind,
            )
        self.rows[node.name] = rows

    # ------------------------------------------------------------------ sources

    def load_sources(self, names: list[str]) -> None:
        by_view: dict[str, list[str]] = {}
        for name in names:
            node = self.p.graph[name]
            spec = node.spec
            if isinstance(spec, N.SqlValueNode):
                by_view.setdefault(spec.data_view_name, []).append(name)
            elif isinstance(spec, N.HttpValueNode):
                self.load_http(node, spec)
            else:
                assert isinstance(spec, N.GraphQlArrayParam)
                self.load_param(node, spec)
        for view, members in by_view.items():
            self.load_sql(view, members)

    def load_sql(self, view: str, members: list[str]) -> None:
        nodes = [self.p.graph[m] for m in members]
        specs: list[N.SqlValueNode] = [n.spec for n in nodes]  # type: ignore[misc]
        try:
            frame = self.catalog.read_view(view, [s.sql_projection for s in specs])
        except SourceError as e:
            at = nodes[e.projection] if e.projection is not None else nodes[0]
            raise GraphError(e.reason, at.name, at.kind) from None
        for position, (node, spec) in enumerate(zip(nodes, specs, strict=True)):
            column = spec.column(node.name)
            series = self.cast(node, frame[f"c{position}"], spec.data_type, f"column '{column}' of data view '{view}'")
            frame = frame.with_columns(series)
        lazy = frame.lazy()
        for position, (node, spec) in enumerate(zip(nodes, specs, strict=True)):
            self.outputs[node.name] = Output(
                lazy,
                {spec.column(node.name): f"c{position}"},
                group=("sql", view),
                height=frame.height,
                origin=f"data view '{view}'",
            )

    def cast(self, node: Node, series: pl.Series, type_name: str, what: str) -> pl.Series:
        return declared(node, series, type_name, what)

    def load_http(self, node: Node, spec: N.HttpValueNode) -> None:
        series, origin = self.reader.column(node)
        self.outputs[node.name] = single_column(series, origin)

    def load_param(self, node: Node, spec: N.GraphQlArrayParam) -> None:
        series, origin = self.reader.column(node)
        self.outputs[node.name] = single_column(series, origin)

    # -------------------------------------------------------------------- nodes

    def side_by_side(self, node: Node, refs: tuple[Ref, ...] | list[Ref]) -> tuple[pl.LazyFrame, list[str]]:
        """The referenced columns next to each other; the first column of each name is kept."""
        columns: list[str] = []
        groups: dict[Any, tuple[Output, list[pl.Expr]]] = {}
        for ref in refs:
            output = self.outputs[ref.node]
            if ref.column in columns:
                continue
            columns.append(ref.column)
            key = output.group if output.height is not None else id(output)
            groups.setdefault(key, (output, []))[1].append(pl.col(output.columns[ref.column]).alias(ref.column))
        if not groups:
            # Nothing read: one row without columns, as a SELECT without FROM.
            return ONE_ROW, []
        known = [(o.origin, o.height) for o, _ in groups.values() if o.height is not None]
        for origin, height in known[1:]:
            if height != known[0][1]:
                raise GraphError(
                    f"the columns of {known[0][0]} ({known[0][1]} rows) and of {origin} ({height} rows) "
                    "cannot stand side by side",
                    node.name,
                    node.kind,
                )
        frames = [o.frame.select(exprs) for o, exprs in groups.values()]
        if len(frames) > max(len(known), 1):
            self.lined_up.append((frames, GraphError(unequal_rows(r.node for r in refs), node.name, node.kind)))
        frame = frames[0] if len(frames) == 1 else pl.concat(frames, how="horizontal")
        if len(frames) > 1:
            frame = frame.select(columns)
        return frame, columns

    def table(self, node: Node) -> Output:
        spec: N.Table = node.spec  # type: ignore[assignment]
        frame, columns = self.side_by_side(node, spec.value_nodes)
        steps = []
        for operation, scope in zip(spec.table_operations, self.p.typed.scopes[node.name], strict=True):
            frame, columns = OPERATIONS[type(operation)](Translator(scope), frame, columns, operation)
            steps.append((operation.wire, frame))
        output = computed(frame, columns)
        output.steps, output.side_nodes = steps, list(node.inputs)
        return output

    def fork(self, node: Node) -> Output:
        output = computed(*self.side_by_side(node, node.spec.value_nodes))  # type: ignore[attr-defined]
        output.side_nodes = list(node.inputs)
        return output

    def join(self, node: Node) -> Output:
        spec: N.Join = node.spec  # type: ignore[assignment]
        left, right = self.outputs[spec.left], self.outputs[spec.right]
        lscope, rscope = self.p.typed.scopes[node.name]
        renamed, out = join_layout(spec, lscope.columns, rscope.columns)
        lframe, rframe = left.lazy(), right.lazy()
        taken = set(out) | set(lscope.columns)
        if spec.join_mode in ("Cross", "Full"):
            # Left rows in order, each with its right rows in order; then the right rows without a match.
            lrow, rrow = fresh("__quelt_left_row", taken), fresh("__quelt_right_row", taken)
            lframe, rframe = lframe.with_row_index(lrow), rframe.with_row_index(rrow)
        if spec.join_mode == "Cross":
            joined = lframe.join(rframe.rename(renamed), how="cross", maintain_order="left_right")
            return computed(pick(joined.sort([lrow, rrow], maintain_order=True), out), out)
        lt, rt = Translator(lscope), Translator(rscope)
        lnames = [fresh(f"__quelt_left_key{i}", taken) for i in range(len(spec.join_on))]
        rnames = [fresh(f"__quelt_right_key{i}", taken) for i in range(len(spec.join_on))]
        lkeys, rkeys = [], []
        for (a, b), ln, rn in zip(spec.join_on, lnames, rnames, strict=True):
            ta, tb = lscope.type(a), rscope.type(b)
            want = unify([ta, tb]) or ta
            lkeys.append(lt.typed(a, want).alias(ln))
            rkeys.append(rt.typed(b, want).alias(rn))
        lframe = lframe.with_columns(lkeys)
        rframe = rframe.with_columns(rkeys).rename(renamed)
        how = JOIN_HOW[spec.join_mode]
        joined = lframe.join(
            rframe,
            left_on=lnames,
            right_on=rnames,
            how=how,  # type: ignore[arg-type]
            coalesce=False,
            nulls_equal=False,
            maintain_order=JOIN_ORDER.get(how, "left_right"),  # type: ignore[arg-type]
        )
        if spec.join_mode == "Full":
            joined = joined.sort([lrow, rrow], nulls_last=True, maintain_order=True)
        return computed(pick(joined, out), out)

    def group_by(self, node: Node) -> Output:
        spec: N.GroupBy = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        t = Translator(scope)
        if not node.inputs:  # no keys, no aggregations: one row without columns
            return computed(ONE_ROW, [])
        frame = self.outputs[node.inputs[0]].lazy()
        if not isinstance(spec.filter, C.True_):
            frame = frame.filter(t.cond(spec.filter))
        keys = [scope.column(r) for r in spec.attributes]
        aggregations = [t.aggregation(a) for a in spec.value_nodes]
        out = keys + [name for name, _ in aggregations]
        exprs = [e.alias(name) for name, e in aggregations]
        if keys:
            # Groups in ascending order of their keys, nulls last: a fixed order that costs a sort of the
            # groups only (keeping the order of first appearance would slow down every grouping).
            frame = frame.group_by(keys).agg(exprs).sort(keys, nulls_last=True, maintain_order=True)
        elif exprs:  # no grouping keys: one row of totals, also for no input rows
            frame = frame.select(exprs)
        else:  # only a filter: one row without columns
            frame = pick(frame.select(pl.len()), [])
        return computed(frame, out)

    def union(self, node: Node) -> Output:
        columns = self.p.typed.columns[node.name]
        inputs = [(self.outputs[n], self.p.typed.columns[n]) for n in node.spec.inputs_]  # type: ignore[attr-defined]
        if not inputs:
            return computed(pl.LazyFrame(schema={c: DTYPES[t] for c, t in columns.items()}), list(columns))
        frames = []
        for output, have in inputs:
            # Missing columns are added beside the input's own, so that they take its row count.
            missing = [pl.lit(None, dtype=DTYPES[want]).alias(c) for c, want in columns.items() if c not in have]
            frame = output.lazy().with_columns(missing) if missing else output.lazy()
            frames.append(
                pick(frame, [cast_to(pl.col(c), have.get(c, want), want).alias(c) for c, want in columns.items()])
            )
        return computed(pl.concat(frames, how="vertical"), list(columns))

    def unpivot(self, node: Node) -> Output:
        spec: N.Unpivot = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        out_types = self.p.typed.columns[node.name]
        frame = self.outputs[node.inputs[0]].lazy()
        retained = list(dict.fromkeys(scope.column(r) for r in spec.retained_columns))
        attributes = unpivot_attributes(scope, spec)
        targets = sorted({m.target_column for m in spec.column_mappings})
        extras = [
            (name, key)
            for key in (
                "write_unpivoted_column_name",
                "write_unpivoted_column_type",
                "attribute_index_name",
                "index_name",
            )
            if (name := getattr(spec, key)) is not None
        ]
        out = list(out_types)
        taken = set(scope.columns) | set(out)
        row, attr = fresh("__quelt_row", taken), fresh("__quelt_attribute", taken)
        numbered = frame.with_columns(row_numbers(0).alias(row))
        parts = []
        for position, (column, target) in enumerate(attributes):
            have = scope.columns[column]
            values = [
                (
                    cast_to(pl.col(column), have, out_types[name])
                    if name == target
                    else pl.lit(None, dtype=DTYPES[out_types[name]])
                ).alias(name)
                for name in targets
            ]
            generated = {
                "write_unpivoted_column_name": pl.lit(column, dtype=pl.String),
                "write_unpivoted_column_type": pl.lit(have, dtype=pl.String),
                "attribute_index_name": pl.lit(position, dtype=pl.Int64),
                "index_name": pl.col(row),
            }
            parts.append(
                numbered.select(
                    [pl.col(c) for c in retained]
                    + values
                    + [generated[key].alias(name) for name, key in extras]
                    + [pl.col(row), pl.lit(position, dtype=pl.Int64).alias(attr)]
                )
            )
        if not parts:
            empty = frame.select(
                [pl.col(c) for c in retained]
                + [pl.lit(None, dtype=DTYPES[out_types[c]]).alias(c) for c in out[len(retained) :]]
            )
            return computed(empty.limit(0), out)
        stacked = pl.concat(parts, how="vertical") if len(parts) > 1 else parts[0]
        return computed(pick(stacked.sort([row, attr]), out), out)

    def derived(self, node: Node) -> Output:
        spec: N.DerivedNode = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        refs = [Ref(n, c) for n in node.inputs for c in self.outputs[n].names()]
        frame, _ = self.side_by_side(node, refs)
        (column,) = self.p.typed.columns[node.name]
        expr = Translator(scope).rule_set(spec.rule_set, self.p.typed.columns[node.name][column])
        return computed(frame.with_columns(expr.alias(column)).select(column), [column])


def check(frame: pl.LazyFrame, plan_only: bool) -> None:
    if plan_only:
        frame.collect_schema()
    else:
        frame.collect()


def short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


# ------------------------------------------------------------------------ table operations


def _filter(t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.Filter) -> tuple[pl.LazyFrame, list[str]]:
    return frame.filter(t.cond(op.condition)), columns


def _sort(t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.Sort) -> tuple[pl.LazyFrame, list[str]]:
    if not op.by:
        return frame, columns
    # The keys are computed as columns first: sorting by an expression that reads the row order (a row number
    # after an earlier sort) lets Polars' optimizer evaluate it on the rows before that sort.
    taken = set(columns)
    keys = [fresh(f"__quelt_sort_key{i}", taken) for i in range(len(op.by))]
    return (
        frame.with_columns([t.expr(k.by).alias(name) for k, name in zip(op.by, keys, strict=True)])
        .sort(
            keys,
            descending=[k.descending for k in op.by],
            nulls_last=[k.nulls_last for k in op.by],
            maintain_order=True,
        )
        .drop(keys),
        columns,
    )


def _limit(t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.Limit) -> tuple[pl.LazyFrame, list[str]]:
    if op.offset is None and op.limit is None:
        return frame, columns
    offset = op.offset or 0
    if offset >= 0 or op.limit is None:
        return frame.slice(offset, op.limit), columns
    # A negative offset counts from the end: the rows at positions len + offset up to len + offset + limit,
    # of which those before the first row do not exist (Polars' slice would move the window instead).
    position, start = pl.int_range(pl.len(), dtype=pl.Int64), pl.len().cast(pl.Int64) + offset
    return frame.filter((position >= start) & (position < start + op.limit)), columns


def _select(t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.Select) -> tuple[pl.LazyFrame, list[str]]:
    names = [name for name, _ in op.columns]
    return pick(frame.with_columns([t.expr(e).alias(n) for n, e in op.columns]), names), names


def _with_columns(
    t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.WithColumns
) -> tuple[pl.LazyFrame, list[str]]:
    last = {name: e for name, e in op.columns}
    added = list(dict.fromkeys(reversed([name for name, _ in op.columns])))[::-1]
    kept = [c for c in columns if c not in last]
    frame = frame.with_columns([t.expr(last[n]).alias(n) for n in added])
    result = kept + added
    return (frame if result == columns else frame.select(result)), result


def _row_number(
    t: Translator, frame: pl.LazyFrame, columns: list[str], op: Op.WithRowNumber
) -> tuple[pl.LazyFrame, list[str]]:
    return frame.with_columns(row_numbers(op.offset or 0).alias(op.column)), [*columns, op.column]


OPERATIONS: dict[type, Callable[[Translator, pl.LazyFrame, list[str], Any], tuple[pl.LazyFrame, list[str]]]] = {
    Op.Filter: _filter,
    Op.Sort: _sort,
    Op.Limit: _limit,
    Op.Select: _select,
    Op.WithColumns: _with_columns,
    Op.WithRowNumber: _row_number,
}
SOURCES = (N.SqlValueNode, N.HttpValueNode, N.GraphQlArrayParam)
NODES: dict[type, Callable[[Run, Node], Output]] = {
    N.Table: Run.table,
    N.Fork: Run.fork,
    N.Join: Run.join,
    N.GroupBy: Run.group_by,
    N.Union: Run.union,
    N.Unpivot: Run.unpivot,
    N.DerivedNode: Run.derived,
}
# Source columns are read by Run.load_sources before the nodes are translated.
SOURCE_HANDLERS: dict[type, Any] = dict.fromkeys(SOURCES, Run.load_sources)
HANDLERS.update({"Node": {**NODES, **SOURCE_HANDLERS}, "TableOperation": OPERATIONS})


class PolarsBackend(Backend):
    name = "polars"
    handlers = HANDLERS

    def run(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits) -> pl.DataFrame:
        # Polars offers no bound on a plan's memory or time; the service runs each calculation in a
        # worker process of its own with both limits.
        return Run(prepared, catalog, params).compute()

    def profile(
        self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits
    ) -> tuple[pl.DataFrame, dict[str, NodeFigures]]:
        return Run(prepared, catalog, params).profile()
