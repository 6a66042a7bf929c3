"""The local calculation service: answers the calculation request on POST /calculate/single with rows
computed by the local engine.

    python -m quelt_local serve [--port 3000] [--catalog catalog.toml] [--token T] ...

Without a catalog it serves the bundled sample data. See README.md beside this file.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import logging
import os
import secrets
import threading
import time
import tomllib
import traceback
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import polars as pl

from . import formats
from .catalog import Catalog
from .engine import run
from .errors import GraphError

CALCULATE = "/calculate/single"
TOKEN = "/oauth/token"
DEFAULT_MAX_BODY = 64 * 1024 * 1024

log = logging.getLogger("quelt_local.service")


@dataclass
class Settings:
    """What one service serves and how.

    `token`: a static token the Authorization header must carry (as "Bearer T" or as "T").
    `client_id`/`client_secret`: enable POST /oauth/token (client-credentials grant) and accept the
    tokens it issues for `token_lifetime` seconds.
    """

    catalog: Catalog
    output_dir: Path | None = None
    token: str | None = None
    client_id: str | None = None
    client_secret: str | None = None
    token_lifetime: int = 3600
    max_body: int = DEFAULT_MAX_BODY
    read_timeout: float = 30.0
    issued: dict[bytes, float] = field(default_factory=dict, repr=False)  # token digest -> expiry (monotonic)
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def __repr__(self) -> str:  # never shows a secret
        return f"Settings(output_dir={self.output_dir!r}, token={'***' if self.token else None})"

    @property
    def authenticated(self) -> bool:
        return self.token is not None or self.client_id is not None


class Refused(Exception):
    """An answer other than 200, with its JSON body."""

    def __init__(self, status: int, body: dict[str, Any], headers: dict[str, str] | None = None):
        super().__init__(body.get("error"))
        self.status = status
        self.body = body
        self.headers = headers or {}


def _same(a: str, b: str) -> bool:
    return hmac.compare_digest(a.encode(), b.encode())


def _digest(token: str) -> bytes:
    return hashlib.sha256(token.encode()).digest()


def authorize(settings: Settings, header: str | None) -> None:
    if not settings.authenticated:
        return
    value = header or ""
    bearer = value[7:] if value[:7].lower() == "bearer " else None
    if settings.token is not None and (
        _same(value, settings.token) or (bearer is not None and _same(bearer, settings.token))
    ):
        return
    if settings.client_id is not None and bearer is not None:
        now = time.monotonic()
        with settings.lock:
            expiry = settings.issued.get(_digest(bearer))
            for digest, until in list(settings.issued.items()):  # forget expired tokens
                if until <= now:
                    del settings.issued[digest]
        if expiry is not None and now < expiry:
            return
    raise Refused(401, {"error": "missing or invalid authorization", "node": None}, {"WWW-Authenticate": "Bearer"})


def issue_token(settings: Settings, headers: Any, body: bytes) -> dict[str, Any]:
    """The client-credentials grant: client authentication by HTTP Basic or by form fields."""
    try:
        form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True, strict_parsing=False)
    except UnicodeDecodeError:
        raise Refused(400, {"error": "invalid_request"}) from None
    fields = {k: v[0] for k, v in form.items() if len(v) == 1}
    if fields.get("grant_type") != "client_credentials":
        raise Refused(400, {"error": "unsupported_grant_type"})
    client_id, client_secret = fields.get("client_id"), fields.get("client_secret")
    auth = headers.get("Authorization") or ""
    if auth[:6].lower() == "basic ":
        try:
            decoded = base64.b64decode(auth[6:].strip(), validate=True).decode()
            user, _, password = decoded.partition(":")
            client_id, client_secret = urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(password)
        except (ValueError, UnicodeDecodeError):
            raise Refused(401, {"error": "invalid_client"}, {"WWW-Authenticate": "Basic"}) from None
    # Both comparisons always run, so the answer time does not tell which part was wrong.
    id_ok = _same(client_id or "", settings.client_id or "")
    secret_ok = _same(client_secret or "", settings.client_secret or "")
    if client_id is None or not (id_ok and secret_ok):
        raise Refused(401, {"error": "invalid_client"}, {"WWW-Authenticate": "Basic"})
    token = secrets.token_urlsafe(32)
    with settings.lock:
        settings.issued[_digest(token)] = time.monotonic() + settings.token_lifetime
    return {"access_token": token, "token_type": "Bearer", "expires_in": settings.token_lifetime}


def plain_file_name(name: Any) -> str:
    if (
        not isinstance(name, str)
        or not name
        or name in (".", "..")
        or any(ch in name for ch in "/\\\0")
        or name != name.strip()
        or len(name) > 200
    ):
        raise Refused(400, {"error": f"output must be a plain file name, got {json.dumps(name)[:100]}", "node": None})
    return name


def calculate(settings: Settings, body: bytes) -> tuple[pl.DataFrame, str | None]:
    try:
        request = json.loads(body)
    except RecursionError:
        raise Refused(400, {"error": "the request body is nested too deeply", "node": None}) from None
    except ValueError as e:
        raise Refused(400, {"error": f"the request body is not valid JSON: {e}", "node": None}) from None
    if not isinstance(request, dict):
        raise Refused(400, {"error": "the request body must be a JSON object", "node": None})
    nodes, target = request.get("graph_nodes"), request.get("target_node_name")
    params, output = request.get("params", {}), request.get("output")
    if not isinstance(nodes, list):
        raise Refused(400, {"error": "graph_nodes must be an array of node objects", "node": None})
    if not isinstance(target, str):
        raise Refused(400, {"error": "target_node_name must be a string", "node": None})
    if not isinstance(params, dict):
        raise Refused(400, {"error": "params must be an object", "node": None})
    if output is not None:
        output = plain_file_name(output)
        if settings.output_dir is None:
            raise Refused(
                400,
                {
                    "error": "this service has no output folder (--output-dir or output_dir in the catalog)",
                    "node": None,
                },
            )
    try:
        result = run(nodes, target, params, settings.catalog)
    except GraphError as e:
        raise Refused(400, {"error": str(e), "node": e.node}) from None
    if output is not None:
        assert settings.output_dir is not None  # checked with the request, before computing
        write_output(settings.output_dir, output, result)
    return result, output


def write_output(folder: Path, name: str, frame: pl.DataFrame) -> None:
    target = folder / f"{name}.parquet"
    if target.resolve().parent != folder.resolve():
        raise Refused(400, {"error": "output must be a plain file name", "node": None})
    partial = folder / f".{name}.{secrets.token_hex(4)}.partial"
    try:
        frame.write_parquet(partial)
        os.replace(partial, target)
    finally:
        partial.unlink(missing_ok=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    server_version = "quelt-local"
    sys_version = ""
    disable_nagle_algorithm = True
    server: Server

    def setup(self) -> None:
        self.timeout = self.server.settings.read_timeout  # type: ignore[misc]  # a slow client cannot hold a thread for ever
        super().setup()

    def __getattr__(self, name: str) -> Any:
        # BaseHTTPRequestHandler calls do_<METHOD>: every method goes through dispatch(), which answers
        # 405 (or 404) for anything but POST on the served paths.
        if name.startswith("do_"):
            return lambda: self.dispatch(name[3:])
        raise AttributeError(name)

    def dispatch(self, method: str) -> None:
        start = time.perf_counter()
        path = urllib.parse.urlsplit(self.path).path
        settings = self.server.settings
        rows: int | str = "-"
        try:
            routes = {CALCULATE} | ({TOKEN} if settings.client_id is not None else set())
            if path not in routes:
                raise Refused(404, {"error": f"no such endpoint: {path[:200]}", "node": None})
            if method != "POST":
                raise Refused(
                    405, {"error": f"{method} is not allowed here; use POST", "node": None}, {"Allow": "POST"}
                )
            body = self.read_body(settings)
            if path == TOKEN:
                self.send(
                    200,
                    json.dumps(issue_token(settings, self.headers, body)).encode(),
                    "application/json",
                    {"Cache-Control": "no-store"},
                )
                status = 200
            else:
                authorize(settings, self.headers.get("Authorization"))
                fmt = formats.choose(self.headers.get("Accept"))
                if fmt is None:
                    raise Refused(
                        406,
                        {
                            "error": "Accept must allow application/json, text/csv, text/plain or application/parquet",
                            "node": None,
                        },
                    )
                result, _ = calculate(settings, body)
                rows = result.height
                self.send(200, formats.encode(result, fmt), formats.CONTENT_TYPES[fmt])
                status = 200
        except Refused as e:
            status = e.status
            self.send(e.status, json.dumps(e.body).encode(), "application/json", e.headers)
        except (TimeoutError, ConnectionError):
            status = 408
            self.close_connection = True
        except Exception:
            status = 500
            log.error("unexpected fault on %s %s\n%s", method, path, traceback.format_exc())
            self.send(
                500,
                json.dumps({"error": "internal error of the local calculation service"}).encode(),
                "application/json",
            )
        log.info("%s %s %s rows=%s %.1f ms", method, path[:200], status, rows, (time.perf_counter() - start) * 1000)

    def read_body(self, settings: Settings) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.close_connection = True
            raise Refused(411, {"error": "a Content-Length is required", "node": None})
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            self.close_connection = True
            raise Refused(400, {"error": "invalid Content-Length", "node": None}) from None
        if length < 0:
            self.close_connection = True
            raise Refused(400, {"error": "invalid Content-Length", "node": None})
        if length > settings.max_body:
            self.close_connection = True  # the body is not read: the connection cannot be reused
            raise Refused(413, {"error": f"the request body is larger than {settings.max_body} bytes", "node": None})
        body = self.rfile.read(length)
        if len(body) != length:
            self.close_connection = True
            raise Refused(400, {"error": "the request body ended early", "node": None})
        return body

    def send(self, status: int, payload: bytes, content_type: str, headers: dict[str, str] | None = None) -> None:
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            self.close_connection = True

    def log_message(self, format: str, *args: Any) -> None:
        pass  # one line per request is written by dispatch()

    def log_error(self, format: str, *args: Any) -> None:
        log.warning(format, *args)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, address: tuple[str, int], settings: Settings):
        self.settings = settings
        super().__init__(address, Handler)

    def handle_error(self, request: Any, client_address: Any) -> None:
        log.warning("connection from %s failed:\n%s", client_address[0], traceback.format_exc())

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host!s}:{port}"


def start(settings: Settings, host: str = "127.0.0.1", port: int = 3000) -> tuple[Server, threading.Thread]:
    """Starts serving from a daemon thread; stop with server.shutdown() and server.server_close()."""
    server = Server((host, port), settings)
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.1}, name="quelt-local", daemon=True
    )
    thread.start()
    return server, thread


def load_catalog_file(path: str | os.PathLike[str]) -> tuple[Catalog, Path | None]:
    """Reads a catalog TOML file: `database`, `output_dir` and [http_views.NAME] tables with a `file`.

    Relative paths are taken from the catalog file's folder.
    """
    path = Path(path)
    with path.open("rb") as handle:
        data = tomllib.load(handle)
    base = path.parent
    known = {"database", "output_dir", "http_views"}
    extra = set(data) - known
    if extra:
        raise ValueError(f"{path}: unknown keys {', '.join(sorted(extra))}; the keys are {', '.join(sorted(known))}")
    database = data.get("database")
    if database is not None and not isinstance(database, str):
        raise ValueError(f"{path}: database must be a file path")
    output_dir = data.get("output_dir")
    if output_dir is not None and not isinstance(output_dir, str):
        raise ValueError(f"{path}: output_dir must be a folder path")
    views = {}
    for name, view in (data.get("http_views") or {}).items():
        if not isinstance(view, dict) or not isinstance(view.get("file"), str):
            # A mistake in the file's content, reported like the others as ValueError.
            raise ValueError(f'{path}: [http_views.{name}] needs a file = "….csv" or "….parquet"')
        views[name] = file_view(base / view["file"])
    catalog = Catalog(str(base / database) if database else None, views)
    return catalog, (base / output_dir) if output_dir else None


def file_view(path: Path):
    """An HTTP data view backed by a CSV or Parquet file; params naming a column select the rows equal to it."""
    suffix = path.suffix.lower()
    if suffix not in (".csv", ".parquet"):
        raise ValueError(f"{path}: an HTTP data view file must be .csv or .parquet")
    if not path.is_file():
        raise ValueError(f"{path}: no such file")

    def read(params: dict[str, Any]) -> pl.DataFrame:
        frame = pl.scan_csv(path) if suffix == ".csv" else pl.scan_parquet(path)
        columns = frame.collect_schema().names()
        for key, value in params.items():
            if key in columns:
                frame = frame.filter(pl.col(key) == pl.lit(value))
        return frame.collect()

    return read
