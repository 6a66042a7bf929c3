"""The HTTP side of the service: a Starlette application behind uvicorn's HTTP/1.1 parser (h11).

The order of every request: the host and origin (`SiteGuard`), the path and method, then the
credentials, the Accept header and the Content-Type, all from the request head; only then is
the body read (and only then does an `Expect: 100-continue` client get its 100 Continue),
bounded in size, and handed to a worker. A client that closes its connection while its
calculation runs has it stopped.

An answer given before the body was read closes the connection (`BodyGuard`) after lingering
to drop what the client still sends; `GuardedH11Protocol` bounds the whole request's reading
time and answers past the connection limit.

`GET /` serves the service page (static files under static/); its `/graphs` endpoints ask
for the credentials a calculation asks for and hand their graphs to the workers as jobs
(page.py computes what the page shows).
"""

from __future__ import annotations

import asyncio
import contextlib
import ipaddress
import json
import logging
import socket
import time
import traceback
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

import h11
from starlette.applications import Starlette
from starlette.requests import ClientDisconnect, Request
from starlette.responses import Response
from starlette.routing import Route
from uvicorn.protocols.http.h11_impl import H11Protocol

from .. import formats
from .auth import MAX_TOKEN_BODY, authorize, issue_token
from .calculation import Answer, Job, Refused
from .page import Recent, page_payload
from .settings import Settings
from .workers import Cancelled, Pool, Withdrawn

CALCULATE = "/calculate/single"
TOKEN = "/oauth/token"
PAGE = "/"
GRAPHS = "/graphs"
CALCULATIONS = "/calculations"
STATIC = Path(__file__).with_name("static")
# The page and its script and style: nothing else may run, load or frame it.
PAGE_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)
# A picture opened on its own: drawn, never run.
SVG_POLICY = "default-src 'none'; style-src 'unsafe-inline'; sandbox"
PAGE_HEADERS = {"X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer", "Cache-Control": "no-store"}
# The page's files by their path below "/".
ASSETS = {
    "": ("page.html", "text/html; charset=utf-8"),
    "page.js": ("page.js", "text/javascript; charset=utf-8"),
    "page.css": ("page.css", "text/css; charset=utf-8"),
}
HEALTH = "/healthz"

log = logging.getLogger("quelt_local.service")


def json_response(status: int, body: dict[str, Any], headers: dict[str, str] | None = None) -> Response:
    response = Response(json.dumps(body).encode(), status, media_type="application/json")
    # Added as written (Starlette would lower-case them): header names keep their usual spelling.
    response.raw_headers.extend((k.encode("latin-1"), v.encode("latin-1")) for k, v in (headers or {}).items())
    return response


def header(request: Request, name: bytes) -> bytes | None:
    """A request header's raw bytes (the first one of that name)."""
    for key, value in request.scope["headers"]:
        if key == name:
            return value
    return None


class BodyBudget:
    """The bytes of request bodies the service holds at once (read, or waiting for a worker).

    Every connection may send up to the body limit; without this, many of them at once could
    hold more memory than the machine has. Past the budget a request gets 503.
    """

    def __init__(self, limit: int):
        self.limit, self.held = limit, 0

    def take(self, size: int) -> None:
        if self.held + size > self.limit:
            raise Refused(503, "the service holds too many request bodies; try again", headers={"Retry-After": "1"})
        self.held += size

    def give(self, size: int) -> None:
        self.held -= size


@contextlib.asynccontextmanager
async def body_of(request: Request, limit: int, budget: BodyBudget) -> AsyncIterator[bytes]:
    """The request body, at most `limit` bytes, held against the budget until the block ends.

    Refused (413) past the limit, before reading when the length is announced."""
    length = header(request, b"content-length")
    if length is not None and int(length) > limit:
        raise Refused(413, f"the request body is larger than {limit} bytes")
    chunks: list[bytes] = []
    held = 0
    try:
        try:
            async for chunk in request.stream():
                if held + len(chunk) > limit:
                    raise Refused(413, f"the request body is larger than {limit} bytes")
                budget.take(len(chunk))
                held += len(chunk)
                chunks.append(chunk)
        except ClientDisconnect:
            # The answer goes nowhere; its status is what the log shows.
            if request.scope["state"].get("read_timeout"):
                raise Refused(408, "the request was not received in time") from None
            raise Refused(400, "the client closed the connection before the end of the body") from None
        body = b"".join(chunks)
        chunks.clear()
        yield body
    finally:
        budget.give(held)


