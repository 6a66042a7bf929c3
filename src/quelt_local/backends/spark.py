"""The `spark` backend: the same SQL tree as the duckdb backend, written in Spark SQL and run by a SparkSession.

The session is the one a run is given (`run(…, spark=session)`), else the catalog's
(`Catalog(spark=session)`), else the active one, else a local one (`local[*]`, UI off) made
on first use and kept for the process. Classic and Spark Connect sessions both work.

Sources: data views of a Spark catalog are read by the query itself (each read numbers its
rows with monotonically_increasing_id where their order matters); data views of a DuckDB
catalog, HTTP views and array parameters are shipped to the session as Arrow, numbered in
Polars. The result comes back as Arrow into Polars.
"""

from __future__ import annotations

import contextlib
import contextvars
import logging
import os
import re
import threading
import time
import uuid
from collections.abc import Iterator
from typing import Any

import polars as pl
from sqlglot import exp

from .. import progress
from ..catalog import Catalog, SourceError
from ..errors import GraphError
from ..plan import N, Node
from . import INTERRUPTS, KEYBOARD, STOPPED, Backend, Limits, Prepared, plain_reason, waited
from .sources import SourceReader, declared
from .sql import HANDLERS, MARK, ORD, SPARK, Compiler, Rel, Sources, probes, spark_datetime_of_micros

# The session a run was given (run(…, spark=session)); None: the catalog's, the active or the local one.
GIVEN: contextvars.ContextVar[Any] = contextvars.ContextVar("quelt_spark_session", default=None)

# PySpark logs every failed SQL query with its Java stack trace on stderr; a failed run here is the
# run's GraphError, which says what failed.
logging.getLogger("SQLQueryContextLogger").setLevel(logging.CRITICAL)

# Where the session made on first use computes: a classic session's master URL, or a Spark Connect
# server (sc://host:port). `serve --spark-master/--spark-remote` sets them for its workers.
SPARK_MASTER = "QUELT_SPARK_MASTER"
SPARK_REMOTE = "QUELT_SPARK_REMOTE"

_local: list[Any] = []
_local_lock = threading.Lock()


def local_session() -> Any:
    """The session made on first use and reused: a local one (`local[*]`, UI off, ANSI mode, times in
    UTC), or on the master or the Spark Connect server the environment names (QUELT_SPARK_MASTER,
    QUELT_SPARK_REMOTE)."""
    from pyspark.sql import SparkSession

    with _local_lock:
        if _local and not _stopped(_local[0]):
            return _local[0]
        remote = os.environ.get(SPARK_REMOTE)
        if remote:
            session = SparkSession.builder.remote(remote).getOrCreate()
            _local[:] = [session]
            return session
        cores = os.cpu_count() or 1
        session = (
            SparkSession.builder.master(os.environ.get(SPARK_MASTER) or "local[*]")
            .appName("quelt_local")
            .config("spark.ui.enabled", "false")
            .config("spark.ui.showConsoleProgress", "false")
            .config("spark.sql.ansi.enabled", "true")
            .config("spark.sql.caseSensitive", "true")
            .config("spark.sql.session.timeZone", "UTC")
            .config("spark.sql.shuffle.partitions", str(2 * cores))
            .config("spark.sql.execution.arrow.pyspark.enabled", "true")
            .getOrCreate()
        )
        with contextlib.suppress(Exception):  # a failing query is the run's GraphError, not a logged trace
            session.sparkContext.setLogLevel("FATAL")
        _local[:] = [session]
        return session


def _stopped(session: Any) -> bool:
    context = getattr(session, "_sc", None)
    return context is not None and getattr(context, "_jsc", None) is None


def active_session() -> Any:
    """The active session of this thread, classic or Spark Connect, or None."""
    from pyspark.sql import SparkSession

    found: Any = SparkSession.getActiveSession()
    if found is None:
        with contextlib.suppress(ImportError):
            from pyspark.sql.connect.session import SparkSession as RemoteSession

            found = RemoteSession.getActiveSession()
    return found


def session_for(catalog: Catalog) -> Any:
    return GIVEN.get() or catalog.spark or active_session() or local_session()


@contextlib.contextmanager
def given(session: Any) -> Iterator[None]:
    """Runs in this context use `session`."""
    token = GIVEN.set(session)
    try:
        yield
    finally:
        GIVEN.reset(token)


def spark_errors() -> tuple[type[BaseException], ...]:
    from pyspark.errors import PySparkException

    errors: list[type[BaseException]] = [PySparkException]
    with contextlib.suppress(ImportError):
        from py4j.protocol import Py4JError  # type: ignore[import-untyped]

        errors.append(Py4JError)
    return tuple(errors)


