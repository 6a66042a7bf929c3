"""The local engine computes every built-in node kind: checked against DuckDB SQL or rows written out."""

import json

import pytest
from local_support import (
    T_COLUMNS,
    b,
    base_graph,
    c,
    dim_builder,
    f,
    fork,
    group_by,
    i,
    join,
    node,
    refs,
    s,
    same,
    sources,
    t_builder,
    table,
    union,
    unpivot,
)

import _quelt_rs as q
from _quelt_rs import col, left_col, lit_float, lit_int, lit_str, right_col, when_condition

# Every test here computes on each engine.
pytestmark = pytest.mark.usefixtures("engine")


class TestTable:
    def test_operations_in_order(self, oracle):
        t = (
            t_builder()
            .filter(col("x") > lit_int(10))
            .with_column("x2", col("x") * lit_int(2))
            .sort([{"column": "x2", "order": "desc"}])
            .offset_limit(1, 2)
            .select([("id", "id"), (col("x2") + lit_int(1), "z")])
        )
        oracle.check(t, "SELECT id, x * 2 + 1 AS z FROM t WHERE x > 10 ORDER BY x DESC LIMIT 2 OFFSET 1", ordered=True)

    def test_rename_drop_and_row_number(self, oracle):
        t = t_builder().rename_multiple([("x", "y"), ("y", "x")]).drop(["s", "flag"]).with_row_number("n", 5)
        same(oracle.run(t).head(2), [(1, "a", 10, 1.5, 5), (2, "a", 20, None, 6)], columns=["id", "g", "y", "x", "n"])

    def test_with_columns_moves_a_replaced_column_to_the_end(self, oracle):
        t = t_builder([("id", "Int"), ("x", "Int"), ("g", "String")]).with_column("x", col("x") + lit_int(1))
        assert oracle.run(t).columns == ["id", "g", "x"]
        # A name given twice in one WithColumns: the last expression, at the place of the last mention.
        twice = {"WithColumns": [["a", i(1)], ["b", i(2)], ["a", i(3)], ["id", c("x")]]}
        same(
            oracle.run([*base_graph(), table("o", refs("base", ["id", "x"]), [twice])]).head(1),
            [(10, 2, 3, 10)],
            columns=["x", "b", "a", "id"],
        )

    def test_sort_keeps_ties_in_input_order_and_places_nulls(self, oracle):
        asc = oracle.run(t_builder().sort(["g"]))  # a bare name: ascending, nulls last
        assert asc["id"].to_list() == [1, 2, 3, 4, 6, 5]
        desc = oracle.run(t_builder().sort([{"column": "g", "order": "desc", "nulls_last": False}]))
        assert desc["id"].to_list() == [5, 6, 3, 4, 1, 2]

    @pytest.mark.parametrize(
        "limit, expected",
        [({"offset": 4, "limit": None}, [5, 6]), ({"offset": -2, "limit": 1}, [5]), ({"offset": None, "limit": 0}, [])],
    )
    def test_limit_and_offset(self, oracle, limit, expected):
        graph = [*base_graph(), table("out", refs("base", ["id"]), [{"Limit": limit}])]
        assert oracle.run(graph)["id"].to_list() == expected

    def test_select_of_literals_and_aggregates_keeps_the_row_count(self, oracle):
        graph = [
            *base_graph(),
            table(
                "out", refs("base", ["x"]), [{"Select": [["one", i(1)], ["total", {"AggExpression": {"Sum": c("x")}}]]}]
            ),
        ]
        same(oracle.run(graph), [(1, 180)] * 6, columns=["one", "total"])

    def test_the_first_value_node_of_a_name_wins(self, oracle):
        graph = [*base_graph(), table("dup", [["base", "id"], ["base", "id"], ["base", "g"]])]
        assert oracle.run(graph).columns == ["id", "g"]


