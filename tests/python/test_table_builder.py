import copy
import enum
import inspect
import json
import os
import re

import duckdb
import pytest

import _quelt_rs as q
import quelt_local
from _quelt_rs import TableBuilder, col, left_col, lit_float, lit_int, lit_str, right_col, sql_column, when_condition
from conftest import message, run_python

SUFFIX = re.compile(r"@[A-Za-z0-9]{7}")


def graph(t):
    return json.loads(t.build_json())


def norm(name):
    """A generated name with its random suffix replaced by '@*'."""
    return SUFFIX.sub("@*", name)


def spec_of(t, kind):
    return [n for n in graph(t) if n["spec"]["type"] == kind]


def last_ops(t):
    return graph(t)[-1]["spec"]["table_operations"]


def table(*names, view="v"):
    return TableBuilder([sql_column(n, "Int", view, n.upper()) for n in names])


def ref(name):
    return {"Value": {"Node": name}}


# Prints a graph, then a name drawn on another thread.
SEEDED_PROGRAM = """
import threading
import _quelt_rs as q
t = q.TableBuilder([q.sql_column("a", "Int", "v", "A")])
t.join(q.TableBuilder([q.sql_column("b", "Int", "v", "B")]), "Cross", [], None).group_by("a", [("b", "sum")])
print(t.build_json().replace("\\n", ""))
names = []
worker = threading.Thread(target=lambda: names.append(q.TableBuilder.union([]).current_table_name()))
worker.start()
worker.join()
print(names[0])
"""


class TestConstruction:
    def test_source_table_and_worked_example(self):
        t = TableBuilder([sql_column("amount", "Float", "sales", "SUM(x)")])
        t.filter(col("amount") > lit_float(0.0)).limit(10)
        nodes = graph(t)
        assert nodes[0] == {
            "name": "amount",
            "spec": {
                "type": "SqlValueNode",
                "sql_projection": "SUM(x)",
                "data_view_name": "sales",
                "data_type": "Float",
                "column_name": "amount",
            },
        }
        assert norm(nodes[1]["name"]) == "tbl_from_source_nodes_@*"
        assert nodes[1]["spec"] == {
            "type": "Table",
            "value_nodes": ["amount"],
            "table_operations": [
                {"Select": [["amount", ref("amount")]]},
                {"Filter": {"Greater": [ref("amount"), {"Value": {"Dec": 0.0}}]}},
                {"Limit": {"offset": None, "limit": 10}},
            ],
        }
        assert "metadata" not in nodes[1]
        assert list(nodes[1]["spec"]) == ["type", "value_nodes", "table_operations"]

    def test_http_source(self):
        t = TableBuilder([q.http_column("rate", "Float", "fx", {"b": 2, "a": 1})])
        node = graph(t)[0]
        assert node["spec"] == {
            "type": "HttpValueNode",
            "params": {"a": 1, "b": 2},
            "data_view_name": "fx",
            "data_type": "Float",
            "column_name": "rate",
        }
        assert t.build_json().index('"a"') < t.build_json().index('"b"')

    def test_empty_builder(self):
        nodes = graph(TableBuilder([]))
        assert len(nodes) == 1
        assert nodes[0]["spec"] == {"type": "Table", "value_nodes": [], "table_operations": [{"Select": []}]}

    def test_pretty_form(self):
        text = TableBuilder([]).build_json()
        assert text.startswith('[\n  {\n    "name": "tbl_from_source_nodes_@')
        assert '"value_nodes": [],\n' in text and '"Select": []\n' in text

    @pytest.mark.parametrize("arg", ["amount", 5, [1], [col("a")]])
    def test_constructor_errors(self, arg):
        with pytest.raises(TypeError):
            TableBuilder(arg)

    def test_names_are_random(self):
        names = {TableBuilder([]).current_table_name() for _ in range(50)}
        assert len(names) == 50
        assert all(re.fullmatch(r"tbl_from_source_nodes_@[A-Za-z0-9]{7}", n) for n in names)

    def test_names_are_reproducible_with_a_seed(self):
        def run(seed):
            env = {k: v for k, v in os.environ.items() if k != "QUELT_NAME_SEED"}
            if seed is not None:
                env["QUELT_NAME_SEED"] = seed
            done = run_python(SEEDED_PROGRAM, env=env)
            assert done.returncode == 0, done.stderr
            return done.stdout

        first = run("42")
        assert first == run("42")
        assert len(json.loads(first.splitlines()[0])) == 8 and first.splitlines()[1].startswith("table_@")
        assert run("43") != first
        assert run(None) != run(None)

    @pytest.mark.parametrize("value", ["", "abc", "-1", "+1", " 1", "1.5", "18446744073709551616"])
    def test_invalid_seed_fails_at_the_first_name(self, value):
        done = run_python(
            """
            import _quelt_rs as q  # the import itself draws no name
            for _ in range(2):
                try:
                    q.TableBuilder([])
                except ValueError as e:
                    print(e)
            """,
            env={**os.environ, "QUELT_NAME_SEED": value},
        )
        error = f'QUELT_NAME_SEED must be a whole number from 0 to 18446744073709551615, not "{value}"'
        assert done.stdout.splitlines() == [error, error], done.stderr

    def test_signature_and_doc(self):
        assert str(inspect.signature(TableBuilder)) == "(source_nodes)"
        assert TableBuilder.__doc__ == "Main Python table builder with state management"


