import json
import re

import numpy as np
import pytest

from _quelt_rs import BreakdownBuilder, TableBuilder, col, lit_int, lit_str, sql_column
from conftest import message

SUFFIX = re.compile(r"@[A-Za-z0-9]{7}")
CONSUMED = "BreakdownBuilder already consumed"
EXPECTED_OPERATION = "Expected level operation dict with 'type' key (sort/filter/limit)"


def masked(value):
    """`value` (any JSON-able value) as JSON text with every random suffix replaced by @*."""
    return SUFFIX.sub("@*", json.dumps(value))


def sales():
    return TableBuilder(
        [
            sql_column("region", "String", "sales", "region"),
            sql_column("product", "String", "sales", "product"),
            sql_column("amount", "Float", "sales", "amount"),
        ]
    )


def graph(t):
    return json.loads(t.build_json())


def node(t, pattern):
    """The one node whose masked name is `pattern`."""
    found = [n for n in graph(t) if SUFFIX.sub("@*", n["name"]) == pattern]
    assert len(found) == 1, [SUFFIX.sub("@*", n["name"]) for n in graph(t)]
    return found[0]


def ref(name):
    return {"Value": {"Node": name}}


def text(s):
    return {"Value": {"String": s}}


def key_text(key):
    return {"Coalesce": [ref(key), text("NULL")]}


def concat(parts, separator, ignore_nulls):
    return {"StringConcat": {"expressions": parts, "separator": separator, "ignore_nulls": ignore_nulls}}


STANDARD = ["LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME"]


def selection(*columns):
    return {"Select": [[c, ref(c)] for c in columns]}


class TestLevelTablesWithoutLevelOperations:
    """The three level tables of a breakdown by region, then product, written out by hand."""

    def test_operation_lists(self):
        t = sales().breakdown("S", ["region", "product"], [("amount", "sum")]).to_table_builder()
        level0 = node(t, "brk_with_derived_S_lvl0_@*")["spec"]
        level1 = node(t, "brk_with_derived_S_lvl1_@*")["spec"]
        level2 = node(t, "brk_with_derived_S_lvl2_@*")["spec"]
        assert masked(level0["value_nodes"]) == masked([["group_by@*", "amount"]])
        assert level0["table_operations"] == [
            {
                "WithColumns": [
                    ["LEVEL_VALUE", {"Value": {"Int": 0}}],
                    ["LEVEL_NAME", text("totals")],
                    ["NODE_ID", concat([text("root")], ":", True)],
                    ["PARENT_NODE_ID", concat([{"Value": {"Null": "String"}}], ":", False)],
                    ["NODE_NAME", text("root")],
                ]
            },
            selection("amount", *STANDARD),
        ]
        assert level1["table_operations"] == [
            {"Sort": [{"by": ref("region"), "descending": False, "nulls_last": True}]},
            {
                "WithColumns": [
                    ["LEVEL_VALUE", {"Value": {"Int": 1}}],
                    ["LEVEL_NAME", text("region")],
                    ["NODE_ID", concat([text("root"), key_text("region")], ":", True)],
                    ["PARENT_NODE_ID", concat([text("root")], ":", False)],
                    ["NODE_NAME", concat([key_text("region"), text("")], "", False)],
                ]
            },
            selection("amount", *STANDARD),
        ]
        assert masked(level2["value_nodes"]) == masked(
            [["group_by@*", "region"], ["group_by@*", "product"], ["group_by@*", "amount"]]
        )
        assert level2["table_operations"] == [
            {"Sort": [{"by": ref("product"), "descending": False, "nulls_last": True}]},
            {
                "WithColumns": [
                    ["LEVEL_VALUE", {"Value": {"Int": 2}}],
                    ["LEVEL_NAME", text("product")],
                    ["NODE_ID", concat([text("root"), key_text("region"), key_text("product")], ":", True)],
                    ["PARENT_NODE_ID", concat([text("root"), key_text("region")], ":", False)],
                    ["NODE_NAME", concat([key_text("product"), text("")], "", False)],
                ]
            },
            selection("amount", *STANDARD),
        ]

    def test_group_bys_read_their_fork_branch(self):
        t = sales().breakdown("S", ["region"], [("amount", "median")], filter=col("amount") > lit_int(0))
        group_bys = [n["spec"] for n in graph(t.to_table_builder()) if n["spec"]["type"] == "GroupBy"]
        assert masked(group_bys[1]) == masked(
            {
                "type": "GroupBy",
                "attributes": [["brk_fork_S_@*table_branch_1_@*", "region"]],
                "value_nodes": [{"Median": ["brk_fork_S_@*table_branch_1_@*", "amount"]}],
                "filter": {"Greater": [["brk_fork_S_@*table_branch_1_@*", "amount"], {"Value": {"Int": 0}}]},
            }
        ).replace(
            '[["brk_fork_S_@*table_branch_1_@*", "amount"], {"Value"',
            '[{"Value": {"Node": ["brk_fork_S_@*table_branch_1_@*", "amount"]}}, {"Value"',
        )