class SparkSources(Sources):
    """Sources of one run on Spark: Spark data views read by the query; the rest shipped as Arrow."""

    def __init__(self, run: SparkRun):
        super().__init__(run.prepared)
        self.run = run

    def single(self, compiler: Compiler, node: Node) -> tuple[Rel, str]:
        series, origin = self.run.reader.column(node)
        # The column under a name of the compiler's (as a data view's are): the user's may be any.
        column = "c0"
        name = self.run.ship(series.alias(column).to_frame())
        return Rel(name, [column], [f"{ORD}0"], origin), column

    def read_view(self, compiler: Compiler, view: str, members: list[Node]) -> Rel:
        origin = f"data view '{view}'"
        columns = [f"c{i}" for i in range(len(members))]
        catalog = self.run.catalog
        if catalog.spark is not None:
            from ..spark_catalog import read_spark_view

            ordered = any(m.name in compiler.ordered for m in members)
            body = read_spark_view(catalog, self.run.session, view, members, ordered, self.run.keep)
            ords = [f"{ORD}0"] if ordered else []
            return Rel(compiler.cte(f"view__{view}", body), columns, ords, origin)
        if not catalog.has_database:
            raise GraphError(
                "SQL source columns need a catalog with a DuckDB database or a Spark session",
                members[0].name,
                members[0].kind,
            )
        specs: list[N.SqlValueNode] = [m.spec for m in members]  # type: ignore[misc]
        try:
            frame = catalog.read_view(view, [s.sql_projection for s in specs])
        except SourceError as e:
            at = members[e.projection] if e.projection is not None else members[0]
            raise GraphError(e.reason, at.name, at.kind) from None
        for position, (node, spec) in enumerate(zip(members, specs, strict=True)):
            what = f"column '{spec.column(node.name)}' of {origin}"
            frame = frame.with_columns(declared(node, frame[f"c{position}"], spec.data_type, what))
        name = self.run.ship(frame)
        return Rel(name, columns, [f"{ORD}0"], origin)


class SparkRun:
    """One computation of a prepared plan by a Spark session."""

    def __init__(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits, session: Any):
        self.prepared = prepared
        self.catalog = catalog
        self.params = params
        self.limits = limits
        self.session = session
        self.reader = SourceReader(catalog, params)
        self.shipped: list[str] = []
        self.prefix = f"__quelt_{uuid.uuid4().hex[:12]}"

    def keep(self, frame: Any) -> str:
        """A temporary view of the session holding a Spark DataFrame; dropped after the run."""
        name = f"{self.prefix}_{len(self.shipped)}"
        frame.createOrReplaceTempView(name)
        self.shipped.append(name)
        return name

    def ship(self, frame: pl.DataFrame) -> str:
        """A temporary view of the session holding `frame` (sent as Arrow) with its rows numbered in the
        ordinal column; dropped after the run."""
        frame = frame.with_columns(pl.int_range(pl.len(), dtype=pl.Int64).alias(f"{ORD}0"))
        # Spark reads a date and time without a zone in the session's zone: DateTime columns travel as
        # microseconds since 1970 and become TIMESTAMP_NTZ in the session.
        times = [name for name, kind in frame.schema.items() if isinstance(kind, pl.Datetime)]
        frame = frame.with_columns(pl.col(times).dt.epoch("us"))
        shipped = self.session.createDataFrame(frame.to_arrow(compat_level=pl.CompatLevel.oldest()))
        if times:
            shipped = shipped.selectExpr(*[self.shipped_column(name, name in times) for name in frame.columns])
        return self.keep(shipped)

    @staticmethod
    def shipped_column(name: str, micros: bool) -> str:
        column = exp.column(name, quoted=True)
        return (spark_datetime_of_micros(column).as_(name, quoted=True) if micros else column).sql(dialect="spark")

    def compute(self) -> pl.DataFrame:
        self.check_session()
        try:
            compiler = Compiler(self.prepared, SparkSources(self), SPARK)
            query = compiler.compile()
            try:
                return compiler.named(self.execute(query))
            except LimitError:
                raise
            except GraphError as e:
                if e.node != self.prepared.target or e.kind != self.prepared.graph[e.node].kind:
                    raise
                raise self.locate(compiler, e) from None
        finally:
            for name in self.shipped:
                with contextlib.suppress(*spark_errors()):
                    self.session.catalog.dropTempView(name)

    def check_session(self) -> None:
        """Integer overflow must fail the run, not wrap: that needs Spark's ANSI mode."""
        target = self.prepared.graph[self.prepared.target]
        ansi = str(self.session.conf.get("spark.sql.ansi.enabled", "true")).lower()
        if ansi != "true":
            raise GraphError(
                "the Spark session runs with spark.sql.ansi.enabled=false, in which integer overflow wraps "
                "around silently; the spark engine needs it true",
                target.name,
                target.kind,
            )

    def execute(self, query: exp.Select) -> pl.DataFrame:
        text = SPARK.render(query)
        tracker = status_tracker(self.session)
        tagged: list[str] = []  # the Spark job tag of the run, known once its tag is set

        def work() -> Any:
            if tracker is not None:
                tagged.extend(job_tag(self.session, self.prefix.strip("_")))
            return self.session.sql(text).toArrow()

        with progress.current().polling(lambda: tasks_done(tracker, tagged[0]) if tagged else progress.NOTHING):
            table = self.bounded(work)
        frame = pl.from_arrow(table)
        assert isinstance(frame, pl.DataFrame)
        return frame

    def locate(self, compiler: Compiler, error: GraphError) -> GraphError:
        """The first CTE whose rows fail on their own: its node (and operation) is at fault."""
        for _, (node, where), probe in probes(compiler):
            text = SPARK.render(probe)
            try:
                self.bounded(lambda: self.session.sql(text).collect())  # noqa: B023 (run before the next loop)
            except LimitError as e:
                return e
            except GraphError as found:
                if found.node != self.prepared.target:  # a check of a node of its own
                    return found
                kind = node.kind if where is None else f"{node.kind}, {where}"
                return GraphError(found.reason, node.name, kind)
        return error

    def bounded(self, work: Any) -> Any:
        """Runs `work` until the run's deadline, when the session's jobs of this run are interrupted."""
        target = self.prepared.graph[self.prepared.target]
        expired, stopped, finished, keyed = threading.Event(), threading.Event(), threading.Event(), threading.Event()
        timer = None
        tag = self.prefix.strip("_")

        def tagged() -> Any:
            # Job tags belong to the thread that submits the jobs.
            self.session.addTag(tag)  # the session's jobs of this run, which an interrupt cancels
            try:
                return work()
            finally:
                finished.set()
                with contextlib.suppress(Exception):
                    self.session.removeTag(tag)

        def interrupt(reason: threading.Event) -> None:
            """Cancels the run's jobs until they end: a job submitted after the first
            cancelling (the query was still being planned) is cancelled as well."""
            reason.set()

            def cancel() -> None:
                while not finished.is_set():
                    with contextlib.suppress(Exception):
                        self.session.interruptTag(tag)
                    finished.wait(0.1)

            threading.Thread(target=cancel, name="quelt-spark-interrupt", daemon=True).start()

        if self.limits.seconds is not None:
            timer = threading.Timer(self.limits.seconds, interrupt, (expired,))
            timer.daemon = True
            timer.start()
        try:
            with KEYBOARD.stopping(lambda: interrupt(keyed)), INTERRUPTS.running(lambda: interrupt(stopped)):
                # On the main thread a Ctrl-C does not wait for the result: Spark's tasks see their jobs
                # cancelled only between steps, and the result's stream waits for them.
                main = threading.current_thread() is threading.main_thread()
                return waited(tagged, keyed) if main else tagged()
        except spark_errors() as e:
            if expired.is_set():
                reason = f"the run took longer than the time limit of {self.limits.seconds:g} seconds"
                raise LimitError(reason, target.name, target.kind) from None
            if stopped.is_set():
                raise LimitError(STOPPED, target.name, target.kind) from None
            raise spark_error(e, target) from None
        finally:
            if timer is not None:
                timer.cancel()


