"""The meaning of the functions at their edges, as the README's tables state it: one table of cases, each a
small graph over a small input and the rows it must give (or the run must fail), computed on every engine."""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass, field
from typing import Any

import duckdb
import pytest
from local_support import c, f, group_by, i, s, sources, table

import quelt_local

INF, NAN = math.inf, math.nan
INT_MAX, INT_MIN = 2**63 - 1, -(2**63)
DUCKDB_TYPES = {"Int": "BIGINT", "Float": "DOUBLE", "String": "VARCHAR", "Bool": "BOOLEAN", "DateTime": "TIMESTAMP"}


@dataclass(frozen=True)
class Fails:
    """The run fails with a GraphError naming `node` (and `kind`, the node's kind and operation, when given),
    its reason containing `words`."""

    words: str
    node: str = "out"
    kind: str | None = None


@dataclass(frozen=True)
class Case:
    name: str
    columns: dict[str, tuple[str, list[Any]]]  # column -> (data type, values)
    # Table operations of the node `out` over the input, or a function giving the nodes after the table `base`.
    build: list[dict] | Any
    expected: list[tuple] | Fails
    # engine -> why it does not give the meaning yet (each fixed on its own branch)
    xfail: dict[str, str] = field(default_factory=dict)
    # engine -> the refusal of an engine that cannot give the meaning
    refused: dict[str, Fails] = field(default_factory=dict)


def value(expression: dict) -> list[dict]:
    """The expression's value as the one column `v`."""
    return [{"WithColumns": [["v", expression]]}, {"Select": [["v", c("v")]]}]


def binary(op: str, left: dict, right: dict) -> dict:
    return {"BinaryExpression": {"operator": op, "left": left, "right": right}}


def agg(name: str, payload: Any) -> dict:
    return {"AggExpression": {name: payload}}


def string_fn(name: str, payload: Any) -> dict:
    return {"StringFn": {name: payload}}


def as_text(e: dict) -> dict:
    return string_fn("StripPrefix", {"input": e, "prefix": s("")})


def replace(pattern: str, by: str, n: int | None = None, literal: bool = True) -> dict:
    return string_fn("ReplaceN", {"input": c("t"), "pattern": s(pattern), "value": s(by), "n": n, "literal": literal})


def rank(e: dict, method: str) -> dict:
    return {"MathFn": {"Rank": {"input": e, "rank_options": {"method": method, "descending": False}, "seed": None}}}


def rounded(e: dict, decimals: int, mode: str = "HalfAwayFromZero") -> dict:
    return {"Round": {"input": e, "decimals": decimals, "round_mode": mode}}


def over(e: dict, by: str) -> dict:
    return {"Over": {"input": e, "partition_by": [c(by)], "order_by": None, "options": "GroupsToRows"}}


def limit(offset: int, count: int | None) -> list[dict]:
    return [{"Limit": {"offset": offset, "limit": count}}]


def grouped(aggregation: str, condition: Any = "True", keys: tuple[str, ...] = (), more: str | None = None):
    """A group-by aggregating the column x, by `keys` (none: one row of totals); beside it the median of the
    column `more` where given."""

    def build(names: list[str]) -> list[dict]:
        by = [["base", k] for k in keys]
        medians = [] if more is None else [{"Median": ["base", more]}]
        out = table("out", [["G", k] for k in keys] + [["G", "x"]] + ([["G", more]] if more else []))
        return [group_by("G", by, [{aggregation: ["base", "x"]}, *medians], condition), out]

    return build


def one(t: str, values: list) -> dict[str, tuple[str, list]]:
    return {"x": (t, values)}


INTS = one("Int", [1, 2, 3, 4])
FLOATS = {"x": ("Float", [1.0, NAN, -INF, INF, None])}
TEXTS = {"t": ("String", ["straße", "ﬁx", "İstanbul", "ΟΔΟΣ ΣΑΣ", "a_é1 ٣", ""])}
DT = datetime.datetime