class TestColumnOperations:
    def test_chained_methods_return_the_builder(self):
        t = table("a")
        assert t.filter(col("a")) is t and t.limit(1) is t and t.drop("a") is t

    def test_current_columns_rules(self):
        t = table("a", "b", "c").with_column("b", lit_int(1))
        assert t.list_current_columns() == ["a", "c", "b"]
        t.with_row_number("a")
        assert t.list_current_columns() == ["a", "c", "b", "a"]

    def test_rename_is_simultaneous(self):
        t = table("a", "b").rename_multiple([("a", "b"), ("b", "a")])
        assert last_ops(t)[-1] == {"Select": [["b", ref("a")], ["a", ref("b")]]}
        t.rename("missing", "x")
        assert last_ops(t)[-1] == {"Select": [["b", ref("b")], ["a", ref("a")]]}

    def test_drop(self):
        one, many = table("a", "b").drop("a"), table("a", "b").drop(["a"])
        assert last_ops(one)[-1] == last_ops(many)[-1] == {"Select": [["b", ref("b")]]}
        assert last_ops(table("a").drop(["a", "zz"]))[-1] == {"Select": []}
        with pytest.raises(TypeError, match=message("drop 'columns' parameter must be a string or list of strings")):
            table("a").drop(3)

    def test_limits(self):
        t = table("a").offset(-5).offset_limit(2, 3).limit(0)
        assert last_ops(t)[1:] == [
            {"Limit": {"offset": -5, "limit": None}},
            {"Limit": {"offset": 2, "limit": 3}},
            {"Limit": {"offset": None, "limit": 0}},
        ]
        for call in (
            lambda: table("a").limit(-1),
            lambda: table("a").limit(2**32),
            lambda: table("a").with_row_number("n", -1),
            lambda: table("a").offset_limit(0, -1),
        ):
            with pytest.raises(OverflowError):
                call()

    def test_row_number_and_select(self):
        t = table("a").with_row_number("n").with_row_number("m", 5).select([(col("a") + lit_int(1), "x"), ("a", "y")])
        assert last_ops(t)[1:] == [
            {"WithRowNumber": ["n", None]},
            {"WithRowNumber": ["m", 5]},
            {
                "Select": [
                    ["x", {"BinaryExpression": {"operator": "Add", "left": ref("a"), "right": {"Value": {"Int": 1}}}}],
                    ["y", ref("a")],
                ]
            },
        ]
        assert table("a").select_columns(["zz"]).list_current_columns() == ["zz"]

    @pytest.mark.parametrize(
        ("selections", "error", "text"),
        [
            ([(1, "x")], TypeError, message("select() expects tuples of (Expression or str, str)")),
            ([("a", 1)], TypeError, "^argument 'selections': "),
            ("a", TypeError, "^argument 'selections': "),
            ([["a", "x"]], TypeError, "^argument 'selections': "),
            ([("a", "x", "y")], ValueError, None),
        ],
    )
    def test_select_errors_leave_the_builder_unchanged(self, selections, error, text):
        t = table("a")
        before = t.build_json()
        with pytest.raises(error, match=text):
            t.select(selections)
        assert t.build_json() == before

    def test_set_table_name_and_build_json_are_stable(self):
        t = table("a").set_table_name("t")
        assert t.current_table_name() == "t"
        first = t.build_json()
        assert t.build_json() == first and t.list_current_columns() == ["a"]
        assert graph(t)[-1]["name"] == "t"
        assert table("a").set_table_name("").current_table_name() == ""


