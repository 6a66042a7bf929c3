"""Where source columns come from, the safety of SQL projections, and the errors a user can act on."""

import contextlib
import json
import re

import duckdb
import polars as pl
import pytest
from local_support import base_graph, c, i, make_db, node, refs, sources, sql, table

import _quelt_rs as q
import quelt_local
import quelt_local.catalog
from _quelt_rs import col, lit_int
from quelt_local.catalog import check_projection

# Both engines leave a connection passed in as it was.
ENGINES = ["polars", "duckdb"]


def assert_refused(oracle, projection: str, reason: str) -> None:
    """The projection `projection` of node p over view t is refused for `reason` (a pattern)."""
    t = q.TableBuilder([q.sql_column("p", "Int", "t", projection)])
    with pytest.raises(quelt_local.GraphError, match=f"^node 'p' \\(SqlValueNode\\): the SQL projection .* {reason}"):
        oracle.run(t)


# Columns of relations with different row counts side by side (table 'out'), and the error they give.
SIDE_BY_SIDE = {
    "views": (
        [sql("id", "t", "id", "Int"), sql("name", "dim", "name", "String"), table("out", ["id", "name"])],
        re.escape("the columns of data view 't' (6 rows) and of data view 'dim' (4 rows) cannot stand side by side"),
    ),
    "nodes": (
        [
            *base_graph([("id", "Int"), ("g", "String")]),
            table("f", refs("base", ["id"]), [{"Filter": {"Greater": [c("id"), i(3)]}}]),
            table("out", [["base", "g"], ["f", "id"]]),
        ],
        re.escape("the columns of the nodes 'base', 'f' cannot stand side by side: their row counts differ"),
    ),
}


def _after_out(*operations: dict) -> list[dict]:
    return [table("after", [["out", "id"]], list(operations))]


def _out_joined(mode: str, keep_left: bool) -> list[dict]:
    """Table 'out' on the right of a join whose left side keeps all of view t's rows, or none."""
    kept = [] if keep_left else [{"Filter": {"Greater": [c("x"), i(100)]}}]
    return [
        sql("x", "t", "x", "Int"),
        table("left", ["x"], kept),
        node(
            "j",
            "Join",
            left="left",
            right="out",
            join_mode=mode,
            join_on=[[c("x"), c("id")]],
            suffix="_r",
            left_branch_name=None,
            right_branch_name=None,
        ),
    ]


# What may follow them: operations that need none of their rows, or joins that read none of them.
FOLLOWING = {
    "nothing": [],
    "a filter true for no row": _after_out({"Filter": {"Greater": [c("id"), i(100)]}}),
    "a filter that is false": _after_out({"Filter": "False"}),
    "a limit of 0": _after_out({"Limit": {"offset": None, "limit": 0}}),
    **{f"the right side of a {m} join of no rows": _out_joined(m, False) for m in ("Semi", "Anti", "Left")},
    "the right side of a Left join": _out_joined("Left", True),
}