class TestJoin:
    @pytest.mark.parametrize(
        "mode, sql_join",
        [("Left", "LEFT JOIN"), ("Right", "RIGHT JOIN"), ("Inner", "JOIN"), ("Full", "FULL JOIN")],
    )
    def test_modes_against_sql_with_the_suffix_for_clashing_names(self, oracle, mode, sql_join):
        t = t_builder([("id", "Int"), ("g", "String"), ("x", "Int")]).join(
            dim_builder(), mode, [(col("g"), col("g"))], None
        )
        oracle.check(
            t, f"SELECT t.id, t.g, t.x, dim.g AS g_right, dim.name, dim.w FROM t {sql_join} dim ON t.g = dim.g"
        )

    @pytest.mark.parametrize("mode, sql_op", [("Semi", "SEMI"), ("Anti", "ANTI")])
    def test_semi_and_anti_keep_only_the_left_columns(self, oracle, mode, sql_op):
        t = t_builder([("id", "Int"), ("g", "String")]).join(dim_builder(), mode, [(col("g"), col("g"))], "_d")
        result = oracle.check(t, f"SELECT id, g FROM t {sql_op} JOIN dim ON t.g = dim.g")
        assert result.columns == ["id", "g"]

    def test_cross_join(self, oracle):
        t = t_builder([("id", "Int")]).join(dim_builder(), "Cross", [], "_r")
        oracle.check(t, "SELECT t.id, dim.* FROM t CROSS JOIN dim")

    def test_keys_are_expressions_and_may_use_the_join_sentinels(self, oracle):
        t = t_builder([("id", "Int"), ("x", "Int")]).join(
            t_builder([("id", "Int"), ("x", "Int")]).rename("x", "x2"),
            "Inner",
            [(left_col("id") + lit_int(1), right_col("id")), (col("id") * lit_int(0), col("id") * lit_int(0))],
            "_next",
        )
        oracle.check(t, "SELECT a.id, a.x, b.id AS id_next, b.x AS x2 FROM t a JOIN t b ON a.id + 1 = b.id")

    def test_full_puts_the_right_rows_without_a_match_after_the_left_rows(self, oracle):
        # a left of one row (no order of its own), and a left whose order puts null keys first
        total = [
            *base_graph(),
            group_by("G", [], [{"Sum": ["base", "x"]}]),
            *sources("dim", [("g", "String"), ("w", "Float")], prefix="d_"),
            table("D", [["d_g", "g"], ["d_w", "w"]]),
            join(
                "J",
                "G",
                "D",
                "Full",
                [[c("x"), {"BinaryExpression": {"operator": "Add", "left": c("w"), "right": i(176)}}]],
            ),
        ]
        same(oracle.run(total), [(180, "d", 4.0), (None, "a", 1.0), (None, "b", 2.0), (None, None, 0.0)])
        nulls_first = (
            t_builder([("id", "Int"), ("g", "String")])
            .sort([{"column": "g", "order": "desc", "nulls_last": False}])
            .join(dim_builder(), "Full", [(col("g"), col("g"))], None)
            .select([("id", "id"), ("name", "name")])
        )
        same(
            oracle.run(nulls_first),
            [
                (5, None),
                (6, None),
                (3, "Beta"),
                (4, "Beta"),
                (1, "Alpha"),
                (2, "Alpha"),
                (None, "Delta"),
                (None, "Nothing"),
            ],
        )

    def test_a_key_may_be_a_condition(self, oracle):
        t = t_builder([("id", "Int"), ("x", "Int")]).join(
            t_builder([("id", "Int"), ("x", "Int")]).rename("x", "x2"),
            "Inner",
            [(~(left_col("x") > lit_int(15)), (right_col("x2") < lit_int(30)) == (right_col("id") > lit_int(0)))],
            "_r",
        )
        oracle.check(
            t,
            "SELECT a.id, a.x, b.id AS id_r, b.x AS x2 FROM t a JOIN t b ON (NOT a.x > 15) = ((b.x < 30) = (b.id > 0))",
        )

    def test_with_columns_from_imports_computed_columns(self, oracle):
        t = t_builder([("id", "Int"), ("g", "String"), ("x", "Int")]).with_columns_from(
            dim_builder(),
            [("scaled", left_col("x") * right_col("w")), ("g", right_col("name"))],
            "Left",
            [(col("g"), col("g"))],
        )
        oracle.check(t, "SELECT t.id, t.x, t.x * dim.w AS scaled, dim.name AS g FROM t LEFT JOIN dim ON t.g = dim.g")

    def test_a_fork_joined_back_with_itself(self, oracle):
        # Two branches of one fork: totals per group, joined back onto the rows.
        graph = [
            *base_graph(),
            fork("F", refs("base", ["id", "g", "x"])),
            table("rows", refs("F", ["id", "g", "x"])),
            node(
                "totals_g", "GroupBy", attributes=[["rows", "g"]], value_nodes=[{"Sum": ["rows", "x"]}], filter="True"
            ),
            table("totals", refs("totals_g", ["g", "x"])),
            join("J", "rows", "totals", "Left", [[c("g"), c("g")]]),
            table("out", refs("J", ["id", "g", "x", "g_right", "x_right"])),
        ]
        oracle.check(
            graph,
            "WITH totals AS (SELECT g, SUM(x) AS x FROM t GROUP BY g) "
            "SELECT t.id, t.g, t.x, totals.g AS g_right, totals.x AS x_right FROM t LEFT JOIN totals "
            "ON t.g = totals.g",
        )


