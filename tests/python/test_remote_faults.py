"""TableBuilder.execute against unusual or hostile answers and inputs: NUL
bytes in URLs, answers cut short or without end, empty tokens, secrets echoed
back by a server, and header lines beyond libcurl's limits."""

import functools
import json
import socket
import threading
import zlib

import pytest
import test_remote
from test_remote import CALC, TOKEN, builder, config_for, echo_auth, oauth_handler, oauth_settings

import _quelt_rs as q
from conftest import message, run_python
from servers import Reply, json_reply

# The fixtures of test_remote: a local HTTP server, and no configuration from
# the machine (for every test here too).
api = test_remote.api
clean_env = test_remote.clean_env

LIMIT_VARIABLE = "QUELT_MAX_RESPONSE_BYTES"
FAILED = "API request failed: Request failed: "
TOKEN_FAILED = "API request failed: OAuth token acquisition failed: Failed fetching token: "


# ------------------------------------------------------------ raw servers


class RawServer:
    """Reads each request (head and Content-Length body), records its head,
    then lets `answer(connection)` write whatever bytes it likes and closes
    the connection.  Stops by itself after `lifetime` seconds."""

    def __init__(self, answer, lifetime=60.0):
        self.answer = answer
        self.heads: list[bytes] = []
        self._socket = socket.create_server(("127.0.0.1", 0))
        self._socket.settimeout(0.1)
        self.port = self._socket.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._socket.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                try:
                    self._read_request(connection)
                    self.answer(connection)
                except OSError:
                    pass  # the client hung up, as it should on an answer it refuses

    def _read_request(self, connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        self.heads.append(head)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = connection.recv(65536)
            if not chunk:
                return
            body += chunk

    def stop(self):
        self._stop.set()
        self._timer.cancel()
        self._socket.close()
        self._thread.join(timeout=5)


@pytest.fixture
def raw():
    """raw(answer) -> a started RawServer answering with answer(connection), stopped after the test."""
    started: list[RawServer] = []

    def start(answer):
        server = RawServer(answer)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def sends(data: bytes):
    return lambda connection: connection.sendall(data)


def streams(chunk: bytes, head: bytes, total: int):
    """Sends `head`, then `chunk` again and again (`total` bytes at most) until the client hangs up."""

    def answer(connection):
        connection.sendall(head)
        for _ in range(total // len(chunk)):
            connection.sendall(chunk)

    return answer


@functools.cache
def gzip_bomb(size=256 << 20) -> bytes:
    """`size` zero bytes, gzip-compressed (about a thousandth of that)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join(compressor.compress(zeros) for _ in range(size >> 20)) + compressor.flush()


# --------------------------------------------------------- NUL in a URL


class TestNulInUrl:
    @pytest.mark.parametrize("suffix", ["\x00", "/v1\x00/x", "\x00@other.example"])
    def test_per_call_url_is_refused_and_nothing_sent(self, api, suffix):
        with pytest.raises(RuntimeError, match=message(FAILED + "URL contains a NUL byte")):
            builder().execute(config=config_for(api), api_url=api.url() + suffix)
        assert api.requests == []

    def test_token_endpoint_is_refused_and_nothing_sent(self, serve):
        server = serve(oauth_handler())
        config = config_for(server, **oauth_settings(server, oauth_token_endpoint=server.url() + "/t\x00/x"))
        expected = (
            "API request failed: OAuth token acquisition failed: Token endpoint is invalid: URL contains a NUL byte"
        )
        with pytest.raises(RuntimeError, match=message(expected)):
            builder().execute(config=config)
        assert server.requests == []

    def test_configuration_file_is_refused(self, api, clean_env):
        path = clean_env / "cwd" / "quelt.toml"
        path.write_text(f'api_url = "{api.url()}/v1\\u0000tail"\n')
        expected = f'Failed to load config: invalid value for key "api_url" in file {path}: contains a NUL byte'
        with pytest.raises(RuntimeError, match=message(expected)):
            q.QueltConfig()
        # The default configuration of a plain execute() reads the same file.
        done = run_python(DEFAULT_EXECUTE_SCRIPT, timeout=60)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == expected.replace("Failed to load config", "Failed to load configuration")
        assert api.requests == []


DEFAULT_EXECUTE_SCRIPT = r"""
import json, _quelt_rs as q
try:
    q.TableBuilder([q.sql_column("amount", "Int", "sales", "AMOUNT")]).execute()
    print(json.dumps(None))
except RuntimeError as e:
    print(json.dumps(str(e)))
"""


# ------------------------------------------------------ answers cut short

CUT_INSIDE_HEADERS = "the answer ended inside its headers"
CUT_BEFORE_LENGTH = "the answer ended before its announced length"


class TestCutAnswers:
    @pytest.mark.parametrize(
        "answer, output_format, expected",
        [
            (b"HTTP/1.1 200 OK\r\n", "csv", CUT_INSIDE_HEADERS),
            (b"HTTP/1.1 200 OK\r\nContent-Type: application/parquet\r\n", "parquet", CUT_INSIDE_HEADERS),
            (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "json", CUT_INSIDE_HEADERS),
            (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "csv", CUT_INSIDE_HEADERS),
            # A length beyond libcurl's 63-bit range: read to the close, never reached.
            (
                b'HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n{"result": [1]}',
                "json",
                CUT_BEFORE_LENGTH,
            ),
            (b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\na,b\n", "csv", CUT_BEFORE_LENGTH),
            (b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"result": [1]}', "json", CUT_BEFORE_LENGTH),
            (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", "csv", CUT_BEFORE_LENGTH),
        ],
        ids=["status-line", "header", "half-blank-line", "after-100", "length-2^63", "length-huge", "short", "chunked"],
    )
    def test_fail(self, raw, answer, output_format, expected):
        server = raw(sends(answer))
        with pytest.raises(RuntimeError) as raised:
            builder().execute(config=config_for(server), output_format=output_format)
        assert str(raised.value).startswith(FAILED + expected), str(raised.value)
        assert len(server.heads) == 1

    @pytest.mark.parametrize(
        "answer, output_format, expected",
        [
            # Complete headers without a length: the body ends with the connection.
            (b"HTTP/1.0 200 OK\r\nContent-Type: text/csv\r\n\r\na,b\n1,2\n", "csv", "a,b\n1,2\n"),
            (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "parquet", b""),
            (b"HTTP/1.1 204 No Content\r\nContent-Length: 99999999999999999999\r\n\r\n", "csv", ""),
            (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-Trailer: 1\r\n\r\n", "json", []),
        ],
        ids=["close-delimited", "close-delimited-empty", "no-content", "chunked-with-trailer"],
    )
    def test_complete_answers_still_succeed(self, raw, answer, output_format, expected):
        server = raw(sends(answer))
        assert builder().execute(config=config_for(server), output_format=output_format) == expected

    def test_token_answer_cut_inside_headers(self, raw, api):
        token_server = raw(sends(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"))
        settings = oauth_settings(token_server, oauth_token_endpoint=token_server.url() + TOKEN)
        with pytest.raises(RuntimeError, match=message(TOKEN_FAILED + "Request failed: " + CUT_INSIDE_HEADERS)):
            builder().execute(config=config_for(api, **settings))
        assert api.requests == []


# ------------------------------------------------------------- empty tokens


class TestEmptyToken:
    @pytest.mark.parametrize(
        "auth_token, api_token, env",
        [("", None, {}), (None, "", {}), ("abc", "", {}), (None, None, {"QUELT_API_AUTH_TOKEN": ""})],
        ids=["config", "override", "override-over-config", "environment"],
    )
    def test_is_sent_as_an_empty_header(self, api, monkeypatch, auth_token, api_token, env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        api.handler = echo_auth
        assert builder().execute(config=config_for(api, auth_token=auth_token), api_token=api_token) == ""
        assert api.requests[0].headers["authorization"] == ""


# ------------------------------------------------------ the answer's size


class TestAnswerLimit:
    @pytest.mark.parametrize(
        "status, body, expected",
        [
            (200, "[1,2,3,45]", [1, 2, 3, 45]),
            (200, "[1,2,3,4,5]", FAILED + "the answer exceeds 10 bytes"),
            (500, "x" * 11, FAILED + "the answer exceeds 10 bytes"),
            (
                500,
                "x" * 10,
                "API request failed: API request failed with status 500 Internal Server Error: " + "x" * 10,
            ),
        ],
    )
    def test_limit_from_the_environment(self, api, monkeypatch, status, body, expected):
        monkeypatch.setenv(LIMIT_VARIABLE, "10")
        api.handler = lambda request: Reply(status=status, body=body)
        if isinstance(expected, list):
            assert builder().execute(config=config_for(api)) == expected
            return
        with pytest.raises(RuntimeError, match=message(expected)):
            builder().execute(config=config_for(api))

    @pytest.mark.parametrize("value", ["lots", "-1", "1.5", "1e6", " 10", ""])
    def test_invalid_limit_fails_before_sending(self, api, monkeypatch, value):
        monkeypatch.setenv(LIMIT_VARIABLE, value)
        expected = FAILED + f'{LIMIT_VARIABLE} must be a whole number of bytes, not "{value}"'
        with pytest.raises(RuntimeError, match=message(expected)):
            builder().execute(config=config_for(api))
        assert api.requests == []

    def test_compressed_and_endless_answers_stay_bounded(self, serve, raw, monkeypatch):
        """In a fresh interpreter, whose peak memory shows what the answers cost."""
        bomb = gzip_bomb()
        gzip_headers = {"Content-Encoding": "gzip"}
        bombing = serve(
            lambda request: (
                Reply(body=bomb, headers=gzip_headers)
                if request.path == TOKEN
                else Reply(body=bomb, content_type="text/csv", headers=gzip_headers)
            )
        )
        endless = raw(streams(b"x" * 65536, b"HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\n", 256 << 20))
        calls = [
            {"api_url": bombing.url()},
            {"api_url": endless.url()},
            {"api_url": endless.url(), "auth_token": None, **oauth_settings(bombing)},
        ]
        limit = 1 << 20
        monkeypatch.setenv(LIMIT_VARIABLE, str(limit))
        done = run_python(BOUNDED_SCRIPT, json.dumps(calls))
        assert done.returncode == 0, done.stderr
        outcome = json.loads(done.stdout)
        exceeds = f"the answer exceeds {limit} bytes"
        assert outcome["errors"] == [FAILED + exceeds, FAILED + exceeds, TOKEN_FAILED + "Request failed: " + exceeds]
        # 256 MiB came (or would have come) out of each answer.
        assert outcome["grown"] < 64 << 20


BOUNDED_SCRIPT = r"""
import json, resource, sys, _quelt_rs as q

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

t = q.TableBuilder([q.sql_column("amount", "Int", "sales", "AMOUNT")])
before = peak()
errors = []
for settings in json.loads(sys.argv[1]):
    try:
        t.execute(config=q.QueltConfig(timeout_seconds=60, **settings), output_format="csv")
        errors.append(None)
    except RuntimeError as e:
        errors.append(str(e))
print(json.dumps({"errors": errors, "grown": peak() - before}))
"""


# ------------------------------------------------------- secrets echoed back


class TestEchoedSecrets:
    @pytest.mark.parametrize(
        "secret, token_reply, expected",
        [
            (
                "client-SECRET",
                json_reply({"error": "invalid_client", "error_description": "bad secret client-SECRET"}, status=401),
                "Server returned error response: invalid_client: bad secret ***",
            ),
            (
                "client-SECRET",
                json_reply({"error": "client-SECRET", "error_uri": "http://h/client-SECRET?client-SECRET"}, status=400),
                "Server returned error response: *** (see http://h/***?***)",
            ),
            (
                "client-SECRET",
                Reply(body="{}", content_type="text/client-SECRET"),
                'Other error: unexpected response Content-Type: "text/***", should be `application/json`',
            ),
            # Only the server's words are masked, not this client's own.
            (
                "error",
                json_reply({"error": "invalid_client", "error_description": "error: unknown client"}, status=401),
                "Server returned error response: invalid_client: ***: unknown client",
            ),
            (
                "json",
                Reply(body="{}", content_type="text/json"),
                'Other error: unexpected response Content-Type: "text/***", should be `application/json`',
            ),
            # As sent: form-encoded, and inside the Basic credentials.
            (
                "p@ss word",
                json_reply({"error": "invalid_client", "error_description": "got p%40ss+word"}, status=401),
                "Server returned error response: invalid_client: got ***",
            ),
            (
                "p@ss word",
                json_reply({"error": "invalid_client", "error_description": "Basic Y2xpZW50OnAlNDBzcyt3b3Jk"}, 401),
                "Server returned error response: invalid_client: Basic ***",
            ),
        ],
        ids=["description", "error-and-uri", "content-type", "own-words", "own-words-type", "encoded", "basic"],
    )
    def test_token_endpoint_echoing_the_client_secret(self, serve, secret, token_reply, expected):
        server = serve(oauth_handler(token_reply))
        config = config_for(server, **oauth_settings(server, oauth_client_secret=secret))
        with pytest.raises(RuntimeError, match=message(TOKEN_FAILED + expected)):
            builder().execute(config=config)

    @pytest.mark.parametrize(
        "auth_token, api_token, oauth",
        [("static-SECRET", None, False), ("static-SECRET", "override-SECRET", False), (None, None, True)],
        ids=["static", "override", "oauth"],
    )
    def test_failed_calculation_echoing_the_token(self, serve, auth_token, api_token, oauth):
        server = serve(oauth_handler())
        calculation = oauth_handler()

        def handle(request):
            if request.path == TOKEN:
                return calculation(request)
            return Reply(status=403, body=f"no access for {request.headers['authorization']} / static-SECRET")

        server.handler = handle
        config = config_for(server, auth_token=auth_token, **(oauth_settings(server) if oauth else {}))
        with pytest.raises(RuntimeError) as raised:
            builder().execute(config=config, api_token=api_token)
        shown = "Bearer ***" if oauth else "***"
        body = f"no access for {shown} / ***" if auth_token else f"no access for {shown} / static-SECRET"
        assert str(raised.value) == "API request failed: API request failed with status 403 Forbidden: " + body


# --------------------------------------------------------------- header limits


class TestHeaderLimits:
    @pytest.mark.parametrize(
        "answer",
        [
            b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 200_000 + b"\r\nContent-Length: 2\r\n\r\n[]",
            b"HTTP/1.1 200 " + b"O" * 200_000 + b"\r\nContent-Length: 2\r\n\r\n[]",
        ],
        ids=["header", "status-line"],
    )
    def test_response_header_line_beyond_curls_limit(self, raw, answer):
        server = raw(sends(answer))
        with pytest.raises(RuntimeError, match=message(FAILED + "a response header line exceeds 102400 bytes")):
            builder().execute(config=config_for(server))

    @pytest.mark.parametrize(
        "auth_token, api_token, oauth",
        [(None, "t" * (1 << 20), False), ("t" * (1 << 20), None, False), (None, None, True)],
        ids=["override", "config", "oauth"],
    )
    def test_request_head_beyond_curls_limit_is_not_sent(self, serve, auth_token, api_token, oauth):
        server = serve(oauth_handler(json_reply({"access_token": "t" * (1 << 20), "token_type": "bearer"})))
        config = config_for(server, auth_token=auth_token, **(oauth_settings(server) if oauth else {}))
        with pytest.raises(RuntimeError, match=message(FAILED + "the request head exceeds 1048576 bytes")):
            builder().execute(config=config, api_token=api_token)
        assert server.count(CALC) == 0

    def test_large_head_within_the_limit_is_sent(self, raw):
        server = raw(sends(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"))
        token = "t" * 1_000_000
        assert builder().execute(config=config_for(server), api_token=token) == []
        assert b"\r\nAuthorization: " + token.encode() + b"\r\n" in server.heads[0] + b"\r\n"