class TestSort:
    @pytest.mark.parametrize(
        ("spec", "by", "descending", "nulls_last"),
        [
            ("a", ref("a"), False, True),
            (col("a"), ref("a"), False, False),
            ({"column": "a", "order": "  DESC "}, ref("a"), True, False),
            ({"column_name": "a", "sort_direction": "ascending", "nulls_last": True}, ref("a"), False, True),
            ({"expression": col("b"), "column": "a", "direction": "d"}, ref("b"), True, False),
        ],
    )
    def test_sort_key_forms(self, spec, by, descending, nulls_last):
        t = table("a").sort(spec)
        assert last_ops(t)[-1] == {"Sort": [{"by": by, "descending": descending, "nulls_last": nulls_last}]}

    def test_lists_tuples_and_objects(self):
        class Spec:
            column = "a"
            order = "desc"
            nulls_last = True

        class Direction(enum.Enum):
            DESC = 1

        t = table("a").sort(("a", Spec())).sort([]).sort({"col": "a", "order": Direction.DESC})
        ops = last_ops(t)
        assert ops[1]["Sort"][1] == {"by": ref("a"), "descending": True, "nulls_last": True}
        assert ops[2] == {"Sort": []}
        assert ops[3]["Sort"][0]["descending"] is True

    @pytest.mark.parametrize(
        ("spec", "error", "text"),
        [
            ({"order": "asc"}, TypeError, message("Missing 'column_name' or 'expression")),
            ({"column": "a", "order": "up"}, TypeError, message("Expected sort direction 'asc'/'desc' or SortOrder")),
            ({"column": "a", "order": enum.Enum("Way", "up").up}, ValueError, message("Invalid sort direction 'up'")),
            (
                5,
                TypeError,
                message("Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]"),
            ),
            ({"expression": "a"}, TypeError, None),
            ({"column": "a", "nulls_last": 1}, TypeError, None),
        ],
    )
    def test_errors(self, spec, error, text):
        with pytest.raises(error, match=text):
            table("a").sort(spec)


