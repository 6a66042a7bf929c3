import datetime as dt
import inspect
import json

import pytest

import _quelt_rs as q
from _quelt_rs import (
    Condition,
    Expression,
    TableBuilder,
    col,
    left_col,
    lit_bool,
    lit_date,
    lit_datetime,
    lit_float,
    lit_int,
    lit_str,
    lit_value,
    right_col,
    row_index,
    when_condition,
)
from conftest import message, run_python

ALWAYS_TRUE = "an Expression is always true; combine conditions with & and |, not 'and'/'or'"


def js(obj):
    """The JSON form of an Expression or Condition, read from its repr."""
    text = repr(obj)
    return json.loads(text[text.index("(") + 1 : -1])


A = {"Value": {"Node": "a"}}
B = {"Value": {"Node": "b"}}


def lit(kind, v):
    return {"Value": {kind: v}}


class TestWorkedExamples:
    def test_over(self):
        e = col("amount").sum().over(partition_by=[col("category")])
        assert js(e) == {
            "Over": {
                "input": {"AggExpression": {"Sum": {"Value": {"Node": "amount"}}}},
                "partition_by": [{"Value": {"Node": "category"}}],
                "order_by": None,
                "options": "GroupsToRows",
            }
        }
        # Members keep their order and null members are written.
        assert repr(e).index('"partition_by"') < repr(e).index('"order_by":null')

    def test_rule_set(self):
        e = (
            when_condition(col("status") == lit_str("active"))
            .then(lit_str("Active User"))
            .when(col("status") == lit_str("inactive"))
            .then(lit_str("Inactive User"))
            .otherwise(lit_str("Unknown"))
        )

        def rule(s, v):
            return {
                "condition": {"Equals": [{"Value": {"Node": "status"}}, lit("String", s), False]},
                "on_match": lit("String", v),
                "priority": None,
            }

        assert js(e) == {
            "RuleSet": {
                "rules": [rule("active", "Active User"), rule("inactive", "Inactive User")],
                "default": lit("String", "Unknown"),
            }
        }


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda: col("a"), A),
        (lambda: left_col("a"), {"Value": {"Node": ["__LEFT__", "a"]}}),
        (lambda: right_col("a"), {"Value": {"Node": ["__RIGHT__", "a"]}}),
        (lambda: lit_int(True), lit("Int", 1)),
        (lambda: lit_float(2), lit("Dec", 2.0)),
        (lambda: lit_bool(False), lit("Bool", False)),
        (lambda: lit_value(True), lit("Bool", True)),
        (lambda: lit_value(2**70), lit("Dec", float(2**70))),
        (lambda: lit_value(-3), lit("Int", -3)),
        (lambda: lit_value("x"), lit("String", "x")),
        (lambda: lit_value(dt.date(2025, 1, 31)), lit("Date", "2025-01-31")),
        (lambda: lit_value(dt.datetime(2025, 1, 31, 10, 30)), lit("DateTime", "2025-01-31T10:30:00")),
        (lambda: lit_date(dt.datetime(2025, 1, 31, 10, 30)), lit("Date", "2025-01-31")),
        (lambda: lit_date(dt.date(1, 3, 5)), lit("Date", "0001-03-05")),
        (lambda: lit_datetime(dt.datetime(2025, 1, 31, 10, 30, 0, 500000)), lit("DateTime", "2025-01-31T10:30:00.5")),
        (lambda: lit_datetime(dt.datetime(2025, 1, 31, 10, 30, 0, 123)), lit("DateTime", "2025-01-31T10:30:00.000123")),
        (
            lambda: lit_datetime(dt.datetime(2025, 1, 31, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=5)))),
            lit("DateTime", "2025-01-31T10:30:00"),
        ),
        (row_index, {"RowNumber": {"offset": 0}}),
        (lambda: row_index(-5), {"RowNumber": {"offset": -5}}),
        (q.len, {"AggExpression": "Len"}),
        (lambda: col("a") + lit_int(1), {"BinaryExpression": {"operator": "Add", "left": A, "right": lit("Int", 1)}}),
        (lambda: col("a") - col("b"), {"BinaryExpression": {"operator": "Subtract", "left": A, "right": B}}),
        (lambda: col("a") * col("b"), {"BinaryExpression": {"operator": "Multiply", "left": A, "right": B}}),
        (lambda: col("a") / col("b"), {"BinaryExpression": {"operator": "Divide", "left": A, "right": B}}),
        (lambda: col("a") == col("b"), {"Condition": {"Equals": [A, B, False]}}),
        (lambda: col("a") != col("b"), {"Condition": {"Not": {"Equals": [A, B, False]}}}),
        (lambda: col("a") < col("b"), {"Condition": {"Less": [A, B]}}),
        (lambda: col("a") <= col("b"), {"Condition": {"LessOrEqual": [A, B]}}),
        (lambda: col("a") > col("b"), {"Condition": {"Greater": [A, B]}}),
        (lambda: col("a") >= col("b"), {"Condition": {"GreaterOrEqual": [A, B]}}),
        (lambda: ~(col("a") > col("b")), {"Condition": {"Not": {"Greater": [A, B]}}}),
        (lambda: ~col("a"), {"Condition": {"Not": {"Equals": [A, lit("Bool", True), False]}}}),
        (lambda: ~~col("a"), {"Condition": {"Not": {"Not": {"Equals": [A, lit("Bool", True), False]}}}}),
        (
            lambda: (col("a") & col("b")) | col("a"),
            {
                "Condition": {
                    "Or": [
                        {"And": [{"Equals": [A, lit("Bool", True), False]}, {"Equals": [B, lit("Bool", True), False]}]},
                        {"Equals": [A, lit("Bool", True), False]},
                    ]
                }
            },
        ),
        (lambda: col("a").is_null(), {"Condition": {"IsEmpty": A}}),
        (lambda: col("a").contains("x"), {"Condition": {"Contains": [A, "x", False]}}),
        (lambda: col("a").starts_with("x"), {"Condition": {"StartsWith": [A, "x", False]}}),
        (lambda: col("a").ends_with("x"), {"Condition": {"EndsWith": [A, "x", False]}}),
        (lambda: col("a").sum(), {"AggExpression": {"Sum": A}}),
        (lambda: col("a").mean(), {"AggExpression": {"Mean": A}}),
        (lambda: col("a").median(), {"AggExpression": {"Median": A}}),
        (lambda: col("a").min(), {"AggExpression": {"Min": {"input": A, "propagate_nans": False}}}),
        (lambda: col("a").max(), {"AggExpression": {"Max": {"input": A, "propagate_nans": False}}}),
        (lambda: col("a").count(), {"AggExpression": {"Count": [A, False]}}),
        (lambda: col("a").first(), {"AggExpression": {"First": A}}),
        (lambda: col("a").last(), {"AggExpression": {"Last": A}}),
        (lambda: col("a").product(), {"AggExpression": {"Product": A}}),
        (lambda: col("a").std(), {"AggExpression": {"StandardDeviation": [A, 1]}}),
        (lambda: col("a").var(), {"AggExpression": {"Variance": [A, 1]}}),
        (lambda: col("a").n_unique(), {"AggExpression": {"NUnique": A}}),
        (lambda: col("a").abs(), {"MathFn": {"Abs": A}}),
        (lambda: col("a").null(), {"Null": A}),
        (lambda: col("a").uppercase(), {"StringFn": {"Uppercase": A}}),
        (lambda: col("a").lowercase(), {"StringFn": {"Lowercase": A}}),
        (lambda: col("a").round(2), {"Round": {"input": A, "decimals": 2, "round_mode": "HalfAwayFromZero"}}),
        (
            lambda: col("a").sort(nulls_last=True),
            {"Sort": {"input": A, "sort_options": {"descending": False, "nulls_last": True, "maintain_order": False}}},
        ),
        (
            lambda: col("a").rank(),
            {
                "MathFn": {
                    "Rank": {"input": A, "rank_options": {"method": "Average", "descending": False}, "seed": None}
                }
            },
        ),
        (
            lambda: col("a").rank(method="DENSE", descending=True, seed=7),
            {"MathFn": {"Rank": {"input": A, "rank_options": {"method": "Dense", "descending": True}, "seed": 7}}},
        ),
        (
            lambda: col("a").over(),
            {"Over": {"input": A, "partition_by": None, "order_by": None, "options": "GroupsToRows"}},
        ),
        (
            lambda: col("a").over(order_by=[], order_descending=True, mapping="GroupsToRows"),
            {
                "Over": {
                    "input": A,
                    "partition_by": None,
                    "order_by": [[], {"descending": True, "nulls_last": False, "maintain_order": False}],
                    "options": "GroupsToRows",
                }
            },
        ),
        (
            lambda: col("a").over(partition_by=[], order_by=(col("b"),), order_nulls_last=True, mapping="EXPLODE"),
            {
                "Over": {
                    "input": A,
                    "partition_by": [],
                    "order_by": [[B], {"descending": False, "nulls_last": True, "maintain_order": False}],
                    "options": "Explode",
                }
            },
        ),
        (
            lambda: col("a").over(partition_by=None, order_by=None, order_descending=True),
            {"Over": {"input": A, "partition_by": None, "order_by": None, "options": "GroupsToRows"}},
        ),
        (lambda: col("a").coalesce(col("b")), {"Coalesce": [A, B]}),
        (lambda: col("a").coalesce([col("b"), col("a")]), {"Coalesce": [A, B, A]}),
        (lambda: col("a").zfill(lit_int(5)), {"StringFn": {"Zfill": {"input": A, "len": lit("Int", 5)}}}),
        (
            lambda: col("a").replace(col("b"), col("a"), True),
            {"StringFn": {"ReplaceN": {"input": A, "pattern": B, "value": A, "literal": True, "n": 1}}},
        ),
        (
            lambda: col("a").replace_all(col("b"), col("a"), False),
            {"StringFn": {"ReplaceN": {"input": A, "pattern": B, "value": A, "literal": False, "n": None}}},
        ),
        (
            lambda: col("a").replace_n(col("b"), col("a"), True, None),
            {"StringFn": {"ReplaceN": {"input": A, "pattern": B, "value": A, "literal": True, "n": None}}},
        ),
        (
            lambda: col("a").replace_n(col("b"), col("a"), True, -2),
            {"StringFn": {"ReplaceN": {"input": A, "pattern": B, "value": A, "literal": True, "n": -2}}},
        ),
        (lambda: col("a").strip_chars(col("b")), {"StringFn": {"StripChars": {"input": A, "chars": B}}}),
        (lambda: col("a").strip_chars_end(col("b")), {"StringFn": {"StripCharsEnd": {"input": A, "chars": B}}}),
        (lambda: col("a").strip_chars_start(col("b")), {"StringFn": {"StripCharsStart": {"input": A, "chars": B}}}),
        (lambda: col("a").strip_prefix(col("b")), {"StringFn": {"StripPrefix": {"input": A, "prefix": B}}}),
        (lambda: col("a").strip_suffix(col("b")), {"StringFn": {"StripSuffix": {"input": A, "suffix": B}}}),
    ],
)
def test_json_forms(build, expected):
    assert js(build()) == expected


