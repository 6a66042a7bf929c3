"""The spark engine: data views of a Spark session, the projections it allows, its settings, Spark Connect.

The computed tests run on spark through the `engine` fixture; these are what only Spark has.
"""

import datetime

import duckdb
import polars as pl
import pytest
from local_support import T_COLUMNS, make_db, node, same, t_builder, table

import quelt_local
from _quelt_rs import col, lit_date, lit_datetime, lit_int, lit_str
from conftest import run_python


@pytest.fixture(scope="module")
def spark_catalog(spark_session):
    """A catalog over the session: its temporary view `t` and, by a mapping, the global view `global_temp.gt`;
    both hold the rows of the test database's table t."""
    arrow = make_db().sql("SELECT * FROM t").to_arrow_table()
    frame = spark_session.createDataFrame(arrow)
    frame.createOrReplaceTempView("t")
    frame.createOrReplaceGlobalTempView("gt")
    yield quelt_local.Catalog(spark=spark_session, spark_tables={"mapped": "global_temp.gt"})
    spark_session.catalog.dropTempView("t")
    spark_session.catalog.dropGlobalTempView("gt")


def graph(view="t"):
    t = quelt_local_builder(view)
    return t.filter(col("x") > lit_int(10)).group_by("g", [("x", "sum"), ("y", "avg")]).sort(["g"])


def quelt_local_builder(view):
    import _quelt_rs as q

    columns = [q.sql_column(name, kind, view, name) for name, kind in T_COLUMNS]
    columns.append(q.sql_column("twice", "Int", view, "x * 2 + id"))
    return q.TableBuilder(columns)


@pytest.mark.parametrize("view", ["t", "mapped"])
def test_a_spark_catalog_reads_the_sessions_views(spark_catalog, oracle, view):
    expected = oracle.run(graph("t"), engine="duckdb")
    same(quelt_local.run_builder(graph(view), catalog=spark_catalog, engine="spark"), expected)
    rows = quelt_local.run_builder(quelt_local_builder(view), catalog=spark_catalog, engine="spark")
    same(rows, oracle.run(quelt_local_builder("t"), engine="duckdb"))  # in view order


@pytest.mark.parametrize(
    "projection, reason",
    [
        ("reflect('java.lang.System', 'getenv', 'HOME')", "calls the function 'reflect'"),
        ("java_method('java.lang.Runtime', 'getRuntime')", "calls the function 'java_method'"),
        ("input_file_name()", "calls the function 'input_file_name'"),
        ("explode(array(x, x))", "calls the function 'explode'"),
        ("current_user()", "calls the function 'current_user'"),
        ("current_user", "calls the function 'current_user'"),
        ("current_path()", "calls the function 'current_path'"),
        ("current_timezone()", "calls the function 'current_timezone'"),
        ("from_protobuf(s, 'M', '/etc/passwd')", "calls the function 'from_protobuf'"),
        ("to_protobuf(s, 'M', '/etc/passwd')", "calls the function 'to_protobuf'"),
        ("(SELECT max(x) FROM t)", "contains"),
        ("x FROM t", "does not parse"),
        ("x; DROP VIEW t", "is not one expression"),
        ("*", "contains star syntax"),
        ("global_temp.gt.x", "reads the qualified name"),
        ("x AS y", "contains alias syntax"),
        ("my_function(x)", "calls the function 'my_function'"),
        ("cast(x AS my_type)", "my_type"),
    ],
)
def test_projections_outside_the_allow_list_are_refused(spark_catalog, projection, reason):
    import _quelt_rs as q

    t = q.TableBuilder([q.sql_column("v", "Int", "t", projection)])
    with pytest.raises(quelt_local.GraphError, match="the SQL projection") as raised:
        quelt_local.run_builder(t, catalog=spark_catalog, engine="spark")
    assert reason in str(raised.value)


def test_only_functions_of_the_known_families_are_allowed():
    from quelt_local import spark_catalog

    class Session:
        """Lists built-in functions as SHOW SYSTEM FUNCTIONS does, one a newer Spark might add among them."""

        def sql(self, text):
            assert text == "SHOW SYSTEM FUNCTIONS"
            return self

        def collect(self):
            return [(name,) for name in ["abs", "Upper", "date_add", "sum", "lag", "current_path", "a_new_function"]]

    assert spark_catalog.builtin_functions(Session()) == {"abs", "upper", "date_add", "sum", "lag"}