def over(expression, *keys):
    return {
        "Over": {
            "input": expression,
            "partition_by": [ref(k) for k in keys],
            "order_by": None,
            "options": "GroupsToRows",
        }
    }


class TestLevelOperationRecipe:
    """A limit on level 1 of a breakdown by region: the window columns and the limit recipe, by hand."""

    def test_limit_on_level_one(self):
        t = sales().breakdown(
            "S",
            ["region"],
            [("amount", "sum")],
            level_operations=[((1, 2), {"type": "limit", "limit": 3, "offset": 1})],
        )
        ops = node(t.to_table_builder(), "tbl_from_source_nodes_@*")["spec"]["table_operations"]
        level1 = {
            "LEVEL_NAME": over(text("region"), "region"),
            "LEVEL_VALUE": over({"Value": {"Int": 1}}, "region"),
            "NODE_ID": over(concat([text("root"), key_text("region")], ":", True), "region"),
            "NODE_NAME": over(concat([key_text("region"), text("")], "", False), "region"),
            "PARENT_NODE_ID": over(concat([text("root")], ":", False), "region"),
            "amount": over({"AggExpression": {"Sum": ref("amount")}}, "region"),
        }
        rn, mn, gr = "BRK_LIMIT_row_number@*", "BRK_LIMIT_min_row_number@*", "BRK_LIMIT_group_rank@*"
        expected = [
            selection("region", "product", "amount"),
            # the deepest level first, its columns in byte order of their names
            {"WithColumns": [[f"LEVEL_1_{c}_@*", e] for c, e in level1.items()]},
            {"WithRowNumber": [rn, None]},
            {
                "WithColumns": [
                    [
                        mn,
                        over(
                            {"AggExpression": {"Min": {"input": ref(rn), "propagate_nans": False}}},
                            "LEVEL_1_NODE_ID_@*",
                        ),
                    ]
                ]
            },
            {
                "WithColumns": [
                    [
                        gr,
                        over(
                            {
                                "MathFn": {
                                    "Rank": {
                                        "input": ref(mn),
                                        "rank_options": {"method": "Dense", "descending": False},
                                        "seed": None,
                                    }
                                }
                            },
                            "LEVEL_1_PARENT_NODE_ID_@*",
                        ),
                    ]
                ]
            },
            {
                "Filter": {
                    "And": [{"Greater": [ref(gr), {"Value": {"Int": 1}}]}, {"Less": [ref(gr), {"Value": {"Int": 5}}]}]
                }
            },
            selection("region", "product", "amount", *[f"LEVEL_1_{c}_@*" for c in level1]),
            {
                "WithColumns": [
                    ["LEVEL_0_LEVEL_NAME_@*", text("totals")],
                    ["LEVEL_0_LEVEL_VALUE_@*", {"Value": {"Int": 0}}],
                    ["LEVEL_0_NODE_ID_@*", concat([text("root")], ":", True)],
                    ["LEVEL_0_NODE_NAME_@*", text("root")],
                    ["LEVEL_0_PARENT_NODE_ID_@*", concat([{"Value": {"Null": "String"}}], ":", False)],
                    ["LEVEL_0_amount_@*", {"AggExpression": {"Sum": ref("amount")}}],
                ]
            },
        ]
        assert masked(ops) == json.dumps(expected)
        # All temporary level columns share one suffix.
        assert len({name[-7:] for name, _ in ops[1]["WithColumns"] + ops[-1]["WithColumns"]}) == 1

    def test_level_tables_keep_one_row_per_node(self):
        t = sales().breakdown("S", ["region"], [("amount", "sum")], level_operations={"type": "sort", "by": "amount"})
        result = t.to_table_builder()
        level1 = next(
            n["spec"]["table_operations"]
            for n in graph(result)
            if n["spec"]["type"] == "Table"
            and "LEVEL_1_LEVEL_VALUE_" in json.dumps(n["spec"].get("table_operations", [])[1:2])
        )
        d = level1[2]["WithColumns"][0][0]
        assert masked(level1[1:]) == masked(
            [
                {"Filter": {"Equals": [ref("LEVEL_1_LEVEL_VALUE_@*"), {"Value": {"Int": 1}}, False]}},
                {"WithColumns": [[d, over({"RowNumber": {"offset": 0}}, "LEVEL_1_NODE_ID_@*")]]},
                {"Filter": {"Equals": [ref(d), {"Value": {"Int": 0}}, False]}},
                {
                    "Select": [
                        [c, ref(c)]
                        for c in [
                            "region",
                            "product",
                            "amount",
                            "LEVEL_1_LEVEL_NAME_@*",
                            "LEVEL_1_LEVEL_VALUE_@*",
                            "LEVEL_1_NODE_ID_@*",
                            "LEVEL_1_NODE_NAME_@*",
                            "LEVEL_1_PARENT_NODE_ID_@*",
                            "LEVEL_1_amount_@*",
                            "LEVEL_0_LEVEL_NAME_@*",
                            "LEVEL_0_LEVEL_VALUE_@*",
                            "LEVEL_0_NODE_ID_@*",
                            "LEVEL_0_NODE_NAME_@*",
                            "LEVEL_0_PARENT_NODE_ID_@*",
                            "LEVEL_0_amount_@*",
                        ]
                    ]
                },
                {
                    "Select": [
                        [c, ref(f"LEVEL_1_{c}_@*")]
                        for c in ["LEVEL_NAME", "LEVEL_VALUE", "NODE_ID", "NODE_NAME", "PARENT_NODE_ID", "amount"]
                    ]
                },
            ]
        )
        assert result.list_current_columns()[:6] == [
            "LEVEL_NAME",
            "LEVEL_VALUE",
            "NODE_ID",
            "NODE_NAME",
            "PARENT_NODE_ID",
            "amount",
        ]


