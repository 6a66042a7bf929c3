"""TPC-H's 22 queries written as graphs give the rows of the standard SQL on DuckDB, at scale factor 0.01.

The data (tpchgen-cli's) is made once per session in a temporary folder; bench/tpch holds the queries.
"""

from __future__ import annotations

import sys
from pathlib import Path

import duckdb
import pytest

import quelt_local

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from tpch import compare, data, queries, reference

SF = 0.01
SPARK_QUERIES = [1, 3, 6]


@pytest.fixture(scope="module")
def tpch(tmp_path_factory):
    path = data.database(SF, tmp_path_factory.mktemp("tpch"))
    con = duckdb.connect(str(path), read_only=True)
    yield quelt_local.Catalog(str(path)), con
    con.close()


def check(tpch, number: int, engine: str) -> None:
    catalog, con = tpch
    query = queries.query(number, SF)
    got = quelt_local.run_builder(query.graph(), catalog=catalog, engine=engine)
    assert compare.difference(got, con.sql(query.sql).pl(), query.order) is None


@pytest.mark.parametrize("engine", ["duckdb", "polars"])
@pytest.mark.parametrize("number", list(queries.NUMBERS))
def test_query_gives_the_sql_rows(tpch, number, engine):
    check(tpch, number, engine)


@pytest.mark.parametrize("number", SPARK_QUERIES)
def test_query_gives_the_sql_rows_on_spark(tpch, number, spark_session):
    check(tpch, number, "spark")


@pytest.mark.parametrize("number", sorted(reference.QUERIES))
def test_hand_written_polars_gives_the_sql_rows(tpch, number):
    _, con = tpch
    query = queries.query(number, SF)
    assert compare.difference(reference.run(number, con), con.sql(query.sql).pl(), query.order) is None


def test_a_difference_is_reported():
    import polars as pl

    want = pl.DataFrame({"k": ["a", "b"], "v": [1.0, 2.0]})
    assert compare.difference(want.with_columns(pl.col("v") * (1 + 1e-12)), want, ["k"]) is None
    assert "instead of" in compare.difference(want.reverse(), want, ["k"])
    assert "reference has" in compare.difference(want.with_columns(pl.col("v") * 1.001), want, [])
    assert "rows instead of" in compare.difference(want.head(1), want, [])