class TestSqlViews:
    def test_a_database_file_is_opened_read_only(self, tmp_path):
        path = tmp_path / "data.duckdb"
        with duckdb.connect(str(path)) as con:
            con.execute("CREATE TABLE v AS SELECT range AS n FROM range(3)")
        with quelt_local.Catalog(path) as catalog:
            t = q.TableBuilder([q.sql_column("n", "Int", "v", "n * 2")])
            assert quelt_local.run_builder(t, catalog=catalog)["n"].to_list() == [0, 2, 4]
            with pytest.raises(duckdb.Error, match="read-only"):
                catalog.cursor().execute("CREATE TABLE w (x INT)")

    def test_columns_of_one_view_come_from_one_query(self, oracle):
        # random() differs per query: two columns line up only if they are read together.
        t = q.TableBuilder(
            [q.sql_column("r1", "Float", "t", "random() + id"), q.sql_column("r2", "Float", "t", "random() + id")]
        )
        result = oracle.run(t.with_column("d", col("r1") - col("r2")))
        assert result.height == 6 and (result["d"].abs() < 1).all()

    def test_views_of_different_lengths_cannot_stand_side_by_side(self, oracle):
        t = q.TableBuilder([q.sql_column("id", "Int", "t", "id"), q.sql_column("w", "Float", "dim", "w")])
        with pytest.raises(
            quelt_local.GraphError,
            match=r"data view 't' \(6 rows\) and of data view 'dim' \(4 rows\) cannot stand side by",
        ):
            oracle.run(t)

    @pytest.mark.parametrize("side", SIDE_BY_SIDE.values(), ids=SIDE_BY_SIDE.keys())
    @pytest.mark.parametrize("following", FOLLOWING.values(), ids=FOLLOWING.keys())
    def test_differing_row_counts_fail_whatever_follows(self, oracle, engine, side, following):
        """The run fails also where nothing after the columns side by side keeps any of their rows."""
        graph, reason = side
        with pytest.raises(quelt_local.GraphError, match=f"^node 'out' \\(Table\\): {reason}$"):
            oracle.run([*graph, *following])

    @pytest.mark.parametrize(
        "projection, data_type, expected",
        [
            ("y", "Int", "the value 1.5 cannot be read as Int"),
            ("s", "Float", "the value 'apple' cannot be read as Float"),
            ("'2024-13-01'", "Date", "the value '2024-13-01' cannot be read as Date"),
            ("'maybe'", "Bool", "the value 'maybe' cannot be read as Bool"),
        ],
    )
    def test_a_value_that_does_not_cast_names_the_column(self, oracle, projection, data_type, expected):
        t = q.TableBuilder([q.sql_column("col", data_type, "t", projection)])
        with pytest.raises(
            quelt_local.GraphError, match=f"^node 'col' \\(SqlValueNode\\): column 'col' of data view 't': {expected}$"
        ):
            oracle.run(t)

    @pytest.mark.parametrize(
        "projection, data_type, expected",
        [
            ("x::DOUBLE", "Int", 10),
            ("'2024-02-29'", "Date", "2024-02-29"),
            ("'TRUE'", "Bool", True),
            ("'2024-02-29 10:30:00.5'", "DateTime", "2024-02-29 10:30:00.500000"),
            ("id", "String", "1"),
        ],
    )
    def test_casts_to_the_declared_type(self, oracle, projection, data_type, expected):
        t = q.TableBuilder([q.sql_column("col", data_type, "t", projection)])
        assert str(oracle.run(t)["col"][0]) == str(expected)

    def test_an_unknown_view_names_the_closest(self, oracle):
        t = q.TableBuilder([q.sql_column("n", "Int", "dims", "1")])
        with pytest.raises(quelt_local.GraphError, match=r"unknown data view 'dims'; there are: .*closest: 'dim'"):
            oracle.run(t)

    def test_a_projection_error_names_its_node(self, oracle):
        t = q.TableBuilder([q.sql_column("ok", "Int", "t", "id"), q.sql_column("bad", "Int", "t", "no_such + 1")])
        with pytest.raises(
            quelt_local.GraphError,
            match=r"^node 'bad' \(SqlValueNode\): the SQL projection 'no_such \+ 1' failed: Binder Error",
        ):
            oracle.run(t)


class TestProjectionSafety:
    @pytest.mark.parametrize(
        "projection, reason",
        [
            ("id; DROP TABLE t", "does not parse"),
            ('id) AS "c0" FROM "t"; DELETE FROM t; SELECT (1', "makes more than one statement"),
            ('id) AS "c0" FROM "dim" --', "reads from something else than the data view"),
            ('id) AS "c0" FROM "memory".main."t" WHERE (true) --', "adds clauses to the SELECT"),
            ('id) AS "c0", (g', "is not one expression of the SELECT"),
            ("(SELECT max(w) FROM dim)", "contains a subquery"),
            ("id --", "does not parse"),
        ],
        ids=[
            "second statement",
            "write",
            "other table by comment",
            "where by comment",
            "two columns",
            "subquery",
            "comment",
        ],
    )
    def test_refused(self, oracle, projection, reason):
        assert_refused(oracle, projection, reason)
        assert oracle.con.execute("SELECT count(*) FROM t").fetchall() == [(6,)]

    @pytest.mark.parametrize(
        "projection, function",
        [
            ("read_text('/etc/hostname')[1].content", "read_text"),
            ("getenv('HOME')", "getenv"),
            ("glob('*')[1]", "glob"),
            ("query('SELECT 1')", "query"),
            ("current_setting('memory_limit')", "current_setting"),
            ("getvariable('v')", "getvariable"),
            ("current_database()", "current_database"),
            ("pg_get_viewdef(1)", "pg_get_viewdef"),
            ("get_block_size('memory')", "get_block_size"),
            ("sleep_ms(100000)", "sleep_ms"),
            ("setseed(0.5)", "setseed"),
            ("json_serialize_plan('SELECT * FROM dim')", "json_serialize_plan"),
            ("main.upper(s)", "main.upper"),
            ("sum(x) OVER (ORDER BY getenv('HOME'))", "getenv"),
            ("list_transform([1], lambda v: getenv('HOME'))", "getenv"),
            ("SUM(x) FILTER (WHERE current_setting('threads') = '1')", "current_setting"),
        ],
    )
    def test_files_settings_and_environment_are_out_of_reach(self, oracle, projection, function):
        assert_refused(oracle, projection, f"calls the function '{function}', which is not allowed in a projection$")

    def test_quoted_identifiers(self, oracle):
        oracle.con.execute('CREATE TABLE "we""ird view" AS SELECT 1 AS "a b"')
        t = q.TableBuilder([q.sql_column("ab", "Int", 'we"ird view', '"a b" + 1')])
        assert oracle.run(t)["ab"].to_list() == [2]


