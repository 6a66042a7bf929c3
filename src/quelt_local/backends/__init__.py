"""Backends compute a prepared plan. Each one is chosen by its name.

A backend gets a `Prepared` plan (the parsed graph, the target, the nodes it needs in
dependency order and their checked column types) and returns the target's rows as a
Polars frame. Faults are GraphErrors naming the node.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import re
import signal
import socket
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, ClassVar

if TYPE_CHECKING:
    import polars as pl

    from ..catalog import Catalog
    from ..plan import Graph
    from ..types import Typed

ENVIRONMENT = "QUELT_LOCAL_ENGINE"
DEFAULT = "duckdb"
# Backend name -> module that defines it; imported on first use.
MODULES = {
    "polars": "quelt_local.backends.polars",
    "duckdb": "quelt_local.backends.duckdb",
    "spark": "quelt_local.backends.spark",
}


class Interrupts:
    """How to stop the engine's work in progress, by the thread that runs it: a run whose caller
    left (a service's client that closed its connection) is stopped as its deadline stops it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running: dict[int, list[Callable[[], None]]] = {}

    @contextlib.contextmanager
    def running(self, interrupt: Callable[[], None]) -> Iterator[None]:
        """While the block runs, `interrupt()` (callable from any thread) stops it."""
        thread = threading.get_ident()
        with self._lock:
            self._running.setdefault(thread, []).append(interrupt)
        try:
            yield
        finally:
            with self._lock:
                stack = self._running[thread]
                stack.pop()
                if not stack:
                    del self._running[thread]

    def interrupt(self, thread: int) -> bool:
        """Stops the work running on `thread`; False when nothing there can be stopped."""
        with self._lock:
            found = list(self._running.get(thread, ()))
        for interrupt in found:
            interrupt()
        return bool(found)


INTERRUPTS = Interrupts()


class Keyboard:
    """Ctrl-C during an engine's work on the main thread: the work is stopped at once and the caller gets one
    KeyboardInterrupt when it has ended, never a fault of the graph, a search for the failing node or a re-run.

    While a block of `stopping(stop)` runs, SIGINT is held: it calls every `stop` of the blocks running (from a
    watcher thread woken by the signal itself, since an engine may hold the main thread in its own code, and from
    the Python handler) and is raised when the outermost of those blocks ends, in place of what the stopped work
    raised. Elsewhere (another thread, SIGINT ignored or left to the system) a block runs as it is.
    """

    def __init__(self) -> None:
        self._stops: list[Callable[[], None]] = []
        self._received = False

    @contextlib.contextmanager
    def stopping(self, stop: Callable[[], None]) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        if self._stops:  # inside another block: the outer one holds the signal
            self._stops.append(stop)
            try:
                yield
            finally:
                self._stops.pop()
                if self._received:
                    raise KeyboardInterrupt from None
            return
        previous = signal.getsignal(signal.SIGINT)
        if not callable(previous):
            yield
            return
        self._stops.append(stop)
        self._received = False
        signal.signal(signal.SIGINT, self._held)
        watcher = self._watch()
        try:
            yield
        finally:
            if watcher is not None:
                watcher()
            signal.signal(signal.SIGINT, previous)
            self._stops.clear()
            received, self._received = self._received, False
            if received:
                if previous is signal.default_int_handler:
                    raise KeyboardInterrupt from None
                previous(signal.SIGINT, None)

    def _held(self, signum: int, frame: object) -> None:
        self._received = True
        for stop in list(self._stops):
            with contextlib.suppress(Exception):
                stop()

    def _watch(self) -> Callable[[], None] | None:
        """A thread that stops the work as soon as SIGINT arrives (Python runs its handler only once the
        engine gives the main thread back); None when the signal wake-up is another's (an event loop's)."""
        reader, writer = socket.socketpair()
        writer.setblocking(False)
        try:
            old = signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
        except ValueError:
            reader.close()
            writer.close()
            return None
        if old != -1:
            signal.set_wakeup_fd(old)
            reader.close()
            writer.close()
            return None

        def watch() -> None:
            while data := reader.recv(64):
                if signal.SIGINT in data:
                    self._held(signal.SIGINT, None)

        thread = threading.Thread(target=watch, name="quelt-keyboard", daemon=True)
        thread.start()

        def end() -> None:
            signal.set_wakeup_fd(-1)
            writer.shutdown(socket.SHUT_RDWR)
            thread.join()
            reader.close()
            writer.close()

        return end


KEYBOARD = Keyboard()


def collected[T](work: Callable[[], T]) -> T:
    """`work()`, a Polars computation. On the main thread it runs on a thread of its own, so that a Ctrl-C is
    answered at once, as one KeyboardInterrupt: Polars does not stop an operation midway, and the one under way
    is left to end in the background."""
    if threading.current_thread() is not threading.main_thread():
        return work()
    wake = threading.Event()
    with KEYBOARD.stopping(wake.set):
        found = waited(work, wake)
    assert found is not None  # None only after a Ctrl-C, which the block raised as it ended
    return found


def waited[T](work: Callable[[], T], wake: threading.Event) -> T | None:
    """`work()` on a thread of its own, waited for until it ends, or until a Ctrl-C sets `wake` (then None, the
    thread left to end by itself). Its exception is raised here."""
    outcome: list[tuple[bool, Any]] = []

    def run() -> None:
        try:
            outcome.append((True, work()))
        except BaseException as e:  # handed to the waiting thread
            outcome.append((False, e))
        wake.set()

    thread = threading.Thread(target=run, name="quelt-engine-work", daemon=True)
    thread.start()
    wake.wait()
    if not outcome:
        return None
    done, value = outcome[0]
    if not done:
        raise value
    return value


STOPPED = "the run was stopped: its caller gave it up"


@dataclass(frozen=True)
class Prepared:
    """A graph ready to compute: parsed, its target's nodes ordered, their columns typed."""

    graph: Graph
    target: str
    order: list[str]
    typed: Typed


@dataclass(frozen=True)
class Limits:
    """Bounds of one run: memory in bytes and time in seconds (None: the backend's default)."""

    memory: int | None = None
    seconds: float | None = None

    def __post_init__(self) -> None:
        if self.memory is not None and (
            isinstance(self.memory, bool) or not isinstance(self.memory, int) or self.memory <= 0
        ):
            raise ValueError("memory_limit must be a positive number of bytes")
        if self.seconds is not None and (
            isinstance(self.seconds, bool) or not isinstance(self.seconds, (int, float)) or not self.seconds > 0
        ):
            raise ValueError("timeout must be a positive number of seconds")


@dataclass(frozen=True)
class NodeFigures:
    """What computing one node took: the rows it produced and the seconds it took."""

    rows: int
    seconds: float


class Backend:
    """Computes prepared plans. `handlers` maps each union it translates to its table of handlers."""

    name: ClassVar[str]
    handlers: ClassVar[dict[str, dict[type, Any]]]

    def run(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits) -> pl.DataFrame:
        raise NotImplementedError

    def profile(
        self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits
    ) -> tuple[pl.DataFrame, dict[str, NodeFigures]]:
        """The target's rows and, for every node of `prepared.order`, its rows and time.

        This default computes each node on its own, as a run with that node as the
        target: its seconds include computing its inputs again. A backend that can keep
        each node's result for the nodes that read it reports each node's own time.
        """
        figures: dict[str, NodeFigures] = {}
        frame = None
        for name in prepared.order:
            order = [n for n in prepared.order if n in needed_by(prepared, name)]
            single = Prepared(prepared.graph, name, order, prepared.typed)
            start = time.perf_counter()
            frame = self.run(single, catalog, params, limits)
            figures[name] = NodeFigures(frame.height, time.perf_counter() - start)
        assert frame is not None  # the order ends with the target
        return frame, figures


def needed_by(prepared: Prepared, target: str) -> set[str]:
    """The nodes `target` reads, directly or not, and itself."""
    graph, seen, stack = prepared.graph, {target}, [target]
    while stack:
        for name in graph[stack.pop()].inputs:
            if name not in seen:
                seen.add(name)
                stack.append(name)
    return seen


_backends: dict[str, Backend] = {}


def names() -> list[str]:
    return list(MODULES)


def choose(name: str | None) -> Backend:
    """The backend called `name`; None: the environment variable QUELT_LOCAL_ENGINE, else the default."""
    if name is None:
        name = os.environ.get(ENVIRONMENT) or DEFAULT
    if not isinstance(name, str) or name not in MODULES:
        source = "" if name is None else f" {name!r}"
        raise ValueError(f"unknown engine{source}; the engines are {', '.join(MODULES)}")
    backend = _backends.get(name)
    if backend is None:
        module = importlib.import_module(MODULES[name])
        backend = _backends[name] = next(
            v for v in vars(module).values() if isinstance(v, type) and issubclass(v, Backend) and v is not Backend
        )()
    return backend


def unequal_rows(nodes: Iterable[str]) -> str:
    """Why columns of these nodes cannot stand side by side (their row counts differ)."""
    listing = ", ".join(f"'{n}'" for n in dict.fromkeys(nodes))
    return f"the columns of the nodes {listing} cannot stand side by side: their row counts differ"


def polars_reason(e: BaseException) -> str:
    """The first lines of an engine's error, without the long plan dumps, in the caller's terms."""
    text = str(e).strip()
    lines = [line for line in text.splitlines() if line.strip()]
    head = "\n".join(lines[:3]) if lines else type(e).__name__
    head = plain_reason(head)
    return head if len(head) < 2000 else head[:2000] + "…"


# After its message Polars prints the failing expression in its own terms: the aliases a backend
# reads columns under (`col("c1")`, `__quelt_left_key0`), its casts and temporary series.
ENGINE_DUMP = re.compile(r"\s*(This error occurred in the following expression|Resolved plan until failure)\b.*", re.S)
# A column an engine names by one of its own internal names.
INTERNAL_COLUMN = re.compile(r" in column '(__\w+|[cr]\d+)'")
# An integer result past 64 bits, as each engine words it.
OVERFLOW = re.compile(
    r"conversion from `i128` to `i64` failed|Overflow in \w+ of INT64|INT64.*out of range"
    r"|out of range for the destination type INT64|\[ARITHMETIC_OVERFLOW\]",
    re.I,
)


def plain_reason(text: str) -> str:
    """An engine's message without the engine's internal names: the same words for one fault on every engine
    where the engines word it differently (an integer overflow), else the message less its internal dumps."""
    if OVERFLOW.search(text):
        return "an integer result does not fit Int (64 bits)"
    return INTERNAL_COLUMN.sub("", ENGINE_DUMP.sub("", text)).strip()


# Regular expressions: graphs speak RE2's syntax, where its classes are ASCII. DuckDB runs RE2 itself;
# Rust's regex (polars) and Java's (spark) read the same syntax with other meanings, so a pattern is
# rewritten for them into one that means the same.
ASCII_CLASSES = {"d": "0-9", "w": "0-9A-Za-z_", "s": "\\t\\n\\f\\r "}
WORD = "[0-9A-Za-z_]"
RUST_BOUNDARIES = {"b": "(?-u:\\b)", "B": "(?-u:\\B)"}
JAVA_BOUNDARIES = {
    "b": f"(?:(?<={WORD})(?!{WORD})|(?<!{WORD})(?={WORD}))",
    "B": f"(?:(?<={WORD})(?={WORD})|(?<!{WORD})(?!{WORD}))",
}


def portable_regex(pattern: str, java: bool) -> str:
    """`pattern` (RE2's syntax) for Rust's regex or Java's: `\\d`, `\\w`, `\\s` and the word boundaries
    `\\b`, `\\B` as RE2's ASCII ones, `[` inside a bracket class as the character it is there; for Java
    also `.` and `$` as in RE2 (only a newline ends a line; `$` is the end of the text unless multi-line
    mode) and case-insensitive matching of all letters, not ASCII only."""
    out: list[str] = []
    in_class = False
    position = 0
    while position < len(pattern):
        ch = pattern[position]
        if ch == "\\" and position + 1 < len(pattern):
            escaped = pattern[position + 1]
            position += 2
            ranges = ASCII_CLASSES.get(escaped.lower())
            if ranges is not None:
                negated = escaped.isupper()
                if in_class:
                    out.append(f"[^{ranges}]" if negated else ranges)
                else:
                    out.append(f"[{'^' if negated else ''}{ranges}]")
            elif escaped in "bB" and not in_class:
                out.append((JAVA_BOUNDARIES if java else RUST_BOUNDARIES)[escaped])
            else:
                out.append(ch + escaped)
            continue
        position += 1
        if in_class:
            if ch == "]":
                in_class = False
            elif ch == "[" or ch == "&":
                # Nested classes and set operations of Rust and Java; plain characters in RE2.
                ch = "\\" + ch
        elif ch == "[":
            in_class = True
            out.append(ch)
            if pattern.startswith("^", position):
                out.append("^")
                position += 1
            if pattern.startswith("]", position):  # a leading ] is a character of the class
                out.append("\\]")
                position += 1
            continue
        elif ch == "$" and java and not re.search(r"\(\?[a-zA-Z]*m", pattern):
            ch = "\\z"
        out.append(ch)
    text = "".join(out)
    return "(?du)" + text if java else text
