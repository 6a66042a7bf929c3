"""The local calculation service end to end: TableBuilder.execute() against it on a free port."""

import base64
import contextlib
import http.client
import io
import json
import os
import time
import urllib.parse

import polars as pl
import pytest
from test_remote import clean_env  # noqa: F401  (no QUELT_API_* settings from the machine)

import _quelt_rs as q
import quelt_local
import service_views
from _quelt_rs import col, lit_int
from conftest import message
from quelt_local import service


@pytest.fixture(scope="module")
def sample_catalog():
    return quelt_local.sample_catalog()


@pytest.fixture
def serve(sample_catalog, tmp_path):
    """serve(**settings) -> (server, settings): a service over the sample data, stopped after the test.

    By default the catalog is a Catalog object, computed in process (what the HTTP side does does
    not depend on where calculations run); catalog=quelt_local.sample_catalog starts workers."""
    started = []

    def start(**options):
        options.setdefault("output_dir", tmp_path / "out")
        options["output_dir"].mkdir(exist_ok=True)
        options.setdefault("catalog", sample_catalog)
        options.setdefault("workers", 2)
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


def raw(server, method, path, body=b"", headers=None, timeout=30):
    """One request on its own connection: (status, headers, body); a body is sent as JSON unless
    the headers say otherwise (a Content-Type of None: none)."""
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=timeout)
    headers = {"Content-Type": "application/json"} | (headers or {}) if body else dict(headers or {})
    headers = {k: v for k, v in headers.items() if v is not None}
    try:
        connection.request(method, path, body=body, headers=headers)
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
    @pytest.fixture(params=["workers", "in process"])
    def serve(self, request, serve):
        """The service with worker processes that open the sample data, or in process."""
        if request.param == "workers":
            return lambda **options: serve(catalog=quelt_local.sample_catalog, **options)
        return serve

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
            ("GET", "/index.html", b"", 404),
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
            "other page",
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

        # The socket's own timeout turns a service that never drops the client into a failure.
        with socket.create_connection(("127.0.0.1", server.server_address[1]), timeout=10) as slow:
            slow.sendall(head("POST", "/calculate/single", Content_Length="100") + b"{")
            assert read_all(slow).startswith(b"HTTP/1.1 408 ")  # answered, then closed by the service
        assert len(sales_by_region().execute(config=config(server))) == 8


def test_concurrent_requests_and_keep_alive(serve):
    import concurrent.futures

    server, _ = serve(catalog=quelt_local.sample_catalog)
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
        connection.request("POST", "/calculate/single", body=request, headers={"Accept": "text/csv", **JSON})
        response = connection.getresponse()
        assert (response.status, response.getheader("Content-Type")) == (200, "text/csv; charset=utf-8")
        assert response.getheader("Server-Timing").startswith("engine;dur=")  # the engine's milliseconds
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


