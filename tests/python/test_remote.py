"""TableBuilder.execute and QueltConfig against local HTTP(S) servers."""

import datetime
import gc
import inspect
import json
import os
import random
import ssl
import threading

import pytest

import _quelt_rs as q
from conftest import message, run_python
from servers import Reply, json_reply

CALC = "/calculate/single"
TOKEN = "/token"
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def builder():
    return q.TableBuilder([q.sql_column("amount", "Int", "sales", "AMOUNT")])


def echo_auth(request):
    """Answers with the Authorization header the server received."""
    return json_reply({"result": request.headers.get("authorization")})


def nested(depth, inner=""):
    return "[" * depth + inner + "]" * depth


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    """No configuration from the machine: empty HOME and working directory,
    no QUELT_API_* variables, no proxies, the system's trust store."""
    for name in list(os.environ):
        if name.lower().startswith("quelt_api_") or name.lower() in PROXY_VARS:
            monkeypatch.delenv(name)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    (tmp_path / "home").mkdir()
    (tmp_path / "cwd").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path / "cwd")
    return tmp_path


@pytest.fixture
def api(serve):
    """A server answering {"result": {"ok": true}} unless a test changes its handler."""
    return serve()


def config_for(server, **kwargs):
    kwargs.setdefault("timeout_seconds", 10)
    return q.QueltConfig(api_url=server.url(), **kwargs)


# ---------------------------------------------------------------- the request