class TestGroupBy:
    def test_builder_group_by_against_sql(self, oracle):
        t = t_builder().group_by(["g"], [("x", "sum"), ("y", "avg"), ("id", "median")])
        oracle.check(t, "SELECT g, SUM(x) AS x, AVG(y) AS y, MEDIAN(id) AS id FROM t GROUP BY g")

    def test_groups_come_in_ascending_key_order_nulls_last(self, oracle):
        assert oracle.run(t_builder().group_by("g", [("x", "sum")]))["g"].to_list() == ["a", "b", "c", None]
        grouped = oracle.run(t_builder().group_by(["flag", "g"], [("x", "sum")]))
        assert grouped.select("flag", "g").rows() == [
            (False, "a"),
            (False, None),
            (True, "a"),
            (True, "b"),
            (True, "c"),
            (None, "b"),
        ]

    def test_filter_then_grouping_and_unique(self, oracle):
        graph = [
            *base_graph(),
            group_by(
                "G",
                [["base", "flag"]],
                [{"Unique": ["base", "g"]}, {"Sum": ["base", "x"]}],
                {"Greater": [c("id"), i(1)]},
            ),
            table("out", refs("G", ["flag", "g", "x"])),
        ]
        oracle.check(
            graph,
            "SELECT flag, CASE WHEN COUNT(DISTINCT g) + MAX(CASE WHEN g IS NULL THEN 1 ELSE 0 END) = 1"
            " THEN ANY_VALUE(g) END AS g, COALESCE(SUM(x), 0) AS x FROM t WHERE id > 1 GROUP BY flag",
        )

    def test_weighted_aggregations(self, oracle):
        rows = [(1, "p", 1.0, 1.0), (2, "p", 2.0, 3.0), (3, "p", 10.0, None), (4, "p", 4.0, 1.0), (5, "q", 5.0, 0.0)]
        oracle.con.execute("CREATE TABLE wv (id BIGINT, k VARCHAR, v DOUBLE, w DOUBLE)")
        oracle.con.executemany("INSERT INTO wv VALUES (?, ?, ?, ?)", rows)
        cols = [("k", "String"), ("v", "Float"), ("w", "Float")]
        aggs = [
            {name: {"value": ["base", "v"], "weight": ["base", "w"]}}
            for name in ("WeightedSum", "WeightedAvg", "WeightedMedian")
        ]
        for agg in aggs:
            graph = [
                *sources("wv", cols),
                table("base", ["k", "v", "w"]),
                group_by("G", [["base", "k"]], [agg]),
                table("out", refs("G", ["k", "v"])),
            ]
            got = dict(oracle.run(graph).iter_rows())
            expected = {
                "WeightedSum": {"p": 11.0, "q": 0.0},
                "WeightedAvg": {"p": 11.0 / 5, "q": None},
                "WeightedMedian": {"p": 2.0, "q": 5.0},
            }[next(iter(agg))]
            assert got == pytest.approx(expected) if None not in expected.values() else got == expected

    def test_no_grouping_keys_give_one_row_also_for_no_rows(self, oracle):
        graph = [
            *base_graph(),
            group_by("G", [], [{"Sum": ["base", "x"]}, {"Avg": ["base", "y"]}], "False"),
            table("out", refs("G", ["x", "y"])),
        ]
        same(oracle.run(graph), [(0, None)], columns=["x", "y"])


class TestUnion:
    def test_stacks_by_name_with_nulls_for_missing_columns(self, oracle):
        a = t_builder([("id", "Int"), ("g", "String")])
        bb = t_builder([("x", "Int"), ("id", "Int")])
        oracle.check(
            q.TableBuilder.union([a, bb]),
            "SELECT id, g, NULL AS x FROM t UNION ALL SELECT id, NULL, x FROM t",
            ordered=True,
        )

    def test_a_column_list_chooses_and_orders_the_columns(self, oracle):
        graph = [
            *base_graph(),
            union("U", ["base", "base"], ["x", "nothing"]),
            table("out", refs("U", ["x", "nothing"])),
        ]
        result = oracle.run(graph)
        assert result.columns == ["x", "nothing"] and result.height == 12 and result["nothing"].null_count() == 12

    def test_no_inputs(self, oracle):
        assert oracle.run([union("U", [])]).shape == (0, 0)