class LimitError(GraphError):
    """A run that reached its time limit."""


def status_tracker(session: Any) -> Any:
    """The JVM's tracker of the session's jobs; None for a session (Spark Connect) that has none."""
    try:
        return session.sparkContext._jsc.sc().statusTracker()
    except Exception:
        return None


def job_tag(session: Any, tag: str) -> list[str]:
    """The tag Spark gives the jobs of a session's tag (the session's and the thread's ids before it),
    read on the thread that set it; none where it cannot be read."""
    try:
        found = session._jsparkSession.managedJobTags().get().get(tag)
        return [str(found.get())] if found.isDefined() else []
    except Exception:
        return []


def tasks_done(tracker: Any, tag: str) -> progress.Reading:
    """The tasks of the run's jobs done and known so far (its later stages are not known before they start)."""
    done = total = 0
    for job in tracker.getJobIdsForTag(tag):
        info = tracker.getJobInfo(job)
        if info.isEmpty():
            continue
        for stage in info.get().stageIds():
            found = tracker.getStageInfo(stage)
            if not found.isEmpty():
                total += found.get().numTasks()
                done += found.get().numCompletedTasks()
    return (done / total if total else None), None, done, total


def spark_error(e: BaseException, target: Node) -> GraphError:
    text = str(e)
    if MARK in text:
        node, kind, reason = text.split(MARK, 1)[1].split("\x1f", 2)
        return GraphError(clean(reason), node, kind)
    return GraphError(clean(text), target.name, target.kind)


def clean(text: str) -> str:
    """The first line of Spark's message, without its SQLSTATE and hints."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    first = lines[0] if lines else "Spark failed"
    first = re.sub(r"\s*SQLSTATE: \w+.*$", "", first)
    return plain_reason(re.sub(r"\s+", " ", first).strip())


class SparkBackend(Backend):
    name = "spark"
    handlers = HANDLERS

    def run(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits) -> pl.DataFrame:
        start = time.monotonic()
        session = session_for(catalog)
        seconds = limits.seconds
        if seconds is not None:  # starting a session counts against the time limit
            seconds = max(seconds - (time.monotonic() - start), 0.001)
        return SparkRun(prepared, catalog, params, Limits(limits.memory, seconds), session).compute()