CANCELLED_EXECUTE = """
import sys
import _quelt_rs as q

table = q.TableBuilder([q.sql_column("amount", "Float", "sales", "amount")])
for k in range(3):  # 240^4 rows, sorted: minutes of work
    table = table.join(q.TableBuilder([q.sql_column(f"a{k}", "Float", "sales", "amount")]), "Cross", [], None)
table = table.sort(["amount", "a0", "a1", "a2"]).limit(1)
print("sending", flush=True)
try:
    table.execute(api_url=sys.argv[1], timeout_seconds=300)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("cancel", ["timeout", "ctrl-c"])
def test_a_cancelled_execute_frees_the_worker_of_the_command_line_service(cancel, tmp_path):
    import signal
    import subprocess
    import sys

    serve = [sys.executable, "-m", "quelt_local", "serve", "--port", "0", "--workers", "1", "--max-seconds", "600"]
    process = subprocess.Popen(serve, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().strip()
        assert len(sales_by_region().execute(api_url=url, timeout_seconds=120)) == 8  # the worker is up
        if cancel == "timeout":
            heavy = cross_joins(3).sort(["amount", "a0", "a1", "a2"]).limit(1)
            with pytest.raises(RuntimeError, match=r"(?i)time"):
                heavy.execute(api_url=url, timeout_seconds=3)
        else:
            (tmp_path / "client.py").write_text(CANCELLED_EXECUTE)
            client = subprocess.Popen(
                [sys.executable, str(tmp_path / "client.py"), url], stdout=subprocess.PIPE, text=True
            )
            assert client.stdout.readline() == "sending\n"
            time.sleep(3)  # the calculation is in the worker
            client.send_signal(signal.SIGINT)
            assert client.communicate(timeout=30)[0] == "interrupted\n"
        # The one worker answers the next calculation, long before the abandoned one would have ended.
        assert len(sales_by_region().execute(api_url=url, timeout_seconds=120)) == 8
    finally:
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=60)
    assert "POST /calculate/single 499 " in err


# ---- the service under faults: framing, early answers, credentials, limits, isolation


def request_bytes(table=None, **extra):
    table = table or sales_by_region()
    nodes = json.loads(table.build_json())
    return json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": {}, **extra}).encode()


def head(method, path, body=b"", **headers):
    """A request as bytes; header names with underscores for dashes; None leaves a header out."""
    headers = {"Host": "127.0.0.1", "Content-Type": "application/json", "Content-Length": str(len(body))} | {
        k.replace("_", "-"): v for k, v in headers.items()
    }
    lines = [f"{method} {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items() if v is not None]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def read_response(stream):
    """(status, headers with lower-case names, body) of the next response on a buffered socket file; None at EOF."""
    line = stream.readline()
    if not line:
        return None
    status = int(line.split()[1])
    headers = {}
    while (field := stream.readline()) not in (b"\r\n", b""):
        name, _, value = field.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, stream.read(int(headers.get("content-length", 0)))


def connect(server):
    import socket

    sock = socket.create_connection(("127.0.0.1", server.server_address[1]), timeout=30)
    return sock, sock.makefile("rb")


JSON = {"Content-Type": "application/json"}
SMUGGLED = head("POST", "/calculate/single", request_bytes(), Accept="text/csv")


class TestEarlyAnswers:
    @pytest.mark.parametrize(
        "options, first, status",
        [
            ({}, head("POST", "/api/v1/calculate/single", request_bytes()), 404),
            ({}, head("GET", "/calculate/single", SMUGGLED), 405),
            ({"token": "tok"}, head("POST", "/calculate/single", request_bytes()), 401),
            ({}, head("POST", "/calculate/single", request_bytes(), Accept="image/png"), 406),
            ({"max_body": 5000}, head("POST", "/calculate/single", b"x" * 8000), 413),
            ({"token": "tok", "max_body": 5000}, head("POST", "/calculate/single", b"x" * 20_000), 401),
        ],
        ids=[
            "wrong path",
            "GET with a smuggled POST as body",
            "unauthorized",
            "not acceptable",
            "too large",
            "far too large",
        ],
    )
    def test_the_next_request_on_the_connection_is_read_as_sent(self, serve, options, first, status):
        server, _ = serve(**options)
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(first)
            got, headers, body = read_response(stream)
            assert got == status and "error" in json.loads(body)
            if headers.get("connection") == "close":
                assert stream.read() == b""  # closed: nothing of the body is read as a request
                return
            sock.sendall(head("POST", "/calculate/single", request_bytes(), Authorization="tok"))
            got, headers, body = read_response(stream)
            assert (got, headers["content-type"]) == (200, "application/json")
            assert len(json.loads(body)["result"]) == 8
            sock.settimeout(0.5)
            with pytest.raises(TimeoutError):
                stream.read(1)  # no answer to anything smuggled in the first body

    def test_a_wrong_url_does_not_spoil_the_next_calls(self, serve):
        server, _ = serve()
        t = sales_by_region()
        with pytest.raises(RuntimeError, match="status 404"):
            t.execute(api_url=server.url + "/api/v1", timeout_seconds=30)
        for _ in range(10):
            assert len(t.execute(api_url=server.url, timeout_seconds=30)) == 8

    @pytest.mark.parametrize(
        "options, size, status", [({"max_body": 300_000}, 500_000, 413), ({"token": "t"}, 2_000_000, 401)]
    )
    def test_clients_that_write_the_whole_body_first_see_the_status(self, serve, options, size, status):
        import urllib.error
        import urllib.request

        server, _ = serve(**options)
        request = urllib.request.Request(
            server.url + "/calculate/single",
            data=b"x" * size,
            method="POST",
            headers={"Content-Type": "application/json"},
        )
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=30)
        assert refused.value.code == status and "error" in json.loads(refused.value.read())

    @pytest.mark.parametrize(
        "options, size, headers, status",
        [
            ({"token": "t", "max_body": 100_000}, 8_000_000, {}, 401),
            ({"max_body": 100_000}, 8_000_000, {}, 413),
            ({}, 8_000_000, {"Content-Type": "text/plain"}, 415),
        ],
    )
    def test_an_early_answer_to_a_large_body_reaches_http_client(self, serve, options, size, headers, status):
        server, _ = serve(**options)
        got, answer_headers, body = raw(server, "POST", "/calculate/single", b"x" * size, headers)
        assert (got, answer_headers["connection"]) == (status, "close") and "error" in json.loads(body)
        assert len(sales_by_region().execute(config=config(server), api_token="t")) == 8

    @pytest.mark.parametrize("expect", [None, "100-continue"])
    def test_a_refused_request_is_answered_without_its_body(self, serve, expect):
        server, _ = serve(token="t", read_timeout=60)
        connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=20)
        with contextlib.closing(connection):
            connection.putrequest("POST", "/calculate/single")
            for name, value in [("Content-Type", "application/json"), ("Content-Length", "5000"), ("Expect", expect)]:
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders()  # the head only: the client waits for an answer (or 100 Continue)
            response = connection.getresponse()
            assert (response.status, response.getheader("connection")) == (401, "close")
            assert "error" in json.loads(response.read())

    @pytest.mark.parametrize(
        "framing",
        [
            b"Content-Length: 5\r\nContent-Length: 6",
            b"Content-Length: 1_8_9",
            b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked",
            b"Content-Length: 5\r\nTransfer-Encoding: chunked",
            b"Content-Length: -5",
            b"Content-Length: 5, 6",
        ],
        ids=[
            "two lengths",
            "underscores",
            "identity then chunked",
            "length and chunked",
            "negative",
            "list",
        ],
    )
    def test_ambiguous_framing_gets_400_and_a_closed_connection(self, serve, framing):
        server, _ = serve()
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(b"POST /calculate/single HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" + SMUGGLED)
            status, headers, _ = read_response(stream)
            assert (status, headers["connection"]) == (400, "close")
            assert b"HTTP/" not in stream.read()  # the rest of its answer, then closed: nothing more is answered

    def test_a_head_past_16_kib_gets_400(self, serve):
        server, _ = serve()
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(b"POST /calculate/single HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"a" * 20_000)
            status, headers, _ = read_response(stream)
            assert (status, headers["connection"]) == (400, "close")

    def test_request_bodies_never_reach_the_log(self, serve, caplog):
        server, _ = serve(token="tok")
        with caplog.at_level("INFO", logger="quelt_local.service"):
            for path in ["/calculate/single", "/elsewhere"]:
                raw(server, "POST", path, b'{"secret": "BODY-MARKER"}', {"Authorization": "tok"})
            for _ in range(100):  # the line is written just after the answer is sent
                lines = [r.getMessage() for r in caplog.records if r.name == "quelt_local.service"]
                if len(lines) == 2:
                    break
                time.sleep(0.05)
        assert any(line.startswith("POST /calculate/single 400 rows=- ") for line in lines)
        assert any(line.startswith("POST /elsewhere 404 rows=- ") for line in lines)
        assert "BODY-MARKER" not in caplog.text and "tok" not in caplog.text


class TestCredentialsBeforeBodies:
    def test_100_continue_only_for_an_authorized_request(self, serve):
        server, _ = serve(token="tok")
        body = request_bytes()
        sock, stream = connect(server)
        with sock, stream:  # unauthorized: the final answer at once, no 100, and the connection closed
            sock.sendall(head("POST", "/calculate/single", Expect="100-continue", Content_Length=str(len(body))))
            status, headers, _ = read_response(stream)
            assert (status, headers["connection"]) == (401, "close")
            assert stream.read() == b""
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(
                head(
                    "POST",
                    "/calculate/single",
                    Expect="100-continue",
                    Authorization="Bearer tok",
                    Content_Length=str(len(body)),
                )
            )
            assert read_response(stream)[0] == 100
            sock.sendall(body)
            assert read_response(stream)[0] == 200

    @pytest.mark.parametrize(
        "body, status, error",
        [
            (b"grant_type=client_credentials&client_id=app&client_secret=pw&pad=" + b"x" * 5000, 413, None),
            (b"&".join(b"f%d=1" % k for k in range(50)), 400, "invalid_request"),
        ],
        ids=["over 4 KiB", "many fields"],
    )
    def test_token_endpoint_reads_little(self, serve, body, status, error):
        server, _ = serve(client_id="app", client_secret="pw")
        got, _, answer = raw(server, "POST", "/oauth/token", body)
        assert got == status and (error is None or json.loads(answer)["error"] == error)

    def test_an_announced_large_token_body_is_refused_unread(self, serve):
        server, _ = serve(client_id="app", client_secret="pw")
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(head("POST", "/oauth/token", Content_Length=str(16 * 1024 * 1024)))
            status, headers, _ = read_response(stream)
            assert (status, headers["connection"]) == (413, "close")

    @pytest.mark.parametrize(
        "sent, status", [("Bearer päss", 200), ("päss", 200), ("Bearer pass", 401), ("Bearer päs", 401)]
    )
    def test_a_non_ascii_token(self, serve, sent, status):
        server, _ = serve(token="päss")
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(head("POST", "/calculate/single", request_bytes(), Authorization=sent))
            assert read_response(stream)[0] == status

    @pytest.mark.parametrize(
        "options, error",
        [
            ({"client_id": "app"}, "a client id needs a non-empty client secret"),
            ({"client_id": "app", "client_secret": ""}, "a client id needs a non-empty client secret"),
            ({"token": ""}, "the token is empty"),
            ({"token": "tok "}, "begins or ends with spaces"),
            ({"token": " tok"}, "begins or ends with spaces"),
            ({"allow_hosts": [""]}, "allowed host names"),
            ({"client_secret": "pw"}, "a client secret needs a client id"),
            ({"workers": 0}, "workers must be at least 1"),
            ({"max_seconds": float("nan")}, "max_seconds must be a finite number"),
            ({"read_timeout": -1}, "read_timeout must be above 0"),
            ({"max_memory_mib": 10}, "max_memory_mib must be at least 1024"),
            ({"engine": "nope"}, "unknown engine 'nope'; the engines are "),
        ],
    )
    def test_settings_that_cannot_serve_are_refused(self, options, error):
        with pytest.raises(ValueError, match=error):
            service.Settings(catalog=quelt_local.sample_catalog, **options)


class TestOtherSites:
    """What a web page of another site can make a browser send: forms, and names resolving here."""

    @pytest.mark.parametrize(
        "kind",
        [None, "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", "text/json"],
    )
    def test_only_json_bodies_are_calculated(self, serve, kind):
        server, settings = serve()
        status, headers, body = raw(
            server, "POST", "/calculate/single", request_bytes(output="w"), {"Content-Type": kind}
        )
        assert (status, headers["content-type"]) == (415, "application/json")
        assert "application/json" in json.loads(body)["error"]
        assert not any(settings.output_dir.iterdir())
        assert not any(name.lower().startswith("access-control") for name in headers)

    @pytest.mark.parametrize(
        "host, options, status",
        [
            ("localhost:3000", {}, 200),
            ("LOCALHOST", {}, 200),
            ("127.0.0.1", {}, 200),
            ("127.9.8.7:80", {}, 200),
            ("[::1]:3000", {}, 200),
            ("127.0.0.1.attacker.example", {}, 403),
            ("localhost.attacker.example:3000", {}, 403),
            ("127.1", {}, 403),
            ("::1", {}, 403),
            ("localhost:3000x", {}, 403),
            ("box.lan:3000", {}, 403),
            ("box.lan:3000", {"allow_hosts": ["box.lan"]}, 200),
            ("box.lan:3000", {"token": "tok"}, 200),
        ],
    )
    def test_without_a_token_only_loopback_names_are_answered(self, serve, host, options, status):
        server, _ = serve(**options)
        headers = {"Host": host, "Authorization": "tok"}
        for method, path, body in [("POST", "/calculate/single", request_bytes()), ("GET", "/graphs", b"")]:
            got, _, answer = raw(server, method, path, body, headers)
            assert got == status, (path, answer)
            if status == 403:
                assert "--allow-host" in json.loads(answer)["error"]

    @pytest.mark.parametrize(
        "origin, token, sent, status",
        [
            ("http://evil.example", None, None, 403),
            ("null", None, None, 403),
            ("http://127.0.0.1.attacker.example", None, None, 403),
            ("http://evil.example", "tok", None, 401),
            ("http://evil.example", "tok", "tok", 200),
            ("same", None, None, 200),
        ],
    )
    def test_requests_from_another_sites_page_are_refused(self, serve, origin, token, sent, status):
        server, _ = serve(token=token)
        origin = server.url if origin == "same" else origin
        headers = {"Origin": origin, **({"Authorization": sent} if sent else {})}
        assert raw(server, "POST", "/calculate/single", request_bytes(), headers)[0] == status
        assert raw(server, "GET", "/graphs", b"", headers)[0] == status


class TestSlowAndMany:
    def test_a_trickling_client_is_answered_408_and_dropped(self, serve):
        import select

        server, _ = serve(read_timeout=1)
        sock, stream = connect(server)
        with sock, stream:
            sock.sendall(head("POST", "/calculate/single", Content_Length="200"))
            for _ in range(200):  # one byte every 0.2 s would take 40 s
                if select.select([sock], [], [], 0.2)[0]:
                    break
                sock.sendall(b" ")
            else:
                pytest.fail("the service kept reading a trickling body")
            assert read_response(stream)[0] == 408
            assert stream.read() == b""
            # What the client still sends is drained for a moment, not answered with a reset
            # (which, arriving first, would destroy the answer before the client read it).
            for _ in range(3):
                sock.sendall(b" ")
                time.sleep(0.1)

    def test_a_silent_connection_is_closed(self, serve):
        server, _ = serve(read_timeout=1)
        sock, stream = connect(server)
        with sock, stream:
            assert read_response(stream)[0] == 408
            assert stream.read() == b""

    def test_bodies_held_at_once_are_bounded(self, serve):
        server, _ = serve(max_body=5000)  # at most 4 x 5000 bytes of bodies held
        held = [connect(server) for _ in range(4)]
        try:
            for sock, _ in held:
                sock.sendall(head("POST", "/calculate/single", b"x" * 4900, Content_Length="5000"))
            time.sleep(0.2)
            status, headers, _ = raw(server, "POST", "/calculate/single", b"y" * 4900)
            assert (status, headers["Retry-After"]) == (503, "1")
        finally:
            for sock, stream in held:
                stream.close()
                sock.close()
        time.sleep(0.2)
        assert len(sales_by_region().execute(config=config(server))) == 8

    def test_connections_past_the_cap_get_503(self, serve):
        server, _ = serve(max_connections=2)
        held = [connect(server) for _ in range(2)]
        try:
            for sock, _ in held:
                sock.sendall(b"P")  # a request has begun on each
            time.sleep(0.2)
            status, headers, body = raw(server, "POST", "/calculate/single", request_bytes())
            assert (status, headers["content-type"], headers["Retry-After"]) == (503, "application/json", "1")
            assert set(json.loads(body)) == {"error", "node"}
        finally:
            for sock, stream in held:
                stream.close()
                sock.close()
        assert len(sales_by_region().execute(config=config(server))) == 8


@pytest.mark.parametrize(
    "accept, fmt",
    [
        (None, "json"),
        ("*/*", "json"),
        ("application/json;q=0", None),
        ("application/json;q=0, */*", "csv"),
        ("text/csv;q=0.5, text/plain", "table"),
        ("text/*;q=0.2, application/parquet;q=0.9", "parquet"),
        ("*/*;q=0", None),
        ("image/png", None),
        ("text/csv, application/json", "csv"),
    ],
)
def test_accept_weights(accept, fmt):
    from quelt_local import formats

    assert formats.choose(accept) == fmt


def test_accept_q0_is_refused_with_406(serve):
    server, _ = serve()
    assert raw(server, "POST", "/calculate/single", request_bytes(), {"Accept": "application/json;q=0"})[0] == 406


@pytest.mark.parametrize(
    "name, error",
    [
        ("é" * 200, "at most 247 bytes in UTF-8"),
        ("\ud800", "without control characters"),
        ("a\x01b", "without control characters"),
        ("line\nbreak", "without control characters"),
        ("taken", "exists in the output folder and is not a file"),
    ],
    ids=["too long in UTF-8", "lone surrogate", "control character", "line break", "existing folder"],
)
def test_output_names_refused_before_computing(serve, name, error):
    server, settings = serve()
    (settings.output_dir / "taken.parquet").mkdir()
    status, _, body = raw(server, "POST", "/calculate/single", request_bytes(output=name))
    assert status == 400 and error in json.loads(body)["error"]
    assert [p.name for p in settings.output_dir.iterdir()] == ["taken.parquet"]


def cross_joins(count):
    """Sales joined with itself `count` times without a key: 240^(count+1) rows."""
    table = q.TableBuilder([q.sql_column("amount", "Float", "sales", "amount")])
    for k in range(count):
        table = table.join(q.TableBuilder([q.sql_column(f"a{k}", "Float", "sales", "amount")]), "Cross", [], None)
    return table


def shared_key_joins(count):
    """Sales joined with itself `count` times on a key every row shares: 240^(count+1) rows, which no
    estimate before computing foresees (unlike a cross join)."""
    table = q.TableBuilder([q.sql_column("amount", "Float", "sales", "amount"), q.sql_column("k", "Int", "sales", "1")])
    for k in range(count):
        other = q.TableBuilder(
            [q.sql_column(f"a{k}", "Float", "sales", "amount"), q.sql_column(f"k{k}", "Int", "sales", "1")]
        )
        table = table.join(other, "Inner", [(col("k"), col(f"k{k}"))], None)
    return table


class TestIsolation:
    @pytest.mark.parametrize(
        "options, body, status, error",
        [
            (  # Polars does not bound its own memory: the worker's cap does
                {"max_memory_mib": 2048, "engine": "polars"},
                request_bytes(shared_key_joins(3)),
                507,
                "the calculation went past the memory limit of 2048 MiB",
            ),
            # The limit leaves the other calculations room on a slow machine (under sanitizers, say).
            ({"max_seconds": 5}, service_views.view_request("slow"), 504, "went past the time limit of 5 seconds"),
            ({}, service_views.view_request("panic"), 500, "internal error of the local calculation service"),
            ({}, service_views.view_request("exit"), 500, "ended unexpectedly (exit code 3); it was replaced"),
        ],
        ids=["memory", "time", "engine panic", "worker exit"],
    )
    def test_a_calculation_past_a_limit_ends_alone(self, serve, caplog, options, body, status, error):
        import concurrent.futures

        from quelt_local.service.workers import address_sanitized

        if "max_memory_mib" in options and address_sanitized():
            pytest.skip("under AddressSanitizer the workers run without their address-space cap")
        server, _ = serve(catalog=service_views.views_catalog, workers=2, **options)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            failing = pool.submit(raw, server, "POST", "/calculate/single", body)
            others = [len(sales_by_region().execute(config=config(server))) for _ in range(5)]
            got, _, answer = failing.result()
        assert (got, others) == (status, [8] * 5)
        assert error in json.loads(answer)["error"]
        for _ in range(3):  # the replaced worker serves as well
            assert raw(server, "POST", "/calculate/single", service_views.view_request("fine"))[0] == 200
        if status == 500 and "panic" in error:
            assert "PanicException: the engine panicked" in caplog.text  # the traceback stays on the server

    @pytest.mark.parametrize(
        "reason, limit",
        [
            ("the run needs more than the memory limit: Out of Memory Error: could not allocate", "memory"),
            ("the run needs more memory than this machine has", "memory"),
            ("HTTP data view 'v' failed: MemoryError: ", "memory"),
            ("the run took longer than the time limit of 3 seconds", "time"),
            ("unknown column 'timeout'; there are: a", None),
        ],
    )
    def test_engine_errors_at_a_limit(self, reason, limit):
        from quelt_local.service.calculation import limit_of

        assert limit_of(quelt_local.GraphError(reason, "memory_node", "Table")) == limit

    def test_stopping_gives_up_a_calculation_past_the_grace_period(self, serve):
        import concurrent.futures

        server, _ = serve(catalog=service_views.views_catalog, grace_seconds=0.5)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(raw, server, "POST", "/calculate/single", service_views.view_request("slow"))
            time.sleep(0.5)  # the request is in the worker
            server.shutdown()
            status, _, body = running.result()
        assert (status, json.loads(body)["error"]) == (503, "the service stopped before the answer")
        assert not server.thread.is_alive()

    @pytest.mark.parametrize("catalog", ["workers", "in process"])
    def test_health_tells_whether_a_worker_is_free(self, serve, catalog):
        import concurrent.futures

        views = service_views.views_catalog if catalog == "workers" else service_views.views_catalog()
        server, _ = serve(catalog=views, workers=1, token="t")

        def health():
            status, headers, body = raw(server, "GET", "/healthz")  # no credentials asked
            assert headers["content-type"] == "application/json"
            return status, json.loads(body)

        assert health() == (200, {"status": "ready"})
        request = service_views.view_request("slow", seconds=2)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(raw, server, "POST", "/calculate/single", request, {"Authorization": "t"})
            for _ in range(100):
                if (answer := health())[0] == 503:
                    break
                time.sleep(0.05)
            assert answer == (503, {"error": "no worker can take a calculation now", "node": None})
            assert running.result()[0] == 200
        assert health()[0] == 200

    @pytest.mark.parametrize(
        "engine, catalog, heavy, kept",
        [
            ("duckdb", quelt_local.sample_catalog, "joins", True),  # DuckDB is interrupted
            ("duckdb", "in process", "joins", True),
            ("polars", service_views.views_catalog, "view", False),  # ended and replaced
            # Its jobs are cancelled; a task computing a join does not look at that before it ends,
            # so the worker may be replaced instead.
            ("spark", quelt_local.sample_catalog, "joins", None),
        ],
        ids=["duckdb", "duckdb in process", "polars", "spark"],
    )
    def test_a_calculation_whose_client_left_is_stopped(self, serve, caplog, engine, catalog, heavy, kept):
        if engine == "spark" and os.environ.get("QUELT_SKIP_SPARK"):
            pytest.skip("QUELT_SKIP_SPARK is set")
        catalog = quelt_local.sample_catalog() if catalog == "in process" else catalog
        server, _ = serve(catalog=catalog, workers=1, engine=engine, max_seconds=120)
        fine = service_views.view_request("fine") if engine == "polars" else request_bytes()
        assert raw(server, "POST", "/calculate/single", fine, timeout=300)[0] == 200  # the engine is up
        workers = getattr(server.pool, "_workers", None)
        worker = workers[0].process.pid if workers else None
        caplog.set_level("INFO", logger="quelt_local.service")
        if heavy == "joins":  # 3.3 billion rows sorted
            heavy = cross_joins(3).sort(["amount", "a0", "a1", "a2"]).limit(1)
        else:  # an HTTP data view that sleeps a minute
            heavy = q.TableBuilder([q.http_column("x", "Int", "slow", {})])
        with pytest.raises(RuntimeError, match=r"(?i)time"):  # the client gives up
            heavy.execute(config=q.QueltConfig(api_url=server.url, timeout_seconds=2))
        for _ in range(200):  # the line is written when the calculation has stopped
            if "POST /calculate/single 499 " in caplog.text:
                break
            time.sleep(0.05)
        assert "POST /calculate/single 499 " in caplog.text
        # One worker: the next calculation is answered once the abandoned one has stopped.
        assert raw(server, "POST", "/calculate/single", fine, timeout=300)[0] == 200
        if workers and kept is not None:
            assert (workers[0].process.pid == worker) == kept

    def test_a_catalog_object_is_computed_in_process(self, serve):
        catalog = service_views.views_catalog()
        server, _ = serve(catalog=catalog, max_seconds=1)
        assert len(sales_by_region().execute(config=config(server))) == 8
        assert raw(server, "POST", "/calculate/single", service_views.view_request("slow", seconds=3))[0] == 504


@pytest.mark.parametrize(
    "argv, option",
    [
        (["--port", "70000"], "--port"),
        (["--max-body-mib", "nan"], "--max-body-mib"),
        (["--max-body-mib", "-1"], "--max-body-mib"),
        (["--read-timeout", "-1"], "--read-timeout"),
        (["--workers", "0"], "--workers"),
        (["--max-memory-mib", "12"], "--max-memory-mib"),
        (["--max-seconds", "inf"], "--max-seconds"),
        (["--max-connections", "x"], "--max-connections"),
        (["--grace-seconds", "0"], "--grace-seconds"),
        (["--recent", "101"], "--recent"),
        (["--recent", "-1"], "--recent"),
        (["--engine", "nope"], "--engine"),
        (["--token", ""], "--token"),
        (["--token", " s3cret"], "--token"),
        (["--token", "s3cret "], "--token"),
        (["--host", ""], "--host"),
        (["--host", "0.0.0.0"], "--host"),  # every interface, and no token
        (["--host", "::"], "--host"),
        (["--client-id", "app"], "--client-id"),
        (["--client-id", "app", "--client-secret", ""], "--client-id"),
        (["--catalog", "/nonexistent/catalog.toml"], "--catalog"),
        (["--host", "a" * 300], "--host"),  # a name too long to look up
        (["--spark-remote", "http://127.0.0.1:15002"], "--spark-remote"),
        (["--spark-master", " "], "--spark-master"),
        (["--engine", "polars", "--spark-master", "local[2]"], "--spark-master"),
        (["--spark-master", "local[2]", "--spark-remote", "sc://127.0.0.1"], "--spark-remote"),
    ],
)
def test_command_line_values_are_checked(monkeypatch, capsys, argv, option):
    from quelt_local.__main__ import main

    monkeypatch.delenv("QUELT_LOCAL_TOKEN", raising=False)
    monkeypatch.delenv("QUELT_LOCAL_CLIENT_SECRET", raising=False)
    with pytest.raises(SystemExit) as exited:
        main(["serve", *argv])
    assert exited.value.code == 2
    assert option in capsys.readouterr().err


def test_a_service_whose_workers_cannot_start_tells_why(monkeypatch, capsys):
    from quelt_local import __main__

    with pytest.raises(service.WorkersFailed, match="OSError: the catalog's disk is gone"):
        service.start(service.Settings(catalog=service_views.broken_catalog, workers=1), "127.0.0.1", 0)
    monkeypatch.setattr(__main__, "sample_catalog", service_views.broken_catalog)
    monkeypatch.delenv("QUELT_LOCAL_TOKEN", raising=False)
    assert __main__.main(["serve", "--port", "0", "--workers", "1"]) == 1
    out, err = capsys.readouterr()
    assert out == "" and "the workers cannot start: OSError: the catalog's disk is gone" in err


def test_workers_take_a_lower_inherited_address_space_limit():
    import subprocess
    import sys

    from quelt_local.service.workers import address_sanitized

    if address_sanitized():
        pytest.skip("under AddressSanitizer no address-space limit can hold")
    # The service is started under the limit, as a shell's ulimit -v would start it.
    serve = ["-m", "quelt_local", "serve", "--port", "0", "--workers", "1", "--max-memory-mib", "8192"]
    lowered = (
        "import os, resource, sys; limit = 3000 * 1024 * 1024; "
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit)); "
        "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"
    )
    argv = [sys.executable, "-c", lowered, *serve]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().strip()
        assert len(sales_by_region().execute(api_url=url, timeout_seconds=60)) == 8
    finally:
        process.terminate()
        _, err = process.communicate(timeout=60)
    assert "the workers' memory cap is 3000 MiB" in err and "with 1 workers of 3000 MiB" in err
    assert "Traceback" not in err


def test_sigterm_lets_a_running_calculation_finish(tmp_path):
    import signal
    import subprocess
    import sys
    import threading

    import duckdb

    with duckdb.connect(str(tmp_path / "shop.duckdb")) as con:
        con.execute("CREATE TABLE sales AS SELECT range::DOUBLE AS amount FROM range(240)")
    (tmp_path / "catalog.toml").write_text('database = "shop.duckdb"\n')
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "quelt_local",
            "serve",
            "--port",
            "0",
            "--catalog",
            str(tmp_path / "catalog.toml"),
            "--workers",
            "1",
            "--engine",
            "polars",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    answers = []
    try:
        url = process.stdout.readline().strip()
        # 13.8 million rows computed and sorted: about a second
        slow = cross_joins(2).with_column("k", col("amount") * col("a0") - col("a1"))
        slow = slow.sort(["k", "amount", "a0", "a1"]).limit(1)
        running = threading.Thread(target=lambda: answers.append(slow.execute(api_url=url, timeout_seconds=60)))
        running.start()
        time.sleep(0.5)  # the request is in the worker
        process.send_signal(signal.SIGTERM)
        running.join(60)
    finally:
        try:
            _, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:  # a second signal would stop it at once, whatever it was doing
            process.kill()
            _, err = process.communicate()
    assert answers == [[{"amount": 0.0, "a0": 0.0, "a1": 239.0, "k": -239.0}]]
    assert process.returncode == 0 and "Traceback" not in err
    assert err.rstrip().endswith("stopped")
