"""Forks, partitions and unpivots made with the builders, computed locally and checked against DuckDB SQL."""

import pytest
from local_support import t_builder

from _quelt_rs import TableBuilder, col, lit_float, lit_int, lit_str, sql_column

# Every test here computes on each engine.
pytestmark = pytest.mark.usefixtures("engine")

ID_G_X = [("id", "Int"), ("g", "String"), ("x", "Int")]
WIDE_COLUMNS = [("id", "Int"), ("a", "Int"), ("b", "Float"), ("c", "String")]

# (label, first condition, second condition, the same two as SQL, whether they never both hold).
# Column x is null on row 3 and g on row 5: a comparison with them is null, and only the remaining
# branch's "does not hold, or is null" for each condition keeps such a row that no branch takes.
PARTITIONS = [
    (
        "on a column with nulls",
        lambda: col("x") > lit_int(30),
        lambda: col("x") < lit_int(15),
        ("x > 30", "x < 15"),
        True,
    ),
    ("on two columns", lambda: col("g") == lit_str("a"), lambda: col("x") >= lit_int(50), ("g = 'a'", "x >= 50"), True),
    # A row for which both conditions hold is in both branches, and not in the remaining one.
    ("overlapping", lambda: col("x") > lit_int(30), lambda: col("x") > lit_int(45), ("x > 30", "x > 45"), False),
]


@pytest.mark.parametrize(
    ("first", "second", "sql", "disjoint"), [p[1:] for p in PARTITIONS], ids=[p[0] for p in PARTITIONS]
)
def test_partition_with_a_remaining_branch(oracle, first, second, sql, disjoint):
    t = t_builder(ID_G_X)
    context = t.partition()
    context.create_branch(first()).with_column("band", lit_str("first")).finish_branch()
    context.create_branch(second()).with_column("band", lit_str("second")).finish_branch()
    context.branch_remaining().with_column("band", lit_str("rest")).finish_branch()
    context.union()
    one, two = sql
    result = oracle.check(
        t,
        f"SELECT id, g, x, 'first' AS band FROM t WHERE {one} UNION ALL "
        f"SELECT id, g, x, 'second' FROM t WHERE {two} UNION ALL "
        f"SELECT id, g, x, 'rest' FROM t WHERE ({one}) IS NOT TRUE AND ({two}) IS NOT TRUE",
    )
    assert result.columns == ["id", "g", "x", "band"]
    if disjoint:
        assert sorted(result["id"].to_list()) == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize(
    ("mode", "sql_join"), [("Left", "LEFT JOIN"), ("Inner", "JOIN"), ("Full", "FULL JOIN"), ("Anti", "ANTI JOIN")]
)
def test_fork_with_joined_branches(oracle, mode, sql_join):
    """Branch 0 (rows with x > 15, one computed column) joined with branch 1 (totals per g) on g."""
    t = t_builder(ID_G_X)
    context = t.fork()
    context.add_branch().filter(col("x") > lit_int(15)).with_column("x2", col("x") * lit_int(2)).finish_branch()
    context.add_branch().group_by("g", [("x", "sum")]).finish_branch()
    context.join_branches(0, 1, mode, [(col("g"), col("g"))], "_tot")
    context.union()
    right = "" if mode == "Anti" else ", tot.g AS g_tot, tot.x AS x_tot"
    oracle.check(
        t,
        f"SELECT big.id, big.g, big.x, big.x2{right} "
        "FROM (SELECT id, g, x, x * 2 AS x2 FROM t WHERE x > 15) big "
        f"{sql_join} (SELECT g, SUM(x) AS x FROM t GROUP BY g) tot ON big.g = tot.g",
    )


def test_fork_joins_two_branches_and_unions_the_third(oracle):
    """Branch 2 joined with branch 0 takes branch 0's place; the union stacks it with branch 1 by name."""
    t = t_builder(ID_G_X)
    context = t.fork()
    context.add_branch().select([("g", "g"), (col("x") + lit_int(1), "x1")]).finish_branch()
    context.add_branch().filter(col("g") == lit_str("b")).finish_branch()
    context.add_branch().filter(col("x") < lit_int(50)).finish_branch()
    context.join_branches(2, 0, "Inner", [(col("g"), col("g"))], "_0")
    context.union()
    oracle.check(
        t,
        "SELECT low.id, low.g, low.x, plus.g AS g_0, plus.x1 FROM (SELECT * FROM t WHERE x < 50) low "
        "JOIN (SELECT g, x + 1 AS x1 FROM t) plus ON low.g = plus.g "
        "UNION ALL BY NAME SELECT id, g, x FROM t WHERE g = 'b'",
    )


def test_fork_unioned_by_column_name(oracle):
    """Branches with other columns and types: missing columns are null, Int and Float give Float."""
    t = t_builder([("id", "Int"), ("g", "String"), ("x", "Int"), ("y", "Float"), ("flag", "Bool")])
    context = t.fork()
    context.add_branch().filter(col("flag")).with_column("label", lit_str("flagged")).drop(
        ["y", "flag"]
    ).finish_branch()
    context.add_branch().select([("id", "id"), (col("y") * lit_float(2.0), "x")]).finish_branch()
    context.add_branch().group_by("g", [("x", "sum")]).finish_branch()
    context.union()
    result = oracle.check(
        t,
        "SELECT id, g, x::DOUBLE AS x, 'flagged' AS label FROM t WHERE flag "
        "UNION ALL BY NAME SELECT id, y * 2 AS x FROM t "
        "UNION ALL BY NAME SELECT g, SUM(x)::DOUBLE AS x FROM t GROUP BY g",
    )
    assert result.columns == ["id", "g", "x", "label"]
    assert result["x"].dtype.is_float()


UNPIVOTS = [
    (
        "by name, with every generated column",
        lambda u: (
            u.add_retained_column("id")
            .add_column_mapping("a", "value")
            .add_column_mapping("b", "value")
            .with_write_unpivoted_column_name("attr")
            .with_write_unpivoted_column_type("kind")
            .with_attribute_index_name("pos")
            .with_index_name("row")
        ),
        (
            "SELECT id, value, attr, CASE attr WHEN 'a' THEN 'Int' ELSE 'Float' END AS kind, "
            "CASE attr WHEN 'a' THEN 0 ELSE 1 END AS pos, row "
            "FROM numbered UNPIVOT INCLUDE NULLS (value FOR attr IN (a, b)) ORDER BY row, pos"
        ),
    ),
    (
        "by data type",
        lambda u: (
            u.add_retained_columns(["c"])
            .add_column_mapping_by_type(["id", "b", "c", "a"], "Int", "ints")
            .with_write_unpivoted_column_name("attr")
        ),
        "SELECT c, ints, attr FROM numbered UNPIVOT INCLUDE NULLS (ints FOR attr IN (id, a)) ORDER BY row, attr = 'a'",
    ),
]


@pytest.mark.parametrize(("build", "sql"), [u[1:] for u in UNPIVOTS], ids=[u[0] for u in UNPIVOTS])
def test_unpivot_builder_against_duckdb_unpivot(oracle, build, sql):
    """One row per input row and attribute, in that order, null values kept."""
    wide = TableBuilder([sql_column(name, kind, "wide", name) for name, kind in WIDE_COLUMNS])
    t = build(wide.unpivot_builder()).into_table()
    oracle.check(
        t,
        "WITH numbered AS (SELECT id, a, b::DOUBLE AS b, c, row_number() OVER (ORDER BY id) - 1 AS row FROM wide) "
        + sql,
        ordered=True,
    )