class TestCombination:
    def test_columns_name_scalars_and_order_passes(self):
        b = sales().breakdown("SALES", ["region", "product"], [("amount", "sum"), ("amount", "avg")])
        assert isinstance(b, BreakdownBuilder)
        assert b.num_levels() == 3
        assert b.aggregation_names() == ["amount", "amount"]
        assert b.add_scalar_column("currency", "EUR") is b
        assert b.with_breakdown_name("RENAMED") is b
        t = b.to_table_builder()
        assert t.current_table_name() == "RENAMED"
        assert t.list_current_columns() == ["amount", *STANDARD, "NODE_ORDER", "NODE_ORDER_PATH", "currency"]
        joins = [n["spec"] for n in graph(t) if n["spec"]["type"] == "Join"]
        assert len(joins) == 2  # max(3 levels, 2) - 1 order passes
        # Each pass matches the ancestor by its id and by its level (pass d: d levels up).
        passes = sorted(joins, key=lambda j: j["join_on"][1][0]["BinaryExpression"]["right"]["Value"]["Int"])
        for d, join in enumerate(passes, start=1):
            assert masked(join["join_on"]) == masked(
                [
                    [ref("TMP_PARENT_@*"), ref("JOINED_NODE_ID_@*")],
                    [
                        {
                            "BinaryExpression": {
                                "operator": "Subtract",
                                "left": ref("LEVEL_VALUE"),
                                "right": {"Value": {"Int": d}},
                            }
                        },
                        ref("JOINED_LEVEL_@*"),
                    ],
                ]
            )
        final = graph(t)[-1]["spec"]["table_operations"]
        assert masked(final[-3:-1]) == masked(
            [
                {
                    "WithColumns": [
                        [
                            "NODE_ORDER_PATH",
                            concat([ref("NODE_ORDER_2"), ref("NODE_ORDER_1"), ref("NODE_ORDER")], ".", True),
                        ]
                    ]
                },
                {"Select": [[c, ref(c)] for c in ["amount", *STANDARD, "NODE_ORDER", "NODE_ORDER_PATH"]]},
            ]
        )

    def test_no_keys_and_empty_separator(self):
        b = sales().breakdown("T", [], [("amount", "unique")], node_id_separator="")
        assert b.num_levels() == 1
        t = b.to_table_builder()
        assert len([n for n in graph(t) if n["spec"]["type"] == "Join"]) == 1  # at least one pass
        level0 = node(t, "brk_with_derived_T_lvl0_@*")["spec"]["table_operations"][0]["WithColumns"]
        assert level0[2] == ["NODE_ID", concat([text("root")], "", True)]


