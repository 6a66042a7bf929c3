"""Where calculations run: worker processes, each capped in memory, each calculation given a deadline.

A `ProcessPool` keeps one worker process per slot. Each worker caps its own address space
(RLIMIT_AS), opens the catalog itself and computes one calculation at a time; the service
only moves request bodies in and answer bytes out. A worker that goes past the cap dies (the
engine's allocator aborts) or answers with the engine's memory error; one past the deadline is
killed by its slot. Either way its slot answers 507 or 504, starts a new worker, and the other
slots keep serving.

An `InlinePool` computes on threads of the service itself, for a catalog that only exists in
this process (an open DuckDB connection handed to Settings): no process isolation; the limits
are handed to the engine and the answer is given up at the deadline.
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import logging
import multiprocessing
import multiprocessing.connection
import os
import queue
import resource
import secrets
import signal
import threading
import time
import traceback
from collections.abc import Callable
from concurrent.futures import Future
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from ..backends import INTERRUPTS
from ..catalog import Catalog
from ..progress import Progress
from .calculation import Answer, Job, Limits, compute, memory_refusal, time_refusal

log = logging.getLogger("quelt_local.service")

MIB = 1024 * 1024
# A new worker imports the engine and opens the catalog before it takes calculations.
STARTUP_SECONDS = 120.0
# The engine is given the deadline itself; its worker is killed this much later, so an engine
# that can stop itself answers with its own message first.
KILL_MARGIN = 1.0
# What the engine may use of what the cap leaves after the worker's start (imports, catalog).
ENGINE_SHARE = 0.8


@dataclass(frozen=True)
class WorkerSetup:
    """What a worker process needs; sent to it when it starts, so everything here is picklable."""

    open_catalog: Callable[[], Catalog]
    output_dir: Path | None
    engine: str | None
    memory_mib: int | None
    seconds: float


@dataclass
class Task:
    job: Job
    future: Future[Answer] = field(default_factory=Future)
    cancelled: threading.Event = field(default_factory=threading.Event)
    slot: int | None = None  # the slot computing it, once one does
    ident: str = field(default_factory=lambda: secrets.token_hex(8))
    started: float = field(default_factory=time.time)  # when it came, in seconds since 1970
    began: float = field(default_factory=time.monotonic)
    withdrawn: threading.Event = field(default_factory=threading.Event)  # cancelled by request
    progress: Progress | None = None  # the engine's last report

    def listed(self) -> dict[str, Any]:
        """What the list of calculations shows of it: never its body (its graph, params or credentials)."""
        progress = self.progress
        return {
            "id": self.ident,
            "kind": self.job.kind,
            "state": "queued" if self.slot is None else "running",
            "started": datetime.fromtimestamp(self.started, UTC).isoformat(timespec="milliseconds"),
            "elapsed": round(time.monotonic() - self.began, 3),
            "progress": None
            if progress is None
            else {
                "fraction": progress.fraction,
                "rows": progress.rows,
                "steps": progress.steps,
                "total_steps": progress.total_steps,
            },
        }


# Sent to a worker for the calculation it computes: stop it, its answer goes nowhere.
CANCEL = "cancel"
# How long a cancelled calculation's worker may take to stop before it is ended and replaced.
CANCEL_SECONDS = 1.0


class Cancelled(Exception):
    """The calculation was given up (its client left, or the service is stopping)."""


class Withdrawn(Cancelled):
    """The calculation was cancelled by a request to cancel it."""


class WorkersFailed(RuntimeError):
    """A worker could not start; the message is the reason (the last line of its traceback)."""

    def __init__(self, failure: str):
        super().__init__(failure.strip().splitlines()[-1] if failure.strip() else "no reason given")
        self.failure = failure


class Pool:
    """Slots that take tasks from one queue; `compute` hands a job to the first free slot."""

    # Seconds after which the waiting request gives up on its answer; None: the slot enforces it.
    answer_deadline: float | None = None

    def __init__(self, size: int):
        self.size = size
        self._tasks: queue.SimpleQueue[Task | None] = queue.SimpleQueue()
        self._threads = [
            threading.Thread(target=self._serve_slot, args=(slot,), name=f"quelt-local-slot-{slot}", daemon=True)
            for slot in range(size)
        ]
        self._closed = False
        self._running = [False] * size
        self._known: dict[str, Task] = {}  # the calculations queued or running, by their id
        self._known_lock = threading.Lock()

    def start(self) -> None:
        for thread in self._threads:
            thread.start()

    def available(self) -> bool:
        """Whether a slot could take a calculation now: idle, with a worker ready."""
        return not self._closed and any(not running and self._ready(slot) for slot, running in enumerate(self._running))

    def _ready(self, slot: int) -> bool:
        return self._threads[slot].is_alive()

    async def compute(self, job: Job) -> Answer:
        """The job's answer. Withdrawn when a request cancelled it (`cancel`)."""
        if self._closed:
            raise Cancelled
        task = Task(job)
        with self._known_lock:
            self._known[task.ident] = task
        self._tasks.put(task)
        waiting = asyncio.wrap_future(task.future)
        deadline = self.answer_deadline
        try:
            if deadline is None:
                answer = await waiting
            else:
                try:
                    answer = await asyncio.wait_for(asyncio.shield(waiting), deadline)
                except TimeoutError:
                    answer = time_refusal(deadline - KILL_MARGIN, " (it goes on in the background)")
        except asyncio.CancelledError:
            if task.withdrawn.is_set():  # dropped from the queue by request
                raise Withdrawn from None
            self._give_up(task)  # its client left
            raise
        except Cancelled:
            if task.withdrawn.is_set():
                raise Withdrawn from None
            raise
        finally:
            with self._known_lock:
                self._known.pop(task.ident, None)
        if task.withdrawn.is_set():  # stopped by its engine: the answer is the stopped run's
            raise Withdrawn
        return answer

    def calculations(self) -> list[dict[str, Any]]:
        """The calculations queued or running, oldest first."""
        with self._known_lock:
            tasks = list(self._known.values())
        return [task.listed() for task in sorted(tasks, key=lambda task: task.began)]

    def cancel(self, ident: str) -> bool:
        """Cancels the calculation `ident` (queued: dropped; running: stopped, its worker freed);
        False when no such calculation is queued or running. Called from the event loop: never waits."""
        with self._known_lock:
            task = self._known.get(ident)
        if task is None:
            return False
        task.withdrawn.set()
        self._give_up(task)
        return True

    def _give_up(self, task: Task) -> None:
        task.cancelled.set()
        if not task.future.cancel() and task.slot is not None:
            self._stop(task.slot)

    def close(self) -> None:
        """Ends every slot; a calculation still running is given up."""
        self._closed = True
        for _ in self._threads:
            self._tasks.put(None)
        self._end_workers()
        for thread in self._threads:
            if thread.ident is not None:  # started
                thread.join(timeout=10)

    def _serve_slot(self, slot: int) -> None:
        self._prepare(slot)
        while True:
            task = self._tasks.get()
            if task is None:
                return
            if not task.future.set_running_or_notify_cancel():
                continue
            self._running[slot] = True
            task.slot = slot
            try:
                task.future.set_result(self._run(slot, task))
            except BaseException as e:  # the waiting request sees it; the slot keeps serving
                task.future.set_exception(e)
            finally:
                self._running[slot] = False
            if not self._closed:
                self._prepare(slot)

    def _prepare(self, slot: int) -> None:
        """Makes the slot ready for its next task."""

    def _run(self, slot: int, task: Task) -> Answer:
        raise NotImplementedError

    def _stop(self, slot: int) -> None:
        """Stops the calculation the slot computes, whose client gave it up (called from the
        service's event loop: never waits)."""

    def _end_workers(self) -> None:
        pass