class TestProjectionShapes:
    @pytest.mark.parametrize(
        "projection, reason",
        [
            ('x) AS "c0" FROM "memory".main."t" GROUP BY ALL --', "adds clauses to the SELECT"),
            ('x) AS "c0" FROM "memory".main."t" QUALIFY (true) --', "adds clauses to the SELECT"),
            ('x) AS "c0" FROM "memory".main."t" ORDER BY (1) --', "adds clauses to the SELECT"),
            ('x) AS "c0" FROM "memory".main."t" USING SAMPLE 1 --', "adds clauses to the SELECT"),
            ('x) AS "c0" FROM duckdb_databases() --', "reads from something else than the data view"),
            ("SUM(x) -- ", "does not parse"),
            ("COLUMNS(*)", r"contains a star expression \(\*, COLUMNS\)"),
            ("*", r"contains a star expression \(\*, COLUMNS\)"),
            ("t.*", r"contains a star expression \(\*, COLUMNS\)"),
            ("EXISTS (SELECT 1)", "contains a subquery"),
            ("x IN (SELECT w FROM dim)", "contains a subquery"),
            ("list_transform([1], lambda v: (SELECT max(w) FROM dim))", "contains a subquery"),
            ("$1", "adds clauses to the SELECT"),
            ("#1", "contains a positional_reference expression, which is not allowed in a projection"),
            ("x::my_type", "casts to the type 'my_type', which is not allowed in a projection"),
            ("current_schema", "reads 'current_schema', which is not a column of the data view"),
        ],
    )
    def test_refused(self, oracle, projection, reason):
        assert_refused(oracle, projection, reason)

    @pytest.mark.parametrize(
        "projection",
        [
            "strftime(DATE '2024-03-05' + id::INT, '%Y-%m')",
            "CAST(x AS DOUBLE)",
            "x::VARCHAR",
            "CASE WHEN x > 20 THEN 'big' WHEN x IS NULL THEN NULL ELSE 'small' END",
            "upper(s)",
            "coalesce(g, s, 'none')",
            "x * 2 + id - 1",
            "s LIKE 'a%' OR s ILIKE 'B%'",
            "x IN (10, 20)",
            "id BETWEEN 2 AND 4",
            "nullif(x, 10)",
            "split_part(s, 'a', 1)",
            "list_sum(list_transform([x, id], lambda v: v * 2))",
            "sum(x) OVER (PARTITION BY g)",
            "row_number() OVER (ORDER BY id)",
            "{'a': x}.a",
            "TRY_CAST(s AS INT)",
            "round(x * 1.55, 1)",
        ],
    )
    def test_everyday_projections(self, oracle, projection):
        t = q.TableBuilder([q.sql_column("id", "Int", "t", "id"), q.sql_column("p", "String", "t", projection)])
        expected = oracle.sql(f"SELECT ({projection})::VARCHAR AS p FROM t ORDER BY id")["p"].to_list()
        assert oracle.run(t).sort("id")["p"].to_list() == expected

    @pytest.mark.parametrize(
        "projection, expected",
        [("SUM(x)", [180]), ("string_agg(g, ',' ORDER BY g)", ["a,a,b,b,c"]), ("count(*) FILTER (WHERE x > 20)", [3])],
    )
    def test_aggregates(self, oracle, projection, expected):
        t = q.TableBuilder([q.sql_column("p", "String", "t", projection)])
        assert oracle.run(t)["p"].to_list() == [str(v) for v in expected]

    def test_check_projection(self, db):
        assert check_projection(db, "t", "SUM(x) + 1") is None
        assert check_projection(db, "t", "nextval('s')") == (
            "calls the function 'nextval', which is not allowed in a projection"
        )
        assert check_projection(db, "t", "x) AS c0 FROM t --") == "reads from something else than the data view"

    def test_a_function_of_the_database_cannot_shadow_a_built_in(self, oracle):
        oracle.con.execute("CREATE MACRO upper(v) AS (SELECT max(name) FROM dim)")
        t = q.TableBuilder([q.sql_column("p", "String", "t", "upper(s)")])
        with pytest.raises(quelt_local.GraphError, match="calls the function 'upper', which is not allowed"):
            oracle.run(t)