LEVEL_OPERATION_CASES = [
    # (label, level_operations, expected [(range, operation)] or an exception and message)
    ("dict, type in capitals", {"type": "LIMIT", "limit": 3}, [(None, {"Limit": {"offset": None, "limit": 3}})]),
    ("limit without fields", {"type": "limit"}, [(None, {"Limit": {"offset": None, "limit": None}})]),
    (
        "tuple with a range",
        [((1, 2), {"type": "sort", "by": "amount"})],
        [({"start": 1, "end": 2}, {"Sort": [{"by": ref("amount"), "descending": False, "nulls_last": True}]})],
    ),
    (
        "tuple with None",
        (None, {"type": "Filter", "condition": col("amount") > lit_int(1)}),
        [(None, {"Filter": {"Greater": [ref("amount"), {"Value": {"Int": 1}}]}})],
    ),
    (
        "operation dict with levels",
        [{"levels": (0, 1), "operation": {"type": "limit", "offset": -2}}],
        [({"start": 0, "end": 1}, {"Limit": {"offset": -2, "limit": None}})],
    ),
    (
        "levels as a list apply everywhere",
        {"levels": [1, 2], "operation": {"type": "limit", "limit": 1}},
        [(None, {"Limit": {"offset": None, "limit": 1}})],
    ),
    ("a 2-tuple with a list range", ([1, 2], {"type": "limit"}), (TypeError, EXPECTED_OPERATION)),
    ("a negative range", ((-1, 2), {"type": "limit"}), (TypeError, EXPECTED_OPERATION)),
    ("a tuple of two dicts is one item", ({"type": "limit"}, {"type": "limit"}), (TypeError, EXPECTED_OPERATION)),
    ("no type", [{"by": "x"}], (TypeError, EXPECTED_OPERATION)),
    ("not a dict", ["sort"], (TypeError, EXPECTED_OPERATION)),
    ("unknown type", {"type": "rank"}, (ValueError, "Unknown level operation type: rank")),
    ("sort without by", {"type": "sort"}, (TypeError, "Missing 'by' key for sort operation")),
    ("filter without condition", {"type": "filter"}, (TypeError, "Missing 'condition' key for filter operation")),
    ("filter with a str", {"type": "filter", "condition": "x"}, (TypeError, None)),
    ("limit None", {"type": "limit", "limit": None}, (TypeError, None)),
    ("limit negative", {"type": "limit", "limit": -1}, (OverflowError, None)),
    ("type not a str", {"type": 5}, (TypeError, None)),
    ("bad sort key", {"type": "sort", "by": 5}, (TypeError, None)),
]


@pytest.mark.parametrize(
    ("level_operations", "expected"), [c[1:] for c in LEVEL_OPERATION_CASES], ids=[c[0] for c in LEVEL_OPERATION_CASES]
)
def test_level_operation_conversion(level_operations, expected):
    t = sales()
    if isinstance(expected, tuple):
        error, text_ = expected
        with pytest.raises(error, match=message(text_) if text_ else None):
            t.breakdown("S", ["region"], [("amount", "sum")], level_operations=level_operations)
        # The table was taken before the level operations were read.
        assert SUFFIX.sub("@*", t.current_table_name()) == "default_uninit_table@*"
        assert t.list_current_columns() == []
        return
    b = t.breakdown("S", ["region"], [("amount", "sum")], level_operations=level_operations)
    assert b.num_levels() == 2


