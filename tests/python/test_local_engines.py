"""Every engine gives the same rows: random graphs made with the builder API over small random tables.

The number of examples is QUELT_ENGINE_EXAMPLES (40 by default) for the engines of this machine, and
QUELT_SPARK_EXAMPLES (8 by default: each Spark query costs a few jobs) for spark against duckdb; to search longer:
    QUELT_ENGINE_EXAMPLES=2000 .venv/bin/python -m pytest tests/python/test_local_engines.py
"""

import json
import math
import os

import duckdb
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_float, lit_int, lit_str, when_condition

ENGINES = quelt_local.backends.names()
LOCAL_ENGINES = [e for e in ENGINES if e != "spark"]
EXAMPLES = int(os.environ.get("QUELT_ENGINE_EXAMPLES", "40"))
SPARK_EXAMPLES = int(os.environ.get("QUELT_SPARK_EXAMPLES", "8"))

KEYS = st.one_of(st.none(), st.integers(-2, 3))
TEXTS = st.sampled_from([None, "", "a", "b", "B", "a b"])
FLOATS = st.one_of(st.none(), st.sampled_from([0.0, -0.0, 1.5, -2.25, 1e10, 3.0, 1e-9, math.nan, math.inf, -math.inf]))
BOOLS = st.one_of(st.none(), st.booleans())
T1 = st.lists(st.tuples(KEYS, TEXTS, FLOATS, KEYS, BOOLS), max_size=8)
T2 = st.lists(st.tuples(KEYS, TEXTS, FLOATS), max_size=5)
T1_COLUMNS = [("k", "Int"), ("g", "String"), ("x", "Float"), ("n", "Int"), ("b", "Bool")]


def database(rows1, rows2) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute("CREATE TABLE t1 (k BIGINT, g VARCHAR, x DOUBLE, n BIGINT, b BOOLEAN)")
    con.execute("CREATE TABLE t2 (k BIGINT, h VARCHAR, y DOUBLE)")
    if rows1:
        con.executemany("INSERT INTO t1 VALUES (?, ?, ?, ?, ?)", rows1)
    if rows2:
        con.executemany("INSERT INTO t2 VALUES (?, ?, ?)", rows2)
    return con


def t1() -> q.TableBuilder:
    return q.TableBuilder([q.sql_column(name, kind, "t1", name) for name, kind in T1_COLUMNS])


def t2() -> q.TableBuilder:
    return q.TableBuilder(
        [
            q.sql_column("k2", "Int", "t2", "k"),
            q.sql_column("h", "String", "t2", "h"),
            q.sql_column("y", "Float", "t2", "y"),
        ]
    )


# Operations that keep t1's columns (and may add some).
FILTERS = [
    lambda: col("x") > lit_float(0.0),
    lambda: col("g") == lit_str("a"),
    lambda: col("k") <= lit_int(1),
    lambda: (col("x") > lit_float(1.0)) | (col("g") == lit_str("b")),
    lambda: ~(col("n") > lit_int(0)),
    lambda: col("b"),
    lambda: col("g").contains("a"),
]
COLUMNS = [
    lambda: col("x") * lit_float(2.0),
    lambda: col("k") + col("n"),
    lambda: col("g") + lit_str("!"),
    lambda: when_condition(col("x") > lit_float(0.0)).then(lit_int(1)).otherwise(lit_int(0)),
    lambda: col("x").abs(),
    lambda: col("g").uppercase(),
    lambda: col("n").sum(),
    lambda: col("k").max().over(partition_by=[col("g")]),
    lambda: col("x").round(1),
    lambda: col("g").coalesce([lit_str("?")]),
]
SORT_KEYS = ["k", "g", "x", "n", "b"]


