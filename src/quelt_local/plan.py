"""The typed plan: a calculation graph parsed once into frozen records.

The wire format is described by `schema.json`, which the C++ build generates from the
descriptions of the graph library: node kinds, table operations, the expression,
condition and aggregation unions, their fields and field types. The records here are
the Python side of those descriptions: one class per node kind, record and union
alternative, registered under its wire name. The parser is built once from the schema
(one parse function per type) and is the only code that reads the raw JSON; every
malformed graph is refused here, with one GraphError naming the node, its kind and the
reason. What comes out is a `Graph` of records that nothing validates again.

Output columns and their types are worked out by `types.py` without computing rows.
"""

from __future__ import annotations

import datetime
import json
import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass, fields
from functools import cache
from importlib import resources
from typing import Any, ClassVar, NoReturn

from .errors import GraphError, unknown

# Deeper expressions are refused: every backend walks them recursively and Polars' planning
# time grows faster than linearly with the depth (about half a second at 500 levels).
MAX_DEPTH = 500
# Chains of nodes deeper than this are refused: Polars' planning time grows with the square of the
# plan's depth (2,000 chained nodes plan in about two seconds, 30,000 in over ten minutes).
MAX_GRAPH_DEPTH = 2000
LEFT = "__LEFT__"
RIGHT = "__RIGHT__"


class Record:
    """A frozen record of the plan; `wire` is its name in the graph JSON."""

    wire: ClassVar[str] = ""
    union: ClassVar[str] = ""


# Every union of the schema and its alternatives: union name -> wire name -> class.
REGISTRY: dict[str, dict[str, type[Record]]] = {}
RECORDS: dict[str, type[Record]] = {}


def variant(union: str, wire: str | None = None) -> Callable[[type[Any]], type[Any]]:
    def register(cls: type[Any]) -> type[Any]:
        name = wire or cls.__name__
        made: Any = dataclass(frozen=True, slots=True, eq=False)(cls)
        made.wire, made.union = name, union
        REGISTRY.setdefault(union, {})[name] = made
        return made  # type: ignore[no-any-return]

    return register


def record(cls: type[Any]) -> type[Any]:
    made: Any = dataclass(frozen=True, slots=True, eq=False)(cls)
    made.wire = cls.__name__
    RECORDS[cls.__name__] = made
    return made  # type: ignore[no-any-return]


@dataclass(frozen=True, slots=True)
class Ref:
    """A column reference: the column `column` of the node `node`."""

    node: str
    column: str

    def __str__(self) -> str:
        return self.column if self.node == self.column else f"[{self.node}, {self.column}]"


# ----------------------------------------------------------------------------- records


@record
class SortOptions(Record):
    descending: bool
    nulls_last: bool
    maintain_order: bool


@record
class RankOptions(Record):
    method: str
    descending: bool


@record
class SortBy(Record):
    by: Expr
    descending: bool
    nulls_last: bool


@record
class Rule(Record):
    condition: Cond
    on_match: Expr
    priority: int | None


@record
class RuleSet(Record):
    rules: tuple[Rule, ...]
    default: Expr


@record
class ColumnMapping(Record):
    source: Record
    target_column: str


@record
class LevelRange(Record):
    start: int
    end: int


@record
class Breakdown(Record):
    attributes: tuple[Ref, ...]
    value_nodes: tuple[Record, ...]
    filter: Cond
    node_id_separator: str | None
    level_operations: tuple[tuple[LevelRange | None, Record], ...]


# The metadata object a node may carry beside its spec; it does not change what is computed.
@record
class NodeMetadata(Record):
    exclude_from_output: bool | None
    source: str | None


# ------------------------------------------------------------------------- expressions


class Expr(Record):
    """An expression of the graph (one of the classes of `E`)."""


class Cond(Record):
    """A condition of the graph (one of the classes of `C`)."""