def host_name(value: bytes | None) -> str | None:
    """The name or address a Host header (or an Origin's authority) gives, lower case, without its
    port; None when it is not one."""
    try:
        text = (value or b"").decode("ascii").strip().lower()
    except UnicodeDecodeError:
        return None
    if text.startswith("["):
        name, bracket, rest = text[1:].partition("]")
        if not bracket:
            return None
    else:
        name, colon, port = text.partition(":")
        rest = colon + port
    if rest and not (rest[0] == ":" and rest[1:].isdigit()) and rest != ":":
        return None
    return name or None


def loopback(name: str) -> bool:
    """Whether a host name is exactly this machine's loopback: localhost, 127.0.0.0/8 or ::1."""
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def media_type(request: Request) -> str:
    return (request.headers.get("content-type") or "").partition(";")[0].strip().lower()


def require_json(request: Request) -> None:
    """A body is taken only as application/json: the one kind a page of another site cannot send
    without asking first (forms and plain text need no permission from the service)."""
    if media_type(request) != "application/json":
        raise Refused(415, "the request body must be sent as Content-Type: application/json")


class SiteGuard:
    """Refuses, from the request head, what a web page of another site could make a browser send.

    Without authentication every endpoint answers only under a loopback host name or one the
    service is told to accept: a name of another site made to resolve to this machine (DNS
    rebinding) gets 403. A request a page of another site sent (its Origin is not this service's)
    is refused unless it carries the service's credentials; no CORS header is ever sent.
    """

    def __init__(self, app: Any, settings: Settings):
        self.app, self.settings = app, settings
        self.allowed = {host_name(name.encode("ascii", "replace")) for name in settings.allow_hosts}

    def check(self, headers: dict[bytes, bytes]) -> None:
        host = headers.get(b"host")
        name = host_name(host)
        if not self.settings.authenticated and (name is None or not (loopback(name) or name in self.allowed)):
            raise Refused(
                403,
                "without a token the service answers only at localhost, 127.0.0.1 or [::1] (or a name given "
                "with --allow-host); start the service with --token to serve other names",
            )
        origin = headers.get(b"origin")
        if origin is not None and origin.strip().lower() != b"http://" + (host or b"").strip().lower():
            if not self.settings.authenticated:
                raise Refused(403, "requests from a page of another site are refused")
            authorize(self.settings, headers.get(b"authorization"))

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] == "http":
            try:
                self.check(dict(scope["headers"]))
            except Refused as e:
                return await json_response(e.status, e.body, e.headers)(scope, receive, send)
        await self.app(scope, receive, send)


async def client_left(request: Request) -> None:
    """Returns once the client has closed its connection (the request's body is read already)."""
    while (await request.receive())["type"] != "http.disconnect":
        pass


def read_asset(name: str) -> bytes:
    return (STATIC / name).read_bytes()