@st.composite
def prefix(draw):
    """0-3 operations that keep t1's columns."""
    ops = []
    for i in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["filter", "column", "sort"]))
        if kind == "filter":
            ops.append(("filter", draw(st.integers(0, len(FILTERS) - 1))))
        elif kind == "column":
            ops.append(("column", draw(st.integers(0, len(COLUMNS) - 1)), f"c{i}"))
        else:
            key = draw(st.sampled_from(SORT_KEYS))
            spec = {"column": key, "order": draw(st.sampled_from(["asc", "desc"])), "nulls_last": draw(st.booleans())}
            ops.append(("sort", spec, draw(st.one_of(st.none(), st.integers(0, 4)))))
    return ops


def apply(t, ops):
    for op in ops:
        if op[0] == "filter":
            t = t.filter(FILTERS[op[1]]())
        elif op[0] == "column":
            t = t.with_column(op[2], COLUMNS[op[1]]())
        else:
            t = t.sort([op[1]])
            if op[2] is not None:
                t = t.limit(op[2])
    return t


SHAPES = ["none", "group_by", "join", "union", "fork", "partition", "unpivot", "breakdown"]


def shape(t, kind, mode):
    if kind == "group_by":
        return t.group_by("g", [("x", "sum"), ("n", "avg"), ("k", "median")])
    if kind == "join":
        on = [] if mode == "Cross" else [(col("k"), col("k2"))]
        return t.join(t2(), mode, on, None)
    if kind == "union":
        other = t1().filter(col("k") > lit_int(0)).with_column("extra", lit_int(7))
        return q.TableBuilder.union([t, other])
    if kind == "fork":
        context = t.fork()
        context.add_branch().filter(col("x") > lit_float(0.0)).finish_branch()
        context.add_branch().group_by("g", [("n", "sum")]).finish_branch()
        context.join_branches(0, 1, mode if mode != "Cross" else "Left", [(col("g"), col("g"))], "_tot")
        return context.union()
    if kind == "partition":
        context = t.partition()
        context.create_branch(col("x") > lit_float(1.0)).with_column("band", lit_str("big")).finish_branch()
        context.create_branch(col("g") == lit_str("a")).with_column("band", lit_str("a")).finish_branch()
        context.branch_remaining().with_column("band", lit_str("rest")).finish_branch()
        return context.union()
    if kind == "unpivot":
        u = t.unpivot_builder().add_retained_column("k").add_column_mapping("x", "value")
        u = u.add_column_mapping("n", "value").with_write_unpivoted_column_name("attr").with_index_name("row")
        return u.into_table()
    if kind == "breakdown":
        return t.breakdown("B", ["g", "b"], [("x", "sum"), ("n", "avg")]).to_table_builder()
    return t