class TestNoSideEffects:
    @pytest.mark.parametrize(
        "projection", ["nextval('invoice_no')", "setval('invoice_no', 999999)", "currval('invoice_no')"]
    )
    def test_sequences_do_not_move(self, oracle, projection):
        oracle.con.execute("CREATE SEQUENCE invoice_no")
        t = q.TableBuilder([q.sql_column("p", "Int", "t", projection)])
        with pytest.raises(quelt_local.GraphError, match="which is not allowed in a projection"):
            oracle.run(t)
        assert oracle.con.execute("SELECT nextval('invoice_no')").fetchall() == [(1,)]

    @pytest.mark.parametrize("engine", ENGINES)
    def test_the_connection_is_left_as_it_was(self, db, tmp_path, engine):
        (tmp_path / "rates.csv").write_text("currency,rate\nEUR,1.0\nUSD,1.1\n")
        db.execute("SET threads = 1")
        db.execute("SET default_order = 'desc'")
        settings = db.execute("SELECT name, value FROM duckdb_settings() ORDER BY name").fetchall()
        catalog = quelt_local.Catalog(db)
        for projection in ["x", "setval('s', 1)", "no_such", "INTERVAL 1 DAY"]:
            with contextlib.suppress(quelt_local.GraphError):
                t = q.TableBuilder([q.sql_column("p", "Int", "t", projection)])
                quelt_local.run_builder(t, catalog=catalog, engine=engine)
        assert db.execute("SELECT name, value FROM duckdb_settings() ORDER BY name").fetchall() == settings
        csv = str(tmp_path / "rates.csv")
        assert db.execute("SELECT count(*) FROM read_csv($p)", {"p": csv}).fetchall() == [(2,)]
        assert db.execute("SELECT count(*) FROM t").fetchall() == [(6,)]

    @pytest.mark.parametrize("kind", ["parquet", "csv"])
    @pytest.mark.parametrize("opened", ["connection", "file"])
    def test_views_over_files(self, tmp_path, kind, opened):
        data = tmp_path / f"rates.{kind}"
        path = tmp_path / "data.duckdb"
        with duckdb.connect(str(path)) as con:
            con.execute(f"COPY (SELECT * FROM (VALUES ('EUR', 1.0), ('USD', 1.5)) v(currency, rate)) TO '{data}'")
            con.execute(f"CREATE VIEW rates AS SELECT * FROM '{data}'")
        t = q.TableBuilder(
            [q.sql_column("currency", "String", "rates", "currency"), q.sql_column("r", "Float", "rates", "rate * 2")]
        )
        if opened == "file":
            with quelt_local.Catalog(path) as catalog:
                result = quelt_local.run_builder(t, catalog=catalog)
        else:
            with duckdb.connect(str(path)) as con:
                result = quelt_local.run_builder(t, catalog=quelt_local.Catalog(con))
        assert sorted(result.rows()) == [("EUR", 2.0), ("USD", 3.0)]


class TestDataViews:
    @pytest.fixture
    def two_schemas(self, tmp_path):
        path = tmp_path / "data.duckdb"
        with duckdb.connect(str(path)) as con:
            con.execute("CREATE TABLE sales AS SELECT 1 AS amount, 'x' AS region")
            con.execute("CREATE VIEW by_region AS SELECT region, sum(amount) AS total FROM sales GROUP BY region")
            con.execute("CREATE SCHEMA hidden")
            con.execute('CREATE TABLE hidden."SALES" AS SELECT 99 AS amount, 1234 AS pin')
            con.execute("CREATE TABLE hidden.secret AS SELECT 'hunter2' AS password")
        with quelt_local.Catalog(path) as catalog:
            yield catalog

    def test_the_main_schemas_tables_and_views(self, two_schemas):
        assert two_schemas.sql_views() == ["by_region", "sales"]
        frame = two_schemas.read_view("by_region", ["total", "upper(region)"])
        assert frame.rows() == [(1, "X")] and frame.columns == ["c0", "c1"]

    @pytest.mark.parametrize(
        "view",
        [
            "duckdb_databases",
            "duckdb_tables",
            "duckdb_settings",
            "pg_settings",
            "sqlite_master",
            "information_schema.tables",
            "tables",
            "secret",
            "hidden.secret",
            "SALES",
            "Sales",
        ],
    )
    def test_only_the_main_schema_by_exact_name(self, two_schemas, view):
        t = q.TableBuilder([q.sql_column("p", "String", view, "1")])
        with pytest.raises(
            quelt_local.GraphError,
            match=f"^node 'p' \\(SqlValueNode\\): unknown data view '{re.escape(view)}'; there are: by_region, sales",
        ):
            quelt_local.run_builder(t, catalog=two_schemas)
        with pytest.raises(quelt_local.catalog.SourceError) as raised:
            two_schemas.read_view(view, ["1"])
        assert raised.value.projection is None

    def test_views_differing_in_case_are_never_confused(self, tmp_path):
        con = duckdb.connect()
        con.execute('CREATE TABLE "Sales" AS SELECT 1 AS a')
        con.execute("ATTACH ':memory:' AS other")
        con.execute("CREATE TABLE other.main.sales AS SELECT 2 AS a")
        t = q.TableBuilder([q.sql_column("a", "Int", "Sales", "a"), q.sql_column("b", "Int", "sales", "a")])
        with pytest.raises(quelt_local.GraphError, match=r"^node 'b' .*unknown data view 'sales'; there are: Sales"):
            quelt_local.run_builder(t, catalog=quelt_local.Catalog(con))