class E:
    """The expression alternatives."""

    @variant("Expression")
    class StringConcat(Expr):
        expressions: tuple[Expr, ...]
        separator: str
        ignore_nulls: bool

    @variant("Expression")
    class Coalesce(Expr):
        expressions: tuple[Expr, ...]

    @variant("Expression", "Null")
    class NullOf(Expr):
        input: Expr

    @variant("Expression")
    class BinaryExpression(Expr):
        operator: str
        left: Expr
        right: Expr

    @variant("Expression")
    class MathFn(Expr):
        fn: Record

    @variant("Expression")
    class AggExpression(Expr):
        agg: Record

    @variant("Expression")
    class Value(Expr):
        value: Record

    @variant("Expression")
    class Round(Expr):
        input: Expr
        decimals: int
        round_mode: str

    @variant("Expression")
    class RowNumber(Expr):
        offset: int

    @variant("Expression")
    class Sort(Expr):
        input: Expr
        sort_options: SortOptions

    @variant("Expression")
    class Over(Expr):
        input: Expr
        partition_by: tuple[Expr, ...] | None
        order_by: tuple[tuple[Expr, ...], SortOptions] | None
        options: str

    @variant("Expression", "RuleSet")
    class Rules(Expr):
        rule_set: RuleSet

    @variant("Expression", "Condition")
    class Test(Expr):
        condition: Cond

    @variant("Expression")
    class StringFn(Expr):
        fn: Record


class M:
    """The MathFn alternatives."""

    @variant("MathFn")
    class Abs(Record):
        input: Expr

    @variant("MathFn")
    class NaturalLog(Record):
        input: Expr

    @variant("MathFn")
    class Exp(Record):
        input: Expr

    @variant("MathFn")
    class Log(Record):
        input: Expr
        base: float | None

    @variant("MathFn")
    class Pow(Record):
        input: Expr
        power: Expr

    @variant("MathFn")
    class Sqrt(Record):
        input: Expr

    @variant("MathFn")
    class Sin(Record):
        input: Expr

    @variant("MathFn")
    class Cos(Record):
        input: Expr

    @variant("MathFn")
    class Tan(Record):
        input: Expr

    @variant("MathFn")
    class ArcSin(Record):
        input: Expr

    @variant("MathFn")
    class ArcCos(Record):
        input: Expr

    @variant("MathFn")
    class ArcTan(Record):
        input: Expr

    @variant("MathFn")
    class Rank(Record):
        input: Expr
        rank_options: RankOptions
        seed: int | None


class A:
    """The AggExpression alternatives."""

    @variant("AggExpression")
    class Min(Record):
        input: Expr
        propagate_nans: bool

    @variant("AggExpression")
    class Max(Record):
        input: Expr
        propagate_nans: bool

    @variant("AggExpression")
    class First(Record):
        input: Expr

    @variant("AggExpression")
    class Last(Record):
        input: Expr

    @variant("AggExpression")
    class Sum(Record):
        input: Expr

    @variant("AggExpression")
    class Product(Record):
        input: Expr

    @variant("AggExpression")
    class Count(Record):
        input: Expr
        all_rows: bool

    @variant("AggExpression")
    class Mean(Record):
        input: Expr

    @variant("AggExpression")
    class Median(Record):
        input: Expr

    @variant("AggExpression")
    class StandardDeviation(Record):
        input: Expr
        ddof: int

    @variant("AggExpression")
    class Variance(Record):
        input: Expr
        ddof: int

    @variant("AggExpression")
    class Len(Record):
        pass

    @variant("AggExpression")
    class NUnique(Record):
        input: Expr


class S:
    """The StringFn alternatives."""

    @variant("StringFn")
    class Zfill(Record):
        input: Expr
        len: Expr

    @variant("StringFn")
    class Uppercase(Record):
        input: Expr

    @variant("StringFn")
    class Lowercase(Record):
        input: Expr

    @variant("StringFn")
    class ReplaceN(Record):
        input: Expr
        pattern: Expr
        value: Expr
        literal: bool
        n: int | None

    @variant("StringFn")
    class StripChars(Record):
        input: Expr
        chars: Expr

    @variant("StringFn")
    class StripCharsEnd(Record):
        input: Expr
        chars: Expr

    @variant("StringFn")
    class StripCharsStart(Record):
        input: Expr
        chars: Expr

    @variant("StringFn")
    class StripPrefix(Record):
        input: Expr
        prefix: Expr

    @variant("StringFn")
    class StripSuffix(Record):
        input: Expr
        suffix: Expr