class InlinePool(Pool):
    def __init__(self, size: int, catalog: Catalog, output_dir: Path | None, engine: str | None, limits: Limits):
        super().__init__(size)
        self.catalog, self.output_dir, self.engine, self.limits = catalog, output_dir, engine, limits
        if limits.seconds is not None:
            self.answer_deadline = limits.seconds + KILL_MARGIN

    def _run(self, slot: int, task: Task) -> Answer:
        def report(progress: Progress) -> None:
            task.progress = progress

        return compute(task.job, self.catalog, self.output_dir, self.engine, self.limits, report)

    def _stop(self, slot: int) -> None:
        # What the engine cannot stop runs to its end on the slot's thread, its answer dropped.
        ident = self._threads[slot].ident
        if ident is not None:
            INTERRUPTS.interrupt(ident)


class Worker:
    """One worker process and the parent's end of its pipe."""

    def __init__(self, setup: WorkerSetup, slot: int):
        context = multiprocessing.get_context("spawn")  # a fresh interpreter: no engine threads forked
        self.conn, child = context.Pipe()
        self.process = context.Process(
            target=worker_main, args=(child, setup), name=f"quelt-local-worker-{slot}", daemon=True
        )
        self.process.start()
        child.close()

    def wait_ready(self) -> str | None:
        """Waits for the worker to open its catalog; the traceback of a failed start, or None."""
        if not self.conn.poll(STARTUP_SECONDS):
            return "the worker did not start in time"
        try:
            _, failure = self.conn.recv()
        except (EOFError, OSError):
            return f"the worker ended while starting (exit code {self.process.exitcode})"
        return failure

    def end(self) -> None:
        if self.process.is_alive():
            self.process.kill()
        self.process.join(timeout=10)
        self.conn.close()