class TestForkAndPartition:
    @staticmethod
    def partition(conditions):
        """A partition of t by `conditions`, then the remaining branch, each branch with its own column."""
        cols = ["id", "g", "x", "y"]
        graph = [*base_graph(), fork("P", refs("base", cols))]
        branches = []
        for k, condition in enumerate(conditions):
            graph.append(
                table(f"P_branch_{k}", refs("P", cols), [{"Filter": condition}, {"WithColumns": [["branch", i(k)]]}])
            )
            branches.append(f"P_branch_{k}")
        remaining = {"And": [{"Or": [{"Not": cond}, {"IsEmpty": {"Condition": cond}}]} for cond in conditions]}
        graph.append(
            table("P_rest", refs("P", cols), [{"Filter": remaining}, {"WithColumns": [["branch", i(len(conditions))]]}])
        )
        graph += [union("U", [*branches, "P_rest"]), table("out", refs("U", [*cols, "branch"]))]
        return graph

    @pytest.mark.parametrize(
        "conditions, branches",
        [
            # x is null in row 3 and g in row 5: the conditions are null there, so those rows remain.
            (
                [{"Less": [c("x"), i(30)]}, {"Equals": [c("g"), s("b"), False]}],
                {1: 0, 2: 0, 3: 1, 4: 1, 5: 2, 6: 2},
            ),
            # a negated condition: null where y is null (row 2), false where y is 1.5 (row 1)
            ([{"Not": {"Equals": [c("y"), f(1.5), False]}}], {1: 1, 2: 1, 3: 0, 4: 0, 5: 0, 6: 0}),
        ],
        ids=["two conditions", "a negated condition"],
    )
    def test_the_conditions_and_the_remaining_branch_hold_every_row_once(self, oracle, conditions, branches):
        result = oracle.run(self.partition(conditions))
        assert sorted(result["id"].to_list()) == [1, 2, 3, 4, 5, 6]
        assert dict(zip(result["id"], result["branch"], strict=False)) == branches

    def test_a_remaining_branch_with_no_conditions_takes_every_row(self, oracle):
        assert oracle.run(self.partition([])).height == 6

    def test_fork_branches_unioned(self, oracle):
        graph = [
            *base_graph(),
            fork("F", refs("base", ["id", "x"])),
            table("b0", refs("F", ["id", "x"]), [{"Filter": {"Greater": [c("x"), i(30)]}}]),
            table(
                "b1",
                refs("F", ["id"]),
                [
                    {
                        "WithColumns": [
                            ["x", {"BinaryExpression": {"operator": "Multiply", "left": c("id"), "right": i(100)}}]
                        ]
                    }
                ],
            ),
            union("U", ["b0", "b1"]),
            table("out", refs("U", ["id", "x"])),
        ]
        oracle.check(graph, "SELECT id, x FROM t WHERE x > 30 UNION ALL SELECT id, id * 100 FROM t", ordered=True)


