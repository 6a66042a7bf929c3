"""Translation of expressions, conditions, rule sets and aggregations into Polars expressions.

Every function here reads the JSON form of the graph (already parsed into Python
lists, dicts and scalars) and raises GraphError, through the node context it is
given, for anything it cannot translate.
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from typing import Any, NoReturn

import polars as pl

from .errors import unknown

# Polars' planning time grows faster than linearly with the nesting depth of an
# expression (about half a second at 500 levels), so deeper trees are refused
# instead of keeping a request busy for minutes.
MAX_DEPTH = 500

LEFT = "__LEFT__"
RIGHT = "__RIGHT__"

DATA_TYPES: dict[str, pl.DataType] = {
    "Int": pl.Int64(),
    "Float": pl.Float64(),
    "String": pl.String(),
    "Bool": pl.Boolean(),
    "Date": pl.Date(),
    "DateTime": pl.Datetime("us"),
}

ROUND_MODES = {"HalfAwayFromZero": "half_away_from_zero", "HalfToEven": "half_to_even"}
RANK_METHODS = {
    "Average": "average",
    "Min": "min",
    "Max": "max",
    "Dense": "dense",
    "Ordinal": "ordinal",
    "Random": "random",
}
# Variants that map to a Polars method of the same meaning, without arguments.
UNARY_MATH = {
    "Abs": "abs",
    "NaturalLog": "log",
    "Exp": "exp",
    "Sqrt": "sqrt",
    "Sin": "sin",
    "Cos": "cos",
    "Tan": "tan",
    "ArcSin": "arcsin",
    "ArcCos": "arccos",
    "ArcTan": "arctan",
}
PLAIN_AGGREGATIONS = {
    "First": "first",
    "Last": "last",
    "Sum": "sum",
    "Product": "product",
    "Mean": "mean",
    "Median": "median",
}
MAPPINGS = {"GroupsToRows": "group_to_rows", "Explode": "explode"}


class Context:
    """Where a translation happens: the node it belongs to, for error messages."""

    def __init__(self, node: str | None, kind: str | None):
        self.node = node
        self.kind = kind

    def fail(self, reason: str) -> NoReturn:
        from .errors import GraphError

        raise GraphError(reason, self.node, self.kind)


class Scope:
    """The columns an expression can read: a lazy frame and the names of its columns, in order.

    `side` is set for the two sides of a join key: LEFT or RIGHT.
    """

    def __init__(self, frame: pl.LazyFrame, columns: list[str], side: str | None = None):
        self.frame = frame
        self.columns = columns
        self.names = set(columns)
        self.side = side
        self._schema: pl.Schema | None = None

    def schema(self) -> pl.Schema:
        """The frame's column types; a fault in the plan is raised as Polars raises it."""
        if self._schema is None:
            self._schema = self.frame.collect_schema()
        return self._schema

    def dtype(self, expr: pl.Expr) -> pl.DataType:
        return self.frame.select(expr.alias("__quelt_probe")).collect_schema()["__quelt_probe"]


# What Polars raises for a plan or data it cannot handle: its own errors, a Rust panic
# (a BaseException), and the Python errors of its expression constructors.
POLARS_ERRORS: tuple[type[BaseException], ...] = (
    pl.exceptions.PolarsError,
    pl.exceptions.PanicException,
    TypeError,
    ValueError,
    ArithmeticError,
)


def polars_reason(e: BaseException) -> str:
    """The first lines of a Polars or DuckDB error, without the long plan dumps."""
    text = str(e).strip()
    lines = [line for line in text.splitlines() if line.strip()]
    head = "\n".join(lines[:3]) if lines else type(e).__name__
    return head if len(head) < 2000 else head[:2000] + "…"


def variant(ctx: Context, value: Any, what: str) -> tuple[str, Any]:
    """The variant name and payload of an externally tagged union: "Name" or {"Name": payload}."""
    if isinstance(value, str):
        return value, None
    if isinstance(value, dict) and len(value) == 1:
        return next(iter(value.items()))
    ctx.fail(f"{what} must be a variant name or an object with one member, got {short(value)}")