def create_app(settings: Settings, pool: Pool) -> Any:
    budget = BodyBudget(body_budget(settings))
    recent = Recent(settings.recent)
    assets = {path: (read_asset(name), kind) for path, (name, kind) in ASSETS.items()}

    async def calculate(request: Request) -> Response:
        authorize(settings, header(request, b"authorization"))
        fmt = formats.choose(request.headers.get("accept"))
        if fmt is None:
            raise Refused(406, "Accept must allow application/json, text/csv, text/plain or application/parquet")
        require_json(request)
        async with body_of(request, settings.max_body, budget) as body:
            answer = await worked(request, Job(body, fmt))
        response = answered(request, answer)
        if answer.engine_seconds is not None:
            response.headers["Server-Timing"] = f"engine;dur={answer.engine_seconds * 1000:.2f}"
        if answer.served is not None:
            recent.add(recent.new_id(), answer.served)
        return response

    def answered(request: Request, answer: Answer, headers: dict[str, str] | None = None) -> Response:
        request.state.rows = answer.rows
        if answer.trace is not None:
            log.error("fault on %s %s\n%s", request.method, request.url.path, answer.trace)
        response = Response(answer.payload, answer.status, media_type=answer.content_type)
        response.raw_headers.extend((k.lower().encode(), v.encode()) for k, v in (headers or {}).items())
        return response

    async def worked(request: Request, job: Job) -> Answer:
        """The job's answer; a client that closes its connection first has its calculation stopped
        (499 in the log: the answer goes nowhere)."""
        computing = asyncio.ensure_future(pool.compute(job))
        leaving = asyncio.ensure_future(client_left(request))
        try:
            await asyncio.wait({computing, leaving}, return_when=asyncio.FIRST_COMPLETED)
            if not computing.done():
                computing.cancel()
                with contextlib.suppress(asyncio.CancelledError, Cancelled):
                    await computing
                raise Refused(499, "the client closed the connection before the answer")
            return computing.result()
        except Withdrawn:
            raise Refused(499, "the calculation was cancelled") from None
        except Cancelled:
            raise Refused(503, "the service is stopping") from None
        finally:
            computing.cancel()
            leaving.cancel()

    def page_guard(request: Request) -> None:
        """The page's data and calculations ask what a calculation asks: the service's credentials."""
        authorize(settings, header(request, b"authorization"))

    async def page(request: Request) -> Response:
        body, kind = assets[request.url.path[len(PAGE) :]]
        headers = {**PAGE_HEADERS, "Content-Security-Policy": PAGE_POLICY}
        return Response(body, 200, media_type=kind, headers=headers)

    async def graphs(request: Request) -> Response:
        page_guard(request)
        if request.method == "GET":
            listing = {"calculations": recent.listing(), "kept": settings.recent}
            return json_response(200, listing, PAGE_HEADERS)
        require_json(request)
        ident = recent.new_id()
        async with body_of(request, settings.max_body, budget) as body:
            answer = await worked(request, Job(body, "json", "page", ident))
        if answer.served is not None:
            recent.add(ident, answer.served)
        return answered(request, answer, PAGE_HEADERS)

    async def calculations(request: Request) -> Response:
        page_guard(request)
        return json_response(200, {"calculations": pool.calculations()}, PAGE_HEADERS)

    async def cancel(request: Request) -> Response:
        page_guard(request)
        ident = request.path_params["ident"]
        if not pool.cancel(ident):
            raise Refused(404, "no queued or running calculation has this id")
        return json_response(200, {"cancelled": ident}, PAGE_HEADERS)

    async def graph(request: Request, fmt: str) -> Response:
        page_guard(request)
        ident = request.path_params["ident"]
        found = recent.get(ident)
        if found is None:
            raise Refused(404, f"no served calculation has this id; the page keeps the last {settings.recent}")
        answer = await worked(request, Job(found.graph, fmt, "picture"))
        if answer.status != 200 or fmt == "svg":
            return answered(request, answer, {**PAGE_HEADERS, "Content-Security-Policy": SVG_POLICY})
        payload = page_payload(ident, answer.payload, found.head, graph=found.graph)
        return answered(request, Answer(200, payload, answer.content_type, found.rows), PAGE_HEADERS)

    async def graph_svg(request: Request) -> Response:
        return await graph(request, "svg")

    async def graph_json(request: Request) -> Response:
        return await graph(request, "json")

    async def token(request: Request) -> Response:
        try:
            async with body_of(request, MAX_TOKEN_BODY, budget) as body:
                issued = issue_token(settings, header(request, b"authorization"), body)
        except Refused as e:
            if e.status == 413:  # a form this long is no client's: not worth draining
                e.headers["Connection"] = "close"
            raise
        return json_response(200, issued, {"Cache-Control": "no-store"})

    async def health(request: Request) -> Response:
        """For process supervisors and load balancers: no credentials asked, nothing of the data told."""
        if pool.available():
            return json_response(200, {"status": "ready"}, {"Cache-Control": "no-store"})
        error = {"error": "no worker can take a calculation now", "node": None}
        return json_response(503, error, {"Cache-Control": "no-store", "Retry-After": "1"})

    async def refused(request: Request, e: Exception) -> Response:
        assert isinstance(e, Refused)
        return json_response(e.status, e.body, e.headers)

    async def not_found(request: Request, e: Exception) -> Response:
        return json_response(404, {"error": f"no such endpoint: {request.url.path[:200]}", "node": None})

    async def not_allowed(request: Request, e: Exception) -> Response:
        methods = (getattr(e, "headers", None) or {}).get("Allow", "POST").split(", ")
        allowed = ", ".join(sorted(set(methods) - {"HEAD"}))
        error = f"{request.method} is not allowed here; use {allowed}"
        return json_response(405, {"error": error, "node": None}, {"Allow": allowed})

    async def fault(request: Request, e: Exception) -> Response:
        trace = "".join(traceback.format_exception(e))
        log.error("unexpected fault on %s %s\n%s", request.method, request.url.path, trace)
        return json_response(500, {"error": "internal error of the local calculation service"})

    routes = [
        Route(CALCULATE, calculate, methods=["POST"]),
        Route(HEALTH, health, methods=["GET"]),
        *(Route(PAGE + path, page, methods=["GET"]) for path in ASSETS),
        Route(GRAPHS, graphs, methods=["GET", "POST"]),
        Route(GRAPHS + "/{ident}.svg", graph_svg, methods=["GET"]),
        Route(GRAPHS + "/{ident}", graph_json, methods=["GET"]),
        Route(CALCULATIONS, calculations, methods=["GET"]),
        Route(CALCULATIONS + "/{ident}", cancel, methods=["DELETE"]),
    ]
    if settings.client_id is not None:
        routes.append(Route(TOKEN, token, methods=["POST"]))
    app = Starlette(
        routes=routes,
        exception_handlers={Refused: refused, 404: not_found, 405: not_allowed, Exception: fault},
    )
    return RequestLog(BodyGuard(SiteGuard(app, settings)))


