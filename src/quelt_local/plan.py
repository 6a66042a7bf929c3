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
import gc
import json
import math
import types
from collections.abc import Callable, Iterator
from contextlib import contextmanager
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


class ParserWriter:
    """Writes the parse function of every type of the schema as Python source, compiled once.

    A graph of ten thousand nodes holds a quarter of a million values, so the parser is written
    out per type rather than assembled from generic closures: a record's function reads each of
    its members and checks scalars in place, a union's function looks its variant up in one
    dictionary, and only records and unions cost a call. Every function takes the raw value,
    the Context (for the message of a refusal) and the expression depth so far.
    """

    def __init__(self) -> None:
        self.s = schema()
        self.enums: dict[str, list[str]] = self.s["enums"]
        self.env: dict[str, Any] = {
            "ref": _ref,
            "new": object.__new__,
            "ABSENT": _ABSENT,
            "fail": _fail,
            "short": short,
            "parse_ref": parse_ref,
            "parse_float": _parse_float,
            "parse_date": _parse_date,
            "parse_datetime": _parse_datetime,
        }
        self.code: list[str] = []
        self.names: dict[str, str] = {}  # schema type -> its function's name
        self.count = 0

    def write(self) -> tuple[dict[str, Parse], dict[str, Parse]]:
        """(the parse function of every union and record, that of every node kind)."""
        for t in [*self.s["unions"], *self.s["records"]]:
            self._fn(t)
        kinds = {n["name"]: self._node(n["name"], n["fields"]) for n in self.s["nodes"]}
        for kind, g in self.s["generic_nodes"].items():
            # A generic node's record is its one member, written in the node's own object.
            record_ = RECORDS[kind]
            inner = self._object(self._name(kind), record_, kind, self._members(kind, record_, g["fields"]), ("type",))
            kinds[kind] = self._name("node_" + kind)
            self.code += [
                f"def {kinds[kind]}(v, ctx, d):",
                *self._make(REGISTRY["GenericNode"][kind], [f"{inner}(v, ctx, d)"]),
            ]
        exec(compile("\n".join(self.code), "<quelt_local parser>", "exec"), self.env)
        functions = {t: self.env[f] for t, f in self.names.items()}
        return functions, {kind: self.env[f] for kind, f in kinds.items()}

    # -- helpers
    def _name(self, hint: str) -> str:
        self.count += 1
        return f"{''.join(c if c.isalnum() else '_' for c in hint)}_{self.count}"

    def _const(self, value: Any, hint: str) -> str:
        name = self._name(hint)
        self.env[name] = value
        return name

    def _fn(self, t: str) -> str:
        """The name of the function of a union or record; its source is written on first use (a
        type that refers to itself finds its name already given)."""
        if t not in self.names:
            name = self.names[t] = self._name("parse_" + t)
            if t in self.s["unions"]:
                self._union(t, name)
            else:
                cls = RECORDS[t]
                self._object(name, cls, t, self._members(t, cls, schema_fields("", t)))
        return self.names[t]

    def _make(self, cls: type, values: list[str]) -> list[str]:
        """Lines that build a record from the expressions of its fields, in order, and return it.

        A frozen record's own __init__ sets each field through object.__setattr__; the slots'
        descriptors set them at half the cost with the same result (no record has __post_init__)."""
        lines = [f"    o = new({self._const(cls, cls.__name__)})"]
        for f, value in zip(fields(cls), values, strict=True):
            slot = next(c.__dict__[f.name] for c in cls.__mro__ if f.name in c.__dict__)
            if not isinstance(slot, types.MemberDescriptorType):
                raise ValueError(f"{cls.__qualname__}.{f.name} is not a slot")
            lines.append(f"    {self._const(slot.__set__, f'set_{f.name}')}(o, {value})")
        return [*lines, "    return o"]

    @staticmethod
    def _refuse(v: str, prefix: str, suffix: str = "") -> str:
        return f"fail(ctx, {prefix!r}, {v}, {suffix!r})"

    # -- values: an expression that parses the value held by the local name `v`
    def value(self, t: Any, v: str, what: str, level: int = 0) -> str:
        if isinstance(t, dict):
            ((form, inner),) = t.items()
            if form == "optional":
                return f"(None if {v} is None else {self.value(inner, v, what, level)})"
            if form == "list":
                item = f"i{level}"
                parse = self.value(inner, item, what, level + 1)
                refuse = self._refuse(v, f"{what} must be an array, got ")
                return f"(tuple([{parse} for {item} in {v}]) if isinstance({v}, list) else {refuse})"
            if form == "tuple":
                return f"{self._tuple(inner, what)}({v}, ctx, d)"
            raise ValueError(f"unknown type form {form!r} in the schema")
        if t == "bool":
            return f"({v} if isinstance({v}, bool) else {self._refuse(v, f'{what} must be true or false, got ')})"
        if t in INT_RANGES:
            low, high = INT_RANGES[t]
            refuse = self._refuse(v, f"{what} must be an integer from {low} to {high}, got ")
            return (
                f"({v} if isinstance({v}, int) and not isinstance({v}, bool) and {low} <= {v} <= {high} else {refuse})"
            )
        if t == "float64":
            return f"parse_float({v}, ctx, {what!r})"
        if t in NAME_TYPES:
            return f"({v} if isinstance({v}, str) else {self._refuse(v, f'{what} must be a string, got ')})"
        if t == "ValueNodeRef":
            return f"(ref({v}, {v}) if isinstance({v}, str) else parse_ref({v}, ctx, {what!r}))"
        if t == "Date":
            return f"parse_date({v}, ctx, {what!r})"
        if t == "DateTime":
            return f"parse_datetime({v}, ctx, {what!r})"
        if t == "JsonObject":
            return f"({v} if isinstance({v}, dict) else {self._refuse(v, f'{what} must be an object, got ')})"
        if t in self.enums:
            names = self._const(frozenset(self.enums[t]), t)
            refuse = self._refuse(v, f"unknown {t} ", f"; the names are {', '.join(self.enums[t])}")
            return f"({v} if isinstance({v}, str) and {v} in {names} else {refuse})"
        if t in self.s["unions"] or t in self.s["records"]:
            return f"{self._fn(t)}({v}, ctx, d)"
        raise ValueError(f"unknown type {t!r} in the schema")

    def _tuple(self, items: list[Any], what: str) -> str:
        name = self._name("tuple")
        parts = ", ".join(self.value(t, f"x{k}", what) for k, t in enumerate(items))
        self.code += [f"def {name}(v, ctx, d):", *self._unpacked("v", len(items), what), f"    return ({parts},)"]
        return name

    def _unpacked(self, v: str, count: int, what: str) -> list[str]:
        """Lines that refuse `v` unless it is an array of `count` elements, then name them x0, x1, ..."""
        return [
            f"    if not isinstance({v}, list) or len({v}) != {count}:",
            f"        {self._refuse(v, f'{what} needs an array of {count} elements, got ')}",
            f"    {''.join(f'x{k}, ' for k in range(count))}= {v}",
        ]

    # -- records, unions and node kinds
    def _members(self, owner: str, cls: type, schema_fields_: list[dict[str, Any]]) -> list[tuple[str, Any, str, bool]]:
        """(wire key, type, what a message calls it, defaulted) of each member, in the class's order."""
        names = [f.name for f in fields(cls)]
        if len(names) != len(schema_fields_):
            raise ValueError(
                f"{cls.__qualname__} has {len(names)} fields; the schema gives {owner} {len(schema_fields_)}"
            )
        return [
            (
                f["name"] if f["name"] is not None else name,
                f["type"],
                f"{owner} {f['name'] or name}",
                bool(f.get("defaulted")),
            )
            for name, f in zip(names, schema_fields_, strict=True)
        ]

    def _object(
        self, name: str, cls: type, what: str, members: list[tuple[str, Any, str, bool]], skip: tuple[str, ...] = ()
    ) -> str:
        """The function of a record written as an object of its members. An absent member reads as
        null where null is allowed (optional members and numbers), as an empty list where it is
        defaulted, and is refused otherwise."""
        keys = self._const(frozenset([key for key, _, _, _ in members] + list(skip)), "keys")
        body = [
            f"def {name}(v, ctx, d):",
            "    if not isinstance(v, dict):",
            f"        {self._refuse('v', f'{what} must be an object, got ')}",
        ]
        args = []
        for k, (key, t, member, defaulted) in enumerate(members):
            nullable = (isinstance(t, dict) and "optional" in t) or t == "float64"
            if defaulted:
                body.append(f"    m = v.get({key!r}, ABSENT)")
                body.append(f"    a{k} = () if m is ABSENT else {self.value(t, 'm', member)}")
            elif nullable:
                body.append(f"    m = v.get({key!r})")
                body.append(f"    a{k} = {self.value(t, 'm', member)}")
            else:
                body.append(f"    m = v.get({key!r}, ABSENT)")
                body.append("    if m is ABSENT:")
                body.append(f"        ctx.fail({f"{what} has no member '{key}'"!r})")
                body.append(f"    a{k} = {self.value(t, 'm', member)}")
            args.append(f"a{k}")
        body += [
            f"    if not {keys}.issuperset(v):",
            f"        extra = next(k for k in v if k not in {keys})",
            f'        ctx.fail({what + " has an unknown member '"!r} + str(extra) + "\'")',
            *self._make(cls, args),
        ]
        self.code += body
        return name

    def _node(self, kind: str, schema_fields_: list[dict[str, Any]]) -> str:
        cls = REGISTRY["Node"][kind]
        return self._object(self._name("node_" + kind), cls, kind, self._members(kind, cls, schema_fields_), ("type",))

    def _union(self, union: str, name: str) -> None:
        alternatives = {v["name"]: v for v in self.s["unions"][union]}
        classes = REGISTRY.get(union, {})
        missing = set(alternatives) - set(classes)
        if missing:
            raise ValueError(f"the union {union} has no record for {', '.join(sorted(missing))}")
        table: dict[str, str] = {}
        units: dict[str, Any] = {}
        for wire, alt in alternatives.items():
            cls = classes[wire]
            if alt["shape"] == "Unit":
                units[wire] = cls()
                continue
            label = f"{union} {wire}"
            members = self._members(label, cls, alt.get("fields", []))
            function = self._name(f"{union}_{wire}")
            if alt["shape"] == "Newtype":
                ((_, t, member, _),) = members
                self.code += [f"def {function}(p, ctx, d):", *self._make(cls, [self.value(t, "p", member)])]
            elif alt["shape"] == "Tuple":
                parts = [self.value(t, f"x{k}", member) for k, (_, t, member, _) in enumerate(members)]
                self.code += [
                    f"def {function}(p, ctx, d):",
                    *self._unpacked("p", len(members), label),
                    *self._make(cls, parts),
                ]
            else:
                self._object(function, cls, label, members)
            table[wire] = function
        label = {"Expression": "an expression", "Condition": "a condition"}.get(union, f"a {union}")
        kind = {"Expression": "expression", "Condition": "condition"}.get(union, union)
        listing = ", ".join(alternatives)
        variants = self._const({}, f"{union}_variants")
        units_ = self._const(units, f"{union}_units")
        self.code.append(f"def {name}(v, ctx, d):")
        if union in ("Expression", "Condition"):
            self.code += [
                "    d += 1",
                f"    if d > {MAX_DEPTH}:",
                f"        ctx.fail({f'{label} is nested more than {MAX_DEPTH} levels deep'!r})",
            ]
        self.code += [
            "    if isinstance(v, dict) and len(v) == 1:",
            "        ((w, p),) = v.items()",
            "    elif isinstance(v, str):",
            f"        unit = {units_}.get(v)",
            "        if unit is not None:",
            "            return unit",
            "        w, p = v, None",
            "    else:",
            f"        {self._refuse('v', f'{label} must be a variant name or an object with one member, got ')}",
            f"    parse = {variants}.get(w)",
            "    if parse is not None:",
            "        return parse(p, ctx, d)",
            f"    if w in {units_}:",
            f"        ctx.fail({union!r} + ' ' + w + ' takes no value')",
            f"    fail(ctx, {f'unknown {kind} variant '!r}, w, {f'; the variants are {listing}'!r})",
        ]
        # The table is filled once every function exists.
        self.code.append(f"{variants}.update({{{', '.join(f'{w!r}: {f}' for w, f in table.items())}}})")