@pytest.mark.parametrize(
    ("method", "kind"),
    [
        ("eq_condition", "Equals"),
        ("lt_condition", "Less"),
        ("le_condition", "LessOrEqual"),
        ("gt_condition", "Greater"),
        ("ge_condition", "GreaterOrEqual"),
    ],
)
def test_condition_methods(method, kind):
    c = getattr(col("a"), method)(col("b"))
    assert type(c) is Condition
    assert js(c) == {kind: [A, B, False] if kind == "Equals" else [A, B]}
    assert js(when_condition(c).then(1).otherwise(0))["RuleSet"]["rules"][0]["condition"] == js(c)


def test_is_null_condition_is_a_condition():
    c = col("a").is_null_condition()
    assert type(c) is Condition and js(c) == {"IsEmpty": A}


class TestOperatorsWithForeignOperands:
    def test_arithmetic_and_ordering_raise(self):
        for op in (
            lambda: col("a") + 1,
            lambda: 1 + col("a"),
            lambda: col("a") * 2.0,
            lambda: col("a") / "x",
            lambda: col("a") < 1,
            lambda: col("a") & True,
            lambda: col("a") | None,
            lambda: col("a") - 1,
        ):
            with pytest.raises(TypeError):
                op()

    def test_equality_falls_back_to_identity(self):
        e = col("a")
        assert (e == 1) is False and (e != 1) is True
        assert isinstance(col("a") == col("b"), Expression)
        with pytest.warns(UserWarning, match=message(ALWAYS_TRUE)):
            assert bool(col("a") == col("b")) is True

    @pytest.mark.parametrize(
        "use",
        [
            bool,
            lambda e: e and col("b"),
            lambda e: e or col("b"),
            lambda e: not e,
            lambda e: 1 if e else 0,
            lambda e: TableBuilder([]).filter(e and (col("region") == lit_str("East"))),
        ],
        ids=["bool", "and", "or", "not", "if", "filter"],
    )
    def test_truth_warns_at_the_callers_line(self, use):
        with pytest.warns(UserWarning, match=message(ALWAYS_TRUE)) as caught:
            use(col("amount") > lit_float(500.0))
        assert len(caught) == 1 and caught[0].filename == __file__

    def test_truth_warning_shows_once_per_place(self):
        done = run_python(
            """
            from _quelt_rs import col
            e = col("a") == col("b")
            for _ in range(3):
                if e:
                    pass
            for _ in range(3):
                e and e
            """
        )
        assert done.returncode == 0, done.stderr
        warnings = [line for line in done.stderr.splitlines() if "UserWarning" in line]
        assert [w.split(":")[1] for w in warnings] == ["5", "8"], done.stderr
        assert all(w.endswith(ALWAYS_TRUE) for w in warnings)

    def test_truth_warning_as_an_error(self):
        done = run_python(
            """
            import warnings
            from _quelt_rs import col
            warnings.simplefilter("error")
            try:
                bool(col("a"))
            except UserWarning as e:
                print("raised", e)
            """
        )
        assert done.stdout.strip() == f"raised {ALWAYS_TRUE}", done.stderr

    def test_unsupported_operators(self):
        for op in (
            lambda: col("a") // col("b"),
            lambda: col("a") % col("b"),
            lambda: -col("a"),
            lambda: col("a") ** col("b"),
        ):
            with pytest.raises(TypeError):
                op()

    def test_unhashable(self):
        with pytest.raises(TypeError):
            hash(col("a"))