class V:
    """The PredicateValue alternatives: literals and column references."""

    @variant("PredicateValue")
    class Null(Record):
        data_type: str

    @variant("PredicateValue")
    class Bool(Record):
        value: bool

    @variant("PredicateValue")
    class Int(Record):
        value: int

    @variant("PredicateValue")
    class Dec(Record):
        value: float | None  # NaN and infinities are written as null

    @variant("PredicateValue")
    class String(Record):
        value: str

    @variant("PredicateValue")
    class Date(Record):
        value: datetime.date

    @variant("PredicateValue")
    class DateTime(Record):
        value: datetime.datetime

    @variant("PredicateValue")
    class Node(Record):
        ref: Ref


class C:
    """The condition alternatives."""

    @variant("Condition")
    class Equals(Cond):
        left: Expr
        right: Expr
        null_safe: bool

    @variant("Condition")
    class Less(Cond):
        left: Expr
        right: Expr

    @variant("Condition")
    class LessOrEqual(Cond):
        left: Expr
        right: Expr

    @variant("Condition")
    class Greater(Cond):
        left: Expr
        right: Expr

    @variant("Condition")
    class GreaterOrEqual(Cond):
        left: Expr
        right: Expr

    @variant("Condition")
    class Between(Cond):
        value: Expr
        low: Expr
        high: Expr

    @variant("Condition")
    class StartsWith(Cond):
        input: Expr
        text: str
        ignore_case: bool

    @variant("Condition")
    class EndsWith(Cond):
        input: Expr
        text: str
        ignore_case: bool

    @variant("Condition")
    class Contains(Cond):
        input: Expr
        text: str
        ignore_case: bool

    @variant("Condition")
    class IsEmpty(Cond):
        input: Expr

    @variant("Condition", "True")
    class True_(Cond):
        pass

    @variant("Condition", "False")
    class False_(Cond):
        pass

    @variant("Condition")
    class And(Cond):
        conditions: tuple[Cond, ...]

    @variant("Condition")
    class Or(Cond):
        conditions: tuple[Cond, ...]

    @variant("Condition")
    class Not(Cond):
        inner: Cond


class Op:
    """The table operations."""

    @variant("TableOperation")
    class Sort(Record):
        by: tuple[SortBy, ...]

    @variant("TableOperation")
    class Filter(Record):
        condition: Cond

    @variant("TableOperation")
    class Limit(Record):
        offset: int | None
        limit: int | None

    @variant("TableOperation")
    class Select(Record):
        columns: tuple[tuple[str, Expr], ...]

    @variant("TableOperation")
    class WithColumns(Record):
        columns: tuple[tuple[str, Expr], ...]

    @variant("TableOperation")
    class WithRowNumber(Record):
        column: str
        offset: int | None


class Agg:
    """The aggregations of group-bys and breakdowns; each writes the column of its value."""

    @variant("Aggregation")
    class Sum(Record):
        column: Ref

    @variant("Aggregation")
    class Avg(Record):
        column: Ref

    @variant("Aggregation")
    class Median(Record):
        column: Ref

    @variant("Aggregation")
    class WeightedSum(Record):
        value: Ref
        weight: Ref

    @variant("Aggregation")
    class WeightedAvg(Record):
        value: Ref
        weight: Ref

    @variant("Aggregation")
    class WeightedMedian(Record):
        value: Ref
        weight: Ref

    @variant("Aggregation")
    class Unique(Record):
        column: Ref


def aggregation_ref(agg: Record) -> Ref:
    """The reference whose column an aggregation writes."""
    return agg.value if isinstance(agg, (Agg.WeightedSum, Agg.WeightedAvg, Agg.WeightedMedian)) else agg.column  # type: ignore[attr-defined]


class Src:
    """Where an unpivot attribute comes from."""

    @variant("ColumnMappingSource")
    class ByName(Record):
        column: Ref

    @variant("ColumnMappingSource")
    class ByDataType(Record):
        data_type: str
        potential_sources: tuple[Ref, ...]


class Lvl:
    """The level operations of a breakdown."""

    @variant("LevelOperation")
    class Sort(Record):
        by: tuple[SortBy, ...]

    @variant("LevelOperation")
    class Filter(Record):
        condition: Cond

    @variant("LevelOperation")
    class Limit(Record):
        offset: int | None
        limit: int | None


# ------------------------------------------------------------------------------- nodes


class NodeSpec(Record):
    """A node kind. `inputs()` names the nodes it reads, in order, each once."""

    def inputs(self) -> tuple[str, ...]:
        return ()