def cell(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        return float(f"{value:.9g}") if value != 0 else 0.0
    return value


def rows(frame: pl.DataFrame):
    return [tuple(cell(v) for v in row) for row in frame.iter_rows()]


GRAPHS = {
    "rows1": T1,
    "rows2": T2,
    "ops": prefix(),
    "kind": st.sampled_from(SHAPES),
    "mode": st.sampled_from(["Left", "Right", "Inner", "Full", "Semi", "Anti", "Cross"]),
}


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(**GRAPHS)
def test_every_engine_gives_the_same_rows(rows1, rows2, ops, kind, mode):
    same_everywhere(LOCAL_ENGINES, rows1, rows2, ops, kind, mode)


@settings(max_examples=SPARK_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(**GRAPHS)
def test_spark_gives_the_same_rows(spark_session, rows1, rows2, ops, kind, mode):
    same_everywhere(["duckdb", "spark"], rows1, rows2, ops, kind, mode)


def same_everywhere(engines, rows1, rows2, ops, kind, mode):
    graph = shape(apply(t1(), ops), kind, mode).build_json()
    con = database(rows1, rows2)
    catalog = quelt_local.Catalog(con)
    results = {}
    for engine in engines:
        try:
            frame = quelt_local.run(graph, catalog=catalog, engine=engine)
            results[engine] = (frame.columns, [str(t) for t in frame.dtypes], rows(frame))
        except quelt_local.GraphError as e:
            results[engine] = ("error", e.node, e.kind)
    first = results[engines[0]]
    for engine in engines[1:]:
        assert results[engine] == first, engine
    con.close()


def test_a_fixed_graph_of_every_shape_computes(engine):
    """The same shapes once, so that a shape no engine can compute fails here rather than by chance."""
    con = database([(1, "a", 1.5, 2, True), (2, "b", -2.25, None, False), (None, None, None, 1, None)], [(1, "a", 1.0)])
    catalog = quelt_local.Catalog(con)
    for kind in SHAPES:
        for mode in ["Left", "Full", "Cross"] if kind in ("join", "fork") else ["Inner"]:
            graph = shape(apply(t1(), [("filter", 0), ("column", 1, "c0")]), kind, mode).build_json()
            assert quelt_local.run(graph, catalog=catalog, engine=engine).height >= 0


# ------------------------------------------------------------------------------- limits


@pytest.fixture(scope="module")
def big():
    con = duckdb.connect()
    con.execute("CREATE TABLE big AS SELECT range AS k, (range * 7) % 1000 AS v FROM range(300000)")
    yield con
    con.close()


def cross_of_big() -> q.TableBuilder:
    left = q.TableBuilder([q.sql_column("k", "Int", "big", "k")])
    right = q.TableBuilder([q.sql_column("v", "Int", "big", "v")])
    return left.join(right, "Cross", [], None).group_by("k", [("v", "sum")])


def test_duckdb_past_its_deadline_is_interrupted(big):
    with pytest.raises(quelt_local.GraphError, match=r"took longer than the time limit of 0\.5 seconds"):
        quelt_local.run_builder(cross_of_big(), catalog=quelt_local.Catalog(big), engine="duckdb", timeout=0.5)


def test_duckdb_past_its_memory_limit_fails(tmp_path):
    path = str(tmp_path / "big.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE big AS SELECT range AS k FROM range(300000)")
    sorted_values = q.TableBuilder([q.sql_column("k", "Int", "big", "k")]).with_column("s", col("k").sort(True))
    with quelt_local.Catalog(path) as catalog, pytest.raises(quelt_local.GraphError, match="memory limit"):
        quelt_local.run_builder(sorted_values, catalog=catalog, engine="duckdb", memory_limit=8 << 20)


def test_a_connection_passed_in_keeps_its_settings(big):
    before = big.execute("SELECT current_setting('memory_limit'), current_setting('temp_directory')").fetchone()
    quelt_local.run_builder(
        q.TableBuilder([q.sql_column("k", "Int", "big", "k")]).limit(1), catalog=quelt_local.Catalog(big)
    )
    assert big.execute("SELECT current_setting('memory_limit'), current_setting('temp_directory')").fetchone() == before


def test_polars_refuses_a_plan_larger_than_it_computes(big):
    with pytest.raises(quelt_local.GraphError, match=r"90,000,000,000 rows, more than the 1,000,000,000"):
        quelt_local.run_builder(cross_of_big(), catalog=quelt_local.Catalog(big), engine="polars")


@pytest.mark.parametrize("limits", [{"memory_limit": 0}, {"memory_limit": 1.5}, {"timeout": -1}, {"timeout": True}])
def test_limits_must_be_positive_numbers(limits):
    with pytest.raises(ValueError, match="must be a positive number"):
        quelt_local.run([], **limits)


def test_to_sql_names_a_cte_after_each_node():
    t = q.TableBuilder(
        [q.sql_column("region", "String", "sales", "region"), q.sql_column("qty", "Int", "sales", "qty")]
    )
    t = t.filter(col("qty") > lit_int(2)).group_by("region", [("qty", "sum")])
    names = [n["name"] for n in json.loads(t.build_json()) if n["spec"]["type"] != "SqlValueNode"]
    for sql in (quelt_local.to_sql(t, catalog=quelt_local.sample_catalog()), quelt_local.to_sql(t)):
        assert all(f'"{name}" AS (' in sql for name in names)
        assert sql.rstrip().endswith('"__quelt_o0" ASC')
    assert "SELECT" in quelt_local.to_sql(t, dialect="spark")
    with pytest.raises(ValueError, match="unknown SQL dialect 'cobol'"):
        quelt_local.to_sql(t, dialect="cobol")