def body_budget(settings: Settings) -> int:
    """Bytes of request bodies held at once: four of the largest."""
    return 4 * settings.max_body


class BodyGuard:
    """An answer given before the whole body was read closes the connection (`Connection: close`).

    The rest of the body is never asked for (a client waiting for 100 Continue is not invited
    to send it): the connection lingers after the answer, dropping what the client still sends
    (`GuardedH11Protocol`), so a client that writes its whole body before it reads sees the
    answer rather than a reset, and nothing of the body is read as a next request.
    """

    def __init__(self, app: Any):
        self.app = app

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        headers = dict(scope["headers"])
        length = headers.get(b"content-length")
        finished = int(length) == 0 if length is not None else b"transfer-encoding" not in headers

        async def guarded_receive() -> Any:
            nonlocal finished
            message = await receive()
            # a disconnect means nothing more will come
            finished = finished or message["type"] != "http.request" or not message.get("more_body", False)
            return message

        async def guarded_send(message: Any) -> None:
            if message["type"] == "http.response.start" and not finished:
                closing = any(k.lower() == b"connection" and v.lower() == b"close" for k, v in message["headers"])
                if not closing:
                    message = {**message, "headers": [*message["headers"], (b"connection", b"close")]}
            await send(message)

        await self.app(scope, guarded_receive, guarded_send)


class RequestLog:
    """One log line per request: method, path, status, rows, milliseconds. Never a body."""

    def __init__(self, app: Any):
        self.app = app

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        start = time.perf_counter()
        status: int | str = "-"

        async def logged_send(message: Any) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
            await send(message)

        try:
            await self.app(scope, receive, logged_send)
        except asyncio.CancelledError:
            # The grace period of a stopping service ran out: the calculation was given up.
            if status == "-":
                await json_response(503, {"error": "the service stopped before the answer", "node": None})(
                    scope, receive, logged_send
                )
        except Exception:
            if status == "-":
                raise
            # Answered with 500 and logged by the fault handler; nothing more to tell uvicorn.
        finally:
            rows = scope["state"].get("rows")
            path = scope["path"][:200]
            ms = (time.perf_counter() - start) * 1000
            log.info("%s %s %s rows=%s %.1f ms", scope["method"], path, status, "-" if rows is None else rows, ms)


LINGER = 2.0  # seconds a closing connection waits for more of what its client still sends


class AnswerTransport:
    """The connection's transport as a request's answer sees it: closing it after the answer
    lingers when the client may still be sending (see `GuardedH11Protocol._linger`)."""

    def __init__(self, protocol: GuardedH11Protocol):
        self._protocol = protocol

    def __getattr__(self, name: str) -> Any:
        return getattr(self._protocol.transport, name)

    def close(self) -> None:
        self._protocol.close_after_answer()