class TestSourceConversion:
    @pytest.mark.parametrize("data_type", ["Int", "Float", "Bool", "Date", "DateTime", "String"])
    def test_an_object_value_is_an_error(self, data_type):
        graph = [
            node(
                "p",
                "GraphQlArrayParam",
                param_name="p",
                value="",
                data_view_name="v",
                data_type=data_type,
                column_name=None,
            ),
            table("out", ["p"]),
        ]
        with pytest.raises(
            quelt_local.GraphError,
            match=f"runtime parameter 'p': the value {{'a': 1}} cannot be read as {data_type}$",
        ):
            quelt_local.run(graph, params={"p": [{"a": 1}]})
        catalog = quelt_local.Catalog(http_views={"v": lambda p: pl.DataFrame({"s": [None, {"a": 1}]})})
        with pytest.raises(
            quelt_local.GraphError,
            match=f"column 's' of HTTP data view 'v': the value {{'a': 1}} cannot be read as {data_type}$",
        ):
            quelt_local.run_builder(q.TableBuilder([q.http_column("s", data_type, "v", {})]), catalog=catalog)

    @pytest.mark.parametrize("values", [["yesterday"], ["2024-01-01 10:00", "yesterday"], ["10:00"]])
    def test_datetime_text_in_no_known_format(self, values):
        graph = [
            node(
                "p",
                "GraphQlArrayParam",
                param_name="p",
                value="",
                data_view_name="v",
                data_type="DateTime",
                column_name=None,
            ),
            table("out", ["p"]),
        ]
        with pytest.raises(quelt_local.GraphError, match=r"the value '.*' cannot be read as DateTime$"):
            quelt_local.run(graph, params={"p": values})

    @pytest.mark.parametrize(
        "projection, kind",
        [
            ("INTERVAL 1 DAY", "INTERVAL"),
            ("{'a': x}", r"STRUCT\(a BIGINT\)"),
            ("[x]", r"BIGINT\[\]"),
            ("union_value(k := 1)", "UNION"),
        ],
    )
    def test_a_sql_value_no_declared_type_can_hold(self, oracle, projection, kind):
        # Read through Catalog.read_view (the duckdb engine reads the view within its own query).
        t = q.TableBuilder([q.sql_column("ok", "Int", "t", "id"), q.sql_column("p", "String", "t", projection)])
        with pytest.raises(
            quelt_local.GraphError,
            match=f"^node 'p' \\(SqlValueNode\\): the SQL projection .* gives values of type {kind}",
        ):
            oracle.run(t, engine="polars")

    @pytest.mark.parametrize("engine", ENGINES)
    def test_out_of_memory_is_an_error(self, engine):
        con = duckdb.connect(config={"memory_limit": "20MB"})
        con.execute("CREATE TABLE t AS SELECT range AS x FROM range(6)")
        t = q.TableBuilder([q.sql_column("p", "String", "t", "string_agg(repeat('x', 10000000), '')")])
        # The polars engine reads each projection on its own; the duckdb engine runs the whole graph as one
        # query, whose memory limit it names.
        expected = {
            "polars": r"^node 'p' \(SqlValueNode\): the SQL projection .* failed: Out of Memory",
            "duckdb": r"^node '.*' \(Table\): the run needs more than the memory limit: Out of Memory",
        }
        with pytest.raises(quelt_local.GraphError, match=expected[engine]):
            quelt_local.run_builder(t, catalog=quelt_local.Catalog(con), engine=engine)
        assert con.execute("SELECT count(*) FROM t").fetchall() == [(6,)]

    def test_an_http_view_whose_lazy_frame_fails(self):
        failing = pl.LazyFrame({"a": ["x"]}).select(pl.col("a").cast(pl.Int64))  # fails only when collected
        catalog = quelt_local.Catalog(http_views={"v": lambda p: failing})
        with pytest.raises(
            quelt_local.GraphError,
            match=r"^node 'a' \(HttpValueNode\): HTTP data view 'v' failed: InvalidOperationError",
        ):
            quelt_local.run_builder(q.TableBuilder([q.http_column("a", "Int", "v", {})]), catalog=catalog)


class TestHttpViewsAndParameters:
    def test_http_view_called_once_per_params(self):
        calls = []

        def rates(params):
            calls.append(params)
            return pl.DataFrame({"currency": ["EUR", "USD"], "rate": [1.0, 1.1 if params["base"] == "EUR" else 1.2]})

        catalog = quelt_local.Catalog(http_views={"fx": rates})
        t = q.TableBuilder(
            [
                q.http_column("currency", "String", "fx", {"base": "EUR"}),
                q.http_column("rate", "Float", "fx", {"base": "EUR"}),
            ]
        )
        assert quelt_local.run_builder(t, catalog=catalog).rows() == [("EUR", 1.0), ("USD", 1.1)]
        assert calls == [{"base": "EUR"}]

    @pytest.mark.parametrize(
        "view, expected",
        [
            (lambda p: 1 / 0, "HTTP data view 'v' failed: ZeroDivisionError"),
            (lambda p: {"a": [1]}, "HTTP data view 'v' returned dict, not a Polars frame"),
            (lambda p: pl.DataFrame({"b": [1]}), "unknown column of HTTP data view 'v' 'a'; there are: b"),
        ],
    )
    def test_http_view_failures(self, view, expected):
        t = q.TableBuilder([q.http_column("a", "Int", "v", {})])
        with pytest.raises(quelt_local.GraphError, match=f"^node 'a' \\(HttpValueNode\\): {expected}"):
            quelt_local.run_builder(t, catalog=quelt_local.Catalog(http_views={"v": view}))

    def test_array_parameter_column(self):
        graph = [
            node(
                "ids",
                "GraphQlArrayParam",
                param_name="ids",
                value="",
                data_view_name="v",
                data_type="Int",
                column_name=None,
            ),
            table("out", ["ids"]),
        ]
        assert quelt_local.run(graph, params={"ids": [3, 1, 2]})["ids"].to_list() == [3, 1, 2]
        with pytest.raises(quelt_local.GraphError, match="unknown runtime parameter 'ids'"):
            quelt_local.run(graph)


