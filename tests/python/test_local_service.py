"""The local calculation service end to end: TableBuilder.execute() against it on a free port."""

import base64
import http.client
import io
import json
import time
import urllib.parse

import polars as pl
import pytest
from test_remote import clean_env  # noqa: F401  (no QUELT_API_* settings from the machine)

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_int
from conftest import message
from quelt_local import service


@pytest.fixture(scope="module")
def sample_catalog():
    return quelt_local.sample_catalog()


@pytest.fixture
def serve(tmp_path):
    """serve(**settings) -> (server, settings): a service over the sample data in one worker process,
    stopped after the test."""
    started = []

    def start(**options):
        options.setdefault("output_dir", tmp_path / "out")
        options["output_dir"].mkdir(exist_ok=True)
        options.setdefault("catalog", quelt_local.sample_catalog)  # opened by each worker process
        options.setdefault("workers", 1)
        settings = service.Settings(**options)
        server, _ = service.start(settings, "127.0.0.1", 0)
        started.append(server)
        return server, settings

    yield start
    for server in started:
        server.shutdown()
        server.server_close()


def sales_by_region():
    sales = q.TableBuilder(
        [
            q.sql_column(n, k, "sales", n)
            for n, k in [("date", "Date"), ("region", "String"), ("amount", "Float"), ("qty", "Int")]
        ]
    )
    return (
        sales.filter(col("qty") > lit_int(10))
        .with_column("big", col("qty") > lit_int(11))
        .sort(["date", "region", "amount"])
        .limit(8)
    )


def config(server, **kwargs):
    return q.QueltConfig(api_url=server.url, timeout_seconds=30, **kwargs)


