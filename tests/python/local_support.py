"""Shared helpers for the local engine tests.

- `db`/`catalog`: a small DuckDB database (tables `t`, `dim`, `wide`) with nulls, NaN and duplicates, and the
  Catalog over it.
- Graph JSON written by hand: `sql`, `table`, `fork`, `join`, `group_by`, `union`, `unpivot` build node
  dicts; `c`, `i`, `f`, `s`, `b` build expressions.
- Oracles: `same(frame, expected_rows_or_frame, ordered=...)` compares results; `Oracle.check(builder_or_graph,
  sql, ordered=...)` runs the engine and the same computation written as DuckDB SQL on the same data.
"""

from __future__ import annotations

import math
import os
from typing import Any

import duckdb
import polars as pl
import pytest

import _quelt_rs as q
import quelt_local

T_ROWS = [
    # id, g, x, y, s, flag
    (1, "a", 10, 1.5, "apple", True),
    (2, "a", 20, None, "Avocado", False),
    (3, "b", None, 2.5, "", None),
    (4, "b", 40, float("nan"), None, True),
    (5, None, 50, -3.0, "banana", False),
    (6, "c", 60, 4.0, "cherry", True),
]
DIM_ROWS = [("a", "Alpha", 1.0), ("b", "Beta", 2.0), ("d", "Delta", 4.0), (None, "Nothing", 0.0)]


def make_db() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id BIGINT, g VARCHAR, x BIGINT, y DOUBLE, s VARCHAR, flag BOOLEAN)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", T_ROWS)
    con.execute("CREATE TABLE dim (g VARCHAR, name VARCHAR, w DOUBLE)")
    con.executemany("INSERT INTO dim VALUES (?, ?, ?)", DIM_ROWS)
    con.execute(
        "CREATE TABLE wide AS SELECT * FROM (VALUES (1, 10, 20.5, 'p'), (2, NULL, 21.5, 'q'), (3, 30, NULL, NULL))"
        " v(id, a, b, c)"
    )
    return con


T_COLUMNS = [("id", "Int"), ("g", "String"), ("x", "Int"), ("y", "Float"), ("s", "String"), ("flag", "Bool")]


def t_builder(columns=T_COLUMNS) -> q.TableBuilder:
    """A TableBuilder over data view t with the given (column, data type) pairs."""
    return q.TableBuilder([q.sql_column(name, kind, "t", name) for name, kind in columns])


def dim_builder() -> q.TableBuilder:
    """A TableBuilder over data view dim. Source nodes are named by their column and one name makes one node
    in a graph, so the key column g is read as dim_g and renamed."""
    return q.TableBuilder(
        [
            q.sql_column("dim_g", "String", "dim", "g"),
            q.sql_column("name", "String", "dim", "name"),
            q.sql_column("w", "Float", "dim", "w"),
        ]
    ).rename("dim_g", "g")


# ------------------------------------------------------------ graph JSON by hand


def c(name: str, node: str | None = None) -> dict:
    return {"Value": {"Node": name if node is None else [node, name]}}


def i(value: int) -> dict:
    return {"Value": {"Int": value}}


def f(value: float | None) -> dict:
    return {"Value": {"Dec": value}}


def s(value: str) -> dict:
    return {"Value": {"String": value}}


def b(value: bool) -> dict:
    return {"Value": {"Bool": value}}


def node(name: str, kind: str, **fields: Any) -> dict:
    return {"name": name, "spec": {"type": kind, **fields}}


def sql(name: str, view: str, projection: str, data_type: str, column: str | None = None) -> dict:
    return node(
        name,
        "SqlValueNode",
        sql_projection=projection,
        data_view_name=view,
        data_type=data_type,
        column_name=column if column is not None else name,
    )


def sources(view: str, columns, prefix: str = "") -> list[dict]:
    return [sql(prefix + name, view, name, kind, name) for name, kind in columns]


def table(name: str, value_nodes: list, ops: list | None = None) -> dict:
    return node(name, "Table", value_nodes=value_nodes, table_operations=ops or [])


def fork(name: str, value_nodes: list) -> dict:
    return node(name, "Fork", value_nodes=value_nodes)


def join(name, left, right, mode, keys, suffix="_right") -> dict:
    return node(
        name,
        "Join",
        left=left,
        right=right,
        join_mode=mode,
        join_on=keys,
        suffix=suffix,
        left_branch_name=None,
        right_branch_name=None,
    )