class SourceSpec(NodeSpec):
    """A source column: one column read from a data view or a runtime parameter."""

    data_view_name: str
    data_type: str

    def column(self, node: str) -> str:
        name = getattr(self, "column_name", None)
        return node if name is None else name


def _unique(names: Iterator[str]) -> tuple[str, ...]:
    return tuple(dict.fromkeys(names))


class N:
    """The node kinds."""

    @variant("Node")
    class SqlValueNode(SourceSpec):
        sql_projection: str
        data_view_name: str
        data_type: str
        column_name: str | None

    @variant("Node")
    class GraphQlArrayParam(SourceSpec):
        param_name: str
        value: str
        data_view_name: str
        data_type: str
        column_name: str | None

    @variant("Node")
    class HttpValueNode(SourceSpec):
        params: dict[str, Any]
        data_view_name: str
        data_type: str
        column_name: str

    @variant("Node")
    class DerivedNode(NodeSpec):
        rule_set: RuleSet
        depend_on: tuple[str, ...]
        column_name: str | None

    @variant("Node")
    class Join(NodeSpec):
        left: str
        right: str
        join_mode: str
        join_on: tuple[tuple[Expr, Expr], ...]
        suffix: str | None
        left_branch_name: str | None
        right_branch_name: str | None

        def inputs(self) -> tuple[str, ...]:
            return _unique(iter((self.left, self.right)))

    @variant("Node")
    class Fork(NodeSpec):
        value_nodes: tuple[Ref, ...]

        def inputs(self) -> tuple[str, ...]:
            return _unique(r.node for r in self.value_nodes)

    @variant("Node")
    class GroupBy(NodeSpec):
        attributes: tuple[Ref, ...]
        value_nodes: tuple[Record, ...]
        filter: Cond

    @variant("Node")
    class Union(NodeSpec):
        inputs_: tuple[str, ...]
        columns: tuple[str, ...] | None

        def inputs(self) -> tuple[str, ...]:
            return _unique(iter(self.inputs_))

    @variant("Node")
    class Table(NodeSpec):
        value_nodes: tuple[Ref, ...]
        table_operations: tuple[Record, ...]

        def inputs(self) -> tuple[str, ...]:
            return _unique(r.node for r in self.value_nodes)

    @variant("Node")
    class Unpivot(NodeSpec):
        retained_columns: tuple[Ref, ...]
        column_mappings: tuple[ColumnMapping, ...]
        write_unpivoted_column_name: str | None
        write_unpivoted_column_type: str | None
        attribute_index_name: str | None
        index_name: str | None

    @variant("GenericNode", "Breakdown")
    class BreakdownNode(NodeSpec):
        breakdown: Breakdown


@dataclass(frozen=True, slots=True)
class Node:
    """One node of the graph: its name, its kind's record and what the node reads."""

    name: str
    spec: NodeSpec
    inputs: tuple[str, ...]

    @property
    def kind(self) -> str:
        return self.spec.wire


@dataclass(frozen=True)
class Graph:
    """The parsed graph: its nodes by name, in graph order."""

    nodes: dict[str, Node]

    def __getitem__(self, name: str) -> Node:
        return self.nodes[name]

    @property
    def last(self) -> str:
        return next(reversed(self.nodes))


# ------------------------------------------------------------------------------ schema


@cache
def schema() -> dict[str, Any]:
    """The wire format's description, generated from the C++ descriptions by the build."""
    return json.loads(resources.files(__package__).joinpath("schema.json").read_text(encoding="utf-8"))


def schema_fields(union: str, wire: str) -> list[dict[str, Any]]:
    """The field list the schema gives a union alternative, a record or a node kind."""
    s = schema()
    if union == "Node":
        return next(n["fields"] for n in s["nodes"] if n["name"] == wire)
    if union == "GenericNode":
        return s["generic_nodes"][wire]["fields"]
    if union == "":
        return s["records"][wire]["fields"]
    return next(v.get("fields", []) for v in s["unions"][union] if v["name"] == wire)


# ------------------------------------------------------------------------------ parser


class Context:
    """Where the parser is: the node whose spec it reads (for the error message)."""

    __slots__ = ("kind", "node")

    def __init__(self, node: str | None, kind: str | None):
        self.node = node
        self.kind = kind

    def fail(self, reason: str) -> NoReturn:
        raise GraphError(reason, self.node, self.kind)


