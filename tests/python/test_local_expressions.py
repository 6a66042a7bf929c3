"""Expressions, conditions, rule sets and windows computed locally, per family, against values written out
or the same expression as DuckDB SQL."""

import datetime
import math

import duckdb
import pytest
from local_support import b, base_graph, c, f, i, refs, s, t_builder, table

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_date, lit_int, lit_str, row_index, when_condition

# Every test here computes on each engine.
pytestmark = pytest.mark.usefixtures("engine")

NAN = "NaN"


def values(oracle, expression, column_filter=None):
    ops = [{"WithColumns": [["v", expression]]}]
    if column_filter is not None:
        ops.insert(0, {"Filter": column_filter})
    graph = [*base_graph(), table("out", refs("base", ["id", "g", "x", "y", "s", "flag"]), ops)]
    return [NAN if isinstance(v, float) and math.isnan(v) else v for v in oracle.run(graph)["v"].to_list()]


def binary(op, left, right):
    return {"BinaryExpression": {"operator": op, "left": left, "right": right}}


def math_fn(name, payload):
    return {"MathFn": {name: payload}}


def agg(name, payload):
    return {"AggExpression": {name: payload} if payload is not None else name}


def string_fn(name, payload):
    return {"StringFn": {name: payload}}


def cond(condition):
    return {"Condition": condition}


@pytest.mark.parametrize(
    "expression, column_filter",
    [
        (binary("Add", i(2**63 - 1), c("id")), None),
        # compared with a constant: the operation is computed, never moved across the comparison
        (i(0), {"Greater": [binary("Multiply", c("x"), i(2**62)), i(0)]}),
        (i(0), {"Less": [binary("Add", c("id"), i(2**63 - 3)), i(0)]}),
        (i(0), {"IsEmpty": binary("Subtract", i(-(2**63)), c("id"))}),
        (
            i(0),
            {
                "IsEmpty": math_fn(
                    "Abs", binary("Subtract", i(1 - 2**63), agg("Min", {"input": c("id"), "propagate_nans": False}))
                )
            },
        ),
    ],
    ids=["add", "filter on a product", "filter on a sum", "filter on a null test", "abs of the smallest Int"],
)
def test_integer_overflow_fails_the_run(oracle, engine, expression, column_filter):
    with pytest.raises(quelt_local.GraphError, match="does not fit Int") as raised:
        values(oracle, expression, column_filter)
    assert raised.value.node == "out"


# The product of Int values, exact in 64 bits: None where it leaves them.
PRODUCTS = [
    ([3, 2**53 + 1, None], 3 * (2**53 + 1)),
    ([2**62, -2], -(2**63)),
    ([-(2**63), 1], -(2**63)),
    ([-2] * 63, -(2**63)),
    ([2] * 62 + [1, -1] * 50, 2**62),
    ([2**62, 2**62, 0], 0),
    ([None], 1),
    ([2**62, 2], None),
    ([-(2**63), -1], None),
    ([2] * 63, None),
]


@pytest.mark.parametrize("numbers, expected", PRODUCTS)
def test_an_int_product_is_exact_and_fails_past_64_bits(engine, numbers, expected):
    con = duckdb.connect()
    con.execute("CREATE TABLE numbers (x BIGINT)")
    con.executemany("INSERT INTO numbers VALUES (?)", [(v,) for v in numbers])
    t = q.TableBuilder([q.sql_column("x", "Int", "numbers", "x")]).select([(col("x").product(), "p")])
    run = lambda: quelt_local.run_builder(t, catalog=quelt_local.Catalog(con))["p"].unique().to_list()  # noqa: E731
    if expected is None:
        with pytest.raises(quelt_local.GraphError, match="does not fit Int"):
            run()
    else:
        assert run() == [expected]


GROUPS = r"<$1|\1|$$|${x}|\\>"  # what engines read as groups of a match in a replacement

