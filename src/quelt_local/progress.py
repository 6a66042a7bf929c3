"""Progress of a run: what the engine tells of its work while it runs, for a bar or a callable.

A run given `progress` watches its engine from a thread of its own: every tenth of a second
it asks the engine how far it is (DuckDB's query progress, the Spark jobs' tasks, the Polars
plan's nodes) and hands a `Progress` record to the caller's callable, or draws a bar on a
terminal or in a notebook once the run has lasted a second. The engine's own thread only
posts counts; a failing callable or bar never fails the run.
"""

from __future__ import annotations

import contextlib
import contextvars
import os
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

ENVIRONMENT = "QUELT_PROGRESS"
# Seconds between two looks at the engine, and before a bar appears.
INTERVAL = 0.1
BAR_AFTER = 1.0


@dataclass(frozen=True)
class Progress:
    """One look at a run in progress.

    `fraction` is the part done (0 to 1) where the engine knows it, else None; `rows` the rows
    read or produced so far and `steps` / `total_steps` the engine's steps (DuckDB: none;
    Spark: tasks; Polars: nodes) where it counts them; `elapsed` the seconds since the run began.
    """

    fraction: float | None
    rows: int | None
    steps: int | None
    total_steps: int | None
    elapsed: float


# What the engine's poll gives: (fraction, rows, steps, total_steps), each None where unknown.
Reading = tuple[float | None, int | None, int | None, int | None]
NOTHING: Reading = (None, None, None, None)


class Watch:
    """Watches one run: the engine posts counts or lends a poll; a thread of its own reports them."""

    def __init__(self, sink: Callable[[Progress], None] | None, bar: bool):
        self.sink = sink
        self.bar = bar
        self.start = time.monotonic()
        self.reading: Reading = NOTHING
        self.poll: Callable[[], Reading] | None = None
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.shown: Any = None  # the bar, once drawn
        self.last: Progress | None = None
        self.thread = threading.Thread(target=self.loop, name="quelt-progress", daemon=True)

    def post(
        self,
        fraction: float | None = None,
        rows: int | None = None,
        steps: int | None = None,
        total_steps: int | None = None,
    ) -> None:
        """The engine's counts so far (from the thread that runs it)."""
        self.reading = (fraction, rows, steps, total_steps)

    @contextlib.contextmanager
    def polling(self, poll: Callable[[], Reading]) -> Iterator[None]:
        """While the block runs, the watching thread asks `poll()` (from its own thread) how far the engine is."""
        with self.lock:
            self.poll = poll
        try:
            yield
        finally:
            with self.lock:
                self.poll = None

    def look(self) -> Progress:
        with self.lock:
            poll = self.poll
            if poll is not None:
                with contextlib.suppress(Exception):  # an engine busy or closing: its last counts stand
                    self.reading = poll()
        fraction, rows, steps, total = self.reading
        if fraction is not None:
            fraction = min(max(fraction, 0.0), 1.0)
        return Progress(fraction, rows, steps, total, time.monotonic() - self.start)

    def loop(self) -> None:
        while not self.done.wait(INTERVAL):
            self.report(self.look())

    def report(self, update: Progress) -> None:
        """Hands a changed update to the callable; the bar, once shown, is drawn at every look (its clock runs)."""
        changed = self.last is None or counts(update) != counts(self.last)
        self.last = update
        if changed and self.sink is not None:
            try:
                self.sink(update)
            except Exception:  # the caller's callable fails: it gets no more updates, the run goes on
                self.sink = None
        if self.bar and update.elapsed >= BAR_AFTER:
            self.draw(update)

    def draw(self, update: Progress) -> None:
        if self.shown is None:
            try:
                self.shown = new_bar()
            except Exception:  # no bar can be drawn here: the run goes on without one
                self.shown = None
            if self.shown is None:
                self.bar = False
                return
        bar = self.shown
        with contextlib.suppress(Exception):
            if update.fraction is not None:
                bar.total, bar.n = 100, round(update.fraction * 100, 1)
            postfix = {}
            if update.steps is not None:
                postfix["steps"] = f"{update.steps}/{update.total_steps}" if update.total_steps else update.steps
            if update.rows is not None:
                postfix["rows"] = update.rows
            bar.set_postfix(postfix, refresh=False)
            bar.refresh()

    def finish(self, completed: bool) -> None:
        self.done.set()
        if self.thread.is_alive():
            self.thread.join()
        if completed:
            _, rows, _, total = self.reading
            self.report(Progress(1.0, rows, total, total, time.monotonic() - self.start))
        if self.shown is not None:
            with contextlib.suppress(Exception):
                self.shown.close()


def counts(update: Progress) -> Reading:
    return update.fraction, update.rows, update.steps, update.total_steps


def new_bar() -> Any:
    """A bar on stderr (or the notebook's own), or None without tqdm."""
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=None, file=sys.stderr, leave=False, unit="%", bar_format="{l_bar}{bar}| {elapsed}{postfix}")


class Quiet:
    """The watch of a run nobody watches: the engine's posts cost nothing."""

    def post(self, *args: Any, **kwargs: Any) -> None:
        return None

    @contextlib.contextmanager
    def polling(self, poll: Callable[[], Reading]) -> Iterator[None]:
        yield


QUIET = Quiet()
_current: contextvars.ContextVar[Watch | Quiet] = contextvars.ContextVar("quelt_progress", default=QUIET)


def current() -> Watch | Quiet:
    """The watch of the run in progress on this thread (the quiet one when nobody watches)."""
    return _current.get()


def on_screen() -> bool:
    """Whether a bar can be seen: stderr is a terminal, or this runs in a notebook's kernel."""
    if os.environ.get(ENVIRONMENT, "").strip().lower() in ("0", "false", "no", "off"):
        return False
    shell = sys.modules.get("IPython")
    if shell is not None:
        with contextlib.suppress(Exception):
            if type(shell.get_ipython()).__name__ == "ZMQInteractiveShell":  # type: ignore[attr-defined]
                return True
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


@contextlib.contextmanager
def watching(progress: bool | Callable[[Progress], Any] | None) -> Iterator[None]:
    """Watches the run in the block as `progress` asks: None a bar where one can be seen, False
    nothing, a callable every update (and a last one, complete, when the run succeeds)."""
    if progress is None:
        sink, bar = None, on_screen()
    elif progress is False:
        sink, bar = None, False
    elif callable(progress) and not isinstance(progress, bool):
        sink, bar = progress, False
    else:
        raise TypeError("progress must be None, False or a callable taking a Progress")
    if sink is None and not bar:
        yield
        return
    watch = Watch(sink, bar)
    token = _current.set(watch)
    watch.thread.start()
    completed = False
    try:
        yield
        completed = True
    finally:
        _current.reset(token)
        watch.finish(completed)