class TestRequest:
    def test_body_holds_graph_target_params_and_output_only_when_given(self, api):
        t = builder()
        params = {"b": 1, "a": datetime.date(2024, 1, 31), "c": {"z": True, "y": None}}
        t.execute(params=params, config=config_for(api))
        t.execute(config=config_for(api), write_to="warehouse")

        first, second = api.requests
        assert (first.method, first.path, first.headers["content-type"]) == ("POST", CALC, "application/json")
        pairs = json.loads(first.body, object_pairs_hook=lambda items: items)
        assert [k for k, _ in pairs] == ["graph_nodes", "target_node_name", "params"]
        body = first.json()
        assert body["graph_nodes"] == json.loads(t.build_json())
        assert body["target_node_name"] == body["graph_nodes"][-1]["name"]
        assert first.body.endswith(b'"params":{"a":"2024-01-31","b":1,"c":{"y":null,"z":true}}}')

        body = second.json()
        assert list(body) == ["graph_nodes", "target_node_name", "params", "output"]
        assert (body["params"], body["output"]) == ({}, "warehouse")

    def test_trailing_slash_is_kept_in_the_url(self, api):
        builder().execute(config=q.QueltConfig(api_url=api.url() + "/"))
        assert api.paths() == ["/" + CALC]

    def test_api_url_override(self, serve):
        used, unused = serve(), serve()
        builder().execute(config=config_for(unused), api_url=used.url())
        assert (used.paths(), unused.paths()) == ([CALC], [])

    @pytest.mark.parametrize(
        "output_format, accept, reply, expected",
        [
            (None, "application/json", json_reply({"result": [1, 2]}), [1, 2]),
            ("json", "application/json", json_reply({"result": [1, 2]}), [1, 2]),
            ("CSV", "text/csv", Reply(body="a,b\n1,2\n", content_type="text/csv"), "a,b\n1,2\n"),
            # No charset: UTF-8 with invalid bytes replaced.
            ("csv", "text/csv", Reply(body=b"caf\xc3\xa9 \xff", content_type=None), "caf\u00e9 \ufffd"),
            ("table", "text/plain", Reply(body=b"caf\xe9", content_type="text/plain; charset=latin-1"), "caf\u00e9"),
            # Charsets that cannot decode (unknown, or no replacement): UTF-8.
            ("Table", "text/plain", Reply(body=b"x\xff", content_type="text/plain; charset=nope"), "x\ufffd"),
            ("table", "text/plain", Reply(body=b"x\xff", content_type="text/plain; charset=undefined"), "x\ufffd"),
            (
                "parquet",
                "application/parquet",
                Reply(body=b"PAR1\x00\xff\r\n\x80PAR1", content_type="application/octet-stream"),
                b"PAR1\x00\xff\r\n\x80PAR1",
            ),
        ],
    )
    def test_output_formats(self, api, output_format, accept, reply, expected):
        api.handler = lambda request: reply
        result = builder().execute(config=config_for(api), output_format=output_format)
        assert (type(result), result) == (type(expected), expected)
        assert api.requests[0].headers["accept"] == accept

    @pytest.mark.parametrize(
        "body, expected",
        [
            ('{"result": {"x": 1}}', {"x": 1}),
            ('{"result": null, "other": 1}', None),
            ('{"result": 1, "result": 2}', 2),
            ('[{"result": 1}]', [{"result": 1}]),
            ('{"data": [1]}', {"data": [1]}),
            ('"text"', "text"),
            # Keys in ascending byte order, whatever the order sent.
            ('{"b": 1, "\u00e9": 2, "Z": 3, "aa": 4, "a": 5}', {"Z": 3, "a": 5, "aa": 4, "b": 1, "\u00e9": 2}),
            # Integers beyond the signed 64-bit range become floats.
            (
                f"[{2**63 - 1}, {-(2**63)}, {2**63}, {2**64 + 5}, {-(2**63) - 1}, 1{'0' * 30}]",
                [2**63 - 1, -(2**63), float(2**63), float(2**64), -float(2**63), 1e30],
            ),
            (nested(1024, "1"), json.loads(nested(1024, "1"))),
            # Rows of one shape reuse its key order; a repeated key keeps its
            # last value; a change of shape (or of the nested rows) is noticed.
            (
                (
                    '[{"b": 1, "a": 2}, {"b": 3, "a": 4}, {"b": 5, "a": 6}, {"b": 7, "b": 8, "a": 9},'
                    ' {"a": 0, "c": [{"y": 1, "x": 2}]}, {"b": 1, "a": 2, "c": [{"y": 3, "x": 4}, {"x": 5}]},'
                    ' {"b": 1, "a": 2}]'
                ),
                [
                    {"a": 2, "b": 1},
                    {"a": 4, "b": 3},
                    {"a": 6, "b": 5},
                    {"a": 9, "b": 8},
                    {"a": 0, "c": [{"x": 2, "y": 1}]},
                    {"a": 2, "b": 1, "c": [{"x": 4, "y": 3}, {"x": 5}]},
                    {"a": 2, "b": 1},
                ],
            ),
        ],
    )
    def test_json_answers(self, api, body, expected):
        api.handler = lambda request: Reply(body=body)
        # repr shows the types and the key order.
        assert repr(builder().execute(config=config_for(api))) == repr(expected)

    @pytest.mark.parametrize(
        "body",
        [
            b'{"result": [1, 2',
            b'["caf\xe9"]',
            b"",
            b'{"result": 1} trailing',
            nested(100_000).encode(),
            nested(1025, "1").encode(),
            nested(1025).encode(),
            ('{"result": ' + nested(1024) + "}").encode(),
        ],
        ids=["truncated", "not-utf8", "empty", "trailing", "deep", "1025-deep", "1025-deep-empty", "result-1025-deep"],
    )
    def test_malformed_json_answers(self, api, body):
        api.handler = lambda request: Reply(body=body)
        with pytest.raises(RuntimeError, match=r"^API request failed: Failed to parse JSON response: "):
            builder().execute(config=config_for(api))

    # The cyclic collector is paused while an answer's objects are built and
    # must be left exactly as it was, on or off, also after a failed decode.
    @pytest.mark.parametrize("enabled", [True, False])
    @pytest.mark.parametrize("body", ['{"result": [{"a": [1, {"b": 2}]}]}', '{"result": [1,'])
    def test_collector_state_is_left_as_it_was(self, api, enabled, body):
        api.handler = lambda request: Reply(body=body, content_type="application/json")
        was = gc.isenabled()
        try:
            gc.enable() if enabled else gc.disable()
            try:
                builder().execute(config=config_for(api))
            except RuntimeError:
                pass
            assert gc.isenabled() is enabled
        finally:
            gc.enable() if was else gc.disable()

    # Answers are converted while the parser walks the text: rows of one
    # shape reuse their key order and key strs, short strings are shared,
    # strings without escapes are copied straight from the text.  Random rows
    # whose shapes repeat and change (keys added, dropped, reordered,
    # repeated, escaped), nested rows, long and non-ASCII text and integers
    # at the 64-bit edges must all come out as json.loads has them (keys
    # sorted).
    def test_random_rows_as_json_loads_has_them(self, api):
        rng = random.Random(20240611)
        keys = ["id", "a", "b", r"caf\u00e9", r"\"q\"", "x" * 40, r"\ud83d\ude00", "é", r"back\\slash"]
        scalars = [
            "1",
            "-1",
            "0",
            str(2**63 - 1),
            str(-(2**63)),
            str(2**63),
            str(2**64),
            str(-(2**63) - 1),
            "1.5",
            "-0.0",
            "1e300",
            "true",
            "false",
            "null",
            '"north"',
            '"EUR"',
            '"2024-05-01"',
            r'"tab\t\n"',
            r'"caf\u00e9"',
            '"café"',
            '"' + "long " * 20 + '"',
            '""',
            r'"\ud83d\ude00"',
        ]

        def value(depth):
            roll = rng.random()
            if depth < 3 and roll < 0.1:
                return "[" + ", ".join(value(depth + 1) for _ in range(rng.randrange(4))) + "]"
            if depth < 3 and roll < 0.2:
                return row(depth + 1)
            return rng.choice(scalars)

        shapes = [rng.sample(keys, rng.randrange(1, 6)) for _ in range(4)]

        def row(depth):
            shape = list(rng.choice(shapes))
            if rng.random() < 0.1:
                shape.append(rng.choice(shape))  # a repeated key: the last value wins
            if rng.random() < 0.1:
                rng.shuffle(shape)
            return "{" + ", ".join(f'"{k}": {value(depth)}' for k in shape) + "}"

        body = '{"result": [' + ", ".join(row(0) for _ in range(400)) + "]}"

        def sorted_keys(v):
            if isinstance(v, dict):
                return {k: sorted_keys(v[k]) for k in sorted(v)}
            if isinstance(v, list):
                return [sorted_keys(x) for x in v]
            if isinstance(v, int) and not isinstance(v, bool) and not -(2**63) <= v < 2**63:
                return float(v)
            return v

        api.handler = lambda request: Reply(body=body)
        expected = sorted_keys(json.loads(body)["result"])
        assert repr(builder().execute(config=config_for(api))) == repr(expected)

    # Cut anywhere, an answer fails with the parse error; nothing is returned.
    def test_truncated_answers_fail_everywhere(self, api):
        body = json.dumps({"result": [{"id": i, "name": f'r\u00e9"{i}', "v": [i, 1.5, None, True]} for i in range(20)]})
        cut = {}
        api.handler = lambda request: Reply(body=cut["body"])
        for end in range(0, len(body), 7):
            cut["body"] = body[:end]
            with pytest.raises(RuntimeError, match=r"^API request failed: Failed to parse JSON response: "):
                builder().execute(config=config_for(api))


