"""The typed plan: one schema, one parse, one checker of types, and backends that cover the schema."""

import re
from dataclasses import FrozenInstanceError
from pathlib import Path

import polars as pl
import pytest
from local_support import (
    base_graph,
    c,
    dim_builder,
    i,
    join,
    node,
    refs,
    s,
    same,
    sources,
    sql,
    t_builder,
    table,
    union,
)

import _quelt_rs as q
import quelt_local
from conftest import COMPUTED
from quelt_local import backends
from quelt_local.plan import REGISTRY, Ref, parse_graph, schema
from quelt_local.types import unify

README = Path(quelt_local.__file__).with_name("README.md")
# Where the semantics table of README.md describes each union's alternatives.
SECTIONS = {
    "Node": "## What each node kind computes",
    "TableOperation": "### Table operations",
    "Expression": "### Expressions",
    "MathFn": "### Expressions",
    "AggExpression": "### Expressions",
    "StringFn": "### Expressions",
    "PredicateValue": "### Expressions",
    "Condition": "### Conditions",
    "Aggregation": "### Group-by aggregations",
    "ColumnMappingSource": "## What each node kind computes",
}
# Unions the checker resolves for every backend (no backend translates them itself).
SHARED = {"ColumnMappingSource", "PredicateValue", "Aggregation"}


def alternatives():
    s_ = schema()
    yield from (("Node", n["name"]) for n in s_["nodes"])
    for union_name, variants in s_["unions"].items():
        if union_name != "LevelOperation":  # level operations only live in Breakdown nodes, which are not local
            yield from ((union_name, v["name"]) for v in variants)


def test_every_schema_alternative_has_a_record_with_its_fields():
    for union_name, variants in schema()["unions"].items():
        classes = REGISTRY[union_name]
        assert sorted(classes) == sorted(v["name"] for v in variants), union_name
        for v in variants:
            named = [fl["name"] for fl in v.get("fields", []) if fl["name"] is not None]
            if named:
                assert list(classes[v["name"]].__dataclass_fields__) == named, (union_name, v["name"])
    assert sorted(REGISTRY["Node"]) == sorted(n["name"] for n in schema()["nodes"])


def test_parsed_records_are_the_records_their_classes_make():
    """The parser makes records through their slots: they compare, hash and stay frozen as made by hand."""
    graph = parse_graph(
        [*base_graph(), table("out", refs("base", ["id", "x"]), [{"Filter": {"Greater": [c("x"), i(1)]}}])]
    )
    spec = graph["out"].spec
    assert spec.value_nodes == (Ref("base", "id"), Ref("base", "x"))
    assert {Ref("base", "x"): 1}[spec.value_nodes[1]] == 1
    (op,) = spec.table_operations
    assert repr(op.condition) == repr(REGISTRY["Condition"]["Greater"](op.condition.left, op.condition.right))
    with pytest.raises(FrozenInstanceError):
        op.condition = None


@pytest.mark.parametrize("engine", backends.names())
def test_every_alternative_has_a_handler(engine):
    handlers = backends.choose(engine).handlers
    missing = [
        (u, name) for u, name in alternatives() if u not in SHARED and REGISTRY[u][name] not in handlers.get(u, {})
    ]
    assert missing == []


def test_every_alternative_has_a_row_in_the_semantics_table():
    text = README.read_text()
    missing = []
    for u, name in alternatives():
        start = text.index(SECTIONS[u])
        end = text.find("\n#", start + len(SECTIONS[u]))
        if f"`{name}`" not in text[start:end]:
            missing.append((u, name))
    assert missing == []


@pytest.mark.after_all
def test_every_alternative_is_computed_by_a_test(request):
    here = Path(__file__).parent
    collected = {Path(str(item.fspath)).name for item in request.session.items}
    if not {p.name for p in here.glob("test_local_*.py")} <= collected:
        pytest.skip("runs with the whole local engine suite")
    missing = [(u, name) for u, name in alternatives() if (u, name) not in COMPUTED]
    assert missing == []


# ----------------------------------------------------------------------- choosing a backend


def test_engine_by_name_argument_and_environment(oracle, monkeypatch):
    graph = base_graph()
    assert oracle.run(graph, engine="polars").height == 6
    with pytest.raises(ValueError, match=r"^unknown engine 'spark2'; the engines are polars"):
        oracle.run(graph, engine="spark2")
    monkeypatch.setenv("QUELT_LOCAL_ENGINE", "nope")
    with pytest.raises(ValueError, match=r"^unknown engine 'nope'; the engines are "):
        oracle.run(graph)
    monkeypatch.setenv("QUELT_LOCAL_ENGINE", "polars")
    assert oracle.run(graph).height == 6


# --------------------------------------------------------------------------- malformed graphs

T = base_graph()


