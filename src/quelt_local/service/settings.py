"""What one service serves and how, checked once when it starts."""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from .. import backends
from ..catalog import Catalog
from .page import MAX_RECENT, RECENT

DEFAULT_MAX_BODY = 64 * 1024 * 1024
DEFAULT_MAX_SECONDS = 300.0
DEFAULT_MAX_CONNECTIONS = 256
DEFAULT_GRACE_SECONDS = 30.0
# Below this a worker cannot even import the engine and open the sample data.
MIN_MEMORY_MIB = 1024


def machine_memory_mib() -> int:
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1024 * 1024)


def default_memory_mib() -> int:
    """A quarter of the machine's memory, and at least the smallest cap a worker can start under."""
    return max(machine_memory_mib() // 4, MIN_MEMORY_MIB)


@dataclass
class Settings:
    """What one service serves and how.

    `catalog`: a zero-argument callable that opens the catalog (picklable: a module-level function
    such as `quelt_local.sample_catalog`, or `functools.partial(open_catalog_file, path)`); each
    worker process calls it. A `Catalog` object instead is computed on threads of the service
    itself (the in-process mode: no worker processes, no memory isolation).
    `token`: a static token the Authorization header must carry (as "Bearer T" or as "T").
    `client_id`/`client_secret`: enable POST /oauth/token (client-credentials grant) and accept the
    tokens it issues for `token_lifetime` seconds.
    `workers`: worker processes (threads in the in-process mode); `max_memory_mib`: the address
    space of each worker; `max_seconds`: the deadline of one calculation; `engine`: the engine's
    name (None: its default). `max_body` (bytes) and `read_timeout` (seconds, the whole request)
    bound what a client sends; `max_connections` the connections served at once (503 past it);
    `grace_seconds` how long a stopping service lets running calculations finish.
    `recent`: how many computed graphs the service page lists (0: none is kept).
    `allow_hosts`: host names (or addresses) a service without authentication answers under besides
    the loopback ones; `open_on_network`: a service without authentication may listen on an address
    other machines reach.
    """

    catalog: Catalog | Callable[[], Catalog]
    output_dir: Path | None = None
    token: str | None = None
    client_id: str | None = None
    client_secret: str | None = None
    token_lifetime: int = 3600
    max_body: int = DEFAULT_MAX_BODY
    read_timeout: float = 30.0
    workers: int = field(default_factory=lambda: os.cpu_count() or 1)
    max_memory_mib: int | None = field(default_factory=default_memory_mib)
    max_seconds: float = DEFAULT_MAX_SECONDS
    engine: str | None = None
    max_connections: int = DEFAULT_MAX_CONNECTIONS
    grace_seconds: float = DEFAULT_GRACE_SECONDS
    recent: int = RECENT
    allow_hosts: tuple[str, ...] = ()
    open_on_network: bool = False
    issued: dict[bytes, float] = field(default_factory=dict, repr=False)  # token digest -> expiry (monotonic)
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def __post_init__(self) -> None:
        if self.engine == "spark":
            # A classic session's driver is a JVM the worker starts, which cannot run under an address-space
            # cap: the cluster's (or the driver's) own memory settings bound a Spark calculation.
            self.max_memory_mib = None
        if self.output_dir is not None:
            self.output_dir = Path(self.output_dir)
        self.allow_hosts = tuple(self.allow_hosts)
        problem = self.problem()
        if problem is not None:
            raise ValueError(problem)

    def __repr__(self) -> str:  # never shows a secret
        return f"Settings(output_dir={self.output_dir!r}, token={'***' if self.token else None})"

    @property
    def authenticated(self) -> bool:
        return self.token is not None or self.client_id is not None

    @property
    def in_process(self) -> bool:
        return isinstance(self.catalog, Catalog)

    def problem(self) -> str | None:
        """Why these settings cannot serve, or None."""
        if not isinstance(self.catalog, Catalog) and not callable(self.catalog):
            return "catalog must be a Catalog or a callable that opens one"
        if self.token is not None and not self.token:
            return "the token is empty: give a token, or none to serve without authentication"
        if self.token is not None and not self.token.isprintable():
            return "the token must be printable text"
        if self.token is not None and self.token != self.token.strip():
            return "the token begins or ends with spaces, which no client can send: remove them"
        for name in self.allow_hosts:
            if not isinstance(name, str) or not name.strip() or not name.isascii() or not name.isprintable():
                return f"allowed host names must be ASCII names or addresses, got {name!r}"
        if self.client_id is not None and not self.client_id:
            return "the client id is empty"
        if self.client_secret is not None and self.client_id is None:
            return "a client secret needs a client id"
        if self.engine is not None and self.engine not in backends.names():
            return f"unknown engine {self.engine!r}; the engines are {', '.join(backends.names())}"
        if self.client_id is not None and not self.client_secret:
            return "a client id needs a non-empty client secret (--client-secret or QUELT_LOCAL_CLIENT_SECRET)"
        checks: list[tuple[str, float | int | None, float]] = [
            ("token_lifetime", self.token_lifetime, 1),
            ("max_body", self.max_body, 1),
            ("read_timeout", self.read_timeout, 0),
            ("workers", self.workers, 1),
            ("max_seconds", self.max_seconds, 0),
            ("max_connections", self.max_connections, 1),
            ("grace_seconds", self.grace_seconds, 0),
        ]
        if isinstance(self.recent, bool) or not isinstance(self.recent, int) or not 0 <= self.recent <= MAX_RECENT:
            return f"recent must be a whole number from 0 to {MAX_RECENT}"
        if self.max_memory_mib is not None:
            checks.append(("max_memory_mib", self.max_memory_mib, MIN_MEMORY_MIB))
        for name, value, least in checks:
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                return f"{name} must be a finite number"
            if value < least or (least == 0 and value <= 0):
                return f"{name} must be {'above 0' if least == 0 else f'at least {least}'}"
        return None