class TestUnpivot:
    def test_by_name_against_sql_unpivot(self, oracle):
        graph = [
            *sources("wide", [("id", "Int"), ("a", "Int"), ("b", "Float"), ("c", "String")]),
            table("base", ["id", "a", "b", "c"]),
            unpivot(
                "U",
                [["base", "id"]],
                [
                    {"source": {"ByName": ["base", "a"]}, "target_column": "VALUE"},
                    {"source": {"ByName": ["base", "b"]}, "target_column": "VALUE"},
                ],
                col_name="ATTR",
            ),
            table("out", refs("U", ["id", "VALUE", "ATTR"])),
        ]
        oracle.check(
            graph,
            "WITH w AS (SELECT id, a::DOUBLE AS a, b FROM wide) SELECT id, VALUE, ATTR FROM "
            "w UNPIVOT INCLUDE NULLS (VALUE FOR ATTR IN (a, b)) ORDER BY id, ATTR",
            ordered=True,
        )

    def test_targets_by_type_and_every_optional_column(self, oracle):
        graph = [
            *sources("wide", [("id", "Int"), ("a", "Int"), ("b", "Float"), ("c", "String")]),
            table("base", ["id", "a", "b", "c"]),
            unpivot(
                "U",
                [["base", "id"]],
                [
                    {
                        "source": {
                            "ByDataType": {"data_type": "Float", "potential_sources": [["base", "a"], ["base", "b"]]}
                        },
                        "target_column": "NUM",
                    },
                    {"source": {"ByName": ["base", "c"]}, "target_column": "TEXT"},
                ],
                col_name="ATTR",
                col_type="TYPE",
                attr_index="AI",
                index="ROW",
            ),
            table("out", refs("U", ["id", "NUM", "TEXT", "ATTR", "TYPE", "AI", "ROW"])),
        ]
        same(
            oracle.run(graph),
            [
                (1, 20.5, None, "b", "Float", 0, 0),
                (1, None, "p", "c", "String", 1, 0),
                (2, 21.5, None, "b", "Float", 0, 1),
                (2, None, "q", "c", "String", 1, 1),
                (3, None, None, "b", "Float", 0, 2),
                (3, None, None, "c", "String", 1, 2),
            ],
            columns=["id", "NUM", "TEXT", "ATTR", "TYPE", "AI", "ROW"],
        )


def test_derived_node_evaluates_its_rule_set_over_the_nodes_it_depends_on(oracle):
    rule_set = {
        "rules": [{"condition": {"Greater": [c("x"), i(30)]}, "on_match": s("big"), "priority": None}],
        "default": s("small"),
    }
    graph = [
        *sources("t", [("id", "Int"), ("x", "Int")]),
        node("size", "DerivedNode", rule_set=rule_set, depend_on=["x"], column_name=None),
        table("out", ["id", "size"]),
    ]
    oracle.check(graph, "SELECT id, CASE WHEN x > 30 THEN 'big' ELSE 'small' END AS size FROM t")


def test_detach_reads_the_table_it_came_from(oracle):
    t = t_builder([("id", "Int"), ("x", "Int")]).filter(col("x") > lit_int(20))
    before = json.loads(t.build_json())
    t.detach("snapshot").with_column("x10", col("x") * lit_int(10))
    # The detached graph reads the old table without holding it: the graph before the detach has it.
    oracle.check(before + json.loads(t.build_json()), "SELECT id, x, x * 10 AS x10 FROM t WHERE x > 20", ordered=True)


def test_the_sample_graph_of_the_demo(sample):
    sales = q.TableBuilder(
        [
            q.sql_column(n, k, "sales", n)
            for n, k in [
                ("date", "Date"),
                ("region", "String"),
                ("product", "String"),
                ("amount", "Float"),
                ("qty", "Int"),
            ]
        ]
    )
    products = q.TableBuilder(
        [
            q.sql_column("product_name", "String", "products", "product"),
            q.sql_column("category", "String", "products", "category"),
        ]
    )
    t = (
        sales.filter(col("qty") > lit_int(2))
        .join(products, "Left", [(col("product"), col("product_name"))], None)
        .with_column(
            "size", when_condition(col("amount") >= lit_float(200.0)).then(lit_str("large")).otherwise(lit_str("small"))
        )
        .group_by(["region", "category", "size"], [("amount", "sum"), ("qty", "sum")])
        .sort(["region", "category", "size"])
    )
    sample.check(
        t,
        "SELECT region, category, CASE WHEN amount >= 200 THEN 'large' ELSE 'small' END AS size, "
        "SUM(amount) AS amount, SUM(qty) AS qty FROM sales JOIN products USING (product) WHERE qty > 2 "
        "GROUP BY ALL ORDER BY ALL",
        ordered=True,
    )


def test_generated_bool_column_in_a_filter(oracle):
    graph = [
        *base_graph(),
        table("out", refs("base", ["id", "flag"]), [{"Filter": {"Equals": [c("flag"), b(True), False]}}]),
    ]
    assert oracle.run(graph)["id"].to_list() == [1, 4, 6]


def test_t_columns_read_as_declared(oracle):
    assert [str(d) for d in oracle.run(t_builder()).dtypes] == [
        "Int64",
        "String",
        "Int64",
        "Float64",
        "String",
        "Boolean",
    ]
    assert [n for n, _ in T_COLUMNS] == oracle.run(t_builder()).columns


def _param(name: str, column: str | None = None) -> dict:
    return node(
        name, "GraphQlArrayParam", param_name=name, value="", data_view_name="v", data_type="Int", column_name=column
    )