_ABSENT = object()


def _ref(
    node: str,
    column: str,
    new: Any = object.__new__,
    set_node: Any = Ref.__dict__["node"].__set__,
    set_column: Any = Ref.__dict__["column"].__set__,
) -> Ref:
    """Ref(node, column), made the parser's way: through its slots, at half the cost of its __init__."""
    ref = new(Ref)
    set_node(ref, node)
    set_column(ref, column)
    return ref  # type: ignore[no-any-return]


def _fail(ctx: Context, prefix: str, value: Any, suffix: str) -> NoReturn:
    ctx.fail(prefix + short(value) + suffix)


def _parse_float(v: Any, ctx: Context, what: str) -> float | None:
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        ctx.fail(f"{what} must be a number, got {short(v)}")
    return float(v)


def parse_ref(value: Any, ctx: Context, what: str = "a column reference") -> Ref:
    """A column reference: "name" (node and column both name) or [node, column]."""
    if isinstance(value, str):
        return _ref(value, value)
    if isinstance(value, list) and len(value) == 2:
        node, column = value
        if isinstance(node, str) and isinstance(column, str):
            return _ref(node, column)
    ctx.fail(f"{what} must be a string or a [node, column] pair, got {short(value)}")


@cache
def parser() -> tuple[dict[str, Parse], dict[str, Parse]]:
    """(the parse function of every union and record of the schema, that of every node kind)."""
    return ParserWriter().write()