# Rows of t: id 1..6; g a, a, b, b, null, c; x 10, 20, null, 40, 50, 60; y 1.5, null, 2.5, NaN, -3.0, 4.0;
# s "apple", "Avocado", "", null, "banana", "cherry"; flag true, false, null, true, false, true.
CASES = [
    # arithmetic: nulls propagate, integer overflow wraps, division is float division
    ("add", binary("Add", c("x"), c("id")), [11, 22, None, 44, 55, 66]),
    (
        "exact past 2^53",
        binary("Multiply", i(3), binary("Add", i(2**53), c("id"))),
        [3 * (2**53 + k) for k in range(1, 7)],
    ),
    ("divide", binary("Divide", c("x"), i(0)), [math.inf] * 2 + [None] + [math.inf] * 3),
    ("nan", binary("Multiply", c("y"), f(2.0)), [3.0, None, 5.0, NAN, -6.0, 8.0]),
    ("null literal float", binary("Add", c("y"), f(None)), [None] * 6),
    ("negative zero keeps its sign", binary("Divide", f(1.5), f(-0.0)), [-math.inf] * 6),
    ("negative zero as text", string_fn("Uppercase", f(-0.0)), ["-0.0"] * 6),
    # math
    ("abs", math_fn("Abs", c("y")), [1.5, None, 2.5, NAN, 3.0, 4.0]),
    (
        "log10",
        math_fn("Log", {"input": c("x"), "base": 10.0}),
        [1.0, math.log10(20), None, math.log10(40), math.log10(50), math.log10(60)],
    ),
    ("pow", math_fn("Pow", {"input": c("id"), "power": i(2)}), [1, 4, 9, 16, 25, 36]),
    ("sqrt", math_fn("Sqrt", c("id")), [math.sqrt(k) for k in range(1, 7)]),
    ("natural log", math_fn("NaturalLog", c("id")), [math.log(k) for k in range(1, 7)]),
    ("exp", math_fn("Exp", c("id")), [math.exp(k) for k in range(1, 7)]),
    ("sin", math_fn("Sin", c("id")), [math.sin(k) for k in range(1, 7)]),
    ("cos", math_fn("Cos", c("id")), [math.cos(k) for k in range(1, 7)]),
    ("tan", math_fn("Tan", c("id")), [math.tan(k) for k in range(1, 7)]),
    ("arcsin", math_fn("ArcSin", binary("Divide", c("id"), i(10))), [math.asin(k / 10) for k in range(1, 7)]),
    ("arccos", math_fn("ArcCos", binary("Divide", c("id"), i(10))), [math.acos(k / 10) for k in range(1, 7)]),
    ("arctan", math_fn("ArcTan", c("id")), [math.atan(k) for k in range(1, 7)]),
    (
        "round",
        {"Round": {"input": binary("Divide", c("id"), i(2)), "decimals": 0, "round_mode": "HalfToEven"}},
        [0.0, 1.0, 2.0, 2.0, 2.0, 3.0],
    ),
    (
        "round away",
        {"Round": {"input": binary("Divide", c("id"), i(2)), "decimals": 0, "round_mode": "HalfAwayFromZero"}},
        [1.0, 1.0, 2.0, 2.0, 3.0, 3.0],
    ),
    # aggregations broadcast to every row of the table
    ("sum", agg("Sum", c("x")), [180] * 6),
    ("mean of NaN", agg("Mean", c("y")), [NAN] * 6),
    ("count non-null", agg("Count", [c("x"), False]), [5] * 6),
    ("count all", agg("Count", [c("x"), True]), [6] * 6),
    ("len", agg("Len", None), [6] * 6),
    ("n_unique counts null", agg("NUnique", c("g")), [4] * 6),
    ("first, last", binary("Add", agg("First", c("x")), agg("Last", c("x"))), [70] * 6),
    (
        "min, max",
        binary(
            "Subtract",
            agg("Max", {"input": c("x"), "propagate_nans": False}),
            agg("Min", {"input": c("x"), "propagate_nans": False}),
        ),
        [50] * 6,
    ),
    ("max propagates NaN", agg("Max", {"input": c("y"), "propagate_nans": True}), [NAN] * 6),
    ("std", agg("StandardDeviation", [c("id"), 1]), [math.sqrt(3.5)] * 6),
    ("var ddof 0", agg("Variance", [c("id"), 0]), [35 / 12] * 6),
    ("product", agg("Product", c("id")), [720] * 6),
    ("median", agg("Median", c("x")), [40.0] * 6),
    # strings: null stays null; other types are converted to text first
    ("upper", string_fn("Uppercase", c("s")), ["APPLE", "AVOCADO", "", None, "BANANA", "CHERRY"]),
    ("lower", string_fn("Lowercase", c("s")), ["apple", "avocado", "", None, "banana", "cherry"]),
    (
        "strip chars at the end",
        string_fn("StripCharsEnd", {"input": c("s"), "chars": s("ey")}),
        ["appl", "Avocado", "", None, "banana", "cherr"],
    ),
    (
        "strip chars at the start",
        string_fn("StripCharsStart", {"input": c("s"), "chars": s("ab")}),
        ["pple", "Avocado", "", None, "nana", "cherry"],
    ),
    (
        "zfill number",
        string_fn("Zfill", {"input": c("x"), "len": i(4)}),
        ["0010", "0020", None, "0040", "0050", "0060"],
    ),
    (
        "zfill to a negative width keeps the text",
        string_fn("Zfill", {"input": c("s"), "len": i(-2)}),
        ["apple", "Avocado", "", None, "banana", "cherry"],
    ),
    (
        "replace first",
        string_fn("ReplaceN", {"input": c("s"), "pattern": s("a"), "value": s("_"), "literal": True, "n": 1}),
        ["_pple", "Avoc_do", "", None, "b_nana", "cherry"],
    ),
    (
        "replace all regex",
        string_fn("ReplaceN", {"input": c("s"), "pattern": s("[aeiou]"), "value": s(""), "literal": False, "n": None}),
        ["ppl", "Avcd", "", None, "bnn", "chrry"],
    ),
    # A replacement is inserted as written: no engine reads group references or escapes in it.
    (
        "replace first regex, a value that looks like group references",
        string_fn("ReplaceN", {"input": c("s"), "pattern": s("(a)(n?)"), "value": s(GROUPS), "literal": False, "n": 1}),
        [f"{GROUPS}pple", f"Avoc{GROUPS}do", "", None, f"b{GROUPS}ana", "cherry"],
    ),
    (
        "replace all regex by a column",
        string_fn("ReplaceN", {"input": c("s"), "pattern": s("[pn]"), "value": c("s"), "literal": False, "n": None}),
        ["aappleapplele", "Avocado", "", None, "babananaabananaa", "cherry"],
    ),
    (
        "strip chars",
        string_fn("StripChars", {"input": c("s"), "chars": s("ae")}),
        ["ppl", "Avocado", "", None, "banan", "cherry"],
    ),
    (
        "strip prefix",
        string_fn("StripPrefix", {"input": c("s"), "prefix": s("ba")}),
        ["apple", "Avocado", "", None, "nana", "cherry"],
    ),
    (
        "strip suffix",
        string_fn("StripSuffix", {"input": c("s"), "suffix": s("rry")}),
        ["apple", "Avocado", "", None, "banana", "che"],
    ),
    (
        "concat ignoring nulls",
        {"StringConcat": {"expressions": [c("g"), c("x")], "separator": "-", "ignore_nulls": True}},
        ["a-10", "a-20", "b", "b-40", "50", "c-60"],
    ),
    (
        "concat with nulls",
        {"StringConcat": {"expressions": [c("g"), c("x")], "separator": "-", "ignore_nulls": False}},
        ["a-10", "a-20", None, "b-40", None, "c-60"],
    ),
    ("concat of nothing", {"StringConcat": {"expressions": [], "separator": "-", "ignore_nulls": False}}, [""] * 6),
    ("coalesce", {"Coalesce": [c("g"), c("s"), s("?")]}, ["a", "a", "b", "b", "banana", "c"]),
    ("null of a type", {"Null": c("x")}, [None] * 6),
    (
        "date-time literal",
        {"Value": {"DateTime": "2024-02-29T10:30:00.5"}},
        [datetime.datetime(2024, 2, 29, 10, 30, 0, 500000)] * 6,
    ),
    ("row number", {"RowNumber": {"offset": 10}}, [10, 11, 12, 13, 14, 15]),
    (
        "sort",
        {"Sort": {"input": c("x"), "sort_options": {"descending": True, "nulls_last": True, "maintain_order": False}}},
        [60, 50, 40, 20, 10, None],
    ),
    # conditions as values: three-valued logic
    ("greater", cond({"Greater": [c("x"), i(20)]}), [False, False, None, True, True, True]),
    ("less or equal", cond({"LessOrEqual": [c("x"), i(20)]}), [True, True, None, False, False, False]),
    ("not equal", cond({"Not": {"Equals": [c("g"), s("a"), False]}}), [False, False, True, True, None, True]),
    (
        "null-safe equal",
        cond({"Equals": [c("g"), {"Value": {"Null": "String"}}, True]}),
        [False, False, False, False, True, False],
    ),
    ("between inclusive", cond({"Between": [c("x"), i(20), i(50)]}), [False, True, None, True, True, False]),
    (
        "and: false wins over null",
        cond({"And": [{"Greater": [c("x"), i(15)]}, {"Equals": [c("flag"), {"Value": {"Bool": True}}, False]}]}),
        [False, False, None, True, False, True],
    ),
    (
        "or: true wins over null",
        cond({"Or": [{"Greater": [c("x"), i(15)]}, {"Equals": [c("id"), i(3), False]}]}),
        [False, True, True, True, True, True],
    ),
    ("empty and / or", cond({"And": [{"And": []}, {"Not": {"Or": []}}]}), [True] * 6),
    ("is empty: null or empty text", cond({"IsEmpty": c("s")}), [False, False, True, True, False, False]),
    (
        "is empty of a condition: its null",
        cond({"IsEmpty": cond({"Greater": [c("x"), i(20)]})}),
        [False, False, True, False, False, False],
    ),
    # a condition as the operand of another: its own value, whatever the operators' precedence
    (
        "is empty of a negated condition",
        cond({"IsEmpty": cond({"Not": {"Equals": [c("y"), c("y"), False]}})}),
        [False, True, False, False, False, False],
    ),
    (
        "a comparison of two conditions",
        cond({"Equals": [cond({"Greater": [c("x"), i(15)]}), cond({"Greater": [c("y"), f(1.0)]}), False]}),
        [False, None, None, True, False, True],
    ),
    (
        "a negated comparison of a condition",
        cond({"Not": {"Less": [cond({"Not": {"Equals": [c("flag"), b(True), False]}}), b(True)]}}),
        [False, True, None, False, True, False],
    ),
    ("contains", cond({"Contains": [c("s"), "an", False]}), [False, False, False, None, True, False]),
    (
        "starts with, ignoring case",
        cond({"StartsWith": [c("s"), "av", True]}),
        [False, True, False, None, False, False],
    ),
    ("ends with", cond({"EndsWith": [c("s"), "y", False]}), [False, False, False, None, False, True]),
    ("true, false", cond({"Or": ["False", "True"]}), [True] * 6),
]