def group_by(name, attributes, aggregations, condition="True") -> dict:
    return node(name, "GroupBy", attributes=attributes, value_nodes=aggregations, filter=condition)


def union(name, inputs, columns=None) -> dict:
    return node(name, "Union", inputs=inputs, columns=columns)


def unpivot(name, retained, mappings, col_name=None, col_type=None, attr_index=None, index=None) -> dict:
    return node(
        name,
        "Unpivot",
        retained_columns=retained,
        column_mappings=mappings,
        write_unpivoted_column_name=col_name,
        write_unpivoted_column_type=col_type,
        attribute_index_name=attr_index,
        index_name=index,
    )


def refs(node_name: str, columns) -> list:
    return [[node_name, column] if column != node_name else column for column in columns]


def base_graph(columns=T_COLUMNS, name: str = "base") -> list[dict]:
    """The source columns of view t and a table `name` reading them."""
    return [*sources("t", columns), table(name, [col for col, _ in columns])]


# -------------------------------------------------------------------- comparing


def _cell(value: Any) -> Any:
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        return round(value, 9)
    return value


def rows(frame: pl.DataFrame) -> list[tuple]:
    return [tuple(_cell(v) for v in row) for row in frame.iter_rows()]


def same(
    actual: pl.DataFrame,
    expected: pl.DataFrame | list[tuple],
    *,
    ordered: bool = True,
    columns: list[str] | None = None,
) -> None:
    if isinstance(expected, pl.DataFrame):
        assert actual.columns == expected.columns
        expected_rows = rows(expected)
    else:
        if columns is not None:
            assert actual.columns == columns
        expected_rows = [tuple(_cell(v) for v in row) for row in expected]
    got = rows(actual)
    if not ordered:
        got, expected_rows = sorted(got, key=repr), sorted(expected_rows, key=repr)
    assert got == expected_rows


class Oracle:
    """Runs a graph with the engine and the same computation as DuckDB SQL over one database."""

    def __init__(self, con: duckdb.DuckDBPyConnection):
        self.con = con
        self.catalog = quelt_local.Catalog(con)

    def run(self, graph, **kwargs) -> pl.DataFrame:
        if isinstance(graph, q.TableBuilder):
            return quelt_local.run_builder(graph, catalog=self.catalog, **kwargs)
        return quelt_local.run(graph, catalog=self.catalog, **kwargs)

    def sql(self, query: str) -> pl.DataFrame:
        return pl.DataFrame(self.con.cursor().sql(query))

    def check(self, graph, query: str, *, ordered: bool = False) -> pl.DataFrame:
        result = self.run(graph)
        same(result, self.sql(query), ordered=ordered)
        return result


@pytest.fixture(params=quelt_local.backends.names())
def engine(request, monkeypatch):
    """Runs a test once per engine (through QUELT_LOCAL_ENGINE, which every run without `engine=` reads)."""
    if request.param == "spark":
        request.getfixturevalue("spark_session")
    monkeypatch.setenv("QUELT_LOCAL_ENGINE", request.param)
    return request.param


@pytest.fixture(scope="session")
def spark_session():
    """The one local Spark session of the whole test run (the spark engine's own, made on first use), with one
    shuffle partition: the tests' tables have a few rows, and each partition costs a task."""
    if os.environ.get("QUELT_SKIP_SPARK"):
        pytest.skip("QUELT_SKIP_SPARK is set (the wheel's run: the tree's run computes on Spark)")
    from quelt_local.backends.spark import local_session

    session = local_session()
    session.conf.set("spark.sql.shuffle.partitions", "1")
    return session


@pytest.fixture
def db():
    con = make_db()
    yield con
    con.close()


@pytest.fixture
def oracle(db):
    return Oracle(db)


@pytest.fixture(scope="module")
def sample():
    """The bundled sample data with its Oracle."""
    return Oracle(quelt_local.sample_database())


def interrupted(command: list[str], ready: str, cwd: Any = None, seconds: float = 90) -> tuple[int, str, str]:
    """(exit status, standard output after `ready`, standard error) of a child process sent one SIGINT while
    its work, which would take minutes, is well under way: some seconds after it printed the line `ready`."""
    import signal
    import subprocess

    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        first = child.stdout.readline()
        assert first == ready + "\n", first + (child.stderr.read() if child.stderr else "")
        with pytest.raises(subprocess.TimeoutExpired):
            child.wait(3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=seconds)
    finally:
        child.kill()
        child.wait()
    return child.returncode, out, err