class TestErrors:
    @pytest.mark.parametrize(
        "graph, message",
        [
            ("[{", "the graph is not valid JSON"),
            ("[" * 100_000 + "]" * 100_000, "the graph JSON is nested too deeply"),
            ('{"nodes": []}', "the graph must be a JSON array of node objects"),
            ([], "the graph has no nodes"),
            ([{"name": "a"}], "node 'a': the node needs a 'spec' object"),
            ([table("a", []), table("a", [])], "node 'a' (Table): the node name is used twice"),
            ([table("a", ["b"]), table("b", ["a"])], "node 'b' (Table): the graph has a cycle: b -> a -> b"),
            (
                [table("node", []), table("a", [["nodex", "c"]])],
                "node 'a' (Table): unknown node 'nodex'; there are: node, a; closest: 'node'",
            ),
            (
                [node("b", "Breakdown", attributes=[]), table("t", ["b"])],
                "node 'b' (Breakdown): Breakdown nodes are not supported locally",
            ),
            ([node("x", "Mystery"), table("t", ["x"])], "node 'x' (Mystery): unknown node kind"),
            (
                [*base_graph(), table("o", [["base", "id"]], [{"Filter": {"Greater": [c("amout"), i(1)]}}])],
                "unknown column 'amout'",
            ),
            (
                [*base_graph(), table("o", [["base", "id"]], [{"Filter": {"Greatest": [c("id"), i(1)]}}])],
                "node 'o' (Table): unknown condition variant 'Greatest'",
            ),
            (
                [*base_graph(), table("o", [["base", "id"]], [{"WithColumns": [["v", {"Frobnicate": 1}]]}])],
                "node 'o' (Table): unknown expression variant 'Frobnicate'",
            ),
            (
                [
                    *base_graph(),
                    table("o", [["base", "id"]], [{"WithColumns": [["v", {"Value": {"Node": ["__LEFT__", "id"]}}]]}]),
                ],
                (
                    "node 'o' (Table, operation 1 WithColumns): the join reference ['__LEFT__', 'id'] is used outside"
                    " the keys of a join"
                ),
            ),
            (
                [*base_graph(), table("o", [["base", "id"]], [{"Select": [["v", c("id")], ["v", c("id")]]}])],
                "node 'o' (Table, operation 1 Select): Select names the column 'v' twice",
            ),
            (
                [
                    *base_graph(),
                    table("f", refs("base", ["id"]), [{"Filter": {"Greater": [c("id"), i(3)]}}]),
                    table("out", [["base", "g"], ["f", "id"]]),
                ],
                (
                    "node 'out' (Table): the columns of the nodes 'base', 'f' cannot stand side by side: their row "
                    "counts differ"
                ),
            ),
        ],
        ids=[
            "truncated",
            "deep",
            "not a list",
            "empty",
            "no spec",
            "duplicate",
            "cycle",
            "unknown node",
            "breakdown",
            "unknown kind",
            "unknown column",
            "unknown condition",
            "unknown expression",
            "sentinel",
            "select twice",
            "side by side",
        ],
    )
    def test_graph_errors(self, oracle, graph, message):
        with pytest.raises(quelt_local.GraphError) as raised:
            oracle.run(graph)
        assert message in str(raised.value)
        assert isinstance(raised.value, ValueError)

    def test_unknown_column_lists_the_columns_and_the_closest(self, oracle):
        with pytest.raises(quelt_local.GraphError) as raised:
            oracle.run(q.TableBuilder([q.sql_column("amount", "Int", "t", "x")]).filter(col("amout") > lit_int(1)))
        e = raised.value
        assert (e.kind, e.reason) == (
            "Table, operation 2 Filter",
            "unknown column 'amout'; there are: amount; closest: 'amount'",
        )
        assert e.node.startswith("tbl_from_source_nodes_@")

    def test_type_errors_name_the_node_and_the_operation(self, oracle):
        graph = [
            *base_graph(),
            table(
                "o",
                refs("base", ["id", "s"]),
                [
                    {"Filter": "True"},
                    {
                        "WithColumns": [
                            [
                                "v",
                                {
                                    "BinaryExpression": {
                                        "operator": "Subtract",
                                        "left": c("s"),
                                        "right": {"Value": {"Date": "2024-01-01"}},
                                    }
                                },
                            ]
                        ]
                    },
                ],
            ),
        ]
        with pytest.raises(quelt_local.GraphError, match=r"^node 'o' \(Table, operation 2 WithColumns\): "):
            oracle.run(graph)

    def test_a_type_fault_is_named_where_it_is_made_not_where_it_is_read(self, oracle):
        bad = {"BinaryExpression": {"operator": "Subtract", "left": c("s"), "right": {"Value": {"Date": "2024-01-01"}}}}
        graph = [
            *base_graph(),
            table("mid", refs("base", ["id", "s"]), [{"WithColumns": [["v", bad]]}]),
            table("out", refs("mid", ["id", "v"]), [{"WithColumns": [["u", {"StringFn": {"Uppercase": c("v")}}]]}]),
        ]
        with pytest.raises(quelt_local.GraphError, match=r"^node 'mid' \(Table, operation 1 WithColumns\): "):
            oracle.run(graph)

    def test_a_data_error_found_while_computing_names_its_node(self, oracle):
        bad_regex = {
            "StringFn": {
                "ReplaceN": {
                    "input": c("s"),
                    "pattern": {"Value": {"String": "("}},
                    "value": {"Value": {"String": ""}},
                    "literal": False,
                    "n": None,
                }
            }
        }
        graph = [
            *base_graph(),
            table("mid", refs("base", ["id", "s"]), [{"WithColumns": [["v", bad_regex]]}]),
            table("out", refs("mid", ["id", "v"])),
        ]
        with pytest.raises(
            quelt_local.GraphError, match=r"^node 'mid' \(Table, operation 1 WithColumns\): regex error"
        ):
            oracle.run(graph)

    def test_too_deep_expressions_are_refused(self, oracle):
        expression = c("id")
        for _ in range(600):
            expression = {"BinaryExpression": {"operator": "Add", "left": expression, "right": i(1)}}
        graph = [*base_graph(), table("o", [["base", "id"]], [{"WithColumns": [["v", expression]]}])]
        with pytest.raises(quelt_local.GraphError, match="nested more than 500 levels deep"):
            oracle.run(json.dumps(graph))

    def test_too_deep_graphs_are_refused(self, oracle):
        graph = base_graph()
        for k in range(2000):
            graph.append(table(f"t{k}", refs(graph[-1]["name"], ["id"])))
        with pytest.raises(quelt_local.GraphError, match=r"^node 't1998' \(Table\): the graph is more than 2000 "):
            oracle.run(graph)
        assert oracle.run(graph[:-2]).columns == ["id"]  # t1997: 2000 deep

    def test_an_unknown_target(self, oracle):
        with pytest.raises(quelt_local.GraphError, match=r"^unknown target node 'bas'; .*closest: 'base'"):
            oracle.run(base_graph(), target_node_name="bas")

    def test_an_earlier_node_can_be_the_target(self, oracle):
        graph = [*base_graph(), table("o", [["base", "id"]], [{"Limit": {"offset": None, "limit": 1}}])]
        assert oracle.run(graph, target_node_name="base").height == 6
        assert oracle.run(graph, target_node_name="x").columns == ["x"]

    def test_sql_columns_without_a_database(self):
        with pytest.raises(quelt_local.GraphError, match="SQL source columns need a catalog with a DuckDB database"):
            quelt_local.run([*sources("t", [("id", "Int")]), table("o", ["id"])])