def test_an_unknown_view_and_a_value_that_cannot_be_read_name_their_node(spark_catalog):
    import _quelt_rs as q

    with pytest.raises(quelt_local.GraphError, match=r"unknown data view 'tt'.*closest: 't'"):
        quelt_local.run_builder(q.TableBuilder([q.sql_column("v", "Int", "tt", "x")]), catalog=spark_catalog)
    with pytest.raises(quelt_local.GraphError, match="the value 'apple' cannot be read as Int") as raised:
        quelt_local.run_builder(q.TableBuilder([q.sql_column("v", "Int", "t", "s")]), catalog=spark_catalog)
    assert raised.value.node == "v"


def test_integer_overflow_fails_and_a_session_that_wraps_is_refused(spark_session, oracle):
    huge = t_builder().with_column("big", col("x") * lit_int(2**62))
    with pytest.raises(quelt_local.GraphError, match=r"does not fit Int \(64 bits\)") as raised:
        oracle.run(huge, engine="spark")
    assert raised.value.kind.endswith("WithColumns")
    spark_session.conf.set("spark.sql.ansi.enabled", "false")
    try:
        with pytest.raises(quelt_local.GraphError, match=r"spark\.sql\.ansi\.enabled=false"):
            oracle.run(t_builder(), engine="spark")
    finally:
        spark_session.conf.set("spark.sql.ansi.enabled", "true")


def test_texts_that_spark_would_substitute_stay_as_written(spark_session, oracle):
    t = t_builder().select_columns(["id"]).with_column("v", lit_str("${env:HOME} ${spark.app.name}$"))
    assert oracle.run(t, engine="spark")["v"].to_list() == ["${env:HOME} ${spark.app.name}$"] * 6
    named = oracle.run(t_builder().rename("g", "${env:HOME}").set_table_name("${spark.app.name}"), engine="spark")
    assert (
        named.columns[1] == "${env:HOME}" and named["${env:HOME}"].to_list() == oracle.run(t_builder())["g"].to_list()
    )


def test_a_session_is_for_the_spark_engine(spark_session, oracle):
    assert oracle.run(t_builder(), spark=spark_session).height == 6  # the engine follows the session
    with pytest.raises(ValueError, match="a Spark session is for the spark engine, not 'duckdb'"):
        oracle.run(t_builder(), engine="duckdb", spark=spark_session)


def test_the_service_computes_on_spark(spark_session):
    """In process (a Catalog object): the service's calculation on the shared session."""
    import _quelt_rs as q
    from quelt_local import service

    sample = quelt_local.sample_catalog()
    settings = service.Settings(catalog=sample, engine="spark", workers=1)
    assert settings.max_memory_mib is None  # a JVM cannot run under an address-space cap
    server, _ = service.start(settings, "127.0.0.1", 0)
    try:
        sales = q.TableBuilder(
            [q.sql_column("region", "String", "sales", "region"), q.sql_column("qty", "Int", "sales", "qty")]
        )
        t = sales.group_by("region", [("qty", "sum")])
        rows = t.execute(config=q.QueltConfig(api_url=server.url, timeout_seconds=120))
        assert rows == quelt_local.run_builder(t, catalog=sample, engine="duckdb").to_dicts()
    finally:
        server.shutdown()
        server.server_close()


def test_spark_connect_computes_the_same_rows(spark_session):
    """A local Spark Connect server, started by pyspark in a fresh interpreter."""
    result = run_python(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        from pyspark.sql import SparkSession
        import quelt_local
        from local_support import make_db, t_builder, rows
        from _quelt_rs import col, lit_int, lit_str

        session = SparkSession.builder.remote("local[1]").getOrCreate()
        catalog = quelt_local.Catalog(make_db())
        t = t_builder().filter(col("x") > lit_int(10)).sort(["g"])
        remote = quelt_local.run_builder(t, catalog=catalog, spark=session)
        assert type(session).__module__.startswith("pyspark.sql.connect"), type(session)
        assert rows(remote) == rows(quelt_local.run_builder(t, catalog=catalog, engine="duckdb")), remote
        print("same", remote.height)
        session.stop()
        """,
        str(__import__("pathlib").Path(__file__).parent),
        timeout=300,
    )
    assert result.stdout.strip().endswith("same 4"), result.stderr[-3000:]


@pytest.fixture
def new_york(spark_session):
    """The session's time zone set to America/New_York for one test."""
    before = spark_session.conf.get("spark.sql.session.timeZone")
    spark_session.conf.set("spark.sql.session.timeZone", "America/New_York")
    yield spark_session
    spark_session.conf.set("spark.sql.session.timeZone", before)


# Dates and times as written: one in New York's spring-forward gap, the first and last a DateTime holds, one
# before 1970.
WALL_CLOCKS = [
    datetime.datetime(2024, 1, 1, 12),
    datetime.datetime(2024, 3, 10, 2, 30),
    datetime.datetime(1, 1, 1),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 500000),
]