@pytest.mark.parametrize(
    "spec, message",
    [
        (
            {"type": "SqlValueNode", "sql_projection": "x", "data_view_name": "t", "data_type": []},
            "unknown DataType []",
        ),
        ({"type": "Table", "value_nodes": ["id"], "table_operations": [{"Limit": {"offset": "1"}}]}, "offset must be"),
        ({"type": "Table", "value_nodes": ["id"], "table_operations": [], "extra": 1}, "unknown member 'extra'"),
        ({"type": "Table", "value_nodes": [["id"]], "table_operations": []}, "[node, column] pair"),
        ({"type": "Table", "value_nodes": ["id"], "table_operations": [{"Filter": "Maybe"}]}, "unknown condition"),
        (
            {"type": "Table", "value_nodes": ["id"], "table_operations": [{"Filter": {"True": 1}}]},
            "True takes no value",
        ),
        (
            {
                "type": "Table",
                "value_nodes": ["id"],
                "table_operations": [{"WithColumns": [["v", {"Value": {"Date": "2024-02-30"}}]]}],
            },
            "invalid Date",
        ),
        (
            {"type": "Join", "left": "id", "right": "x", "join_mode": "Sideways", "join_on": []},
            "unknown JoinMode 'Sideways'",
        ),
    ],
    ids=[
        "unhashable data type",
        "string offset",
        "unknown member",
        "short ref",
        "unknown variant",
        "unit with value",
        "bad date",
        "join mode",
    ],
)
def test_malformed_graphs_are_refused_at_the_parse(oracle, spec, message):
    graph = [*T, {"name": "bad", "spec": spec}]
    with pytest.raises(quelt_local.GraphError) as raised:
        oracle.run(graph)
    assert raised.value.node == "bad" and message in str(raised.value)


# ----------------------------------------------------------------------------------- types


@pytest.mark.parametrize(
    "types, expected",
    [
        (["Int", "Float"], "Float"),
        (["Bool", "Date", "String"], "String"),
        (["Date", "DateTime", "Null"], "DateTime"),
        (["Null"], "Null"),
        (["Bool", "Int"], None),
        (["Date", "Float"], None),
    ],
)
def test_types_unify_whatever_their_order(types, expected):
    for order in (types, types[::-1], types[1:] + types[:1]):
        assert unify(order) == expected


def with_column(expression, columns=("id", "g", "x", "y", "s", "flag")):
    return [*base_graph(), table("out", refs("base", list(columns)), [{"WithColumns": [["v", expression]]}])]


def compare(name, left, right):
    return {"Condition": {name: [left, right, False] if name == "Equals" else [left, right]}}


@pytest.mark.parametrize(
    "expression, message",
    [
        (compare("Equals", c("x"), {"Value": {"Bool": True}}), "Equals compares Int with Bool"),
        (compare("Less", c("y"), c("flag")), "Less compares Float with Bool"),
        (compare("Greater", c("s"), c("flag")), "Greater compares String with Bool"),
        (compare("GreaterOrEqual", {"Value": {"Date": "2024-01-01"}}, c("x")), "compares Date with Int"),
        ({"BinaryExpression": {"operator": "Multiply", "left": c("s"), "right": i(2)}}, "multiplying needs a number"),
        ({"BinaryExpression": {"operator": "Add", "left": c("s"), "right": i(2)}}, "adding joins two texts"),
        (
            {"StringFn": {"ReplaceN": {"input": c("s"), "pattern": s("a+"), "value": s(""), "literal": False, "n": 2}}},
            "n > 1 is refused",
        ),
        (
            {"RuleSet": {"rules": [{"condition": "True", "on_match": c("flag"), "priority": None}], "default": i(1)}},
            "Bool and Int",
        ),
    ],
    ids=[
        "int=bool",
        "float<bool",
        "string>bool",
        "date>=int",
        "text times",
        "text plus int",
        "replace regex n=2",
        "rule set",
    ],
)
def test_values_of_unlike_types_are_refused(oracle, expression, message):
    with pytest.raises(quelt_local.GraphError, match=re.escape(message)) as raised:
        oracle.run(with_column(expression))
    assert raised.value.node == "out" and raised.value.kind == "Table, operation 1 WithColumns"


def test_a_filter_on_a_column_that_is_not_bool_is_refused(oracle):
    t = q.TableBuilder([q.sql_column("x", "Int", "t", "x")]).filter(q.col("x"))
    with pytest.raises(quelt_local.GraphError, match="Equals compares Int with Bool"):
        oracle.run(t)


def test_columns_of_unlike_types_unify_the_same_in_any_order(oracle):
    parts = [
        ("b", "flag", "Bool"),
        ("d", "CAST(DATE '2024-01-01' + id::INTEGER AS DATE)", "Date"),
        ("t", "s", "String"),
    ]
    graph = [
        node(f"{name}_src", "SqlValueNode", sql_projection=p, data_view_name="t", data_type=k, column_name="v")
        for name, p, k in parts
    ]
    graph += [table(name, [[f"{name}_src", "v"]], [{"Limit": {"offset": None, "limit": 1}}]) for name, _, _ in parts]
    expected = {"b": "true", "d": "2024-01-02", "t": "apple"}
    for order in (["b", "d", "t"], ["t", "d", "b"], ["d", "t", "b"]):
        result = oracle.run([*graph, union("u", order)])
        assert result.schema["v"] == pl.String and result["v"].to_list() == [expected[n] for n in order]
    with pytest.raises(quelt_local.GraphError, match="the column 'v' is Bool and Date in different inputs"):
        oracle.run([*graph, union("u", ["d", "b"])])