@contextmanager
def collector_paused() -> Iterator[None]:
    """Pauses the cyclic garbage collector while a graph is read.

    Reading a large graph makes hundreds of thousands of objects and no reference cycle, yet
    every few thousand of them the collector would walk the young objects, and now and then
    all of them: a third of the time of reading. Whoever paused it first resumes it."""
    paused = gc.isenabled()
    if paused:
        gc.disable()
    try:
        yield
    finally:
        if paused:
            gc.enable()


def parse_graph(graph: Any) -> Graph:
    """Parses the graph JSON (text, bytes or the parsed list) into records; GraphError for anything malformed."""
    with collector_paused():
        return _parse_graph(graph)


def _parse_graph(graph: Any) -> Graph:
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
    specs: dict[str, NodeSpec] = {}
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
        if name in specs:
            ctx.fail("the node name is used twice")
        metadata = raw.get("metadata")
        if metadata is not None and not isinstance(metadata, dict):
            ctx.fail("metadata must be an object")
        specs[name] = parse(spec, ctx, 0)
    return Graph({name: Node(name, spec, reads(name, spec, specs)) for name, spec in specs.items()})


def reads(name: str, spec: NodeSpec, nodes: dict[str, NodeSpec]) -> tuple[str, ...]:
    """The nodes a node reads, each once, in the order it names them; unknown names are refused."""
    ctx = Context(name, spec.wire)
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
