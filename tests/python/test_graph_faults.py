"""Graph-level faults: oversized shared expression trees, source columns that share a
name, and join suffixes that clash again."""

import json
import os
import sys
import textwrap

import pytest

import _quelt_rs as q
from _quelt_rs import TableBuilder, col, http_column, left_col, right_col, sql_column
from conftest import message, run_python

# ---------------------------------------------------------------- size limits

# Each case runs in one child process under a 1 GiB address-space limit, so
# that an oversized tree that is walked or copied fails with MemoryError
# instead of taking the machine.  AddressSanitizer reserves terabytes of
# shadow memory, so its runs (scripts/sanitize preloads libasan) go without
# the limit.
# label: (code, whether the code itself is refused, so that the builder `t`
# must be left as it was)
HUGE_TREE_CASES = {
    "repr": ("repr(e)", True),
    "repr of a condition": ("repr(e > lit_int(0))", True),
    "repr of a rule set": ("repr(when_condition(e > lit_int(0)).then(e).otherwise(e))", True),
    "with_columns_from": (
        "t.with_columns_from(other(), [('x', e + right_col('b'))], 'Left', [(col('a'), col('a'))])",
        True,
    ),
    "with_column": ("t.with_column('x', e).build_json()", False),
    "filter": ("t.filter(e > lit_int(0)).build_json()", False),
    "sort": ("t.sort(e).build_json()", False),
    "rule set": ("t.with_column('x', when_condition(e > lit_int(0)).then(e).otherwise(e)).build_json()", False),
    # 2**63 + 1 nodes doubled: a size that wrapped around would be 3.
    "size beyond the machine word": ("repr(wide + wide)", True),
}

HUGE_TREE_SCRIPT = textwrap.dedent(
    """
    import json, os, resource, sys
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    from _quelt_rs import TableBuilder, col, lit_int, right_col, sql_column, when_condition

    def doubled(times):
        e = col("a")
        for _ in range(times):
            e = e + e
        return e

    def other():
        return TableBuilder([sql_column("a", "Int", "v", "A"), sql_column("b", "Int", "v", "B")])

    e = doubled(40)
    wide = doubled(62) + col("b")
    results = {}
    for label, (code, _) in json.loads(sys.argv[1]).items():
        t = TableBuilder([sql_column("a", "Int", "v", "A")])
        before = t.build_json()
        try:
            eval(code)
            results[label] = ["no error", ""]
        except BaseException as error:
            results[label] = [type(error).__name__, str(error)]
        try:
            results[label].append(t.build_json() == before)
        except BaseException as error:
            results[label].append(type(error).__name__)
    print(json.dumps(results))
    """
)


