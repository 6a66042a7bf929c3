"""The local calculation service: answers the calculation request on POST /calculate/single with rows
computed by the local engine, in worker processes bounded in memory and time.

    python -m quelt_local serve [--port 3000] [--catalog catalog.toml] [--token T] ...

Without a catalog it serves the bundled sample data. See README.md beside the package.
"""

from __future__ import annotations

import contextlib
import ipaddress
import logging
import os
import signal
import socket
import threading
import tomllib
from collections.abc import Generator
from pathlib import Path
from typing import Any

import polars as pl
import uvicorn

from ..catalog import Catalog
from .app import CALCULATE, TOKEN, GuardedH11Protocol, create_app
from .calculation import Limits, Refused
from .settings import DEFAULT_MAX_BODY, Settings
from .workers import MIB, InlinePool, Pool, ProcessPool, WorkerSetup, WorkersFailed, inherited_address_space

__all__ = [
    "CALCULATE",
    "DEFAULT_MAX_BODY",
    "TOKEN",
    "Refused",
    "Service",
    "Settings",
    "WorkersFailed",
    "file_view",
    "load_catalog_file",
    "open_catalog_file",
    "start",
    "worker_memory_mib",
]

log = logging.getLogger("quelt_local.service")


class _Server(uvicorn.Server):
    @contextlib.contextmanager
    def capture_signals(self) -> Generator[None]:
        """SIGINT and SIGTERM stop the service gracefully; afterwards the process exits normally
        (uvicorn would raise the signal again, ending the process by it)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        handled = (signal.SIGINT, signal.SIGTERM)
        previous = {signum: signal.signal(signum, self.handle_exit) for signum in handled}
        try:
            yield
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)


def worker_memory_mib(settings: Settings) -> int | None:
    """The workers' memory cap: the one asked for, or the address-space limit the service was
    started under when that is lower (workers inherit it and cannot raise it)."""
    inherited = inherited_address_space()
    if settings.max_memory_mib is None or inherited is None or inherited >= settings.max_memory_mib * MIB:
        return settings.max_memory_mib
    return inherited // MIB


def make_pool(settings: Settings) -> Pool:
    if isinstance(settings.catalog, Catalog):
        mib = settings.max_memory_mib
        limits = Limits(mib, int(mib * MIB * 0.8) if mib else None, settings.max_seconds)
        return InlinePool(settings.workers, settings.catalog, settings.output_dir, settings.engine, limits)
    memory_mib = worker_memory_mib(settings)
    if memory_mib != settings.max_memory_mib:
        log.warning(
            "the workers' memory cap is %d MiB, the address-space limit this service was started under "
            "(below the %d MiB asked for)",
            memory_mib,
            settings.max_memory_mib,
        )
    setup = WorkerSetup(settings.catalog, settings.output_dir, settings.engine, memory_mib, settings.max_seconds)
    return ProcessPool(settings.workers, setup)


def loopback_only(host: str) -> bool:
    """Whether every address a host name stands for is this machine's loopback (an empty name is
    every interface)."""
    if not host or not host.strip():
        return False
    found = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    return all(ipaddress.ip_address(str(address[4][0]).partition("%")[0]).is_loopback for address in found)


def listen(host: str, port: int) -> socket.socket:
    if not host or not host.strip():
        raise ValueError("the host is empty; give an address to listen on, such as 127.0.0.1")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(1024)
    except BaseException:
        sock.close()
        raise
    return sock


class Service:
    """A service bound to its address. `serve()` runs it in the calling thread (SIGINT and SIGTERM
    stop it there when that is the main thread); `stop()` ends it from another thread.

    The listening socket is bound at construction (OSError when the address is taken); the workers
    start with `serve()`, which returns once they have stopped.
    """

    def __init__(self, settings: Settings, host: str = "127.0.0.1", port: int = 3000):
        self.settings = settings
        if not settings.authenticated and not loopback_only(host):
            if not settings.open_on_network:
                raise ValueError(
                    f"{host!r} is reachable from other machines and the service has no token: give a token, "
                    "or say that it may be open to the network"
                )
            log.warning("listening on %s without a token: anyone who reaches it can compute and write", host)
        self.socket = listen(host, port)
        self.pool = make_pool(settings)
        protocol = type("Protocol", (GuardedH11Protocol,), {"read_timeout": settings.read_timeout})
        config = uvicorn.Config(
            create_app(settings, self.pool),
            http=protocol,
            lifespan="off",
            log_config=None,
            access_log=False,
            limit_concurrency=settings.max_connections,
            timeout_keep_alive=5,
            timeout_graceful_shutdown=settings.grace_seconds,  # type: ignore[arg-type]  # a float works as well
            server_header=False,
            headers=[("server", "quelt-local")],
        )
        self.server = _Server(config)
        self.thread: threading.Thread | None = None  # the thread start() serves from
        self._pool_started = False

    @property
    def server_address(self) -> tuple[str, int]:
        host, port = self.socket.getsockname()[:2]
        return host, port

    @property
    def url(self) -> str:
        host, port = self.server_address
        return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"

    def start_workers(self) -> None:
        if not self._pool_started:
            self._pool_started = True
            self.pool.start()

    def serve(self) -> None:
        """Serves until stopped; running calculations get the grace period, then are given up."""
        try:
            self.start_workers()
            self.server.run(sockets=[self.socket])
        finally:
            self.pool.close()
            self.socket.close()

    def stop(self) -> None:
        self.server.should_exit = True

    # The names of the standard library's servers, which callers of start() used.
    def shutdown(self) -> None:
        self.stop()
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(self.settings.grace_seconds + 30)

    def server_close(self) -> None:
        self.pool.close()
        self.socket.close()


def start(settings: Settings, host: str = "127.0.0.1", port: int = 3000) -> tuple[Service, threading.Thread]:
    """Starts serving from a daemon thread once the workers are ready; stop with `shutdown()` and
    `server_close()`."""
    service = Service(settings, host, port)
    try:
        service.start_workers()
    except BaseException:
        service.server_close()
        raise
    thread = threading.Thread(target=service.serve, name="quelt-local", daemon=True)
    service.thread = thread
    thread.start()
    while not service.server.started and thread.is_alive():
        thread.join(0.01)
    return service, thread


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


def open_catalog_file(path: str | os.PathLike[str]) -> Catalog:
    """The catalog of a catalog file, for a worker to open: `functools.partial(open_catalog_file, path)`."""
    return load_catalog_file(path)[0]