class GuardedH11Protocol(H11Protocol):
    """uvicorn's h11 protocol with a deadline for receiving a whole request.

    The deadline runs from a request's first byte (or from the connection's opening) to the end of
    its body; past it the client gets 408 and the connection is closed. `read_timeout` is set on a
    subclass made for each service.
    """

    read_timeout: float = 30.0

    def __init__(self, *args: Any, **kwargs: Any):
        super().__init__(*args, **kwargs)
        # uvicorn answers past its connection limit in plain text of its own: checked here instead.
        self._limit, self.limit_concurrency = self.limit_concurrency, None
        self._app, self.app = self.app, self._admitted

    async def _admitted(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        limit = self._limit
        # This request's own task is counted already.
        if limit is not None and (len(self.connections) >= limit or len(self.tasks) > limit):
            error = {"error": "the service has too many connections at once; try again", "node": None}
            response = json_response(503, error, {"Retry-After": "1", "Connection": "close"})
            return await response(scope, receive, send)
        await self._app(scope, receive, send)

    def handle_events(self) -> None:
        super().handle_events()
        if self.cycle is not None and not isinstance(self.cycle.transport, AnswerTransport):
            self.cycle.transport = AnswerTransport(self)  # type: ignore[assignment]

    def close_after_answer(self) -> None:
        if self.conn.their_state is h11.SEND_BODY and not self.transport.is_closing():
            self._linger()
        else:
            self.transport.close()

    def connection_made(self, transport: Any) -> None:  # type: ignore[override]
        sock = transport.get_extra_info("socket")
        if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6):
            # An answer's head and body are two writes: without this the body waits for the
            # client's delayed ACK (asyncio sets it only on sockets made with IPPROTO_TCP).
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().connection_made(transport)
        self._deadline: asyncio.TimerHandle | None = None
        self._lingering = False
        self._arm()  # a connection that never sends a request is closed as well

    def connection_lost(self, exc: Exception | None) -> None:
        self._disarm()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self._lingering:
            self._linger_on()  # the answer is sent; what follows is dropped
            return
        super().data_received(data)
        self._settle()

    def eof_received(self) -> None:
        if self._lingering:
            self.transport.close()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if self._lingering:
            self._unset_keepalive_if_required()  # the lingering closes the connection
        self._settle()

    def _settle(self) -> None:
        """Runs the deadline while a request is being received; an idle connection has the keep-alive timeout."""
        if self._lingering:
            return
        state = self.conn.their_state
        receiving = state is h11.SEND_BODY or (state is h11.IDLE and bool(self.conn.trailing_data[0]))
        if receiving and not self.transport.is_closing():
            if self._deadline is None:
                self._arm()
        else:
            self._disarm()

    def _arm(self) -> None:
        self._disarm()
        self._deadline = self.loop.call_later(self.read_timeout, self._timed_out)

    def _disarm(self) -> None:
        if getattr(self, "_deadline", None) is not None:
            self._deadline.cancel()  # type: ignore[union-attr]
            self._deadline = None

    def _timed_out(self) -> None:
        self._deadline = None
        if self.transport.is_closing():
            return
        if self.cycle is None or not self.cycle.response_started:
            if self.cycle is not None:
                self.cycle.scope["state"]["read_timeout"] = True
            body = json.dumps({"error": "the request was not received in time", "node": None}).encode()
            self.transport.write(
                b"HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nConnection: close\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
            )
        self._linger()

    def _linger(self) -> None:
        """Closes a connection whose client is still sending, without losing the answer.

        Closing a socket with unread bytes makes the kernel reset the connection, and a reset can
        destroy the answer before the client reads it. So the sending side is shut first, what the
        client still sends is read and dropped, and the socket is closed when the client closes
        its side, after LINGER seconds in which nothing came, or at the latest after the read
        timeout. The request being received ends now, as if the client had gone, so its handler
        stops waiting for the body."""
        self._lingering = True
        if self.cycle is not None and not self.cycle.response_complete:
            self.cycle.disconnected = True
            self.cycle.message_event.set()
        if not self.transport.can_write_eof():
            self.transport.close()
            return
        self.transport.write_eof()
        self.transport.resume_reading()
        self._linger_until = self.loop.time() + max(LINGER, self.read_timeout)
        self._linger_on()

    def _linger_on(self) -> None:
        """Waits LINGER more seconds for the client to finish, within the lingering's bound."""
        self._disarm()
        wait = min(LINGER, self._linger_until - self.loop.time())
        self._deadline = self.loop.call_later(max(wait, 0.0), self.transport.close)