def short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def field(ctx: Context, obj: Any, name: str, what: str) -> Any:
    if not isinstance(obj, dict):
        ctx.fail(f"{what} must be an object, got {short(obj)}")
    if name not in obj:
        ctx.fail(f"{what} has no member '{name}'")
    return obj[name]


def elements(ctx: Context, payload: Any, count: int, what: str) -> list:
    if not isinstance(payload, list) or len(payload) != count:
        ctx.fail(f"{what} needs an array of {count} elements, got {short(payload)}")
    return payload


def listed(ctx: Context, value: Any, what: str) -> list:
    if not isinstance(value, list):
        ctx.fail(f"{what} must be an array, got {short(value)}")
    return value


def typed(ctx: Context, value: Any, kind: type | tuple[type, ...], what: str) -> Any:
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        ctx.fail(f"{what} has the wrong type: {short(value)}")
    return value


def integer(ctx: Context, value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        ctx.fail(f"{what} must be an integer from {low} to {high}, got {short(value)}")
    return value


def parse_ref(ctx: Context, value: Any) -> tuple[str, str]:
    """A column reference: "name" (node and column both name) or [node, column]."""
    if isinstance(value, str):
        return value, value
    if isinstance(value, list) and len(value) == 2 and all(isinstance(v, str) for v in value):
        return value[0], value[1]
    ctx.fail(f"a column reference must be a string or a [node, column] pair, got {short(value)}")


def data_type(ctx: Context, name: Any) -> pl.DataType:
    if name not in DATA_TYPES:
        ctx.fail(f"unknown data type {short(name)}; the data types are {', '.join(DATA_TYPES)}")
    return DATA_TYPES[name]


def parse_date(ctx: Context, text: Any) -> datetime.date:
    try:
        return datetime.date.fromisoformat(typed(ctx, text, str, "a Date literal"))
    except ValueError:
        ctx.fail(f"invalid Date literal {short(text)}")


def parse_datetime(ctx: Context, text: Any) -> datetime.datetime:
    typed(ctx, text, str, "a DateTime literal")
    main, dot, fraction = text.partition(".")
    if dot:  # up to nine fraction digits are written; Python reads six (microseconds)
        if not fraction.isdigit():
            ctx.fail(f"invalid DateTime literal {short(text)}")
        main += "." + (fraction + "000000")[:6]
    try:
        value = datetime.datetime.fromisoformat(main)
    except ValueError:
        ctx.fail(f"invalid DateTime literal {short(text)}")
    return value.replace(tzinfo=None) if value.tzinfo is None else value.astimezone(datetime.UTC).replace(tzinfo=None)


class Translator:
    """Translates the expression forms of one scope (the columns of one frame)."""

    def __init__(self, ctx: Context, scope: Scope):
        self.ctx = ctx
        self.scope = scope

    def fail(self, reason: str) -> NoReturn:
        self.ctx.fail(reason)

    # ----------------------------------------------------------------- references

    def column(self, value: Any) -> pl.Expr:
        return pl.col(self.column_name(value))

    def column_name(self, value: Any) -> str:
        """The column a reference names in this scope; the node part only matters for the join sentinels."""
        node, column = parse_ref(self.ctx, value)
        if node in (LEFT, RIGHT) and node != column:
            if self.scope.side is None:
                self.fail(f"the join reference [{node!r}, {column!r}] is used outside the keys of a join")
            if node != self.scope.side:
                side = "left" if self.scope.side == LEFT else "right"
                self.fail(f"the {side} key of a join refers to [{node!r}, {column!r}] of the other table")
        if column not in self.scope.names:
            self.fail(unknown("column", column, self.scope.columns))
        return column

    # ---------------------------------------------------------------- expressions

    def expr(self, value: Any, depth: int = 0) -> pl.Expr:
        if depth > MAX_DEPTH:
            self.fail(f"an expression is nested more than {MAX_DEPTH} levels deep")
        name, payload = variant(self.ctx, value, "an expression")
        method: Callable[[Any, int], pl.Expr] | None = getattr(self, "_e_" + name, None)
        if method is None:
            self.fail(f"unknown expression variant '{name}'")
        return method(payload, depth + 1)

    def _e_StringConcat(self, p: Any, d: int) -> pl.Expr:
        exprs = [
            self.expr(e, d)
            for e in listed(self.ctx, field(self.ctx, p, "expressions", "StringConcat"), "StringConcat expressions")
        ]
        separator = typed(self.ctx, field(self.ctx, p, "separator", "StringConcat"), str, "StringConcat separator")
        ignore_nulls = typed(
            self.ctx, field(self.ctx, p, "ignore_nulls", "StringConcat"), bool, "StringConcat ignore_nulls"
        )
        if not exprs:
            return pl.lit("", dtype=pl.String)
        return pl.concat_str(exprs, separator=separator, ignore_nulls=ignore_nulls)

    def _e_Coalesce(self, p: Any, d: int) -> pl.Expr:
        exprs = [self.expr(e, d) for e in listed(self.ctx, p, "Coalesce")]
        if not exprs:
            self.fail("Coalesce needs at least one expression")
        return pl.coalesce(exprs)

    def _e_Null(self, p: Any, d: int) -> pl.Expr:
        # A null of the operand's type, as long as the operand.
        return pl.when(pl.lit(False)).then(self.expr(p, d)).otherwise(None)

    def _e_BinaryExpression(self, p: Any, d: int) -> pl.Expr:
        op = field(self.ctx, p, "operator", "BinaryExpression")
        left = self.expr(field(self.ctx, p, "left", "BinaryExpression"), d)
        right = self.expr(field(self.ctx, p, "right", "BinaryExpression"), d)
        if op == "Add":
            return left + right
        if op == "Subtract":
            return left - right
        if op == "Multiply":
            return left * right
        if op == "Divide":
            return left / right
        self.fail(f"unknown BinaryOperator {short(op)}")

    def _e_MathFn(self, p: Any, d: int) -> pl.Expr:
        name, q = variant(self.ctx, p, "a MathFn")
        if name in UNARY_MATH:
            return getattr(self.expr(q, d), UNARY_MATH[name])()
        if name == "Log":
            base = field(self.ctx, q, "base", "Log")
            if base is None:  # a non-finite base is written as null
                self.fail("Log has no finite base")
            return self.expr(field(self.ctx, q, "input", "Log"), d).log(
                float(typed(self.ctx, base, (int, float), "Log base"))
            )
        if name == "Pow":
            return self.expr(field(self.ctx, q, "input", "Pow"), d).pow(
                self.expr(field(self.ctx, q, "power", "Pow"), d)
            )
        if name == "Rank":
            options = field(self.ctx, q, "rank_options", "Rank")
            method = field(self.ctx, options, "method", "Rank rank_options")
            if method not in RANK_METHODS:
                self.fail(f"unknown RankMethod {short(method)}")
            descending = typed(
                self.ctx, field(self.ctx, options, "descending", "Rank rank_options"), bool, "Rank descending"
            )
            seed = q.get("seed") if isinstance(q, dict) else None
            if seed is not None:
                seed = integer(self.ctx, seed, "Rank seed", 0, 2**64 - 1)
            ranked = self.expr(field(self.ctx, q, "input", "Rank"), d).rank(
                RANK_METHODS[method], descending=descending, seed=seed
            )
            return ranked if method == "Average" else ranked.cast(pl.Int64)
        self.fail(f"unknown MathFn variant '{name}'")

    def _e_AggExpression(self, p: Any, d: int) -> pl.Expr:
        name, q = variant(self.ctx, p, "an AggExpression")
        if name == "Len":
            return pl.len().cast(pl.Int64)
        if name in ("Min", "Max"):
            e = self.expr(field(self.ctx, q, "input", name), d)
            nans = typed(self.ctx, field(self.ctx, q, "propagate_nans", name), bool, f"{name} propagate_nans")
            if nans:
                return e.nan_min() if name == "Min" else e.nan_max()
            return e.min() if name == "Min" else e.max()
        if name in PLAIN_AGGREGATIONS:
            return getattr(self.expr(q, d), PLAIN_AGGREGATIONS[name])()
        if name == "NUnique":
            return self.expr(q, d).n_unique().cast(pl.Int64)
        if name == "Count":
            e, with_nulls = elements(self.ctx, q, 2, "Count")
            counted = self.expr(e, d)
            with_nulls = typed(self.ctx, with_nulls, bool, "the Count flag")
            return (counted.len() if with_nulls else counted.count()).cast(pl.Int64)
        if name in ("StandardDeviation", "Variance"):
            e, ddof = elements(self.ctx, q, 2, name)
            ddof = integer(self.ctx, ddof, f"the {name} degrees of freedom", 0, 255)
            e = self.expr(e, d)
            return e.std(ddof) if name == "StandardDeviation" else e.var(ddof)
        self.fail(f"unknown AggExpression variant '{name}'")

    def _e_Value(self, p: Any, d: int) -> pl.Expr:
        name, q = variant(self.ctx, p, "a Value")
        if name == "Node":
            return self.column(q)
        return self.literal(name, q)

    def literal(self, name: str, q: Any) -> pl.Expr:
        if name == "Null":
            return pl.lit(None, dtype=data_type(self.ctx, q))
        if name == "Bool":
            return pl.lit(typed(self.ctx, q, bool, "a Bool literal"), dtype=pl.Boolean)
        if name == "Int":
            return pl.lit(integer(self.ctx, q, "an Int literal", -(2**63), 2**63 - 1), dtype=pl.Int64)
        if name == "Dec":
            # A NaN or infinite literal is written as null: it reads as a null Float.
            return pl.lit(
                None if q is None else float(typed(self.ctx, q, (int, float), "a Dec literal")), dtype=pl.Float64
            )
        if name == "String":
            return pl.lit(typed(self.ctx, q, str, "a String literal"), dtype=pl.String)
        if name == "Date":
            return pl.lit(parse_date(self.ctx, q), dtype=pl.Date)
        if name == "DateTime":
            return pl.lit(parse_datetime(self.ctx, q), dtype=pl.Datetime("us"))
        self.fail(f"unknown Value variant '{name}'")

    def _e_Round(self, p: Any, d: int) -> pl.Expr:
        decimals = integer(self.ctx, field(self.ctx, p, "decimals", "Round"), "Round decimals", 0, 2**32 - 1)
        mode = field(self.ctx, p, "round_mode", "Round")
        if mode not in ROUND_MODES:
            self.fail(f"unknown RoundMode {short(mode)}")
        return self.expr(field(self.ctx, p, "input", "Round"), d).round(min(decimals, 255), mode=ROUND_MODES[mode])

    def _e_RowNumber(self, p: Any, d: int) -> pl.Expr:
        offset = integer(self.ctx, field(self.ctx, p, "offset", "RowNumber"), "RowNumber offset", -(2**63), 2**63 - 1)
        return row_numbers(offset)

    def _e_Sort(self, p: Any, d: int) -> pl.Expr:
        options = field(self.ctx, p, "sort_options", "Sort")
        descending = typed(self.ctx, field(self.ctx, options, "descending", "sort_options"), bool, "descending")
        nulls_last = typed(self.ctx, field(self.ctx, options, "nulls_last", "sort_options"), bool, "nulls_last")
        return self.expr(field(self.ctx, p, "input", "Sort"), d).sort(descending=descending, nulls_last=nulls_last)

    def _e_Over(self, p: Any, d: int) -> pl.Expr:
        e = self.expr(field(self.ctx, p, "input", "Over"), d)
        partition = p.get("partition_by") if isinstance(p, dict) else None
        partition = [self.expr(x, d) for x in listed(self.ctx, partition, "Over partition_by")] if partition else []
        order = p.get("order_by") if isinstance(p, dict) else None
        mapping = field(self.ctx, p, "options", "Over")
        if mapping not in MAPPINGS:
            self.fail(f"unknown WindowMapping {short(mapping)}")
        order_exprs: list[pl.Expr] = []
        descending = nulls_last = False
        if order is not None:
            order_list, options = elements(self.ctx, order, 2, "Over order_by")
            order_exprs = [self.expr(x, d) for x in listed(self.ctx, order_list, "Over order_by expressions")]
            descending = typed(self.ctx, field(self.ctx, options, "descending", "order_by options"), bool, "descending")
            nulls_last = typed(self.ctx, field(self.ctx, options, "nulls_last", "order_by options"), bool, "nulls_last")
        if not partition and not order_exprs:
            return e  # the whole table is the one window
        return e.over(
            partition_by=partition or None,
            order_by=order_exprs or None,
            descending=descending,
            nulls_last=nulls_last,
            mapping_strategy=MAPPINGS[mapping],
        )

    def _e_RuleSet(self, p: Any, d: int) -> pl.Expr:
        return self.rule_set(p, d)

    def _e_Condition(self, p: Any, d: int) -> pl.Expr:
        return self.cond(p, d)

    def _e_StringFn(self, p: Any, d: int) -> pl.Expr:
        name, q = variant(self.ctx, p, "a StringFn")
        if name == "Uppercase":
            return self.text(q, d).str.to_uppercase()
        if name == "Lowercase":
            return self.text(q, d).str.to_lowercase()
        if name == "Zfill":
            return self.text(field(self.ctx, q, "input", name), d).str.zfill(
                self.expr(field(self.ctx, q, "len", name), d)
            )
        if name == "ReplaceN":
            text = self.text(field(self.ctx, q, "input", name), d)
            pattern = self.text(field(self.ctx, q, "pattern", name), d)
            value = self.text(field(self.ctx, q, "value", name), d)
            literal = typed(self.ctx, field(self.ctx, q, "literal", name), bool, "ReplaceN literal")
            n = q.get("n")
            if n is None:
                return text.str.replace_all(pattern, value, literal=literal)
            n = integer(self.ctx, n, "ReplaceN n", 0, 2**63 - 1)
            return text.str.replace(pattern, value, literal=literal, n=n)
        strips = {
            "StripChars": ("chars", "strip_chars"),
            "StripCharsEnd": ("chars", "strip_chars_end"),
            "StripCharsStart": ("chars", "strip_chars_start"),
            "StripPrefix": ("prefix", "strip_prefix"),
            "StripSuffix": ("suffix", "strip_suffix"),
        }
        if name in strips:
            member, method = strips[name]
            text = self.text(field(self.ctx, q, "input", name), d)
            return getattr(text.str, method)(self.text(field(self.ctx, q, member, name), d))
        self.fail(f"unknown StringFn variant '{name}'")

    def text(self, value: Any, d: int) -> pl.Expr:
        """An expression as text: values of other types are converted as Polars casts them."""
        e = self.expr(value, d)
        return e if self.dtype(value, e) == pl.String else e.cast(pl.String)

    def dtype(self, value: Any, e: pl.Expr) -> pl.DataType:
        name, q = variant(self.ctx, value, "an expression")
        if name == "Condition":
            return pl.Boolean()
        if name == "Value" and isinstance(q, dict) and len(q) == 1:
            kind, payload = next(iter(q.items()))
            if kind == "Node":
                return self.scope.schema()[self.column_name(payload)]
            if kind == "String":
                return pl.String()
            if kind == "Null":
                return data_type(self.ctx, payload)
        return self.scope.dtype(e)

    # ----------------------------------------------------------------- conditions

    def cond(self, value: Any, depth: int = 0) -> pl.Expr:
        if depth > MAX_DEPTH:
            self.fail(f"a condition is nested more than {MAX_DEPTH} levels deep")
        d = depth + 1
        name, p = variant(self.ctx, value, "a condition")
        if name == "True":
            return pl.lit(True)
        if name == "False":
            return pl.lit(False)
        if name == "Equals":
            left, right, flag = elements(self.ctx, p, 3, "Equals")
            null_safe = typed(self.ctx, flag, bool, "the Equals flag")
            a, b = self.expr(left, d), self.expr(right, d)
            return a.eq_missing(b) if null_safe else a == b
        comparisons = {"Less": "__lt__", "LessOrEqual": "__le__", "Greater": "__gt__", "GreaterOrEqual": "__ge__"}
        if name in comparisons:
            left, right = elements(self.ctx, p, 2, name)
            return getattr(self.expr(left, d), comparisons[name])(self.expr(right, d))
        if name == "Between":
            x, low, high = elements(self.ctx, p, 3, "Between")
            return self.expr(x, d).is_between(self.expr(low, d), self.expr(high, d), closed="both")
        if name in ("StartsWith", "EndsWith", "Contains"):
            tested, part, flag = elements(self.ctx, p, 3, name)
            part = typed(self.ctx, part, str, f"the {name} text")
            text = self.text(tested, d)
            if typed(self.ctx, flag, bool, f"the {name} flag"):  # case-insensitive
                text, part = text.str.to_lowercase(), part.lower()
            if name == "StartsWith":
                return text.str.starts_with(part)
            if name == "EndsWith":
                return text.str.ends_with(part)
            return text.str.contains(part, literal=True)
        if name == "IsEmpty":
            e = self.expr(p, d)
            if self.dtype(p, e) == pl.String:
                return e.is_null() | (e.str.len_bytes() == 0)
            return e.is_null()
        if name in ("And", "Or"):
            parts = [self.cond(c, d) for c in listed(self.ctx, p, name)]
            if not parts:
                return pl.lit(name == "And")
            result = parts[0]
            for part in parts[1:]:
                result = (result & part) if name == "And" else (result | part)
            return result
        if name == "Not":
            return ~self.cond(p, d)
        self.fail(f"unknown condition variant '{name}'")

    def rule_set(self, value: Any, depth: int) -> pl.Expr:
        rules = listed(self.ctx, field(self.ctx, value, "rules", "a RuleSet"), "RuleSet rules")
        default = self.expr(field(self.ctx, value, "default", "a RuleSet"), depth)
        ordered = []
        for position, rule in enumerate(rules):
            priority = rule.get("priority") if isinstance(rule, dict) else None
            if priority is not None:
                priority = integer(self.ctx, priority, "a rule priority", -(2**31), 2**31 - 1)
            ordered.append((priority is None, -(priority or 0), position, rule))
        # Rules with a priority first, highest first; then the others; ties keep their order.
        ordered.sort(key=lambda item: item[:3])
        if not ordered:
            return default
        chain: Any = pl
        for *_, rule in ordered:
            condition = self.cond(field(self.ctx, rule, "condition", "a Rule"), depth)
            chain = chain.when(condition).then(self.expr(field(self.ctx, rule, "on_match", "a Rule"), depth))
        return chain.otherwise(default)

    # ---------------------------------------------------------------- aggregations

    def aggregation(self, value: Any) -> tuple[str, pl.Expr]:
        """A group-by aggregation: its output column (the value's column) and its expression."""
        name, p = variant(self.ctx, value, "an aggregation")
        if name in ("Sum", "Avg", "Median", "Unique"):
            column = self.column_name(p)
            v = pl.col(column)
            if name == "Sum":
                return column, v.sum()
            if name == "Avg":
                return column, v.mean()
            if name == "Median":
                return column, v.median()
            return column, pl.when(v.n_unique() == 1).then(v.first()).otherwise(None)
        if name in ("WeightedSum", "WeightedAvg", "WeightedMedian"):
            column = self.column_name(field(self.ctx, p, "value", name))
            v, w = pl.col(column), self.column(field(self.ctx, p, "weight", name))
            both = v.is_not_null() & w.is_not_null()
            if name == "WeightedSum":
                return column, (v * w).sum()
            if name == "WeightedAvg":
                total = w.filter(both).sum()
                return column, pl.when(total != 0).then((v * w).sum() / total).otherwise(None)
            values, weights = v.filter(both), w.filter(both)
            order = values.arg_sort()
            reached = weights.gather(order).cum_sum() >= weights.sum() / 2
            return column, values.gather(order).filter(reached).first()
        self.fail(f"unknown aggregation variant '{name}'")


def row_numbers(offset: int) -> pl.Expr:
    return pl.int_range(pl.len(), dtype=pl.Int64) + pl.lit(offset, dtype=pl.Int64)