def raw(server, method, path, body=b"", headers=None):
    """One request on its own connection: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def read_all(sock):
    """Everything the service sends until it closes the connection."""
    chunks = []
    while chunk := sock.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


class TestAnswers:
    def test_json_rows_equal_the_engine_result(self, serve, sample_catalog):
        server, _ = serve()
        t = sales_by_region()
        expected = quelt_local.run_builder(t, catalog=sample_catalog)
        rows = t.execute(config=config(server))
        assert rows == [{**row, "date": row["date"].isoformat()} for row in expected.to_dicts()]
        assert list(rows[0]) == sorted(expected.columns)  # the module orders JSON keys

    def test_csv_text_and_parquet(self, serve, sample_catalog):
        server, _ = serve()
        t = sales_by_region()
        expected = quelt_local.run_builder(t, catalog=sample_catalog)
        assert t.execute(config=config(server), output_format="csv") == expected.write_csv()
        table = t.execute(config=config(server), output_format="table")
        lines = table.splitlines()
        assert lines[0].split() == expected.columns and lines[-1] == "(8 rows)"
        starts = [k for k, ch in enumerate(lines[1]) if ch == "-" and (k == 0 or lines[1][k - 1] == " ")]
        for row, line in zip(expected.rows(), lines[2:-1], strict=False):
            assert [line[a:b].strip() for a, b in zip(starts, [*starts[1:], None], strict=False)] == [
                str(v) for v in row
            ]
        parquet = t.execute(config=config(server), output_format="parquet")
        assert pl.read_parquet(io.BytesIO(parquet)).equals(expected)

    def test_non_finite_floats_and_datetimes_in_json(self, serve):
        server, _ = serve()
        t = q.TableBuilder(
            [
                q.sql_column("ts", "DateTime", "sales", "date + INTERVAL 90 MINUTE"),
                q.sql_column("r", "Float", "sales", "CASE WHEN qty > 6 THEN 'inf'::DOUBLE ELSE 'nan'::DOUBLE END"),
            ]
        ).limit(1)
        assert t.execute(config=config(server)) == [{"r": None, "ts": "2024-01-01T01:30:00"}]

    def test_write_to_writes_parquet_and_still_answers(self, serve, tmp_path):
        server, settings = serve()
        t = sales_by_region()
        rows = t.execute(config=config(server), write_to="weekly")
        written = pl.read_parquet(settings.output_dir / "weekly.parquet")
        assert written.height == len(rows) == 8
        assert sorted(p.name for p in settings.output_dir.iterdir()) == ["weekly.parquet"]

    def test_graph_error_becomes_a_400(self, serve):
        server, _ = serve()
        t = sales_by_region().filter(col("amout") > lit_int(1))
        with pytest.raises(
            RuntimeError,
            match=r"^API request failed: API request failed with status 400 Bad "
            "Request: .*unknown column 'amout'.*closest: 'amount'",
        ):
            t.execute(config=config(server))
        status, _, body = raw(
            server,
            "POST",
            "/calculate/single",
            json.dumps({"graph_nodes": json.loads(t.build_json()), "target_node_name": "nope", "params": {}}),
        )
        assert status == 400 and json.loads(body)["node"] is None
        status, _, body = raw(
            server,
            "POST",
            "/calculate/single",
            json.dumps(
                {"graph_nodes": json.loads(t.build_json()), "target_node_name": json.loads(t.build_json())[-1]["name"]}
            ),
        )
        assert status == 400 and json.loads(body)["node"] in {node["name"] for node in json.loads(t.build_json())}


class TestAuthorization:
    @pytest.mark.parametrize(
        "sent, ok",
        [
            ("Bearer s3cret", True),
            ("s3cret", True),
            ("bearer s3cret", True),
            ("Bearer wrong", False),
            ("s3cre", False),  # (surrounding spaces are not part of a header value in HTTP)
            (None, False),
        ],
    )
    def test_static_token(self, serve, sent, ok):
        server, _ = serve(token="s3cret")
        t = sales_by_region()
        if ok:
            assert len(t.execute(config=config(server), api_token=sent)) == 8
        else:
            with pytest.raises(RuntimeError, match="status 401 Unauthorized"):
                t.execute(config=config(server), api_token=sent)

    def test_oauth_client_credentials(self, serve):
        server, settings = serve(client_id="app", client_secret="pa:ss word")
        oauth = {
            "oauth_client_id": "app",
            "oauth_client_secret": "pa:ss word",
            "oauth_authorize_endpoint": server.url + "/authorize",
            "oauth_token_endpoint": server.url + "/oauth/token",
        }
        cfg = config(server, **oauth)
        t = sales_by_region()
        assert len(t.execute(config=cfg)) == len(t.execute(config=cfg)) == 8
        assert len(settings.issued) == 1  # fetched once, reused
        with pytest.raises(RuntimeError, match=r"OAuth token acquisition failed: .*invalid_client"):
            t.execute(config=config(server, **{**oauth, "oauth_client_secret": "wrong"}))
        with pytest.raises(RuntimeError, match="status 401"):
            t.execute(config=config(server))  # no token at all

    def test_issued_tokens_expire(self, serve):
        server, _ = serve(client_id="app", client_secret="pw", token_lifetime=1)
        form = urllib.parse.urlencode({"grant_type": "client_credentials", "client_id": "app", "client_secret": "pw"})
        status, headers, body = raw(
            server, "POST", "/oauth/token", form, {"Content-Type": "application/x-www-form-urlencoded"}
        )
        answer = json.loads(body)
        assert (status, answer["token_type"], answer["expires_in"]) == (200, "Bearer", 1)
        assert headers["Cache-Control"] == "no-store"
        request = json.dumps(
            {
                "graph_nodes": json.loads(sales_by_region().build_json()),
                "target_node_name": json.loads(sales_by_region().build_json())[-1]["name"],
            }
        )
        auth = {"Authorization": "Bearer " + answer["access_token"]}
        assert raw(server, "POST", "/calculate/single", request, auth)[0] == 400  # accepted: a new graph's name
        time.sleep(1.1)
        assert raw(server, "POST", "/calculate/single", request, auth)[0] == 401

    @pytest.mark.parametrize(
        "form, headers, status, error",
        [
            ({"grant_type": "password"}, {}, 400, "unsupported_grant_type"),
            ({"grant_type": "client_credentials", "client_id": "other"}, {}, 401, "invalid_client"),
            ({"grant_type": "client_credentials"}, {"Authorization": "Basic !!"}, 401, "invalid_client"),
            (
                {"grant_type": "client_credentials"},
                {"Authorization": "Basic " + base64.b64encode(b"app:pw").decode()},
                200,
                None,
            ),
            (
                {"grant_type": "client_credentials"},
                {"Authorization": "Basic " + base64.b64encode(b"app:").decode()},
                401,
                "invalid_client",
            ),
            ({"grant_type": "client_credentials", "client_id": "app"}, {}, 401, "invalid_client"),
        ],
    )
    def test_token_endpoint_refusals(self, serve, form, headers, status, error):
        server, _ = serve(client_id="app", client_secret="pw")
        got, _, body = raw(server, "POST", "/oauth/token", urllib.parse.urlencode(form), headers)
        assert got == status and json.loads(body).get("error") == error


class TestBadInput:
    @pytest.mark.parametrize(
        "method, path, body, status",
        [
            ("GET", "/calculate/single", b"", 405),
            ("PUT", "/calculate/single", b"{}", 405),
            ("POST", "/calculate", b"{}", 404),
            ("GET", "/", b"", 404),
            ("POST", "/oauth/token", b"grant_type=client_credentials", 404),  # no OAuth configured
            ("POST", "/calculate/single", b'{"graph_nodes": [', 400),
            ("POST", "/calculate/single", b"[1, 2]", 400),
            ("POST", "/calculate/single", b'{"graph_nodes": {}, "target_node_name": "x"}', 400),
            ("POST", "/calculate/single", b'{"graph_nodes": [], "target_node_name": 5}', 400),
            ("POST", "/calculate/single", b"[" * 100_000 + b"]" * 100_000, 400),
            ("POST", "/calculate/single", b"\xff\xfe", 400),
            ("POST", "/calculate/single", b"x" * 400_000, 413),
        ],
        ids=[
            "get",
            "put",
            "other path",
            "root",
            "token without oauth",
            "truncated",
            "array",
            "nodes not a list",
            "target not a string",
            "deep",
            "not utf-8",
            "too large",
        ],
    )
    def test_refused_and_still_serving(self, serve, method, path, body, status):
        server, _ = serve(max_body=300_000)
        got, headers, answer = raw(server, method, path, body)
        assert got == status
        assert "error" in json.loads(answer)
        if status == 405:
            assert headers["Allow"] == "POST"
        assert len(sales_by_region().execute(config=config(server))) == 8

    @pytest.mark.parametrize("name", ["../escape", "a/b", "..", "", "a\\b", "/abs"])
    def test_output_names_that_are_not_plain_file_names(self, serve, tmp_path, name):
        server, settings = serve()
        t = sales_by_region()
        with pytest.raises(RuntimeError, match=r"status 400 Bad Request: .*output must be a plain file name"):
            t.execute(config=config(server), write_to=name)
        assert list(settings.output_dir.iterdir()) == []
        assert list(tmp_path.rglob("*.parquet")) == []

    def test_a_slow_client_is_dropped(self, serve):
        server, _ = serve(read_timeout=0.5)
        import socket

        with socket.create_connection(("127.0.0.1", server.server_address[1]), timeout=10) as slow:
            slow.sendall(b"POST /calculate/single HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            start = time.monotonic()
            assert read_all(slow).startswith(b"HTTP/1.1 408 ")  # answered, then closed by the service
            assert time.monotonic() - start < 5
        assert len(sales_by_region().execute(config=config(server))) == 8


def test_concurrent_requests_and_keep_alive(serve):
    import concurrent.futures

    server, _ = serve()
    cfg = config(server)
    t = sales_by_region()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: len(t.execute(config=cfg)), range(12)))
    assert results == [8] * 12
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
    request = json.dumps(
        {
            "graph_nodes": json.loads(t.build_json()),
            "target_node_name": json.loads(t.build_json())[-1]["name"],
            "params": {},
        }
    )
    for _ in range(3):  # one connection, three requests
        connection.request("POST", "/calculate/single", body=request, headers={"Accept": "text/csv"})
        response = connection.getresponse()
        assert (response.status, response.getheader("Content-Type")) == (200, "text/csv; charset=utf-8")
        response.read()
    connection.close()


def test_catalog_file(tmp_path):
    import duckdb

    with duckdb.connect(str(tmp_path / "shop.duckdb")) as con:
        con.execute("CREATE TABLE orders AS SELECT * FROM (VALUES (1, 'EUR', 10.0), (2, 'USD', 20.0)) v(id, cur, amt)")
    pl.DataFrame({"currency": ["EUR", "USD"], "rate": [1.0, 0.9]}).write_csv(tmp_path / "rates.csv")
    (tmp_path / "catalog.toml").write_text(
        'database = "shop.duckdb"\noutput_dir = "exports"\n\n[http_views.fx]\nfile = "rates.csv"\n'
    )
    catalog, output_dir = service.load_catalog_file(tmp_path / "catalog.toml")
    assert output_dir == tmp_path / "exports"
    orders = q.TableBuilder(
        [
            q.sql_column("id", "Int", "orders", "id"),
            q.sql_column("cur", "String", "orders", "cur"),
            q.sql_column("amt", "Float", "orders", "amt"),
        ]
    )
    rates = q.TableBuilder(
        [
            q.http_column("currency", "String", "fx", {"currency": "USD"}),
            q.http_column("rate", "Float", "fx", {"currency": "USD"}),
        ]
    )
    t = orders.join(rates, "Inner", [(col("cur"), col("currency"))], None).with_column("eur", col("amt") * col("rate"))
    assert quelt_local.run_builder(t, catalog=catalog).select("id", "eur").rows() == [(2, 18.0)]
    catalog.close()
    (tmp_path / "bad.toml").write_text('databse = "x"\n')
    with pytest.raises(
        ValueError,
        match=message(f"{tmp_path / 'bad.toml'}: unknown keys databse; the keys are database, http_views, output_dir"),
    ):
        service.load_catalog_file(tmp_path / "bad.toml")


def test_command_line_serves_until_sigterm(tmp_path):
    import signal
    import subprocess
    import sys

    process = subprocess.Popen(
        [sys.executable, "-m", "quelt_local", "serve", "--port", "0", "--token", "tok"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        url = process.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        rows = sales_by_region().execute(api_url=url, api_token="tok", timeout_seconds=30)
        assert len(rows) == 8
    finally:
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=30)
    assert process.returncode == 0
    assert "POST /calculate/single 200 rows=8" in err and "tok" not in err.replace("token", "")
    assert err.rstrip().endswith("stopped")
