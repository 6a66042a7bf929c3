"""Ctrl-C during a long run: one KeyboardInterrupt, at once, with nothing re-run; the next run works."""

import os
import sys
import textwrap

import pytest
from local_support import interrupted

CHILD = textwrap.dedent(
    """
    import sys
    import duckdb
    import quelt_local
    from quelt_local.backends import duckdb as on_duckdb, polars as on_polars

    engine, work = sys.argv[1], sys.argv[2]


    def searched(*args, **kwargs):
        print("searched for the failing node", flush=True)
        raise AssertionError("searched")


    on_duckdb.Run.locate = on_polars.Run.locate = searched


    def node(name, kind, **fields):
        return {"name": name, "spec": {"type": kind, **fields}}


    def source(name, view, projection):
        fields = {"sql_projection": projection, "data_view_name": view, "data_type": "Int", "column_name": name}
        return node(name, "SqlValueNode", **fields)


    def graph(view, projection):
        return [
            source("k", view, projection),
            node("base", "Table", value_nodes=["k"], table_operations=[]),
            node("total", "GroupBy", attributes=[], value_nodes=[{"Sum": ["base", "k"]}], filter="True"),
        ]


    def grouping(view):
        return [
            source("k", view, "k"),
            source("v", view, "k % 13"),
            node("base", "Table", value_nodes=["k", "v"], table_operations=[]),
            node("total", "GroupBy", attributes=[["base", "k"]], value_nodes=[{"Median": ["base", "v"]}],
                 filter="True"),
        ]


    if engine == "spark":
        from quelt_local.backends import spark as on_spark
        on_spark.SparkRun.locate = searched
        session = on_spark.local_session()
        session.sql("SELECT id AS k FROM range(1000000000000)").createOrReplaceTempView("big")
        session.sql("SELECT id AS k FROM range(10)").createOrReplaceTempView("small")
        catalog = quelt_local.Catalog(spark=session)
        projection = "k % 1000"
    else:
        con = duckdb.connect()
        rows = 10**9 if work == "reading" else 2 * 10**7
        con.execute(f"CREATE VIEW big AS SELECT range AS k FROM range({rows})")
        con.execute("CREATE TABLE small AS SELECT range AS k FROM range(10)")
        catalog = quelt_local.Catalog(con)
        projection = "(hash(md5(k::VARCHAR)) % 1000)::BIGINT"
    quelt_local.run(graph("small", projection), catalog=catalog, engine=engine)  # the engine warmed up
    caught = 0
    try:
        print("running", flush=True)
        try:
            long = graph("big", projection) if work == "reading" else grouping("big")
            quelt_local.run(long, catalog=catalog, engine=engine)
            print("finished", flush=True)
        except KeyboardInterrupt as e:
            caught += 1
            assert e.__context__ is None or e.__suppress_context__, repr(e.__context__)
            for _ in range(20):  # the handler's own work is not interrupted again
                sum(range(10000))
    except KeyboardInterrupt:
        print("interrupted again", flush=True)
    print("caught", caught, flush=True)
    again = quelt_local.run(graph("small", "k"), catalog=catalog, engine=engine)
    print("next run", again.item(), flush=True)
    """
)


@pytest.mark.parametrize(
    ("engine", "work"),
    [
        ("duckdb", "reading"),
        ("polars", "reading"),  # its sources, read from DuckDB
        ("polars", "grouping"),  # twenty million groups: a step Polars does not stop midway
        ("spark", "reading"),
    ],
)
def test_one_interrupt_stops_the_run_and_the_next_run_works(engine, work, tmp_path):
    if engine == "spark" and os.environ.get("QUELT_SKIP_SPARK"):
        pytest.skip("QUELT_SKIP_SPARK is set")
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    status, out, err = interrupted([sys.executable, str(script), engine, work], "running")
    assert out.splitlines() == ["caught 1", "next run 45"], out + err
    assert status == 0, err
    assert "Traceback" not in err, err