def test_level_operations_reach_the_levels_they_name():
    """A sort on level 1 only is added once, with the level's own columns."""
    t = sales()
    b = t.breakdown(
        "S",
        ["region", "product"],
        [("amount", "sum")],
        level_operations=[((1, 2), {"type": "sort", "by": {"column": "amount", "order": "desc"}})],
    )
    ops = node(b.to_table_builder(), "tbl_from_source_nodes_@*")["spec"]["table_operations"]
    sorts = [op for op in ops if "Sort" in op]
    assert masked(sorts) == masked(
        [{"Sort": [{"by": ref("LEVEL_1_amount_@*"), "descending": True, "nulls_last": False}]}]
    )


@pytest.mark.parametrize(
    ("args", "error", "text_"),
    [
        (("S", "region", [("amount", "sum")]), TypeError, None),
        (("S", ["region"], [("amount",)]), ValueError, None),
        (("S", ["region"], [("amount", 1)]), TypeError, None),
        (("S", ["region"], [("amount", "sum")], "not an expression"), TypeError, None),
        (("S", ["region"], [("amount", "sum")], None, None, 5), TypeError, None),
    ],
)
def test_argument_types_leave_the_table_alone(args, error, text_):
    t = sales()
    name = t.current_table_name()
    with pytest.raises(error):
        t.breakdown(*args)
    assert t.current_table_name() == name


def test_unknown_aggregation_discards_the_table():
    t = sales()
    with pytest.raises(ValueError, match=message("Unknown aggregation type: SUM")):
        t.breakdown("S", ["region"], [("amount", "SUM")])
    assert SUFFIX.sub("@*", t.current_table_name()) == "default_uninit_table@*"
    assert t.list_current_columns() == []


def test_breakdown_on_branches():
    t = sales()
    context = t.fork()
    branch = context.add_branch()
    b = branch.breakdown("B", ["region"], [("amount", "sum")])
    assert b.to_table_builder().current_table_name() == "B"
    assert branch.list_current_columns() == []  # the branch keeps a default table
    branch.finish_branch()
    with pytest.raises(
        RuntimeError, match=message("Fork branch builder in an invalid state, have you already called finish_branch?")
    ):
        branch.breakdown("B", ["region"], [("amount", "SUM")])
    partition = sales().partition()
    remaining = partition.branch_remaining()
    remaining.finish_branch()
    with pytest.raises(
        RuntimeError,
        match=message("Partition branch builder in an invalid state, have you already called finish_branch?"),
    ):
        remaining.breakdown("B", ["region"], [("amount", "sum")])


def level_json(b, index):
    """The JSON of a level's table, read through a modifier that changes nothing."""
    seen = []

    def keep(table):
        seen.append(table.build_json())
        return table

    b.modify_level(index, keep)
    return seen[0]


class TestModifyLevel:
    def test_adds_a_column_to_one_level(self):
        b = sales().breakdown("S", ["region", "category"], [("amount", "sum")])
        before = [level_json(b, i) for i in range(3)]
        assert b.modify_level(1, lambda table: table.with_column("marker", lit_str("region"))) is b
        assert level_json(b, 0) == before[0] and level_json(b, 2) == before[2]
        assert json.loads(level_json(b, 1))[-1]["spec"]["table_operations"][-1]["WithColumns"][0][0] == "marker"
        assert "marker" in b.to_table_builder().list_current_columns()

    def test_failures_leave_the_level_unchanged(self):
        b = sales().breakdown("S", ["region", "category"], [("amount", "sum")])
        before = level_json(b, 1)
        calls = []

        def changes_and_returns_none(table):
            calls.append(1)
            table.with_column("x", lit_int(1))

        def raises(table):
            table.with_column("x", lit_int(1))
            raise KeyError("boom")

        def calls_back(table):
            b.num_levels()
            return table

        cases = [
            (lambda: b.modify_level(3, changes_and_returns_none), IndexError, "Level index 3 out of range (0-2)"),
            (lambda: b.modify_level(-1, changes_and_returns_none), OverflowError, None),
            (lambda: b.modify_level("1", changes_and_returns_none), TypeError, None),
            (lambda: b.modify_level(1, "not callable"), TypeError, None),
            (lambda: b.modify_level(1, changes_and_returns_none), TypeError, None),
            (lambda: b.modify_level(1, raises), KeyError, None),
            (lambda: b.modify_level(1, calls_back), RuntimeError, None),
            (lambda: b.modify_level(1, lambda table: 5), TypeError, None),
        ]
        for call, error, text_ in cases:
            with pytest.raises(error, match=message(text_) if text_ else None):
                call()
            assert level_json(b, 1) == before
        assert calls == [1]  # only the call with a valid index ran the modifier
        assert b.num_levels() == 3