class TestRuleSets:
    @pytest.mark.parametrize(
        ("value", "expected"),
        [
            (True, lit("Bool", True)),
            (1, lit("Int", 1)),
            (2**64, lit("Dec", float(2**64))),
            (1.5, lit("Dec", 1.5)),
            ("s", lit("String", "s")),
            (col("a"), A),
        ],
    )
    def test_values(self, value, expected):
        e = when_condition(col("a")).then(value).otherwise(value)
        assert js(e)["RuleSet"]["rules"][0]["on_match"] == expected
        assert js(e)["RuleSet"]["default"] == expected

    @pytest.mark.parametrize("value", [None, dt.date(2025, 1, 31), [1], b"x"])
    def test_rejected_values(self, value):
        with pytest.raises(TypeError, match=message("then() value must be Expression, str, int, float, or bool")):
            when_condition(col("a")).then(value)
        with pytest.raises(TypeError, match=message("then() value must be Expression, str, int, float, or bool")):
            when_condition(col("a")).then(1).when(col("b")).then(value)
        with pytest.raises(TypeError, match=message("otherwise() value must be Expression, str, int, float, or bool")):
            when_condition(col("a")).then(1).otherwise(value)

    @pytest.mark.parametrize("condition", [1, "a", None, True])
    def test_rejected_conditions(self, condition):
        with pytest.raises(TypeError, match=message("when() requires a Condition or boolean Expression")):
            when_condition(condition)
        with pytest.raises(TypeError, match=message("when() requires a Condition or boolean Expression")):
            when_condition(col("a")).then(1).when(condition)

    def test_condition_expression_is_unwrapped(self):
        e = when_condition(col("a") < col("b")).then(1).otherwise(0)
        assert js(e)["RuleSet"]["rules"][0]["condition"] == {"Less": [A, B]}

    def test_builders_can_be_continued_independently(self):
        then = when_condition(col("a")).then(1)
        first, second = then.otherwise(0), then.otherwise(9)
        chained = then.when(col("b")).then(2)
        assert js(first)["RuleSet"]["default"] == lit("Int", 0)
        assert js(second)["RuleSet"]["default"] == lit("Int", 9)
        assert len(js(chained.otherwise(0))["RuleSet"]["rules"]) == 2
        assert len(js(then.otherwise(0))["RuleSet"]["rules"]) == 1

    def test_docstrings(self):
        for method in (q.WhenBuilder.then, q.ThenBuilder.otherwise, q.ChainedWhenBuilder.then):
            assert method.__doc__.endswith("Accepts Expression, str, int, float, or bool")
        assert q.ThenBuilder.when.__doc__ == "Adds another conditional clause to the chain"


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: lit_value(None), TypeError, message("lit() accepts int, float, str, bool, date, or datetime")),
        (lambda: lit_value([1]), TypeError, message("lit() accepts int, float, str, bool, date, or datetime")),
        (lambda: lit_date("2025-01-31"), TypeError, message("lit_date() requires a datetime.date object")),
        (
            lambda: lit_datetime(dt.date(2025, 1, 31)),
            TypeError,
            message("lit_datetime() requires a datetime.datetime object"),
        ),
        (lambda: lit_int(2**63), OverflowError, None),
        (lambda: lit_int(1.5), TypeError, "^argument 'value': "),
        (lambda: lit_str(1), TypeError, "^argument 'value': "),
        (lambda: lit_bool(1), TypeError, "^argument 'value': "),
        (lambda: lit_float("1"), TypeError, "^argument 'value': "),
        (lambda: col(1), TypeError, "^argument 'name': "),
        (lambda: row_index(1.0), TypeError, "^argument 'offset': "),
        (lambda: col("a").round(-1), OverflowError, None),
        (lambda: col("a").round(2**32), OverflowError, None),
        (lambda: col("a").rank(seed=-1), OverflowError, None),
        (
            lambda: col("a").rank(method="first"),
            ValueError,
            message("Invalid rank method 'first'. Use: average, min, max, dense, ordinal, or random"),
        ),
        (lambda: col("a").rank(method="First", descending=1), TypeError, "^argument 'descending': "),
        (
            lambda: col("a").over(mapping="Rows"),
            ValueError,
            message("Invalid window mapping 'Rows'. Use: groups_to_rows or explode"),
        ),
        (lambda: col("a").over(partition_by="a"), TypeError, "^argument 'partition_by': "),
        (lambda: col("a").over(partition_by=[col("a"), 1]), TypeError, "^argument 'partition_by': "),
        (lambda: col("a").coalesce("b"), TypeError, "^argument 'others': "),
        (lambda: col("a").coalesce([col("b"), "c"]), TypeError, "^argument 'others': "),
        (lambda: col("a").zfill(5), TypeError, "^argument 'len': "),
        (lambda: col("a").contains(col("b")), TypeError, "^argument 'other': "),
        (lambda: col("a").eq_condition(1), TypeError, "^argument 'other': "),
        (lambda: col("a").replace_n(col("b"), col("a"), True), TypeError, "missing 1 required argument: 'n'"),
        (lambda: col("a").sort(True, False, False, True), TypeError, "takes at most 3 positional arguments"),
        (lambda: q.len(1), TypeError, None),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_classes_have_no_constructor():
    for cls in (Expression, Condition, q.WhenBuilder, q.ThenBuilder, q.ChainedWhenBuilder):
        with pytest.raises(TypeError):
            cls()