def test_runs_graphs_from_many_threads_at_once(oracle):
    import concurrent.futures

    graph = json.dumps([*base_graph(), table("o", refs("base", ["g", "x"]))])
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        heights = list(pool.map(lambda _: oracle.run(graph).height, range(16)))
    assert heights == [6] * 16


def test_sample_catalog_has_the_documented_views():
    con = quelt_local.sample_database()
    assert [r[0] for r in con.execute("SELECT table_name FROM information_schema.tables ORDER BY 1").fetchall()] == [
        "products",
        "sales",
    ]
    assert make_db() is not None and sql("a", "v", "1", "Int")["spec"]["type"] == "SqlValueNode"


def test_a_database_file_open_in_this_process_is_shared(tmp_path):
    """DuckDB opens a file once per process: a catalog on a file the program has open reads that database
    (and sees its changes), and closing the catalog leaves the program's connection open."""
    path = tmp_path / "shop.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE sales AS SELECT * FROM (VALUES (1), (2)) v(qty)")
    qty = q.TableBuilder([q.sql_column("qty", "Int", "sales", "qty")])
    with quelt_local.Catalog(path) as catalog:
        assert quelt_local.run_builder(qty, catalog=catalog)["qty"].to_list() == [1, 2]
        con.execute("INSERT INTO sales VALUES (3)")
        assert quelt_local.run_builder(qty, catalog=catalog)["qty"].to_list() == [1, 2, 3]
        assert not catalog.owns_database  # its settings stay the program's
    assert con.execute("SELECT count(*) FROM sales").fetchone() == (3,)
    con.close()


def test_a_database_file_open_with_other_settings_is_refused_in_one_sentence(tmp_path):
    path = tmp_path / "shop.duckdb"
    con = duckdb.connect(str(path), config={"threads": 1})
    with pytest.raises(ValueError, match=r"^the database file '.*shop\.duckdb' is open in this process with settings"):
        quelt_local.Catalog(path)
    con.close()