def test_date_times_keep_their_date_and_time_in_a_session_of_another_zone(new_york):
    import _quelt_rs as q

    con = duckdb.connect()
    con.execute("CREATE TABLE t (ts TIMESTAMPTZ, txt VARCHAR, wall TIMESTAMP)")
    con.executemany(
        "INSERT INTO t VALUES ($1::TIMESTAMP AT TIME ZONE 'UTC', $2, $1)",
        [(w, w.isoformat() + ("+01:00" if w.year > 1 else "Z")) for w in WALL_CLOCKS],
    )
    catalog = quelt_local.Catalog(con, http_views={"h": lambda p: pl.DataFrame({"at": WALL_CLOCKS})})
    t = (
        q.TableBuilder(
            [
                q.sql_column("ts", "DateTime", "t", "ts"),
                q.sql_column("day", "Date", "t", "ts"),
                q.sql_column("txt", "DateTime", "t", "txt"),
                q.sql_column("wall", "DateTime", "t", "wall"),
                q.http_column("at", "DateTime", "h", {}),
            ]
        )
        .with_column("after", col("at") >= lit_date(datetime.date(2024, 3, 10)))
        .with_column("midnight", col("day") == lit_datetime(datetime.datetime(2024, 3, 10)))
    )
    expected = quelt_local.run_builder(t, catalog=catalog, engine="duckdb")
    assert expected["ts"].to_list() == expected["at"].to_list() == WALL_CLOCKS
    assert expected["txt"].to_list()[:2] == [datetime.datetime(2024, 1, 1, 11), datetime.datetime(2024, 3, 10, 1, 30)]
    computed = quelt_local.run_builder(t, catalog=catalog, engine="spark")
    assert computed.schema == expected.schema and computed.rows() == expected.rows()

    param = [
        node("p", "GraphQlArrayParam", param_name="p", value="", data_view_name="v", data_type="DateTime"),
        table("out", ["p"]),
    ]
    result = quelt_local.run(param, params={"p": [w.isoformat() for w in WALL_CLOCKS]}, engine="spark")
    assert result.schema == {"p": pl.Datetime("us")} and result["p"].to_list() == WALL_CLOCKS


def test_instants_of_a_spark_catalog_read_in_utc(new_york):
    import _quelt_rs as q

    new_york.sql(
        "SELECT TIMESTAMP'2023-12-31 23:00:00+00:00' AS ts, '2024-01-01T00:30:00+01:00' AS txt, "
        "'2024-03-10 02:30:00' AS wall, TIMESTAMP_NTZ'2024-03-10 02:30:00.25' AS gap"
    ).createOrReplaceTempView("instants")
    try:
        columns = [
            ("ts", "DateTime", "ts"),
            ("day", "Date", "ts"),
            ("txt", "DateTime", "txt"),
            ("wall", "DateTime", "wall"),
            ("gap", "String", "gap"),
        ]
        t = q.TableBuilder([q.sql_column(name, kind, "instants", column) for name, kind, column in columns])
        result = quelt_local.run_builder(t, catalog=quelt_local.Catalog(spark=new_york), engine="spark")
    finally:
        new_york.catalog.dropTempView("instants")
    assert result.rows() == [
        (
            datetime.datetime(2023, 12, 31, 23),
            datetime.date(2023, 12, 31),
            datetime.datetime(2023, 12, 31, 23, 30),
            datetime.datetime(2024, 3, 10, 2, 30),
            "2024-03-10 02:30:00.250000",
        )
    ]
    assert result.schema["ts"] == pl.Datetime("us")