def test_int_and_float_keys_join_as_numbers(oracle):
    graph = [
        *base_graph(),
        *sources("dim", [("w", "Float")]),
        table("d", ["w"]),
        join("j", "base", "d", "Inner", [[c("id"), c("w")]]),
        table("out", refs("j", ["id", "w"])),
    ]
    same(oracle.run(graph), [(1, 1.0), (2, 2.0), (4, 4.0)], ordered=False)


# ------------------------------------------------------------------------------ row order


def test_full_and_cross_joins_keep_left_then_right_order(oracle):
    totals = node("totals", "GroupBy", attributes=[["base", "g"]], value_nodes=[{"Sum": ["base", "x"]}], filter="True")
    dim = [sql("d_g", "dim", "g", "String"), sql("d_name", "dim", "name", "String"), table("dim_t", ["d_g", "d_name"])]
    full = join("full", "totals", "dim_t", "Full", [[c("g"), c("d_g")]])
    result = oracle.run([*base_graph(), totals, *dim, full, table("out", refs("full", ["g", "x", "d_name"]))])
    same(
        result,
        [
            ("a", 30, "Alpha"),
            ("b", 40, "Beta"),
            ("c", 60, None),
            (None, 50, None),
            (None, None, "Delta"),
            (None, None, "Nothing"),
        ],
    )
    literals = table("lit", [], [{"WithColumns": [["k", i(1)]]}])
    cross = join("cross", "lit", "dim_t", "Cross", [])
    result = oracle.run([*base_graph(), *dim, literals, cross, table("out", refs("cross", ["k", "d_name"]))])
    same(result, [(1, "Alpha"), (1, "Beta"), (1, "Delta"), (1, "Nothing")])


# --------------------------------------------------------------------- nothing read, one row


def test_a_table_that_reads_no_column_has_one_row(oracle):
    graph = [*base_graph(), table("out", [], [{"WithColumns": [["k", s("root")]]}])]
    same(oracle.run(graph), [("root",)], columns=["k"])


def test_a_breakdown_without_aggregations_keeps_its_grand_total_row(sample):
    t = q.TableBuilder([q.sql_column("region", "String", "sales", "region")]).breakdown("bd", ["region"], [])
    result = sample.run(t.to_table_builder())
    assert result.filter(pl.col("LEVEL_VALUE") == 0)["NODE_ID"].to_list() == ["root"]
    assert result["NODE_ORDER_PATH"].to_list() == ["1", "1.1", "1.2", "1.3", "1.4"]


# ------------------------------------------------------------ messages in the caller's words


FLAG_OR_X = q.when_condition(q.col("x") > q.lit_int(1)).then(q.col("flag")).otherwise(q.col("x"))


def named(builder, name):
    return builder.set_table_name(name) if name else builder


@pytest.mark.parametrize("table_name", [None, "orders"])
@pytest.mark.parametrize(
    "make, words",
    [
        (lambda t: t.filter(q.col("g") == q.lit_int(1)), "Equals compares String with Int in g = 1"),
        (lambda t: t.with_column("v", q.col("s") * q.lit_int(2)), "multiplying needs a number, and s is String"),
        (lambda t: t.with_column("v", q.col("s") + q.col("x")), "s (String) and x (Int) are neither"),
        (
            lambda t: t.with_column("v", FLAG_OR_X),
            "mixes Bool and Int (flag is Bool, x is Int)",
        ),
        (
            lambda t: t.join(dim_builder(), "Left", [(q.col("y"), q.col("name"))], None),
            "y = name; values of unlike types are not compared",
        ),
        # found while computing, in each engine's own words first
        (lambda t: t.with_column("v", q.col("x") * q.lit_int(2**62)), "an integer result does not fit Int (64 bits)"),
    ],
    ids=["string = int", "text times", "text plus int", "rule set", "float key = string key", "overflow"],
)
def test_messages_name_the_callers_columns_and_tables_on_every_engine(oracle, engine, make, words, table_name):
    """A fault reads in the caller's column names, never an engine's internal ones (`col("c1")`,
    `__quelt_left_key0`), also where the engine finds it; the node is the table's own name where the
    caller gave one, else the generated name with the hint that naming tables helps."""
    with pytest.raises(quelt_local.GraphError) as raised:
        oracle.run(make(named(t_builder(), table_name)))
    text = str(raised.value)
    assert words in text
    assert not re.search(r'col\("|__quelt|\bc\d\b', text), text
    if table_name and raised.value.kind.startswith("Table"):
        assert text.startswith("node 'orders' (Table") and "set_table_name" not in text
    else:
        assert text.endswith("(set_table_name gives a table a name of yours for messages)")


def test_join_keys_are_shown_with_the_names_given_to_their_tables(oracle):
    left = t_builder().set_table_name("orders")
    right = dim_builder().set_table_name("regions")
    with pytest.raises(quelt_local.GraphError, match=re.escape("in orders.y = regions.name; values of unlike")):
        oracle.run(left.join(right, "Inner", [(q.col("y"), q.col("name"))], None))