CASES = [
    # ---- numbers: NaN, infinities, division, logarithms
    Case(
        "nan sorts above every number",
        FLOATS,
        [{"Sort": [{"by": c("x"), "descending": False, "nulls_last": True}]}],
        [(-INF,), (1.0,), (INF,), (NAN,), (None,)],
    ),
    Case(
        "a row number as a sort key numbers the rows of the sort before it",
        {"x": ("Float", [None, 2.0, None, 1.0])},
        [
            {"Sort": [{"by": c("x"), "descending": False, "nulls_last": False}]},
            {"Sort": [{"by": {"RowNumber": {"offset": 0}}, "descending": False, "nulls_last": False}]},
        ],
        [(None,), (None,), (1.0,), (2.0,)],
    ),
    Case(
        "nan equals itself",
        FLOATS,
        [{"Filter": {"Equals": [c("x"), c("x"), False]}}],
        [(1.0,), (NAN,), (-INF,), (INF,)],
    ),
    Case("min skips nan", FLOATS, value(agg("Min", {"input": c("x"), "propagate_nans": False})), [(-INF,)] * 5),
    Case("max skips nan", FLOATS, value(agg("Max", {"input": c("x"), "propagate_nans": False})), [(INF,)] * 5),
    Case("max propagating nan", FLOATS, value(agg("Max", {"input": c("x"), "propagate_nans": True})), [(NAN,)] * 5),
    Case("sum propagates nan", FLOATS, value(agg("Sum", c("x"))), [(NAN,)] * 5),
    Case(
        "division by zero",
        one("Float", [1.0, -1.0, 0.0]),
        value(binary("Divide", c("x"), i(0))),
        [(INF,), (-INF,), (NAN,)],
    ),
    Case(
        "log of zero and below", one("Float", [0.0, -1.0]), value({"MathFn": {"NaturalLog": c("x")}}), [(-INF,), (NAN,)]
    ),
    Case(
        "minus zero keeps its sign",
        one("Int", [1]),
        value(binary("Divide", f(1.5), f(-0.0))),
        [(-INF,)],
    ),
    Case(
        "float as text: shortest, Python's form",
        one("Float", [1e-9, 1.5e-5, 1e16, 0.1, -0.0, 1e22]),
        value(as_text(c("x"))),
        [("1e-09",), ("1.5e-05",), ("1e+16",), ("0.1",), ("-0.0",), ("1e+22",)],
    ),
    Case(
        "sum and mean of minus zero alone are 0.0",
        {"x": ("Float", [-0.0, -0.0, 1.0]), "g": ("String", ["a", "b", "b"])},
        [{"WithColumns": [["s", agg("Sum", c("x"))], ["m", over(agg("Mean", c("x")), "g")]]}],
        [(-0.0, "a", 1.0, 0.0), (-0.0, "b", 1.0, 0.5), (1.0, "b", 1.0, 0.5)],
    ),
    *[
        Case(f"group {a} of minus zero alone is 0.0{beside}", minus_zeros, build, [("a", 0.0, *k1), ("b", 1.0, *k2)])
        for a in ("Sum", "Avg")
        for minus_zeros in [{"x": ("Float", [-0.0, 1.0]), "g": ("String", ["a", "b"]), "k": ("Int", [1, 2])}]
        for beside, build, k1, k2 in [
            ("", grouped(a, keys=("g",)), (), ()),
            (" beside a median", grouped(a, keys=("g",), more="k"), (1.0,), (2.0,)),
        ]
    ],
    *[
        Case(
            f"Int {op} Float compares as Floats",
            {"x": ("Int", [2**53 + 1, 2**53 - 1]), "y": ("Float", [2.0**53, 2.0**53])},
            [{"Filter": {op: [c("x"), c("y"), *extra]}}],
            kept,
        )
        for op, extra, kept in [
            ("Equals", [False], [(2**53 + 1, 2.0**53)]),
            ("Greater", [], []),
            ("Less", [], [(2**53 - 1, 2.0**53)]),
        ]
    ],
    # ---- sums of nothing, means of nothing
    Case("sum of no values is 0", one("Int", [None, None]), value(agg("Sum", c("x"))), [(0,), (0,)]),
    Case("group sum of no rows is 0", INTS, grouped("Sum", condition="False"), [(0,)]),
    Case("mean of no values is null", one("Float", [None]), value(agg("Mean", c("x"))), [(None,)]),
    # ---- Int arithmetic: exact in 64 bits, an overflow fails the run
    Case(
        "Int product is exact",
        one("Int", [2**53 + 1]),
        value(binary("Multiply", i(3), i(2**53 + 1))),
        [(3 * (2**53 + 1),)],
    ),
    Case(
        "Int product aggregate is exact",
        one("Int", [3, 2**53 + 1]),
        value(agg("Product", c("x"))),
        [(3 * (2**53 + 1),)] * 2,
    ),
    Case(
        "Int sum past 64 bits fails",
        one("Int", [INT_MAX]),
        value(binary("Add", c("x"), i(1))),
        Fails("does not fit Int"),
    ),
    Case(
        "abs of the smallest Int fails",
        one("Int", [INT_MIN]),
        value({"MathFn": {"Abs": c("x")}}),
        Fails("does not fit Int"),
    ),
    Case(
        "sum over a partition past 64 bits fails",
        {"x": ("Int", [INT_MAX, 1]), "g": ("String", ["a", "a"])},
        value(over(agg("Sum", c("x")), "g")),
        Fails("does not fit Int"),
    ),
    Case(
        "product past 64 bits fails",
        one("Int", [2**32, 2**31]),
        value(agg("Product", c("x"))),
        Fails("does not fit Int"),
    ),
    Case("product of 2**62 and -2 fits", one("Int", [2**62, -2]), value(agg("Product", c("x"))), [(INT_MIN,)] * 2),
    Case(
        "product with a zero factor is 0",
        one("Int", [2**62, 2**62, 2**62, 0]),
        value(agg("Product", c("x"))),
        [(0,)] * 4,
    ),
    Case(
        "group-by sum past 64 bits fails",
        one("Int", [INT_MAX, 1]),
        grouped("Sum"),
        Fails("does not fit Int", node="G", kind="GroupBy"),
    ),
    Case(
        "an overflow names the operation computing it",
        one("Int", [INT_MAX]),
        [{"WithColumns": [["v", binary("Multiply", c("x"), c("x"))]]}, {"Filter": {"Equals": [c("x"), c("x"), False]}}],
        Fails("does not fit Int", kind="Table, operation 1 WithColumns"),
    ),
    Case(
        "row number past 64 bits fails",
        one("Int", [1, 2, 3]),
        value({"RowNumber": {"offset": INT_MAX - 1}}),
        Fails("does not fit Int"),
    ),
    # ---- a literal in an aggregate or rank is the same value on every row
    Case("sum of a literal", INTS, value(agg("Sum", i(2))), [(8,)] * 4),
    Case("product of a literal", INTS, value(agg("Product", i(2))), [(16,)] * 4),
    Case("count of a literal", INTS, value(agg("Count", [i(2), False])), [(4,)] * 4),
    Case("variance of a literal", INTS, value(agg("Variance", [f(2.0), 1])), [(0.0,)] * 4),
    Case("ordinal rank of a literal", INTS, value(rank(i(2), "Ordinal")), [(1,), (2,), (3,), (4,)]),
    Case("average rank of a literal", INTS, value(rank(i(2), "Average")), [(2.5,)] * 4),
    Case("sum of the sum of a literal", INTS, value(agg("Sum", agg("Sum", i(2)))), [(8,)] * 4),
    Case("sum of the rank of a literal", INTS, value(agg("Sum", rank(i(0), "Average"))), [(10.0,)] * 4),
    Case("sum of the rank of a literal over no rows", one("Int", []), value(agg("Sum", rank(i(0), "Average"))), []),
    Case("count of the rows", INTS, value(agg("Count", [{"AggExpression": "Len"}, False])), [(1,)] * 4),
    Case(
        "sum of a literal over a partition",
        {"x": ("Int", [1, 2, 3]), "g": ("String", ["a", "a", "b"])},
        value(over(agg("Sum", i(2)), "g")),
        [(4,), (4,), (2,)],
    ),
    # ---- DateTime as text: Python's str()
    Case(
        "DateTime as text",
        one(
            "DateTime",
            [
                DT(2024, 1, 2, 3, 4, 5),
                DT(2024, 1, 2, 3, 4, 5, 120000),
                DT(1, 1, 1, 0, 0, 0, 1),
                DT(9999, 12, 31, 23, 59, 59, 999999),
            ],
        ),
        value(as_text(c("x"))),
        [
            ("2024-01-02 03:04:05",),
            ("2024-01-02 03:04:05.120000",),
            ("0001-01-01 00:00:00.000001",),
            ("9999-12-31 23:59:59.999999",),
        ],
    ),
    # ---- texts: case mapping, replacing, regular expressions
    Case(
        "upper case, full mapping",
        TEXTS,
        value(string_fn("Uppercase", c("t"))),
        [(v.upper(),) for v in TEXTS["t"][1]],
    ),
    Case(
        "lower case, full mapping",
        TEXTS,
        value(string_fn("Lowercase", c("t"))),
        [(v.lower(),) for v in TEXTS["t"][1]],
    ),
    Case("replace the empty text", TEXTS, value(replace("", "-")), [(v.replace("", "-"),) for v in TEXTS["t"][1]]),
    Case(
        "replace the empty text twice",
        TEXTS,
        value(replace("", "-", 2)),
        [(v.replace("", "-", 2),) for v in TEXTS["t"][1]],
    ),
    Case("replace by the empty text", TEXTS, value(replace("a", "")), [(v.replace("a", ""),) for v in TEXTS["t"][1]]),
    Case(
        "regex classes are ASCII",
        TEXTS,
        value(replace(r"\w|\d", ".", literal=False)),
        [("....ß.",), ("ﬁ.",), ("İ.......",), ("ΟΔΟΣ ΣΑΣ",), ("..é. ٣",), ("",)],
    ),
    Case(
        "a regular expression read from a column",
        {"t": ("String", ["a1b", "x y"]), "p": ("String", [r"\d", r"\s"])},
        value(
            string_fn("ReplaceN", {"input": c("t"), "pattern": c("p"), "value": s("."), "n": None, "literal": False})
        ),
        [("a.b",), ("x.y",)],
        refused={"spark": Fails("regular expression read from the data")},
    ),
    # ---- rounding: the decimal text that a Float is written as
    Case(
        "round half away from zero, on the decimal text",
        one("Float", [2.675, 1.005, 0.125, -2.5, -0.004, -0.0]),
        value(rounded(c("x"), 2)),
        [(2.68,), (1.01,), (0.13,), (-2.5,), (-0.0,), (-0.0,)],
    ),
    Case(
        "round half to even, on the decimal text",
        one("Float", [2.675, 1.005, 0.125, 2.5, 3.5]),
        value(rounded(c("x"), 2, "HalfToEven")),
        [(2.68,), (1.0,), (0.12,), (2.5,), (3.5,)],
    ),
    Case(
        "round where a longer text reads as the midpoint",
        one("Float", [9369531855.113686, -9369531855.113686]),
        value(rounded(c("x"), 5, "HalfToEven")),
        [(9369531855.11369,), (-9369531855.11369,)],
    ),
    Case(
        "round to whole numbers",
        one("Float", [2.5, -2.5, 0.5, 1e300, NAN, -INF]),
        value(rounded(c("x"), 0, "HalfToEven")),
        [(2.0,), (-2.0,), (0.0,), (1e300,), (NAN,), (-INF,)],
    ),
    # ---- a limit with a negative offset: rows before the first row do not exist
    Case("negative offset before the first row", one("Int", [1, 2, 3]), limit(-5, 1), []),
    Case("negative offset far before the first row", one("Int", [1, 2, 3]), limit(-10, 2), []),
    Case("negative offset reaching into the rows", one("Int", [1, 2, 3]), limit(-4, 2), [(1,)]),
    Case("negative offset without a limit", one("Int", [1, 2, 3]), limit(-5, None), [(1,), (2,), (3,)]),
    # ---- weighted median
    Case(
        "weighted median then a filter keeping no group",
        {"g": ("String", ["a", "b"]), "v": ("Int", [1, 2]), "w": ("Float", [1.0, 2.0])},
        lambda names: [
            group_by("G", [["base", "g"]], [{"WeightedMedian": {"value": ["base", "v"], "weight": ["base", "w"]}}]),
            table("out", [["G", "g"], ["G", "v"]], [{"Filter": {"Equals": [c("g"), s("z"), False]}}]),
        ],
        [],
    ),
    Case(
        "weighted median of large Int weights is exact",
        {"g": ("String", ["a"] * 3), "v": ("Int", [1, 2, 3]), "w": ("Int", [2**62, 2**62, 1])},
        lambda names: [
            group_by("G", [["base", "g"]], [{"WeightedMedian": {"value": ["base", "v"], "weight": ["base", "w"]}}]),
            table("out", [["G", "g"], ["G", "v"]]),
        ],
        [("a", 2)],
        xfail={"spark": "the total weight does not fit Int"},
    ),
]