@pytest.mark.parametrize("expression, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_expression_values(oracle, expression, expected):
    got = values(oracle, expression)
    assert got == [pytest.approx(v) if isinstance(v, float) and v not in (NAN, math.inf) else v for v in expected]


def rule_set(rules, default):
    return {
        "RuleSet": {
            "rules": [{"condition": cnd, "on_match": value, "priority": priority} for cnd, value, priority in rules],
            "default": default,
        }
    }


@pytest.mark.parametrize(
    "rules, expected",
    [
        # the first matching rule in list order; null conditions do not match
        (
            [({"Greater": [c("x"), i(30)]}, s("big"), None), ({"Greater": [c("x"), i(15)]}, s("mid"), None)],
            ["-", "mid", "-", "big", "big", "big"],
        ),
        # rules with a priority come first, highest first
        (
            [({"Greater": [c("x"), i(30)]}, s("big"), None), ({"Greater": [c("x"), i(15)]}, s("mid"), 1)],
            ["-", "mid", "-", "mid", "mid", "mid"],
        ),
        (
            [({"Greater": [c("x"), i(30)]}, s("big"), 2), ({"Greater": [c("x"), i(15)]}, s("mid"), 1)],
            ["-", "mid", "-", "big", "big", "big"],
        ),
        ([], ["-"] * 6),
    ],
    ids=["list order", "priority first", "higher priority first", "no rules"],
)
def test_rule_sets(oracle, rules, expected):
    assert values(oracle, rule_set(rules, s("-"))) == expected


def test_builder_rule_set_and_date_literals(oracle):
    t = (
        t_builder([("id", "Int"), ("x", "Int")])
        .with_column(
            "when",
            when_condition(col("x") > lit_int(30))
            .then(lit_date(__import__("datetime").date(2025, 1, 31)))
            .otherwise(lit_date(__import__("datetime").date(2024, 2, 29))),
        )
        .with_column("r", row_index(1))
        .with_column("label", col("id").zfill(lit_int(3)) + lit_str("!"))
    )
    oracle.check(
        t,
        "SELECT id, x, CASE WHEN x > 30 THEN DATE '2025-01-31' ELSE DATE '2024-02-29' END AS when, "
        "ROW_NUMBER() OVER () AS r, lpad(id::VARCHAR, 3, '0') || '!' AS label FROM t",
        ordered=True,
    )


class TestWindows:
    def test_window_aggregates_ranks_and_row_numbers_against_sql(self, oracle):
        t = (
            t_builder([("id", "Int"), ("g", "String"), ("x", "Int")])
            .with_column("total", col("x").sum().over(partition_by=[col("g")]))
            .with_column("rank", col("x").rank("dense", descending=True).over(partition_by=[col("g")]))
            .with_column("rank_all", col("x").rank("min"))
            .with_column("n", row_index().over(partition_by=[col("g")], order_by=[col("x")], order_descending=True))
            .with_column("share", col("x") / col("x").sum().over())
        )
        oracle.check(
            t,
            "SELECT id, g, x, COALESCE(SUM(x) OVER w, 0) AS total, "
            "CASE WHEN x IS NOT NULL THEN DENSE_RANK() OVER (PARTITION BY g ORDER BY x DESC) END AS rank, "
            "CASE WHEN x IS NOT NULL THEN RANK() OVER (ORDER BY x) END AS rank_all, "
            "ROW_NUMBER() OVER (PARTITION BY g ORDER BY x DESC NULLS FIRST) - 1 AS n, "
            "x / SUM(x) OVER () AS share FROM t WINDOW w AS (PARTITION BY g) ORDER BY id",
            ordered=True,
        )

    @pytest.mark.parametrize(
        "method, expected", [("average", [1.0, 2.5, 2.5, 4.0]), ("ordinal", [1, 2, 3, 4]), ("max", [1, 3, 3, 4])]
    )
    def test_rank_methods_on_ties(self, oracle, method, expected):
        oracle.con.execute("CREATE TABLE ties AS SELECT * FROM (VALUES (1, 5), (2, 7), (3, 7), (4, 9)) v(id, x)")
        from _quelt_rs import TableBuilder, sql_column

        t = TableBuilder([sql_column("x", "Int", "ties", "x")]).with_column("r", col("x").rank(method))
        assert oracle.run(t)["r"].to_list() == expected


FLOAT_TEXTS = [1e10, 1.5, -0.0, 1e-9, math.nan, -math.inf, 123456789.125, 1e16, 1e-4, 1.5e-5, 1e15, 1 / 3, 5e-324, 1e23]


def test_a_float_as_text_is_its_shortest_form(engine):
    """Python's form: scientific below 1e-4 and from 1e16, exponents of two digits at least, nan and inf."""
    con = duckdb.connect()
    con.execute("CREATE TABLE floats (x DOUBLE)")
    con.executemany("INSERT INTO floats VALUES (?)", [(v,) for v in FLOAT_TEXTS])
    t = q.TableBuilder([q.sql_column("x", "Float", "floats", "x")]).with_column(
        "text", col("x").strip_prefix(lit_str(""))
    )
    result = quelt_local.run_builder(t, catalog=quelt_local.Catalog(con))
    assert result["text"].to_list() == [repr(v) for v in FLOAT_TEXTS]