@pytest.mark.parametrize(
    ("value", "literal"),
    [
        (True, {"Bool": True}),
        (np.bool_(False), {"Bool": False}),
        (1, {"Int": 1}),
        (1.5, {"Dec": 1.5}),
        (2**70, {"Dec": float(2**70)}),
        ("x", {"String": "x"}),
        (np.int64(7), {"Int": 7}),
        (np.float32(0.5), {"Dec": 0.5}),
    ],
)
def test_scalar_columns(value, literal):
    b = sales().breakdown("S", [], [("amount", "sum")])
    b.add_scalar_column("c", value)
    ops = graph(b.to_table_builder())[-1]["spec"]["table_operations"]
    assert ops[-1] == {"WithColumns": [["c", {"Value": literal}]]}


@pytest.mark.parametrize(
    ("name", "whose"),
    [(c, "the breakdown's own") for c in [*STANDARD, "NODE_ORDER", "NODE_ORDER_PATH"]]
    + [("amount", "an aggregation's"), ("product", "an aggregation's")],
)
def test_scalar_column_cannot_replace_a_column_of_the_tree(name, whose):
    b = sales().breakdown("S", ["region"], [("amount", "sum"), ("product", "unique")])
    expected = graph(b.add_scalar_column("currency", "EUR").to_table_builder())
    b = (
        sales()
        .breakdown("S", ["region"], [("amount", "sum"), ("product", "unique")])
        .add_scalar_column("currency", "EUR")
    )
    error = f"Scalar column '{name}' would replace {whose} column of that name; choose another name"
    with pytest.raises(ValueError, match=message(error)):
        b.add_scalar_column(name, 1)
    with pytest.raises(ValueError, match=message(error)):
        b.add_scalar_column(name, None)  # the name is looked at first
    # The builder is as it was, and still usable.
    assert masked(graph(b.to_table_builder())) == masked(expected)


def test_scalar_of_another_type_and_consumed_builder():
    b = sales().breakdown("S", [], [("amount", "sum")])
    with pytest.raises(TypeError, match=message("Scalar value must be int, float, str, or bool")):
        b.add_scalar_column("c", None)
    b.add_scalar_column("c", 1)
    b.to_table_builder()
    for call in (
        b.to_table_builder,
        b.num_levels,
        b.aggregation_names,
        lambda: b.with_breakdown_name("x"),
        lambda: b.add_scalar_column("c", None),
        lambda: b.modify_level(0, lambda t: t),
    ):
        with pytest.raises(RuntimeError, match=message(CONSUMED)):
            call()
    with pytest.raises(TypeError):
        b.add_scalar_column(5, 1)  # arguments are received before the slot is looked at


def test_docstrings_and_signatures():
    assert BreakdownBuilder.__doc__ == "Python wrapper for BreakdownBuilder"
    assert TableBuilder.breakdown.__text_signature__ == (
        "($self, breakdown_name, grouping_keys, aggregations, filter=None, level_operations=None, "
        "node_id_separator=None)"
    )
    assert TableBuilder.breakdown.__doc__.startswith("Create a breakdown operation\n\n# Arguments\n")
    assert BreakdownBuilder.num_levels.__doc__.startswith("Get the number of breakdown levels")
    assert "Self for method chaining" in BreakdownBuilder.modify_level.__doc__
    assert BreakdownBuilder.modify_level.__text_signature__ == "($self, level_index, modifier)"
    with pytest.raises(TypeError):
        BreakdownBuilder()