class ProcessPool(Pool):
    def __init__(self, size: int, setup: WorkerSetup):
        super().__init__(size)
        self.setup = setup
        self._workers: list[Worker | None] = [None] * size
        self._failures: list[str | None] = [None] * size
        self._lock = threading.Lock()

    def start(self) -> None:
        """Starts every worker and waits until each has opened its catalog.

        WorkersFailed when one cannot: every worker starts alike, so the service could answer
        nothing but errors."""
        with self._lock:
            self._workers = [Worker(self.setup, slot) for slot in range(self.size)]
        self._failures = [worker.wait_ready() for worker in self._workers if worker is not None]
        failure = next((failure for failure in self._failures if failure is not None), None)
        if failure is not None:
            self._end_workers()
            raise WorkersFailed(failure)
        super().start()

    def _ready(self, slot: int) -> bool:
        worker = self._workers[slot]
        return worker is not None and self._failures[slot] is None and worker.process.is_alive()

    def _prepare(self, slot: int) -> None:
        if self._workers[slot] is not None:
            return
        worker = Worker(self.setup, slot)
        with self._lock:
            if self._closed:
                worker.end()
                return
            self._workers[slot] = worker
        self._failures[slot] = failure = worker.wait_ready()
        if failure is not None:
            log.error("a worker could not start:\n%s", failure)

    def _run(self, slot: int, task: Task) -> Answer:
        worker = self._workers[slot]
        failure = self._failures[slot]
        if worker is None or failure is not None:
            self._replace(slot)
            return Answer.error(500, "the worker could not open the catalog", trace=failure)
        try:
            worker.conn.send(task.job)
        except (OSError, ValueError):
            return self._died(slot, worker)
        deadline = time.monotonic() + self.setup.seconds + KILL_MARGIN
        while True:
            ready = multiprocessing.connection.wait(
                [worker.conn, worker.process.sentinel], timeout=max(0.0, min(0.25, deadline - time.monotonic()))
            )
            if self._closed:  # its worker ended by close()
                self._replace(slot)
                raise Cancelled
            if task.cancelled.is_set():
                self._cancel(slot, worker)
            if worker.conn in ready:
                try:
                    message = worker.conn.recv()
                except (EOFError, OSError):
                    return self._died(slot, worker)
                if isinstance(message, Progress):
                    task.progress = message
                    continue
                answer: Answer = message
                return answer
            if ready:
                return self._died(slot, worker)
            if time.monotonic() >= deadline:
                self._replace(slot)
                log.warning("worker %d went past the time limit of %g seconds; ended", slot, self.setup.seconds)
                return time_refusal(self.setup.seconds, "; its worker was ended and replaced")

    def _cancel(self, slot: int, worker: Worker) -> None:
        """Stops a calculation whose client left: the engine is interrupted where it can be (the
        worker answers at once and stays), otherwise the worker is ended and replaced."""
        try:
            worker.conn.send(CANCEL)
            until = time.monotonic() + CANCEL_SECONDS
            while worker.conn.poll(max(0.0, until - time.monotonic())):
                # the stopped calculation's answer, which goes nowhere, after its last reports
                if not isinstance(worker.conn.recv(), Progress):
                    raise Cancelled
        except (EOFError, OSError, ValueError):
            pass
        self._replace(slot)
        raise Cancelled

    def _died(self, slot: int, worker: Worker) -> Answer:
        worker.process.join(timeout=10)
        code = worker.process.exitcode
        self._replace(slot)
        # Under the address-space cap the engine's allocators abort when an allocation fails;
        # the kernel's out-of-memory killer sends SIGKILL.
        if code in (-signal.SIGABRT, -signal.SIGKILL):
            log.warning("worker %d ended with signal %d, out of memory; replaced", slot, -code)
            return memory_refusal(self.setup.memory_mib, "; its worker was ended and replaced")
        log.error("worker %d ended unexpectedly (exit code %s); replaced", slot, code)
        return Answer.error(
            500, f"the worker computing the calculation ended unexpectedly (exit code {code}); it was replaced"
        )

    def _replace(self, slot: int) -> None:
        """Ends the slot's worker; the slot starts a new one before its next task."""
        with self._lock:
            worker, self._workers[slot] = self._workers[slot], None
        if worker is not None:
            worker.end()

    def _end_workers(self) -> None:
        with self._lock:
            workers, self._workers = self._workers, [None] * self.size
        for worker in workers:
            if worker is not None:
                worker.end()