@pytest.fixture(scope="module")
def huge_tree_results():
    done = run_python(
        HUGE_TREE_SCRIPT,
        json.dumps(HUGE_TREE_CASES),
        timeout=300,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("label", list(HUGE_TREE_CASES))
def test_huge_shared_tree_is_refused_at_once(huge_tree_results, label):
    error, text, unchanged = huge_tree_results[label]
    assert error == "ValueError"
    assert "too large" in text
    if HUGE_TREE_CASES[label][1]:
        assert unchanged is True


def test_large_trees_below_the_limits_still_work():
    e = col("a")
    for _ in range(16):
        e = e + e
    assert repr(e).count('{"Value":{"Node":"a"}}') == 2**16
    t = TableBuilder([sql_column("a", "Int", "v", "A")]).with_column("x", e)
    # Every leaf, and the table's selection of its source column.
    assert t.build_json().count('"Node": "a"') == 2**16 + 1
    t.with_columns_from(TableBuilder([sql_column("b", "Int", "v", "B")]), [("y", e + right_col("b"))], "Cross", [])
    assert t.list_current_columns() == ["a", "x", "y"]


# ---------------------------------------------------------------- source columns that share a name


def sales_region():
    return sql_column("region", "String", "sales", "region")


def joined(left_column, right_column):
    left = TableBuilder([left_column])
    left.join(TableBuilder([right_column]), "Left", [(left_col("region"), right_col("region"))], None)
    return left


def clash(difference):
    return message(f"Two different source columns are named 'region': {difference}; give the columns distinct names")


SAME_NAME_CASES = [
    ("same node twice", sales_region(), sales_region(), None),
    (
        "different data view",
        sales_region(),
        sql_column("region", "String", "rates", "region"),
        clash("one reads data view 'sales', the other data view 'rates'"),
    ),
    (
        "different projection",
        sales_region(),
        sql_column("region", "String", "sales", "UPPER(region)"),
        clash("both read data view 'sales' but differ in sql_projection"),
    ),
    (
        "different data type",
        sales_region(),
        sql_column("region", "Int", "sales", "region"),
        clash("both read data view 'sales' but differ in data_type"),
    ),
    (
        "http columns with different params",
        http_column("region", "String", "fx", {"day": 1}),
        http_column("region", "String", "fx", {"day": 2}),
        clash("both read data view 'fx' but differ in params"),
    ),
    (
        "an sql and an http column",
        sales_region(),
        http_column("region", "String", "sales", {}),
        clash("both read data view 'sales' but one is a SqlValueNode, the other a HttpValueNode"),
    ),
]


@pytest.mark.parametrize(
    ("left", "right", "error"), [c[1:] for c in SAME_NAME_CASES], ids=[c[0] for c in SAME_NAME_CASES]
)
def test_source_columns_sharing_a_name(left, right, error):
    t = joined(left, right)
    if error is None:
        nodes = json.loads(t.build_json())
        assert [n["name"] for n in nodes].count("region") == 1
        return
    with pytest.raises(ValueError, match=error):
        t.build_json()
    with pytest.raises(ValueError, match=error):
        t.execute(config=q.QueltConfig(api_url="http://127.0.0.1:9", timeout_seconds=1))


def test_clash_inside_one_table_and_through_later_joins():
    clashing = TableBuilder([sales_region(), sql_column("region", "String", "rates", "region")])
    error = clash("one reads data view 'sales', the other data view 'rates'")
    with pytest.raises(ValueError, match=error):
        clashing.build_json()
    # Joining builds the clashing side on its own first: the clash must survive that.
    t = TableBuilder([sql_column("id", "Int", "sales", "id")])
    t.join(clashing, "Cross", [], None)
    t.join(TableBuilder([sql_column("other", "Int", "sales", "other")]), "Cross", [], None)
    with pytest.raises(ValueError, match=error):
        t.build_json()


# ---------------------------------------------------------------- other nodes that share a name


def regions():
    return TableBuilder(
        [sql_column("region", "String", "sales", "region"), sql_column("amount", "Float", "sales", "x")]
    )


def tree(name, keys):
    return regions().breakdown(name, keys, [("amount", "sum")]).to_table_builder()


# Each returns a builder whose graph holds two different nodes of one name, and that name.
def two_breakdowns():
    t = tree("B", ["region"])
    return t.join(tree("B", []), "Left", [(col("PARENT_NODE_ID"), right_col("NODE_ID"))], None), "B"


def two_detached_tables():
    t = regions().detach("snap")
    return t.join(regions().filter(col("amount") > q.lit_float(0.0)).detach("snap"), "Cross", [], None), "snap"


def a_table_named_like_its_source_column():
    return regions().set_table_name("region"), "region"


def a_table_named_like_an_earlier_table():
    t = regions()
    earlier = t.current_table_name()
    t.group_by("region", [("amount", "sum")])
    other = regions().filter(col("amount") > q.lit_float(0.0)).set_table_name(earlier)
    return t.join(other, "Left", [(col("region"), right_col("region"))], None), earlier


def a_builder_changed_after_it_was_joined():
    t, r = TableBuilder([sql_column("id", "Int", "sales", "id")]), regions()
    t.join(r, "Cross", [], None)
    r.filter(col("amount") > q.lit_float(0.0))  # r.copy() in the first join would keep the two apart
    return t.join(r, "Cross", [], None), r.current_table_name()


NAME_CLASH_CASES = [
    ("two breakdowns", two_breakdowns, "both are Table nodes but differ in value_nodes"),
    ("two detach", two_detached_tables, "both are Table nodes but differ in value_nodes"),
    (
        "set_table_name: a source's name",
        a_table_named_like_its_source_column,
        "one is a SqlValueNode, the other a Table",
    ),
    (
        "set_table_name: a table's name",
        a_table_named_like_an_earlier_table,
        "both are Table nodes but differ in table_operations",
    ),
    (
        "a builder changed after a join took it",
        a_builder_changed_after_it_was_joined,
        "both are Table nodes but differ in table_operations",
    ),
]


@pytest.mark.parametrize(
    ("make", "difference"), [c[1:] for c in NAME_CLASH_CASES], ids=[c[0] for c in NAME_CLASH_CASES]
)
def test_different_nodes_sharing_a_name(make, difference):
    t, name = make()
    error = message(f"Two different nodes are named '{name}': {difference}; give them distinct names")
    with pytest.raises(ValueError, match=error):
        t.build_json()
    with pytest.raises(ValueError, match=error):
        t.execute(config=q.QueltConfig(api_url="http://127.0.0.1:9", timeout_seconds=1))


def test_identical_nodes_sharing_a_name_are_one():
    t = regions().set_table_name("sales")
    both = TableBuilder.union([t, t.copy(), t])
    assert [n["name"] for n in json.loads(both.build_json())].count("sales") == 1
    # A breakdown of one table joined back to it: the table's nodes meet again.
    base = regions().filter(col("amount") > q.lit_float(0.0))
    totals = base.copy().breakdown("T", ["region"], [("amount", "sum")]).to_table_builder()
    base.join(totals, "Left", [(col("region"), right_col("NODE_NAME"))], None)
    assert len(json.loads(base.build_json())) > 1


# ---------------------------------------------------------------- join suffixes that clash again


def table(*names):
    return TableBuilder([sql_column(n, "Int", "v", n.upper()) for n in names])


def join(left, right, suffix):
    left.join(right, "Inner", [(col("region"), right_col("region"))], suffix)


def with_columns_from(left, right, _suffix):
    left.with_columns_from(right, [("total", right_col("amount"))], "Left", [(col("region"), col("region"))])


JOIN_CLASH_CASES = [
    (
        "join: suffixed right column meets a left column",
        join,
        ("region", "region_r"),
        ("region",),
        "_r",
        "region_r",
    ),
    ("join: the default suffix", join, ("region", "region_right"), ("region",), None, "region_right"),
    ("join: suffixed right column meets a right column", join, ("region",), ("region", "region_r"), "_r", "region_r"),
    (
        "with_columns_from",
        with_columns_from,
        ("region", "region_right"),
        ("region", "amount"),
        None,
        "region_right",
    ),
]


@pytest.mark.parametrize(
    ("entry", "left", "right", "suffix", "clash"),
    [c[1:] for c in JOIN_CLASH_CASES],
    ids=[c[0] for c in JOIN_CLASH_CASES],
)
def test_join_suffix_clash(entry, left, right, suffix, clash):
    t = table(*left)
    before = t.build_json()
    with pytest.raises(ValueError, match=f"'{clash}'.*suffix"):
        entry(t, table(*right), suffix)
    assert t.build_json() == before
    assert t.list_current_columns() == list(left)


@pytest.mark.parametrize(
    ("left", "right", "suffix", "clash"),
    [
        (("region", "amount"), ("region",), "_r", None),
        (("region", "amount"), ("region", "amount"), "_amount", None),
        (("region", "region_r"), ("region",), "_r", "region_r"),
        (("region",), ("amount", "amount_x"), "_x", None),
        (("amount",), ("amount", "amount_r"), "_r", "amount_r"),
    ],
    ids=["no clash", "suffix makes a new name", "meets a left column", "no common column", "meets a right column"],
)
def test_join_branches_suffix_clash(left, right, suffix, clash):
    t = table("region", "amount", "region_r", "amount_r", "amount_x")
    context = t.fork()
    context.add_branch().select_columns(list(left)).finish_branch()
    context.add_branch().select_columns(list(right)).finish_branch()
    if clash is None:
        context.join_branches(0, 1, "Inner", [], suffix)
        context.union()
        assert [n["spec"]["type"] for n in json.loads(t.build_json())].count("Join") == 1
        return
    with pytest.raises(ValueError, match=f"'{clash}'.*suffix"):
        context.join_branches(0, 1, "Inner", [], suffix)
    # The fork kept both branches: the union reads two tables and joins none.
    context.union()
    nodes = json.loads(t.build_json())
    kinds = [n["spec"]["type"] for n in nodes]
    assert "Join" not in kinds
    assert len(next(n for n in nodes if n["spec"]["type"] == "Union")["spec"]["inputs"]) == 2


@pytest.mark.parametrize("mode", ["Semi", "Anti"])
def test_semi_and_anti_joins_output_no_right_columns(mode):
    t = table("region", "region_r")
    t.join(table("region"), mode, [], "_r")
    assert t.list_current_columns() == ["region", "region_r"]