@pytest.mark.parametrize(
    "first, file_name",
    [("catalog", "shop.duckdb"), ("program", "shop.duckdb"), ("catalog", "memory.duckdb")],
)
def test_a_database_file_opens_read_only_beside_the_programs_own_in_either_order(tmp_path, first, file_name):
    """A catalog opened from a path leaves the file to the program's own read-only connection, made before or
    after it, and keeps its settings (the memory limit of a run) to itself."""
    path = str(tmp_path / file_name)
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE sales AS SELECT * FROM (VALUES (1), (2)) v(qty)")
        con.execute("CREATE VIEW doubled AS SELECT qty * 2 AS qty FROM sales")
    qty = q.TableBuilder([q.sql_column("qty", "Int", "sales", "qty"), q.sql_column("twice", "Int", "doubled", "qty")])
    program = duckdb.connect(path, read_only=True) if first == "program" else None
    with quelt_local.Catalog(path) as catalog:
        program = program or duckdb.connect(path, read_only=True)
        (limit,) = program.execute("SELECT current_setting('memory_limit')").fetchone()
        for engine in ENGINES:
            result = quelt_local.run_builder(qty, catalog=catalog, engine=engine, memory_limit=50 << 20)
            assert result.rows() == [(1, 2), (2, 4)]
        assert catalog.owns_database
        assert program.execute("SELECT current_setting('memory_limit')").fetchone() == (limit,)
    assert program.execute("SELECT sum(qty) FROM doubled").fetchone() == (6,)
    program.close()


INSTANTS = r"""
import datetime, json, duckdb, polars as pl, _quelt_rs as q, quelt_local
from _quelt_rs import col, lit_date, lit_datetime
con = duckdb.connect()
con.execute(
    "CREATE TABLE t AS SELECT * FROM (VALUES (TIMESTAMPTZ '2023-12-31 23:00:00+00'), "
    "(TIMESTAMPTZ '2024-03-31 01:30:00+00'), (TIMESTAMPTZ '1969-07-20 20:17:40.5+00')) v(ts)"
)
zone = con.execute("SELECT current_setting('TimeZone')").fetchone()[0]
instants = pl.DataFrame(
    {"at": [datetime.datetime(2023, 12, 31, 23, tzinfo=datetime.timezone.utc)] * 3, "text": "2024-01-01T00:30:00+01:00"}
)
catalog = quelt_local.Catalog(con, http_views={"h": lambda p: instants})
t = q.TableBuilder([
    q.sql_column("dt", "DateTime", "t", "ts"),
    q.sql_column("d", "Date", "t", "ts"),
    q.sql_column("s", "String", "t", "ts"),
    q.http_column("at", "DateTime", "h", {}),
    q.http_column("text", "DateTime", "h", {}),
    q.sql_column("offset", "DateTime", "t", "'2024-01-01T00:30:00+01:00'"),
]).with_column("after", col("dt") > lit_date(datetime.date(2024, 1, 1))).with_column(
    "same", col("d") == lit_datetime(datetime.datetime(2023, 12, 31))
)
for engine in ("duckdb", "polars"):
    frame = quelt_local.run_builder(t, catalog=catalog, engine=engine)
    print(json.dumps([engine, [str(v) for v in frame.schema.values()], frame.rows()], default=str))
print(json.dumps([zone, con.execute("SELECT current_setting('TimeZone')").fetchone()[0]]))
"""


@pytest.mark.parametrize("zone", ["America/New_York", "Asia/Tokyo"])
def test_instants_read_in_utc_whatever_the_machines_time_zone(zone):
    """DuckDB takes its time zone from the machine when a database opens: instants still read as their UTC
    date and time, and the program's connection keeps its zone."""
    import os

    from conftest import run_python

    done = run_python(INSTANTS, env={**os.environ, "TZ": zone})
    assert done.returncode == 0, done.stderr
    *engines, zones = [json.loads(line) for line in done.stdout.splitlines()]
    assert zones == [zone, zone]
    read = [  # each instant: as DateTime, as Date, as text; then > 2024-01-01, Date == DateTime
        ["2023-12-31 23:00:00", "2023-12-31", "2023-12-31 23:00:00.000000", False, True],
        ["2024-03-31 01:30:00", "2024-03-31", "2024-03-31 01:30:00.000000", True, False],
        ["1969-07-20 20:17:40.500000", "1969-07-20", "1969-07-20 20:17:40.500000", False, False],
    ]
    # The HTTP view's instant and texts with an offset, in UTC.
    constant = ["2023-12-31 23:00:00", "2023-12-31 23:30:00", "2023-12-31 23:30:00"]
    expected = [[*row[:3], *constant, *row[3:]] for row in read]
    datetime = "Datetime(time_unit='us', time_zone=None)"
    types = [datetime, "Date", "String", datetime, datetime, datetime, "Boolean", "Boolean"]
    assert engines == [[engine, types, expected] for engine in ("duckdb", "polars")]