def test_signatures_and_docstrings():
    assert str(inspect.signature(Expression.over)) == (
        "(self, /, partition_by=None, order_by=None, order_descending=False, order_nulls_last=False, "
        "mapping='groups_to_rows')"
    )
    assert str(inspect.signature(Expression.rank)) == "(self, /, method='average', descending=False, seed=None)"
    assert str(inspect.signature(q.row_index)) == "(offset=None)"
    assert Expression.__doc__ == "Python wrapper for expressions with full operation support"
    assert Condition.__doc__ == "Python wrapper for Condition"
    assert col.__doc__ == "Create a column reference expression"
    assert "will be replaced with the actual left table name during the join operation" in left_col.__doc__
    assert "will be replaced with the actual right table name during the join operation" in right_col.__doc__
    assert q.len.__doc__ == "Create an expression that returns the number of rows (length) in the current context."


def test_operands_are_not_changed():
    a = col("a")
    before = repr(a)
    a.sum(), a + a, a.over(partition_by=[a]), ~a
    assert repr(a) == before


def test_deep_chains_build_write_and_free():
    """A million levels: built in O(1) per step, written and freed without recursion."""
    e = col("c0")
    one = col("x")
    for _ in range(1_000_000):
        e = e + one
    text = repr(e)
    assert text.count('"Node":"x"') == 1_000_000
    c = col("f")
    for _ in range(1_000_000):
        c = ~c
    assert repr(c).count('{"Not":') == 1_000_000
    del e, c, text