class TestJoins:
    def test_join_columns_nodes_and_spec(self):
        left, right = table("id", "amount"), table("id", "rate")
        right_name = right.current_table_name()
        left_name = left.current_table_name()
        left.join(right, "Left", [(col("id"), right_col("id"))], None)
        assert left.list_current_columns() == ["id", "amount", "id_right", "rate"]
        nodes = graph(left)
        kinds = [n["spec"]["type"] for n in nodes]
        # The right side's own "id" source node is the same as the left one: the first is kept.
        assert kinds == ["SqlValueNode", "SqlValueNode", "Table", "SqlValueNode", "Table", "Join", "Table"]
        assert [n["name"] for n in nodes[:2]] + [nodes[3]["name"]] == ["id", "amount", "rate"]
        assert nodes[0]["spec"]["data_view_name"] == "v"
        join = nodes[5]
        assert norm(join["name"]) == norm(f"join_{left_name}_{right_name}@xxxxxxx")
        assert join["spec"] == {
            "type": "Join",
            "left": left_name,
            "right": right_name,
            "join_mode": "Left",
            "join_on": [[ref("id"), {"Value": {"Node": ["__RIGHT__", "id"]}}]],
            "suffix": "_right",
            "left_branch_name": None,
            "right_branch_name": None,
        }
        assert norm(nodes[6]["name"]) == norm(join["name"] + "_table@xxxxxxx")
        assert nodes[6]["spec"]["value_nodes"] == [[join["name"], c] for c in ["id", "amount", "id_right", "rate"]]

    @pytest.mark.parametrize("mode", ["Semi", "Anti", q.JoinMode.Semi])
    def test_semi_and_anti_keep_left_columns(self, mode):
        left = table("id", "amount").join(table("id", "rate"), mode, [], None)
        assert left.list_current_columns() == ["id", "amount"]

    def test_custom_suffix(self):
        left = table("id", "amount").join(table("id", "rate"), "Inner", [], "_r")
        assert [c for _, c in graph(left)[-1]["spec"]["value_nodes"]] == ["id", "amount", "id_r", "rate"]
        assert spec_of(left, "Join")[0]["spec"]["suffix"] == "_r"

    def test_right_side_is_copied_and_self_join_conflicts(self):
        left, right = table("a"), table("b")
        before = right.build_json()
        left.join(right, "Cross", [], None)
        assert right.build_json() == before
        with pytest.raises(RuntimeError):
            left.join(left, "Inner", [], None)

    @pytest.mark.parametrize(
        ("mode", "join_on", "error", "text"),
        [
            ("semi", [], ValueError, message("Unknown join mode")),
            (None, [], ValueError, message("Invalid join mode")),
            ("Left", "ab", TypeError, "^argument 'join_on': "),
            ("Left", [col("a")], TypeError, "^argument 'join_on': "),
            ("Left", [(col("a"),)], ValueError, None),
            ("Left", [(col("a"), "b")], TypeError, "^argument 'join_on': "),
        ],
    )
    def test_join_errors(self, mode, join_on, error, text):
        with pytest.raises(error, match=text):
            table("a").join(table("b"), mode, join_on, None)

    def test_with_columns_from(self):
        left = table("id", "amount")
        left.with_columns_from(
            table("id", "rate"),
            [("total", right_col("rate") * left_col("amount")), ("amount", right_col("id"))],
            "Left",
            [(col("id"), col("id"))],
        )
        assert left.list_current_columns() == ["id", "total", "amount"]
        nodes = graph(left)
        current = nodes[-1]
        with_columns, select = current["spec"]["table_operations"]
        t = current["name"]
        assert with_columns == {
            "WithColumns": [
                [
                    "total",
                    {
                        "BinaryExpression": {
                            "operator": "Multiply",
                            "left": {"Value": {"Node": [t, "rate"]}},
                            "right": {"Value": {"Node": [t, "amount"]}},
                        }
                    },
                ],
                ["amount", {"Value": {"Node": [t, "id_right"]}}],
            ]
        }
        assert select == {"Select": [[c, ref(c)] for c in ["id", "total", "amount"]]}

    @pytest.mark.parametrize(
        ("columns", "computed", "expected"),
        [
            (
                [("c", right_col("y")), ("d", right_col("y")), ("c", left_col("x"))],
                [("d", "y"), ("c", "x")],
                ["k", "x", "d", "c"],
            ),
            ([("x", right_col("y")), ("x", left_col("k"))], [("x", "k")], ["k", "x"]),
        ],
    )
    def test_with_columns_from_a_name_given_twice(self, columns, computed, expected):
        left = table("k", "x")
        left.with_columns_from(table("k", "y"), columns, "Left", [(col("k"), col("k"))])
        assert left.list_current_columns() == expected
        # Like repeated with_column: once, by its last expression, where that one stands.
        repeated = table("k", "x")
        for name, _ in columns:
            repeated.with_column(name, lit_int(0))
        assert repeated.list_current_columns() == expected
        with_columns, select = last_ops(left)
        t = graph(left)[-1]["name"]
        assert with_columns == {"WithColumns": [[name, {"Value": {"Node": [t, c]}}] for name, c in computed]}
        assert select == {"Select": [[c, ref(c)] for c in expected]}