_FIRST_THREE = {"Filter": {"Less": [c("id"), i(4)]}}
_DESCENDING = {"Sort": [{"by": c("id"), "descending": True, "nulls_last": True}]}

# Names a user may give that look like the names the engines' queries make for themselves (relations,
# row order, helper columns), are empty, or differ from another in case only.
NAME_CASES = {
    "a table named like a shipped relation": (
        [
            *sources("t", [("id", "Int")]),
            table("__quelt_source_0", ["id"], [_FIRST_THREE]),
            _param("p", "__quelt_o0"),
            table("P", [["p", "__quelt_o0"]], [{"Select": [["id", c("__quelt_o0")]]}]),
            union("out", ["__quelt_source_0", "P"]),
        ],
        ["id"],
        [(1,), (2,), (3,), (100,), (200,)],
    ),
    "tables whose names differ in case": (
        [
            *sources("t", [("id", "Int")]),
            table("Orders", ["id"], [_FIRST_THREE]),
            table("orders", [["Orders", "id"]], [_DESCENDING]),
            table("ORDERS__1", [["orders", "id"]], [{"Limit": {"offset": None, "limit": 2}}]),
        ],
        ["id"],
        [(3,), (2,)],
    ),
    "columns named like helper columns, empty or in another case": (
        [
            *sources("t", [("id", "Int")]),
            table(
                "out",
                ["id"],
                [
                    {"WithColumns": [["__quelt_o0", c("id")], ["", i(7)], ["__QUELT_none", i(8)], ["ID", i(1)]]},
                    {"WithColumns": [["quelt_r", f(2.5)], ["__quelt_keep", i(0)]]},
                    {"WithColumns": [["text", {"StringFn": {"Uppercase": c("quelt_r")}}]]},
                    {"Filter": {"Greater": [c("__quelt_o0"), i(3)]}},
                    _DESCENDING,
                    {"Limit": {"offset": -3, "limit": 2}},
                    {"WithRowNumber": ["__quelt_position", None]},
                ],
            ),
        ],
        ["id", "__quelt_o0", "", "__QUELT_none", "ID", "quelt_r", "__quelt_keep", "text", "__quelt_position"],
        [(6, 6, 7, 8, 1, 2.5, 0, "2.5", 0), (5, 5, 7, 8, 1, 2.5, 0, "2.5", 1)],
    ),
    "a join of tables whose names differ in case, with helper-like columns": (
        [
            *sources("t", [("id", "Int"), ("x", "Int")]),
            table("L", ["id"], [_FIRST_THREE, {"WithColumns": [["__quelt_ol0", i(0)]]}]),
            table("l", ["id", "x"], [{"Select": [["id", c("id")], ["X", c("x")], ["__quelt_or0", i(1)]]}]),
            join("out", "L", "l", "Left", [[c("id"), c("id")]]),
        ],
        ["id", "__quelt_ol0", "id_right", "X", "__quelt_or0"],
        [(1, 0, 1, 10, 1), (2, 0, 2, 20, 1), (3, 0, 3, None, 1)],
    ),
    "a group-by keyed by a helper-like column": (
        [
            *sources("t", [("id", "Int"), ("g", "String")]),
            table("base", ["id", "g"], [{"Select": [["__quelt_og0", c("g")], ["", c("id")]]}]),
            group_by("", [["base", "__quelt_og0"]], [{"Sum": ["base", ""]}]),
            table(
                "out",
                [["", "__quelt_og0"], ["", ""]],
                [{"Sort": [{"by": c(""), "descending": True, "nulls_last": True}]}],
            ),
        ],
        ["__quelt_og0", ""],
        [("b", 7), ("c", 6), (None, 5), ("a", 3)],
    ),
}


@pytest.mark.parametrize("graph, columns, expected", NAME_CASES.values(), ids=NAME_CASES.keys())
def test_user_names_never_meet_the_names_a_query_makes(oracle, graph, columns, expected):
    same(oracle.run(graph, params={"p": [100, 200]}), expected, columns=columns)


def test_a_result_without_columns_keeps_a_column_named_like_its_placeholder(oracle):
    graph = [*base_graph(), table("out", refs("base", ["id"]), [{"Select": [["__quelt_none", c("id")]]}])]
    same(oracle.run(graph), [(n,) for n in range(1, 7)], columns=["__quelt_none"])