# ---------------------------------------------------------- authorization


def oauth_settings(server, **overrides):
    settings = dict(
        oauth_client_id="client",
        oauth_client_secret="client-SECRET",
        oauth_authorize_endpoint=server.url() + "/authorize",
        oauth_token_endpoint=server.url() + TOKEN,
    )
    settings.update(overrides)
    return {k: v for k, v in settings.items() if v is not None}


def oauth_handler(token_reply=None):
    """Token requests get `token_reply`; calculations echo their Authorization."""
    token_reply = token_reply or json_reply(
        {"access_token": "access-SECRET", "token_type": "bearer", "expires_in": 3600}
    )

    def handle(request):
        return token_reply if request.path == TOKEN else echo_auth(request)

    return handle


class TestAuthorization:
    @pytest.mark.parametrize(
        "auth_token, oauth, api_token, expected",
        [
            (None, False, None, None),
            ("abc", False, None, "abc"),
            ("abc", False, "override", "override"),
            (None, False, "override", "override"),
            (None, True, None, "Bearer access-SECRET"),
            (None, True, "override", "override"),
            ("abc", True, None, "abc"),
        ],
    )
    def test_precedence(self, serve, auth_token, oauth, api_token, expected):
        server = serve(oauth_handler())
        settings = oauth_settings(server) if oauth else {}
        config = config_for(server, auth_token=auth_token, **settings)
        assert builder().execute(config=config, api_token=api_token) == expected
        # A token is fetched only when it is used.
        assert server.count(TOKEN) == (expected == "Bearer access-SECRET")

    @pytest.mark.parametrize(
        "auth_token, api_token, prefix",
        [
            ("line\nbreak-SECRET", None, "Invalid auth token: "),
            ("carriage\rreturn-SECRET", None, "Invalid auth token: "),
            ("abc", "line\nbreak-SECRET", "Invalid auth token override: "),
            (None, "nul\0-SECRET", "Invalid auth token override: "),
        ],
    )
    def test_invalid_token_sends_nothing(self, api, auth_token, api_token, prefix):
        with pytest.raises(RuntimeError, match=r"^API request failed: " + prefix) as raised:
            builder().execute(config=config_for(api, auth_token=auth_token), api_token=api_token)
        assert "SECRET" not in str(raised.value)
        assert api.requests == []


# ------------------------------------------------------------------ status


class TestStatus:
    @pytest.mark.parametrize(
        "status, body, expected",
        [
            (401, "denied", "API request failed with status 401 Unauthorized: denied"),
            (404, "no such route", "API request failed with status 404 Not Found: no such route"),
            (500, "", "API request failed with status 500 Internal Server Error: "),
            (503, b"busy \xff", "API request failed with status 503 Service Unavailable: busy \ufffd"),
            (299, "[7]", None),
            (300, "", "API request failed with status 300 Multiple Choices: "),
        ],
    )
    def test_status(self, api, status, body, expected):
        api.handler = lambda request: Reply(status=status, body=body, content_type="text/plain")
        if expected is None:
            assert builder().execute(config=config_for(api)) == [7]
            return
        with pytest.raises(RuntimeError, match=message("API request failed: " + expected)):
            builder().execute(config=config_for(api))

    def test_timeout_override_applies_to_one_call(self, api):
        delays = iter([2.0, 1.2])
        api.handler = lambda request: json_reply({"result": "late"}, delay=next(delays))
        config = config_for(api, timeout_seconds=5)
        t = builder()
        with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: "):
            t.execute(config=config, timeout_seconds=1)
        # Slower than the override above, within the configured timeout.
        assert t.execute(config=config) == "late"

    def test_connection_refused(self, serve):
        server = serve()
        url = server.url()
        server.stop()
        with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: "):
            builder().execute(config=q.QueltConfig(api_url=url))