def normal(v: Any) -> Any:
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if v == 0 or math.isinf(v):
            return repr(v)
        return float(f"{v:.12g}")
    return v


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_edge(engine, case, request):
    if engine in case.xfail:
        request.applymarker(pytest.mark.xfail(strict=True, reason=case.xfail[engine]))
    con = duckdb.connect()
    names = list(case.columns)
    con.execute("CREATE TABLE e (" + ", ".join(f'"{n}" {DUCKDB_TYPES[t]}' for n, (t, _) in case.columns.items()) + ")")
    rows = list(zip(*[values for _, values in case.columns.values()], strict=True))
    if rows:
        con.executemany(f"INSERT INTO e VALUES ({', '.join('?' for _ in names)})", rows)
    graph = [*sources("e", [(n, t) for n, (t, _) in case.columns.items()]), table("base", names)]
    if callable(case.build):
        graph += case.build(names)
    else:
        graph.append(table("out", [["base", n] for n in names], case.build))
    catalog = quelt_local.Catalog(con)
    expected = case.refused.get(engine, case.expected)
    if isinstance(expected, Fails):
        with pytest.raises(quelt_local.GraphError) as raised:
            quelt_local.run(graph, catalog=catalog)
        assert raised.value.node == expected.node
        assert expected.kind in (None, raised.value.kind)
        assert expected.words in raised.value.reason
    else:
        result = quelt_local.run(graph, catalog=catalog)
        assert [tuple(normal(v) for v in row) for row in result.rows()] == [
            tuple(normal(v) for v in row) for row in expected
        ]