class TestUnionGroupByDetach:
    def test_union(self):
        a, b = table("a", "b"), table("a", "b")
        single = TableBuilder.union([a])
        assert single.build_json() == a.build_json()
        both = TableBuilder.union([a, b, a])
        nodes = graph(both)
        union = spec_of(both, "Union")[0]
        assert norm(union["name"]) == "union_@*" and union["spec"]["columns"] is None
        assert union["spec"]["inputs"] == [a.current_table_name(), b.current_table_name(), a.current_table_name()]
        u = union["name"]
        # One (a, b) per distinct input: the repeated input adds no columns.
        assert nodes[-1]["spec"]["value_nodes"] == [[u, "a"], [u, "b"], [u, "a"], [u, "b"]]
        assert norm(nodes[-1]["name"]) == "table_@*"
        empty = TableBuilder.union([])
        assert spec_of(empty, "Union")[0]["spec"]["inputs"] == [] and empty.list_current_columns() == []
        with pytest.raises(TypeError):
            TableBuilder.union("ab")

    def test_inputs_share_their_graph_and_go_on_apart(self):
        # A union's inputs are copied, and the copies share the graph built so
        # far: the union extends it, and the input, used again, goes on alone.
        base = table("a", "b")
        base.join(table("a", "c"), "Left", [(col("a"), col("a"))], None)
        before = graph(base)
        first = TableBuilder.union([base, table("a", "b")])
        second = TableBuilder.union([base, table("a", "b")])
        base.join(table("e", "d"), "Left", [(col("a"), col("e"))], None)
        for union in (first, second):
            nodes = graph(union)
            assert nodes[: len(before)] == before
            assert [n["spec"]["type"] for n in nodes[len(before) :]] == ["Table", "Union", "Table"]
        assert graph(base)[: len(before) - 1] == before[:-1]

    def test_group_by(self):
        t = table("region", "amount")
        name = t.current_table_name()
        t.group_by("region", [("amount", "AVERAGE"), ("amount", "sum")])
        nodes = graph(t)
        group, closed = nodes[-3], nodes[-2]
        assert norm(group["name"]) == "group_by@*" and closed["name"] == name
        assert group["spec"] == {
            "type": "GroupBy",
            "attributes": [[name, "region"]],
            "value_nodes": [{"Avg": [name, "amount"]}, {"Sum": [name, "amount"]}],
            "filter": "True",
        }
        assert t.list_current_columns() == ["region", "amount"]  # a repeated column is read once
        assert norm(t.current_table_name()) == "table_@*"

    @pytest.mark.parametrize(
        ("by", "aggregations", "error", "text"),
        [
            (
                "r",
                [("a", "max")],
                ValueError,
                message("Unknown aggregation type: 'max'. Must be one of: sum, avg, median, unique"),
            ),
            (3, [], TypeError, message("group_by 'by' parameter must be a string or list of strings")),
            (["r", 1], [], TypeError, message("group_by 'by' parameter must be a string or list of strings")),
            ("r", [("a",)], ValueError, None),
        ],
    )
    def test_group_by_errors(self, by, aggregations, error, text):
        with pytest.raises(error, match=text):
            table("r", "a").group_by(by, aggregations)

    def test_detach(self):
        t = table("a", "b").with_column("c", lit_int(1))
        old = t.current_table_name()
        t.detach("snapshot")
        nodes = graph(t)
        assert t.current_table_name() == "snapshot"
        assert nodes == [
            {
                "name": "snapshot",
                "spec": {"type": "Table", "value_nodes": [[old, c] for c in ["a", "b", "c"]], "table_operations": []},
            }
        ]