# ------------------------------------------------------------------- OAuth


def token_json(delay=0.0, **fields):
    return json_reply({"access_token": "access-SECRET", "token_type": "bearer", **fields}, delay=delay)


class TestOAuth:
    @pytest.mark.parametrize(
        "expires, token_requests",
        [
            ({"expires_in": 3600}, 1),
            ({}, 1),
            ({"expires_in": None}, 1),
            ({"expires_in": 31}, 1),
            ({"expires_in": 30}, 3),
            ({"expires_in": 20}, 3),
            ({"expires_in": 0}, 3),
        ],
    )
    def test_token_cache(self, serve, expires, token_requests):
        server = serve(oauth_handler(token_json(**expires)))
        config = config_for(server, **oauth_settings(server))
        for _ in range(3):
            assert builder().execute(config=config) == "Bearer access-SECRET"
        assert (server.count(TOKEN), server.count(CALC)) == (token_requests, 3)

    @pytest.mark.parametrize(
        "client_id, secret, scopes, authorization, body",
        [
            ("client", "s3cret", None, "Basic Y2xpZW50OnMzY3JldA==", "grant_type=client_credentials"),
            # Id and secret are form-encoded before Base64: "my%3Aclient+id:p%40ss%3Aw+rd".
            (
                "my:client id",
                "p@ss:w rd",
                ["read", "write"],
                "Basic bXklM0FjbGllbnQraWQ6cCU0MHNzJTNBdytyZA==",
                "grant_type=client_credentials&scope=read+write",
            ),
            ("client", "s3cret", [], "Basic Y2xpZW50OnMzY3JldA==", "grant_type=client_credentials"),
            ("public client", None, None, None, "grant_type=client_credentials&client_id=public+client"),
            ("c&d=e", None, ["a:b"], None, "grant_type=client_credentials&scope=a%3Ab&client_id=c%26d%3De"),
        ],
    )
    def test_token_request(self, serve, client_id, secret, scopes, authorization, body):
        server = serve(oauth_handler())
        settings = oauth_settings(server, oauth_client_id=client_id, oauth_client_secret=secret, oauth_scopes=scopes)
        builder().execute(config=config_for(server, **settings))
        request = server.requests[0]
        assert (request.method, request.path) == ("POST", TOKEN)
        assert request.headers["accept"] == "application/json"
        assert request.headers["content-type"] == "application/x-www-form-urlencoded"
        assert request.headers.get("authorization") == authorization
        assert request.body.decode() == body

    @pytest.mark.parametrize(
        "token_reply, overrides, expected",
        [
            (
                json_reply({"error": "invalid_client", "error_description": "Bad credentials"}, status=401),
                {},
                "Failed fetching token: Server returned error response: invalid_client: Bad credentials",
            ),
            (
                Reply(body="<html>access-SECRET</html>", content_type="text/html"),
                {},
                (
                    'Failed fetching token: Other error: unexpected response Content-Type: "text/html", '
                    "should be `application/json`"
                ),
            ),
            (Reply(body=""), {}, "Failed fetching token: Other error: server returned empty response body"),
            (json_reply({"token_type": "bearer"}), {}, "Failed fetching token: Failed to parse server response"),
            (
                json_reply({"access_token": "access-SECRET", "token_type": "bearer", "expires_in": "soon"}),
                {},
                "Failed fetching token: Failed to parse server response",
            ),
            (None, {"oauth_token_endpoint": "http://127.0.0.1:1/token"}, "Failed fetching token: Request failed"),
            (None, {"oauth_token_endpoint": None}, "No token endpoint URL specified"),
        ],
        ids=["401", "html", "empty", "no-token", "bad-expiry", "unreachable", "no-endpoint"],
    )
    def test_token_failures(self, serve, token_reply, overrides, expected):
        server = serve(oauth_handler(token_reply))
        config = config_for(server, **oauth_settings(server, **overrides))
        with pytest.raises(RuntimeError) as raised:
            builder().execute(config=config)
        assert str(raised.value) == "API request failed: OAuth token acquisition failed: " + expected
        assert "SECRET" not in str(raised.value)
        assert server.count(CALC) == 0

    def test_invalid_authorize_endpoint(self, serve):
        server = serve(oauth_handler())
        config = config_for(server, **oauth_settings(server, oauth_authorize_endpoint="not a url"))
        prefix = "API request failed: OAuth token acquisition failed: Auth endpoint is invalid: "
        with pytest.raises(RuntimeError, match=r"^" + prefix):
            builder().execute(config=config)
        assert server.requests == []

    def test_failed_exchange_is_retried(self, serve):
        replies = iter([Reply(status=500), token_json(expires_in=3600)])
        server = serve(oauth_handler())
        server.handler = lambda request: next(replies) if request.path == TOKEN else echo_auth(request)
        config = config_for(server, **oauth_settings(server))
        with pytest.raises(RuntimeError, match="OAuth token acquisition failed"):
            builder().execute(config=config)
        assert builder().execute(config=config) == "Bearer access-SECRET"
        assert server.paths() == [TOKEN, TOKEN, CALC]

    def test_concurrent_executes_share_one_exchange(self, serve):
        server = serve(oauth_handler(token_json(expires_in=3600, delay=0.5)))
        config = config_for(server, **oauth_settings(server))
        results = []
        threads = [threading.Thread(target=lambda: results.append(builder().execute(config=config))) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=20)
        assert results == ["Bearer access-SECRET"] * 2
        assert (server.count(TOKEN), server.count(CALC)) == (1, 2)

    def test_secrets_stay_out_of_messages_and_repr(self, serve):
        server = serve(oauth_handler())
        oauth = config_for(server, **oauth_settings(server))
        static = config_for(server, auth_token="static-SECRET")
        assert builder().execute(config=oauth) == "Bearer access-SECRET"  # the token is cached now
        texts = [repr(oauth), repr(static), str(oauth), str(static)]
        server.handler = lambda request: Reply(status=403, body="forbidden")
        for config, kwargs in [
            (oauth, {}),
            (static, {}),
            (static, {"output_format": "xml"}),
            (oauth, {"params": {"x": float("nan")}}),
        ]:
            with pytest.raises((RuntimeError, ValueError)) as raised:
                builder().execute(config=config, **kwargs)
            texts.append(str(raised.value))
        assert not [text for text in texts if "SECRET" in text]