def inherited_address_space() -> int | None:
    """The address-space limit this process was started under (the lower of its soft and hard
    limits), in bytes; None when there is none. A worker cannot raise it, so it takes the lower
    of this and its own cap."""
    limits = [limit for limit in resource.getrlimit(resource.RLIMIT_AS) if limit != resource.RLIM_INFINITY]
    return min(limits) if limits else None


def address_space() -> int:
    """This process's virtual memory size in bytes (what RLIMIT_AS counts)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def address_sanitized() -> bool:
    """Whether AddressSanitizer runs in this process (the module's sanitizer build): its shadow
    memory takes terabytes of address space, so no address-space cap can hold beside it."""
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except OSError:
        return False


def read_jobs(conn: multiprocessing.connection.Connection, jobs: queue.SimpleQueue[Job | None], main: int) -> None:
    """A worker's reading of its pipe: jobs for the main thread; a cancel stops what the main thread
    computes (the engine answers with an error, which the service drops)."""
    while True:
        try:
            message = conn.recv()
        except (EOFError, OSError):
            jobs.put(None)
            return
        if message == CANCEL:
            INTERRUPTS.interrupt(main)
        else:
            jobs.put(message)


def report(conn: multiprocessing.connection.Connection, progress: Progress) -> None:
    """Sends the engine's progress to the service (from the thread that watches the run, while the
    main thread computes: the answer is sent after the run, its watching ended)."""
    with contextlib.suppress(OSError, ValueError):
        conn.send(progress)


def worker_main(conn: multiprocessing.connection.Connection, setup: WorkerSetup) -> None:
    """A worker process: caps its memory, opens the catalog, then answers jobs until its pipe closes."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C reaches the whole group: the service decides
    cap = setup.memory_mib * MIB if setup.memory_mib else None
    # Under AddressSanitizer only the engine's own memory limit bounds a calculation.
    capped = cap is not None and not address_sanitized()
    engine_memory: int | None = None
    catalog: Any = None
    try:
        if cap is not None and capped:
            cap = min(cap, inherited_address_space() or cap)
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        catalog = setup.open_catalog()
        if cap is not None:
            mapped = address_space() if capped else 0
            engine_memory = max(int((cap - mapped) * ENGINE_SHARE), 16 * MIB)
        failure = None
    except BaseException:
        failure = traceback.format_exc()
    limits = Limits(setup.memory_mib, engine_memory, setup.seconds)
    conn.send(("ready", failure))
    # The pipe is read on its own thread, so that a cancel reaches the calculation while it runs.
    jobs: queue.SimpleQueue[Job | None] = queue.SimpleQueue()
    threading.Thread(target=read_jobs, args=(conn, jobs, threading.get_ident()), daemon=True).start()
    while True:
        job = jobs.get()
        if job is None:
            return
        if failure is not None:
            answer = Answer.error(500, "the worker could not open the catalog", trace=failure)
        else:
            answer = compute(job, catalog, setup.output_dir, setup.engine, limits, lambda p: report(conn, p))
        try:
            conn.send(answer)
        except MemoryError:
            conn.send(memory_refusal(setup.memory_mib, " (sending the answer)"))
        except (BrokenPipeError, OSError):
            return