class TestCopy:
    @pytest.mark.parametrize(
        "make_copy", [TableBuilder.copy, copy.copy, copy.deepcopy], ids=["copy", "copy.copy", "deepcopy"]
    )
    def test_copies_are_independent(self, make_copy):
        base = table("region", "amount").join(table("region", "rate"), "Left", [(col("region"), col("region"))], None)
        before = graph(base)
        branch = make_copy(base)
        assert type(branch) is TableBuilder and branch is not base
        # The same graph; only the current table's generated name is new.
        copied = graph(branch)
        assert copied[:-1] == before[:-1] and copied[-1]["spec"] == before[-1]["spec"]
        assert norm(branch.current_table_name()) == norm(base.current_table_name())
        assert branch.current_table_name() != base.current_table_name()
        branch_json = branch.build_json()
        base.filter(col("amount") > lit_float(500.0))
        assert branch.build_json() == branch_json
        branch.with_column("x", lit_int(1)).group_by("region", [("x", "sum")])
        base_json = base.build_json()
        branch.limit(3)
        assert base.build_json() == base_json and graph(base)[:-1] == before[:-1]

    def test_branches_of_one_base_meet_again(self):
        base = table("region", "amount")
        big = base.copy().filter(col("amount") > lit_float(500.0))
        east = base.copy().filter(col("region") == lit_str("East"))
        both = TableBuilder.union([big, east])
        tables = [n for n in graph(both) if n["name"] in (big.current_table_name(), east.current_table_name())]
        assert [t["spec"]["table_operations"][-1] for t in tables] == [
            last_ops(big)[-1],
            last_ops(east)[-1],
        ]

    @pytest.mark.parametrize(
        "combine",
        [
            lambda left, right: left.join(right, "Left", [(col("k"), right_col("rk"))], None),
            lambda left, right: left.with_columns_from(right, [("v", right_col("v"))], "Left", [(col("k"), col("rk"))]),
        ],
        ids=["join", "with_columns_from"],
    )
    def test_copies_of_a_join_of_a_named_table_diverge(self, combine):
        right = TableBuilder([sql_column("rk", "Int", "w", "K"), sql_column("v", "Int", "w", "V")])
        base = combine(table("k", "a").set_table_name("sales"), right)
        big = base.copy().filter(col("a") > lit_int(1))
        small = base.copy().filter(col("a") <= lit_int(1))
        names = {base.current_table_name(), big.current_table_name(), small.current_table_name()}
        assert len(names) == 3 and {norm(n) for n in names} == {norm(base.current_table_name())}
        both = TableBuilder.union([big, small]).select_columns(["k", "a", "v"]).sort(col("k"))
        con = duckdb.connect()
        con.execute("CREATE TABLE v AS SELECT * FROM (VALUES (1, 1), (2, 5)) t(K, A)")
        con.execute("CREATE TABLE w AS SELECT * FROM (VALUES (1, 10), (2, 20)) t(K, V)")
        result = quelt_local.run_builder(both, catalog=quelt_local.Catalog(con))
        assert result.rows() == [(1, 1, 10), (2, 5, 20)]

    def test_a_name_given_by_the_caller_is_kept(self):
        base = table("a").set_table_name("sales")
        assert base.copy().current_table_name() == "sales"
        assert copy.deepcopy(base.detach("snapshot")).current_table_name() == "snapshot"

    def test_signatures(self):
        assert inspect.signature(TableBuilder.copy) == inspect.signature(TableBuilder.__copy__)
        assert list(inspect.signature(TableBuilder.__deepcopy__).parameters) == ["self", "memo"]
        with pytest.raises(TypeError):
            table("a").copy(1)