# ------------------------------------------------------------- QueltConfig


class TestQueltConfig:
    def test_defaults(self):
        config = q.QueltConfig()
        assert (config.api_url, config.timeout_seconds, config.auth_token) == ("http://localhost:3000", 120, None)
        assert (
            repr(config)
            == "QueltConfig(api_url='http://localhost:3000', timeout_seconds=120, auth_token=None, oauth=None)"
        )

    @pytest.mark.parametrize(
        "files, env, kwargs, expected",
        [
            (
                {"cwd/quelt.toml": 'api_url = "http://file:1"\ntimeout_seconds = 7\nauth_token = "t"'},
                {},
                {},
                ("http://file:1", 7, "t"),
            ),
            ({"home/.quelt/config.toml": 'api_url = "http://home:1"'}, {}, {}, ("http://home:1", 120, None)),
            (
                {"cwd/quelt.toml": 'api_url = "http://cwd:1"', "home/.quelt/config.toml": 'api_url = "http://home:1"'},
                {},
                {},
                ("http://cwd:1", 120, None),
            ),
            (
                {"cwd/quelt.toml": 'api_url = "http://file:1"\ntimeout_seconds = 7'},
                {"QUELT_API_API_URL": "http://env:2"},
                {},
                ("http://env:2", 7, None),
            ),
            (
                {},
                {"quelt_api_timeout_seconds": "9", "Quelt_Api_Auth_Token": "e"},
                {},
                ("http://localhost:3000", 9, "e"),
            ),
            (
                {},
                {"QUELT_API_API_URL": "http://env:2", "QUELT_API_TIMEOUT_SECONDS": "9"},
                {"api_url": "http://arg:3", "timeout_seconds": 0},
                ("http://arg:3", 0, None),
            ),
            # An explicit relative path is looked for upwards from the working directory.
            (
                {"custom.toml": 'api_url = "http://custom:1"', "cwd/quelt.toml": 'api_url = "http://cwd:1"'},
                {},
                {"config_path": "custom.toml"},
                ("http://custom:1", 120, None),
            ),
            ({}, {}, {"config_path": "absent.toml"}, ("http://localhost:3000", 120, None)),
        ],
        ids=[
            "cwd-file",
            "home-file",
            "cwd-before-home",
            "env-over-file",
            "lower-case-env",
            "argument-over-env",
            "relative-path-upwards",
            "missing-path",
        ],
    )
    def test_sources(self, clean_env, monkeypatch, files, env, kwargs, expected):
        for name, text in files.items():
            path = clean_env / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text + "\n")
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        config = q.QueltConfig(**kwargs)
        assert (config.api_url, config.timeout_seconds, config.auth_token) == expected

    def test_absolute_config_path(self, clean_env):
        path = clean_env / "elsewhere.toml"
        path.write_text("timeout_seconds = 3\n")
        assert q.QueltConfig(config_path=str(path)).timeout_seconds == 3

    @pytest.mark.parametrize("url", ["not a url", "localhost:3000", "http://", "", "/calculate"])
    def test_invalid_api_url(self, monkeypatch, url):
        with pytest.raises(ValueError, match=r"^Invalid API URL: "):
            q.QueltConfig(api_url=url)
        monkeypatch.setenv("QUELT_API_API_URL", url or "x")
        with pytest.raises(ValueError, match=r"^Invalid API URL: "):
            q.QueltConfig()

    @pytest.mark.parametrize(
        "file_text, env",
        [
            ("api_url = ", {}),
            ('timeout_seconds = "soon"', {}),
            ("auth_token = 12345", {}),
            # Invalid TOML: the parser's message must not quote the secret.
            ("oauth_client_secret = topsecret12345", {}),
            ("", {"QUELT_API_TIMEOUT_SECONDS": "-1"}),
            ("", {"QUELT_API_OAUTH_SCOPES": "read"}),
        ],
    )
    def test_load_failures(self, monkeypatch, file_text, env):
        with open("quelt.toml", "w") as f:
            f.write(file_text + "\n")
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        with pytest.raises(RuntimeError, match=r"^Failed to load config: ") as raised:
            q.QueltConfig()
        assert "12345" not in str(raised.value) and "to" not in str(raised.value).split(": ", 2)[-1]

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            (
                {"api_url": "http://h:1", "timeout_seconds": 5, "auth_token": "static-SECRET"},
                "QueltConfig(api_url='http://h:1', timeout_seconds=5, auth_token='***', oauth=None)",
            ),
            (
                {
                    "api_url": "http://h:1",
                    "oauth_client_id": "id",
                    "oauth_client_secret": "client-SECRET",
                    "oauth_authorize_endpoint": "http://h:1/a",
                    "oauth_token_endpoint": "http://h:1/t",
                },
                "QueltConfig(api_url='http://h:1', timeout_seconds=120, auth_token=None, oauth=configured)",
            ),
        ],
    )
    def test_repr(self, kwargs, expected):
        assert repr(q.QueltConfig(**kwargs)) == expected

    def test_signature_and_doc(self):
        names = [
            "api_url",
            "timeout_seconds",
            "auth_token",
            "config_path",
            "oauth_client_id",
            "oauth_client_secret",
            "oauth_authorize_endpoint",
            "oauth_token_endpoint",
            "oauth_scopes",
        ]
        parameters = inspect.signature(q.QueltConfig).parameters
        assert [(p.name, p.default) for p in parameters.values()] == [(n, None) for n in names]
        assert q.QueltConfig.__doc__.startswith("Python wrapper for QueltClientConfig.")
        config = q.QueltConfig(*["http://h:1", 5, "tok"])
        assert (config.api_url, config.timeout_seconds, config.auth_token) == ("http://h:1", 5, "tok")

    @pytest.mark.parametrize("name", ["api_url", "auth_token", "timeout_seconds"])
    def test_properties_are_read_only(self, name):
        config = q.QueltConfig(auth_token="t")
        before = getattr(config, name)
        with pytest.raises(AttributeError):
            setattr(config, name, before)
        with pytest.raises(AttributeError):
            delattr(config, name)
        with pytest.raises(AttributeError):
            config.other = 1
        assert getattr(config, name) == before

    @pytest.mark.parametrize(
        "kwargs, error",
        [
            ({"timeout_seconds": -1}, OverflowError),
            ({"timeout_seconds": "5"}, TypeError),
            ({"api_url": 1}, TypeError),
            ({"oauth_scopes": [1]}, TypeError),
            ({"unknown": 1}, TypeError),
        ],
    )
    def test_argument_types(self, kwargs, error):
        with pytest.raises(error):
            q.QueltConfig(**kwargs)


