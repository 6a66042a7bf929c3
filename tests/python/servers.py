"""Local HTTP(S) servers for the remote-execution tests.

A `Server` listens on 127.0.0.1 (port 0: the system picks one) and answers
from a daemon thread.  Every request is recorded (method, path, headers,
body) before the test's `handler` decides the answer, so tests can check
exactly what reached the wire.  Servers shut themselves down after
`lifetime` seconds even if a test forgets to stop them.
"""

from __future__ import annotations

import json
import socket
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]  # lower-case names
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    content_type: str | None = "application/json"
    delay: float = 0.0  # seconds to wait before answering
    headers: dict[str, str] = field(default_factory=dict)


def json_reply(value, status=200, **kwargs) -> Reply:
    return Reply(status=status, body=json.dumps(value), **kwargs)


Handler = Callable[[Request], Reply]


def _default_handler(request: Request) -> Reply:
    return json_reply({"result": {"ok": True}})


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as a real service
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def setup(self):
        super().setup()
        self.server.owner._track(self.connection)

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # The target as sent: self.path has leading slashes collapsed.
        target = self.requestline.split(" ")[1]
        request = Request(self.command, target, {k.lower(): v for k, v in self.headers.items()}, body)
        owner = self.server.owner
        with owner._lock:
            owner.requests.append(request)
        reply = owner.handler(request)
        if reply.delay:
            time.sleep(reply.delay)
        payload = reply.body.encode() if isinstance(reply.body, str) else reply.body
        self.send_response(reply.status)
        if reply.content_type is not None:
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format, *args):
        pass


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that timed out and hung up is expected here


class Server:
    def __init__(self, handler: Handler | None = None, *, host="127.0.0.1", ssl_context=None, lifetime=60.0):
        self.handler = handler or _default_handler
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._connections: list[socket.socket] = []
        self._httpd = _HTTPServer((host, 0), _RequestHandler)
        self._httpd.owner = self
        if ssl_context is not None:
            self._httpd.socket = ssl_context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self.scheme = "https" if ssl_context is not None else "http"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)
        self._stopped = False
        self._thread.start()
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def url(self, host="127.0.0.1") -> str:
        return f"{self.scheme}://{host}:{self.port}"

    def paths(self) -> list[str]:
        with self._lock:
            return [r.path for r in self.requests]

    def count(self, path: str) -> int:
        return self.paths().count(path)

    def _track(self, connection):
        with self._lock:
            self._connections.append(connection)

    def stop(self):
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            connections, self._connections = self._connections, []
        self._timer.cancel()
        self._httpd.shutdown()
        self._httpd.server_close()
        # Kept-alive connections would otherwise outlive the server.
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


@pytest.fixture
def serve():
    """serve(handler=None, **options) -> a started Server, stopped after the test."""
    started: list[Server] = []

    def start(handler: Handler | None = None, **options) -> Server:
        server = Server(handler, **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