class TestExpressionJsonInGraphs:
    def test_worked_examples(self):
        t = table("amount", "category", "status")
        t.with_column("total", col("amount").sum().over(partition_by=[col("category")]))
        t.with_column(
            "label",
            when_condition(col("status") == lit_str("active"))
            .then(lit_str("Active User"))
            .otherwise(lit_str("Unknown")),
        )
        text = t.build_json()
        compact = json.dumps(json.loads(text), separators=(",", ":"))
        assert (
            '{"Over":{"input":{"AggExpression":{"Sum":{"Value":{"Node":"amount"}}}},'
            '"partition_by":[{"Value":{"Node":"category"}}],"order_by":null,"options":"GroupsToRows"}}'
        ) in compact
        assert (
            '{"RuleSet":{"rules":[{"condition":{"Equals":[{"Value":{"Node":"status"}},{"Value":{"String":"active"}},false]},'
            '"on_match":{"Value":{"String":"Active User"}},"priority":null}],"default":{"Value":{"String":"Unknown"}}}}'
        ) in compact

    def test_filter_takes_conditions_as_they_are(self):
        t = table("a", "b").filter(col("a") < col("b")).filter(col("a"))
        assert last_ops(t)[1:] == [
            {"Filter": {"Less": [ref("a"), ref("b")]}},
            {"Filter": {"Equals": [ref("a"), {"Value": {"Bool": True}}, False]}},
        ]
        with pytest.raises(TypeError, match=r"^argument 'expr': "):
            t.filter("a")


def test_oversized_graphs_raise_instead_of_exhausting_memory():
    # Sixty doublings describe 2**60 leaves in sixty cheap steps.
    doubled = col("a")
    for _ in range(60):
        doubled = doubled + doubled
    # Pretty JSON of a deep chain grows with the square of its depth.
    deep = col("x")
    for _ in range(100_000):
        deep = ~deep
    for expression in (doubled, deep):
        t = table("a").filter(expression)
        with pytest.raises(ValueError, match="too large"):
            t.build_json()
        assert t.list_current_columns() == ["a"]


# Names are written in one copy when nothing in them needs escaping; the rest
# (quotes, backslashes, control characters) and non-ASCII text must come out
# exactly as a general JSON writer has them, in any position and at any length.
NAMES = [
    'quote"d',
    "back\\slash",
    "line\nbreak",
    "tab\tand\x01\x1f",
    "caf\u00e9",
    "\u20ac\U0001f600",
    "\x7f/plain",
    "x" * 100_000,
    "y" * 50_000 + '"' + "\u00e9" * 10,
    "",
]


@pytest.mark.parametrize("name", NAMES, ids=range(len(NAMES)))
def test_build_json_names_and_strings_exactly(name):
    t = TableBuilder([sql_column(name, "Int", name, name)])
    t.with_column(name + "2", col(name) + lit_int(1)).filter(col(name) == lit_str(name))
    t.rename(name, "plain").set_table_name(name + "t")
    text = t.build_json()
    nodes = json.loads(text)
    assert text == json.dumps(nodes, indent=2, ensure_ascii=False)
    assert [n["name"] for n in nodes] == [name, name + "t"]
    assert nodes[1]["spec"]["table_operations"][-1]["Select"][0] == ["plain", ref(name)]
    assert repr(col(name)) == "Expression(" + json.dumps(ref(name), ensure_ascii=False, separators=(",", ":")) + ")"


# The builder keeps its current columns as operations are appended; they must
# always be what the table's whole pipeline gives.
def columns_of_graph(t):
    table_node = graph(t)[-1]["spec"]
    columns = []
    for v in table_node["value_nodes"]:
        c = v if isinstance(v, str) else v[1]
        if c not in columns:
            columns.append(c)
    for op in table_node["table_operations"]:
        ((kind, payload),) = op.items()
        if kind == "Select":
            columns = [c for c, _ in payload]
        elif kind == "WithColumns":
            for c, _ in payload:
                columns = [x for x in columns if x != c] + [c]
        elif kind == "WithRowNumber":
            columns.append(payload[0])
    return columns


def test_current_columns_through_long_pipelines():
    t = table("a", "b", "c")
    for i in range(2000):
        t.with_column("x", col("a")).drop("x").rename("a", "z").rename("z", "a")
        if i % 400 == 0:
            t.with_row_number("a").with_column("b", col("c")).filter(col("a"))
            assert t.list_current_columns() == columns_of_graph(t)
    assert t.list_current_columns() == columns_of_graph(t) == ["a", "c", "a", "a", "a", "a", "a", "b"]