# ------------------------------------------------------- execute arguments


class TestExecuteArguments:
    @pytest.mark.parametrize(
        "kwargs, error, match",
        [
            ({"params": [("a", 1)]}, TypeError, "dict"),
            ({"params": {1: "a"}}, TypeError, "str"),
            ({"params": {"a": float("nan")}}, ValueError, message("Invalid float value for JSON")),
            ({"params": {"a": {"b": [float("inf")]}}}, ValueError, message("Invalid float value for JSON")),
            ({"params": {"a": (1, 2)}}, TypeError, message("Cannot convert Python type 'tuple' to JSON")),
            (
                {"output_format": "xml"},
                ValueError,
                message("Invalid response format: xml. Must be one of: json, csv, table, parquet"),
            ),
            (
                {"output_format": "XML"},
                ValueError,
                message("Invalid response format: XML. Must be one of: json, csv, table, parquet"),
            ),
            ({"config": 1}, TypeError, "QueltConfig"),
            ({"timeout_seconds": -1}, OverflowError, None),
            ({"api_token": 5}, TypeError, None),
            ({"unknown": 5}, TypeError, "unknown"),
            # Argument types first, then the output format, then the params.
            ({"config": 1, "params": {"a": float("nan")}}, TypeError, "QueltConfig"),
            ({"output_format": "xml", "params": {"a": float("nan")}}, ValueError, "^Invalid response format: xml"),
            ({"output_format": "xml", "params": {1: 2}}, ValueError, "^Invalid response format: xml"),
        ],
    )
    def test_errors_send_nothing(self, api, kwargs, error, match):
        kwargs.setdefault("config", config_for(api))
        with pytest.raises(error, match=match):
            builder().execute(**kwargs)
        assert api.requests == []