def short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


Parse = Callable[[Any, Context, int], Any]

INT_RANGES = {
    "int8": (-(2**7), 2**7 - 1),
    "uint8": (0, 2**8 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "uint32": (0, 2**32 - 1),
    "int64": (-(2**63), 2**63 - 1),
    "uint64": (0, 2**64 - 1),
}
NAME_TYPES = ("string", "NodeName", "ColumnName", "DataViewName", "BranchId")


def _parse_date(value: Any, ctx: Context, what: str) -> datetime.date:
    if isinstance(value, str):
        try:
            return datetime.date.fromisoformat(value)
        except ValueError:
            pass
    ctx.fail(f"{what}: invalid Date {short(value)}")


def _parse_datetime(value: Any, ctx: Context, what: str) -> datetime.datetime:
    if isinstance(value, str):
        main, dot, fraction = value.partition(".")
        ok = not dot or fraction.isdigit()
        if dot and ok:  # up to nine fraction digits are written; Python reads six (microseconds)
            main += "." + (fraction + "000000")[:6]
        try:
            parsed = datetime.datetime.fromisoformat(main) if ok else None
        except ValueError:
            parsed = None
        if parsed is not None:
            if parsed.tzinfo is not None:
                parsed = parsed.astimezone(datetime.UTC)
            return parsed.replace(tzinfo=None)
    ctx.fail(f"{what}: invalid DateTime {short(value)}")


class Parser:
    """Parse functions for every type of the schema, made once."""

    def __init__(self) -> None:
        s = schema()
        self.enums: dict[str, list[str]] = s["enums"]
        self.functions: dict[str, Parse] = {}
        self._building: set[str] = set()
        for union in s["unions"]:
            self._build(union)
        for name in s["records"]:
            self._build(name)

    def _build(self, name: str) -> Parse:
        """The parse function of a union or record, built on first use; its members' functions
        are built first, so that they call one another directly."""
        if name not in self.functions:
            self._building.add(name)
            self.functions[name] = self._union(name) if name in schema()["unions"] else self._record(name)
            self._building.discard(name)
        return self.functions[name]

    # A type is a name (scalar, enum, record or union) or {"optional"|"list"|"tuple": ...}.
    def of(self, t: Any, what: str) -> Parse:
        if isinstance(t, dict):
            ((form, inner),) = t.items()
            if form == "optional":
                item = self.of(inner, what)
                return lambda v, ctx, d: None if v is None else item(v, ctx, d)
            if form == "list":
                item = self.of(inner, what)

                def parse_list(v: Any, ctx: Context, d: int) -> tuple[Any, ...]:
                    if not isinstance(v, list):
                        ctx.fail(f"{what} must be an array, got {short(v)}")
                    return tuple([item(x, ctx, d) for x in v])

                return parse_list
            if form == "tuple":
                items = [self.of(x, what) for x in inner]

                def parse_tuple(v: Any, ctx: Context, d: int) -> tuple[Any, ...]:
                    if not isinstance(v, list) or len(v) != len(items):
                        ctx.fail(f"{what} needs an array of {len(items)} elements, got {short(v)}")
                    return tuple([p(x, ctx, d) for p, x in zip(items, v, strict=True)])

                return parse_tuple
            raise ValueError(f"unknown type form {form!r} in the schema")
        return self._named(t, what)

    def _named(self, t: str, what: str) -> Parse:
        if t == "bool":
            return lambda v, ctx, d: (
                v if isinstance(v, bool) else ctx.fail(f"{what} must be true or false, got {short(v)}")
            )
        if t in INT_RANGES:
            low, high = INT_RANGES[t]

            def parse_int(v: Any, ctx: Context, d: int) -> int:
                if isinstance(v, bool) or not isinstance(v, int) or not low <= v <= high:
                    ctx.fail(f"{what} must be an integer from {low} to {high}, got {short(v)}")
                return v

            return parse_int
        if t == "float64":

            def parse_float(v: Any, ctx: Context, d: int) -> float | None:
                if v is None:
                    return None
                if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
                    ctx.fail(f"{what} must be a number, got {short(v)}")
                return float(v)

            return parse_float
        if t in NAME_TYPES:
            return lambda v, ctx, d: v if isinstance(v, str) else ctx.fail(f"{what} must be a string, got {short(v)}")
        if t == "ValueNodeRef":

            def parse_ref_member(v: Any, ctx: Context, d: int) -> Ref:
                if isinstance(v, str):
                    return Ref(v, v)
                return parse_ref(v, ctx, what)

            return parse_ref_member
        if t == "Date":
            return lambda v, ctx, d: _parse_date(v, ctx, what)
        if t == "DateTime":
            return lambda v, ctx, d: _parse_datetime(v, ctx, what)
        if t == "JsonObject":
            return lambda v, ctx, d: v if isinstance(v, dict) else ctx.fail(f"{what} must be an object, got {short(v)}")
        if t in self.enums:
            names = self.enums[t]

            def parse_enum(v: Any, ctx: Context, d: int) -> str:
                if not isinstance(v, str) or v not in names:
                    ctx.fail(f"unknown {t} {short(v)}; the names are {', '.join(names)}")
                return v

            return parse_enum
        # Unions and records: a type that refers to itself (through others) finds its own
        # function when called, as it is still being built.
        if t not in self._building:
            return self._build(t)
        functions = self.functions
        return lambda v, ctx, d: functions[t](v, ctx, d)  # noqa: PLW0108 (functions[t] does not exist yet)

    def _fields(self, owner: str, cls: type, schema_fields_: list[dict[str, Any]]) -> list[tuple[str, Parse, bool]]:
        names = [f.name for f in fields(cls)]
        if len(names) != len(schema_fields_):
            raise ValueError(
                f"{cls.__qualname__} has {len(names)} fields; the schema gives {owner} {len(schema_fields_)}"
            )
        result = []
        for name, f in zip(names, schema_fields_, strict=True):
            key = f["name"]
            result.append(
                (
                    key if key is not None else name,
                    self.of(f["type"], f"{owner} {key or name}"),
                    bool(f.get("defaulted")),
                )
            )
        return result

    def _record(self, name: str) -> Parse:
        cls = RECORDS[name]
        members = self._fields(name, cls, schema_fields("", name))
        return self._object(cls, name, members)

    @staticmethod
    def _object(
        make: type, what: str, members: list[tuple[str, Parse, bool]], skip: frozenset[str] = frozenset()
    ) -> Parse:
        keys = {key for key, _, _ in members} | skip

        def parse_object(v: Any, ctx: Context, d: int) -> Any:
            if not isinstance(v, dict):
                ctx.fail(f"{what} must be an object, got {short(v)}")
            values = []
            for key, parse, defaulted in members:
                if key in v:
                    values.append(parse(v[key], ctx, d))
                elif defaulted:
                    values.append(())
                else:
                    # An absent optional member reads as null, as the service reads it.
                    try:
                        values.append(parse(None, ctx, d))
                    except GraphError:
                        ctx.fail(f"{what} has no member '{key}'")
            if not keys.issuperset(v):
                extra = next(k for k in v if k not in keys)
                ctx.fail(f"{what} has an unknown member '{extra}'")
            return make(*values)

        return parse_object

    def _union(self, union: str) -> Parse:
        alternatives = {v["name"]: v for v in schema()["unions"][union]}
        classes = REGISTRY.get(union, {})
        missing = set(alternatives) - set(classes)
        if missing:
            raise ValueError(f"the union {union} has no record for {', '.join(sorted(missing))}")
        table: dict[str, Callable[[Any, Context, int], Any]] = {}
        newtypes: dict[str, tuple[type, Parse]] = {}  # one-member variants, made in the union's own parse
        units: dict[str, Any] = {}
        for name, alt in alternatives.items():
            cls = classes[name]
            shape = alt["shape"]
            if shape == "Unit":
                units[name] = cls()
                continue
            members = self._fields(f"{union} {name}", cls, alt.get("fields", []))
            if shape == "Newtype":
                ((_, parse, _),) = members
                newtypes[name] = (cls, parse)
            elif shape == "Tuple":
                items = [parse for _, parse, _ in members]
                count, label = len(items), f"{union} {name}"

                def parse_tuple(p: Any, ctx: Context, d: int, cls=cls, items=items, count=count, label=label) -> Any:
                    if not isinstance(p, list) or len(p) != count:
                        ctx.fail(f"{label} needs an array of {count} elements, got {short(p)}")
                    return cls(*[parse(x, ctx, d) for parse, x in zip(items, p, strict=True)])

                table[name] = parse_tuple
            else:
                table[name] = self._object(cls, f"{union} {name}", members)
        deep = union in ("Expression", "Condition")
        label = {"Expression": "an expression", "Condition": "a condition"}.get(union, f"a {union}")
        kind = {"Expression": "expression", "Condition": "condition"}.get(union, union)
        listing = ", ".join(alternatives)

        def parse_union(v: Any, ctx: Context, d: int) -> Any:
            if deep:
                d += 1
                if d > MAX_DEPTH:
                    ctx.fail(f"{label} is nested more than {MAX_DEPTH} levels deep")
            if isinstance(v, str):
                if v in units:
                    return units[v]
                name, payload = v, None
            elif isinstance(v, dict) and len(v) == 1:
                ((name, payload),) = v.items()
            else:
                ctx.fail(f"{label} must be a variant name or an object with one member, got {short(v)}")
            made = newtypes.get(name)
            if made is not None:
                return made[0](made[1](payload, ctx, d))
            parse = table.get(name)
            if parse is None:
                if name in units:
                    ctx.fail(f"{union} {name} takes no value")
                ctx.fail(f"unknown {kind} variant {short(name)}; the variants are {listing}")
            return parse(payload, ctx, d)

        return parse_union

    def node_kinds(self) -> dict[str, Parse]:
        s = schema()
        kinds: dict[str, Parse] = {}
        for n in s["nodes"]:
            cls = REGISTRY["Node"][n["name"]]
            kinds[n["name"]] = self._object(
                cls, n["name"], self._fields(n["name"], cls, n["fields"]), frozenset({"type"})
            )
        for name, g in s["generic_nodes"].items():
            cls = REGISTRY["GenericNode"][name]
            inner = self._object(
                RECORDS[name], name, self._fields(name, RECORDS[name], g["fields"]), frozenset({"type"})
            )
            kinds[name] = newtype(cls, inner)
        return kinds


def newtype(make: type[Any], parse: Parse) -> Parse:
    """The parse of a record with one member, written as that member alone."""
    return lambda v, ctx, d: make(parse(v, ctx, d))


def parse_ref(value: Any, ctx: Context, what: str = "a column reference") -> Ref:
    """A column reference: "name" (node and column both name) or [node, column]."""
    if isinstance(value, str):
        return Ref(value, value)
    if isinstance(value, list) and len(value) == 2:
        node, column = value
        if isinstance(node, str) and isinstance(column, str):
            return Ref(node, column)
    ctx.fail(f"{what} must be a string or a [node, column] pair, got {short(value)}")


@cache
def parser() -> tuple[Parser, dict[str, Parse]]:
    p = Parser()
    return p, p.node_kinds()


def parse_graph(graph: Any) -> Graph:
    """Parses the graph JSON (text, bytes or the parsed list) into records; GraphError for anything malformed."""
    if isinstance(graph, (str, bytes, bytearray)):
        try:
            graph = json.loads(graph)
        except RecursionError:
            raise GraphError("the graph JSON is nested too deeply") from None
        except ValueError as e:
            raise GraphError(f"the graph is not valid JSON: {e}") from None
    if not isinstance(graph, list):
        raise GraphError("the graph must be a JSON array of node objects")
    _, kinds = parser()
    nodes: dict[str, Node] = {}
    for position, raw in enumerate(graph):
        if not isinstance(raw, dict) or not isinstance(raw.get("name"), str):
            raise GraphError(f"graph node {position} must be an object with a string 'name'")
        name = raw["name"]
        extra = [k for k in raw if k not in ("name", "spec", "metadata")]
        if extra:
            raise GraphError(f"unknown member '{extra[0]}' of the node object", name)
        spec = raw.get("spec")
        if not isinstance(spec, dict) or not isinstance(spec.get("type"), str):
            raise GraphError("the node needs a 'spec' object whose 'type' is a string", name)
        kind = spec["type"]
        ctx = Context(name, kind)
        if kind in schema()["generic_nodes"]:
            ctx.fail(f"{kind} nodes are not supported locally (TableBuilder.breakdown builds ordinary nodes)")
        parse = kinds.get(kind)
        if parse is None:
            ctx.fail(f"unknown node kind; the kinds are {', '.join(kinds)}")
        if name in nodes:
            ctx.fail("the node name is used twice")
        metadata = raw.get("metadata")
        if metadata is not None and not isinstance(metadata, dict):
            ctx.fail("metadata must be an object")
        record_ = parse(spec, ctx, 0)
        nodes[name] = Node(name, record_, ())
    return Graph({name: Node(name, n.spec, reads(n, nodes)) for name, n in nodes.items()})


def reads(node: Node, nodes: dict[str, Node]) -> tuple[str, ...]:
    """The nodes a node reads, each once, in the order it names them; unknown names are refused."""
    spec = node.spec
    ctx = Context(node.name, node.kind)
    if isinstance(spec, N.DerivedNode):
        names = spec.depend_on or _unique(r.node for r in refs_in(spec.rule_set) if r.node in nodes)
    elif isinstance(spec, (N.GroupBy, N.Unpivot)):
        names = single_input(spec, ctx)
    else:
        names = spec.inputs()
    for dep in names:
        if dep not in nodes:
            ctx.fail(unknown("node", dep, nodes))
    return _unique(iter(names))


def single_input(spec: N.GroupBy | N.Unpivot, ctx: Context) -> tuple[str, ...]:
    """The one table whose columns a group-by or unpivot references name.

    A group-by that names no column at all (no keys, no aggregations, no filter) reads
    nothing: its one row of totals has no columns, whatever its input.
    """
    if isinstance(spec, N.GroupBy):
        refs = list(spec.attributes)
        for agg in spec.value_nodes:
            refs.extend(aggregation_refs(agg))
        if not refs:
            refs = list(refs_in(spec.filter))
    else:
        refs = list(spec.retained_columns)
        for mapping in spec.column_mappings:
            source = mapping.source
            refs.extend([source.column] if isinstance(source, Src.ByName) else source.potential_sources)  # type: ignore[attr-defined]
    names = _unique(r.node for r in refs)
    if len(names) > 1:
        ctx.fail(f"the column references name several tables: {', '.join(names)}")
    if not names and isinstance(spec, N.Unpivot):
        ctx.fail("no column reference names the table it reads")
    return names


def aggregation_refs(agg: Record) -> list[Ref]:
    if isinstance(agg, (Agg.WeightedSum, Agg.WeightedAvg, Agg.WeightedMedian)):
        return [agg.value, agg.weight]
    return [agg.column]  # type: ignore[attr-defined]


def walk(value: Any) -> Iterator[Any]:
    """Every record and reference inside a record (an expression, condition, rule set or node), in
    the order they are written, without recursion."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, tuple):
            stack.extend(reversed(item))
        elif isinstance(item, (Record, Ref)):
            yield item
            if isinstance(item, Record):
                stack.extend(reversed([getattr(item, f.name) for f in fields(item)]))  # type: ignore[arg-type]


def refs_in(value: Any) -> Iterator[Ref]:
    """Every column reference inside a record (an expression, condition or rule set)."""
    return (item for item in walk(value) if isinstance(item, Ref))


def dependency_order(graph: Graph, target: str, max_depth: int) -> list[str]:
    """The nodes the target needs, each after the nodes it reads; a cycle or a chain too deep is refused."""
    order: list[str] = []
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    depth: dict[str, int] = {}
    stack: list[tuple[str, Iterator[str]]] = [(target, iter(graph[target].inputs))]
    state[target] = 1
    while stack:
        name, pending = stack[-1]
        nxt = next(pending, None)
        if nxt is None:
            stack.pop()
            state[name] = 2
            order.append(name)
            depth[name] = 1 + max((depth[n] for n in graph[name].inputs), default=0)
            if depth[name] > max_depth:
                raise GraphError(
                    f"the graph is more than {max_depth} nodes deep here; deeper graphs take too long to plan locally",
                    name,
                    graph[name].kind,
                )
        elif state.get(nxt) == 1:
            path = [n for n, _ in stack]
            cycle = [*path[path.index(nxt) :], nxt]
            raise GraphError("the graph has a cycle: " + " -> ".join(cycle), nxt, graph[nxt].kind)
        elif nxt not in state:
            state[nxt] = 1
            stack.append((nxt, iter(graph[nxt].inputs)))
    return order