# --------------------------------------------------- default configuration

DEFAULT_CONFIG_SCRIPT = r"""
import json, os, _quelt_rs as q
t = q.TableBuilder([q.sql_column("amount", "Int", "sales", "AMOUNT")])
out = []
try:
    t.execute()
except RuntimeError as e:
    out.append(str(e))
os.environ["QUELT_API_TIMEOUT_SECONDS"] = "5"
out.append(t.execute())
os.environ["QUELT_API_API_URL"] = "http://127.0.0.1:1"
os.environ["QUELT_API_AUTH_TOKEN"] = "later"
out.append(t.execute())
print(json.dumps(out))
"""


def test_default_configuration_is_loaded_once_successfully(api, clean_env):
    """Process-wide, so it runs in a fresh interpreter."""
    api.handler = echo_auth
    env = dict(os.environ, QUELT_API_API_URL=api.url(), QUELT_API_TIMEOUT_SECONDS="abc")
    done = run_python(DEFAULT_CONFIG_SCRIPT, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    failure, first, second = json.loads(done.stdout)
    assert failure.startswith("Failed to load configuration: ")
    assert "QUELT_API_TIMEOUT_SECONDS" in failure
    assert (first, second) == (None, None)
    assert api.paths() == [CALC, CALC]


# ------------------------------------------------------- builder, threads


class TestBuilderAndThreads:
    def test_execute_leaves_the_builder_alone(self, api):
        t = builder().filter(q.col("amount") > q.lit_int(0))
        before = t.build_json()
        t.execute(config=config_for(api), params={"p": 1})
        t.execute(config=config_for(api), params={"p": 1})
        assert t.build_json() == before
        first, second = api.requests
        assert first.body == second.body
        assert first.json()["graph_nodes"] == json.loads(before)

    def test_other_threads_run_while_a_request_waits(self, api):
        ticks = 0
        stop = threading.Event()

        def count():
            nonlocal ticks
            while not stop.is_set() and ticks < 10**9:
                ticks += 1

        seen_by_server = []

        def slow(request):
            seen_by_server.append(ticks)
            return json_reply({"result": 1}, delay=1.0)

        api.handler = slow
        counter = threading.Thread(target=count, daemon=True)
        counter.start()
        try:
            assert builder().execute(config=config_for(api)) == 1
            during = ticks - seen_by_server[0]
        finally:
            stop.set()
            counter.join()
        # The counter kept running during the second the call was blocked.
        assert during > 10_000

    def test_concurrent_requests_overlap(self, api):
        # The server answers only once all four requests are in flight together:
        # calls made one after another would leave the barrier short and fail.
        together = threading.Barrier(4, timeout=15)

        def answer(request):
            try:
                together.wait()
            except threading.BrokenBarrierError:
                return json_reply({"message": "requests did not overlap"}, status=500)
            return json_reply({"result": 1})

        api.handler = answer
        config = config_for(api)
        results = []
        threads = [threading.Thread(target=lambda: results.append(builder().execute(config=config))) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        assert results == [1] * 4


# ---------------------------------------------------------------- Ctrl-C

# The start of each child program: `hung` takes connections and never answers,
# and a SIGINT arrives once a connection to it is waiting.
INTERRUPT_PREAMBLE = """
import os, select, signal, socket, sys, threading
sys.path.insert(0, sys.argv[1])
import _quelt_rs as q
from servers import Server, json_reply

hung = socket.create_server(("127.0.0.1", 0))
HUNG = f"http://127.0.0.1:{hung.getsockname()[1]}"


def config(url, token_url=None):
    oauth = {}
    if token_url:
        oauth = dict(oauth_client_id="c", oauth_client_secret="s", oauth_authorize_endpoint=token_url + "/authorize",
                     oauth_token_endpoint=token_url + "/token")
    return q.QueltConfig(api_url=url, timeout_seconds=3600, **oauth)


def execute(cfg):
    return q.TableBuilder([q.sql_column("a", "Int", "v", "A")]).execute(config=cfg)


def interrupt_when_hung():
    def wait_and_kill():
        select.select([hung], [], [], 60)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=wait_and_kill, daemon=True).start()


def hung_request():
    \"\"\"The request line that reached `hung`, read to the end: the client has closed the connection.\"\"\"
    connection, _ = hung.accept()
    connection.settimeout(60)
    received = b""
    while chunk := connection.recv(65536):
        received += chunk
    connection.close()
    return received.split(b"\\r\\n")[0].decode()
"""


def run_interrupted(code, *args):
    done = run_python(INTERRUPT_PREAMBLE + code, os.path.dirname(__file__), *args, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


class TestInterrupt:
    """Ctrl-C during execute: KeyboardInterrupt at once, not when a server that
    never answers times out after an hour (the child would be killed first)."""

    @pytest.mark.parametrize("waiting_for", ["calculation", "token"])
    def test_ctrl_c_aborts_the_request(self, waiting_for):
        lines = run_interrupted(
            """
answering = Server()
cfg = config(HUNG) if sys.argv[2] == "calculation" else config(answering.url(), token_url=HUNG)
descriptors = []
for _ in range(2):
    interrupt_when_hung()
    try:
        execute(cfg)
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    print(hung_request())
    descriptors.append(len(os.listdir("/proc/self/fd")))
print("descriptors kept:", descriptors[1] - descriptors[0])
print("calculations answered:", answering.count("/calculate/single"))
""",
            waiting_for,
        )
        path = "/calculate/single" if waiting_for == "calculation" else "/token"
        assert lines == [
            "KeyboardInterrupt",
            f"POST {path} HTTP/1.1",
            "KeyboardInterrupt",
            f"POST {path} HTTP/1.1",
            "descriptors kept: 0",
            "calculations answered: 0",
        ]

    def test_a_handler_that_returns_lets_the_request_go_on(self):
        lines = run_interrupted(
            """
handled = threading.Event()
signal.signal(signal.SIGINT, lambda *args: handled.set())


def answer(request):
    # The handler runs while execute waits; the answer comes only after it.
    os.kill(os.getpid(), signal.SIGINT)
    return json_reply({"result": "handled" if handled.wait(30) else "not handled"})


print(execute(config(Server(answer).url())))
"""
        )
        assert lines == ["handled"]

    def test_other_threads_go_on(self):
        lines = run_interrupted(
            """
arrived, release = threading.Event(), threading.Event()


def answer(request):
    arrived.set()
    return json_reply({"result": 7 if release.wait(30) else "timed out"})


results = []
other = threading.Thread(target=lambda: results.append(execute(config(Server(answer).url()))))
other.start()
arrived.wait(30)  # the other thread's request is on its way when the signal comes
interrupt_when_hung()
try:
    execute(config(HUNG))
except KeyboardInterrupt:
    print("KeyboardInterrupt")
release.set()
other.join(30)
print(results)
"""
        )
        assert lines == ["KeyboardInterrupt", "[7]"]


# --------------------------------------------------------------- redirects


class TestRedirects:
    def test_authorization_is_not_sent_to_another_origin(self, serve):
        target = serve(echo_auth)
        origin = serve(lambda request: Reply(status=307, headers={"Location": target.url("localhost") + "/moved"}))
        t = builder()
        assert t.execute(config=config_for(origin, auth_token="abc"), params={"p": 1}) is None
        assert origin.requests[0].headers["authorization"] == "abc"
        moved = target.requests[0]
        assert (moved.method, moved.path, moved.body) == ("POST", "/moved", origin.requests[0].body)

    def test_same_origin_redirect_keeps_authorization(self, api):
        api.handler = lambda request: (
            Reply(status=307, headers={"Location": "/v2" + CALC}) if request.path == CALC else echo_auth(request)
        )
        assert builder().execute(config=config_for(api, auth_token="abc")) == "abc"
        assert api.paths() == [CALC, "/v2" + CALC]

    def test_redirect_loop_stops(self, api):
        api.handler = lambda request: Reply(status=307, headers={"Location": CALC})
        with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: "):
            builder().execute(config=config_for(api))
        assert api.count(CALC) == 11  # the request and 10 redirects


# --------------------------------------------------------------------- TLS


def test_https_trusts_ca_from_ssl_cert_file(serve, monkeypatch, tmp_path):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
    server = serve(ssl_context=context)

    with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: "):
        builder().execute(config=q.QueltConfig(api_url=server.url()))
    assert server.requests == []

    bundle = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(bundle))
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    assert builder().execute(config=q.QueltConfig(api_url=server.url())) == {"ok": True}
    assert server.paths() == [CALC]
