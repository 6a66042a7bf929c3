"""The `duckdb` backend: the whole graph as one SQL query, run inside DuckDB where the data views live.

Source columns of data views are read by the query itself; HTTP views and array
parameters are handed to DuckDB as Arrow relations. Rows leave DuckDB once, as the
result. The run is bounded: DuckDB's memory limit (spilling to a temporary folder
beyond it) and a deadline after which the query is interrupted.
"""

from __future__ import annotations

import os
import re
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager, suppress
from typing import Any, TypeVar

import duckdb
import polars as pl
import sqlglot
from sqlglot import exp

from .. import progress
from ..catalog import _READABLE_TYPES as READABLE_TYPES
from ..catalog import Catalog, _short, check_projections, in_utc
from ..errors import GraphError, unknown
from ..plan import MAX_GRAPH_DEPTH, N, Node
from . import INTERRUPTS, KEYBOARD, STOPPED, Backend, Limits, Prepared, plain_reason
from .sources import SourceReader
from .sql import (
    DIALECTS,
    HANDLERS,
    MARK,
    ORD,
    SQL_TYPES,
    Compiler,
    Rel,
    Sources,
    col,
    declared,
    ident,
    lit,
    probes,
    window,
)

DIALECT = "duckdb"


def physical_memory() -> int:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return 8 << 30


T = TypeVar("T")


class LimitError(GraphError):
    """A run that reached its memory or time limit."""


class LocatedError(GraphError):
    """A check of the query that names its own node failed."""


class ArrowStream:
    """A Polars frame handed to DuckDB as an Arrow stream; each scan reads it anew."""

    def __init__(self, frame: pl.DataFrame):
        self.frame = frame

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self.frame.__arrow_c_stream__(requested_schema)


class DuckDBSources(Sources):
    """Sources of one run: data view groups read by the query, the others registered as Arrow relations."""

    def __init__(self, run: Run):
        super().__init__(run.prepared)
        self.run = run

    def single(self, compiler: Compiler, node: Node) -> tuple[Rel, str]:
        spec = node.spec
        if self.run.text_only:  # the query as text: the relation is named, not read
            column = spec.column(node.name)  # type: ignore[attr-defined]
            return Rel(f"{spec.wire}:{node.name}", [column], [f"{ORD}0"]), column
        frame, origin = self.run.frame_of(node)
        # The column under a name of the compiler's (as a data view's are): the user's may be any.
        column = "c0"
        name = self.run.register(node.name, frame.select(pl.first().alias(column)).with_row_index(f"{ORD}0"))
        return Rel(name, [column], [f"{ORD}0"], origin), column

    def read_view(self, compiler: Compiler, view: str, members: list[Node]) -> Rel:
        if self.run.text_only and not self.run.catalog.has_database:
            # No database to check against: the projections as written, read in their declared types.
            items = [self.parsed(node) for node in members]
            source = exp.Table(this=ident(view), db=ident("main"))
            cur, types = None, [SQL_TYPES[m.spec.data_type] for m in members]  # type: ignore[attr-defined]
        else:
            cur = self.run.cursor(members[0])
            database, views = self.run.data_views(cur)
            if view not in views:
                raise GraphError(unknown("data view", view, views), members[0].name, members[0].kind)
            items = self.projections(cur, members, view)
            source = exp.Table(this=ident(view), db=ident("main"), catalog=ident(database))
        # Rows in view order where a consumer needs their order; DuckDB keeps the order a scan reads.
        ords = [f"{ORD}0"] if any(m.name in compiler.ordered for m in members) else []
        numbered = [window(exp.RowNumber()).as_(ords[0])] if ords else []
        raw = exp.select(*[e.as_(f"r{i}") for i, e in enumerate(items)], *numbered).from_(source)
        if cur is not None:
            types = self.run.describe(cur, raw, members, [source.copy() for _ in members], items)
        checked = []
        for position, (node, kind) in enumerate(zip(members, types, strict=True)):
            spec = node.spec  # type: ignore[assignment]
            what = f"column '{spec.column(node.name)}' of data view '{view}'"  # type: ignore[attr-defined]
            checked.append(declared(node, col(f"r{position}"), kind, spec.data_type, what).as_(f"c{position}"))  # type: ignore[attr-defined]
        raw_name = compiler.cte(f"view__{view}__raw", raw)
        body = exp.select(*checked, *[exp.column(o) for o in ords]).from_(exp.Table(this=ident(raw_name)))
        columns = [f"c{i}" for i in range(len(members))]
        return Rel(compiler.cte(f"view__{view}", body), columns, ords, f"data view '{view}'")

    @staticmethod
    def parsed(node: Node) -> exp.Expr:
        spec: N.SqlValueNode = node.spec  # type: ignore[assignment]
        try:
            return sqlglot.parse_one(spec.sql_projection, dialect=DIALECT)
        except sqlglot.errors.SqlglotError as e:
            raise GraphError(
                f"the SQL projection does not parse: {str(e).splitlines()[0]}", node.name, node.kind
            ) from None

    def projections(self, cur: duckdb.DuckDBPyConnection, members: list[Node], view: str) -> list[exp.Expr]:
        """The projections as syntax trees, checked by DuckDB's own parser as written and as they are run
        (the trees written back): what runs is what was checked."""
        texts = [m.spec.sql_projection for m in members]  # type: ignore[attr-defined]
        own = self.run.catalog.own_functions(cur)
        self.refuse(members, check_projections(cur, view, texts, own))
        trees = [self.parsed(m) for m in members]
        self.refuse(members, check_projections(cur, view, [t.sql(dialect=DIALECT) for t in trees], own))
        return trees

    @staticmethod
    def refuse(members: list[Node], found: tuple[int | None, str] | None) -> None:
        if found is None:
            return
        index, reason = found
        if index is None:
            raise GraphError(reason, members[0].name, members[0].kind)
        node = members[index]
        raise GraphError(f"the SQL projection {_short(node.spec.sql_projection)} {reason}", node.name, node.kind)  # type: ignore[attr-defined]


class Run:
    """One computation of a prepared plan in DuckDB."""

    def __init__(
        self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits, text_only: bool = False
    ):
        self.text_only = text_only
        self.deadline = None if limits.seconds is None else time.monotonic() + limits.seconds
        self.prepared = prepared
        self.catalog = catalog
        self.params = params
        self.limits = limits
        self.con: duckdb.DuckDBPyConnection | None = None
        self.registered: list[str] = []
        self.reader = SourceReader(catalog, params)

    def cursor(self, node: Node) -> duckdb.DuckDBPyConnection:
        if self.con is None or not self.catalog.has_database:
            raise GraphError("SQL source columns need a catalog with a DuckDB database", node.name, node.kind)
        return self.con

    @staticmethod
    def data_views(cur: duckdb.DuckDBPyConnection) -> tuple[str, list[str]]:
        from ..catalog import _main_views  # the one definition of what a data view is

        return _main_views(cur)

    def describe(
        self,
        cur: duckdb.DuckDBPyConnection,
        query: exp.Select,
        members: list[Node],
        sources: list[exp.Table],
        items: list[exp.Expr],
    ) -> list[str]:
        """The DuckDB types of the projections (bound, not run); a projection that fails names its node."""
        try:
            types = cur.sql(query.sql(dialect=DIALECT)).types
        except duckdb.Error as e:
            for node, source, item in zip(members, sources, items, strict=True):
                try:
                    _ = cur.sql(exp.select(item.copy()).from_(source).sql(dialect=DIALECT)).types
                except duckdb.Error as single:
                    text = _short(node.spec.sql_projection)  # type: ignore[attr-defined]
                    raise GraphError(
                        f"the SQL projection {text} failed: {first_line(single)}", node.name, node.kind
                    ) from None
            raise GraphError(
                f"reading the data view failed: {first_line(e)}", members[0].name, members[0].kind
            ) from None
        for node, kind in zip(members, types, strict=False):
            if kind.id not in READABLE_TYPES:
                projection = _short(node.spec.sql_projection)  # type: ignore[attr-defined]
                raise GraphError(
                    f"the SQL projection {projection} gives values of type {kind}, which a source column cannot hold",
                    node.name,
                    node.kind,
                )
        return [str(t) for t in types][: len(members)]

    def register(self, name: str, frame: pl.DataFrame) -> str:
        assert self.con is not None
        relation = f"__quelt_source_{len(self.registered)}"
        self.con.register(relation, ArrowStream(frame))
        self.registered.append(relation)
        return relation

    def frame_of(self, node: Node) -> tuple[pl.DataFrame, str]:
        """An HTTP view's or a parameter's column, in its declared type, and where it comes from."""
        series, origin = self.reader.column(node)
        return series.to_frame(), origin

    @contextmanager
    def connection(self) -> Iterator[duckdb.DuckDBPyConnection]:
        """The catalog's database (a cursor of its own), or an in-memory one.

        The memory limit (default: half of this machine's memory) and a temporary folder to
        spill to are set on databases this engine or the catalog opened; a connection passed
        in keeps its own settings (DuckDB's settings belong to the whole database).
        """
        cur = self.catalog.cursor()
        con = in_utc(duckdb.connect(":memory:")) if cur is None else cur
        try:
            if cur is None or self.catalog.owns_database:
                memory = self.limits.memory if self.limits.memory is not None else physical_memory() // 2
                for setting, value in (("memory_limit", f"{memory}B"), ("temp_directory", tempfile.gettempdir())):
                    with suppress(duckdb.Error):  # a locked configuration keeps its own
                        con.execute(set_statement(setting, value))
            # A chain of nodes is a chain of CTEs: their depth is bounded by the graph's (this setting
            # belongs to this cursor alone).
            con.execute(set_statement("max_expression_depth", str(20 * MAX_GRAPH_DEPTH)))
            # The run's progress is read from the connection and shown by the caller's choice, not
            # printed by DuckDB on the terminal.
            with suppress(duckdb.Error):
                con.execute(set_statement("enable_progress_bar", "true"))
                con.execute(set_statement("enable_progress_bar_print", "false"))
            # Nothing a run does can change the database: it reads in a read-only transaction.
            con.execute("BEGIN TRANSACTION READ ONLY")
            self.con = con
            yield con
        finally:
            with suppress(duckdb.Error):
                con.execute("ROLLBACK")
            for relation in self.registered:
                with suppress(duckdb.Error):
                    con.unregister(relation)
            con.close()

    def compute(self) -> pl.DataFrame:
        with self.connection() as con:
            compiler = Compiler(self.prepared, DuckDBSources(self))
            query = compiler.compile()
            try:
                return compiler.named(self.execute(con, query))
            except (LimitError, LocatedError):
                raise
            except GraphError as e:
                if e.node != self.prepared.target or e.kind != self.prepared.graph[e.node].kind:
                    raise
                raise self.locate(con, compiler, e) from None

    def locate(self, con: duckdb.DuckDBPyConnection, compiler: Compiler, error: GraphError) -> GraphError:
        """The first CTE, in query order, whose rows fail on their own: its node (and operation) is at fault."""
        for _, owner, probe in probes(compiler):
            # The failed query aborted the transaction: each probe reads in one of its own.
            with suppress(duckdb.Error):
                con.execute("ROLLBACK")
            con.execute("BEGIN TRANSACTION READ ONLY")
            try:
                text = probe.sql(dialect=DIALECT)
                self.bounded(con, lambda: con.sql(text).fetchall())  # noqa: B023 (run before the next loop)
            except LimitError as e:
                return e
            except GraphError as found:
                node, where = owner
                if found.node != self.prepared.target:  # a check of a node of its own
                    return found
                kind = node.kind if where is None else f"{node.kind}, {where}"
                return GraphError(found.reason, node.name, kind)
        return error

    def execute(self, con: duckdb.DuckDBPyConnection, query: exp.Select) -> pl.DataFrame:
        with progress.current().polling(lambda: query_progress(con)):
            return self.bounded(con, lambda: pl.DataFrame(con.sql(query.sql(dialect=DIALECT))))

    def bounded(self, con: duckdb.DuckDBPyConnection, work: Callable[[], T]) -> T:
        """Runs `work` on the connection until the run's deadline, when DuckDB is interrupted; a limit
        reached is a LimitError, any other failure the GraphError of the target (or of the node whose
        check failed)."""
        target = self.prepared.graph[self.prepared.target]
        expired, stopped = threading.Event(), threading.Event()
        timer = None
        if self.deadline is not None:

            def expire() -> None:
                expired.set()
                con.interrupt()

            timer = threading.Timer(max(self.deadline - time.monotonic(), 0.0), expire)
            timer.daemon = True
            timer.start()

        def stop() -> None:
            stopped.set()
            con.interrupt()

        try:
            with KEYBOARD.stopping(con.interrupt), INTERRUPTS.running(stop):
                return work()
        except duckdb.Error as e:
            if expired.is_set():
                reason = f"the run took longer than the time limit of {self.limits.seconds:g} seconds"
                raise LimitError(reason, target.name, target.kind) from None
            if stopped.is_set():
                raise LimitError(STOPPED, target.name, target.kind) from None
            raise self.error(e, target) from None
        except MemoryError:
            raise LimitError("the run needs more memory than this machine has", target.name, target.kind) from None
        finally:
            if timer is not None:
                timer.cancel()

    def error(self, e: duckdb.Error, target: Node) -> GraphError:
        text = str(e)
        if MARK in text:
            node, kind, reason = text.split(MARK, 1)[1].split("\x1f", 2)
            return LocatedError(reason.strip(), node, kind)
        if isinstance(e, duckdb.OutOfMemoryException) or "Out of Memory" in text:
            return LimitError(f"the run needs more than the memory limit: {first_line(e)}", target.name, target.kind)
        return GraphError(first_line(e), target.name, target.kind)


def query_progress(con: duckdb.DuckDBPyConnection) -> progress.Reading:
    """How far the connection's query is: DuckDB's percentage, negative while it does not know."""
    percent = con.query_progress()
    return (percent / 100 if percent >= 0 else None), None, None, None


def set_statement(setting: str, value: str) -> str:
    return exp.Set(expressions=[exp.SetItem(this=exp.EQ(this=exp.column(setting), expression=lit(value)))]).sql(
        dialect=DIALECT
    )


def first_line(e: BaseException) -> str:
    text = str(e).strip()
    return plain_reason(re.sub(r"\s+", " ", text.splitlines()[0])) if text else type(e).__name__


class DuckDBBackend(Backend):
    name = "duckdb"
    handlers = HANDLERS

    def run(self, prepared: Prepared, catalog: Catalog, params: dict[str, Any], limits: Limits) -> pl.DataFrame:
        return Run(prepared, catalog, params, limits).compute()


def to_sql(
    prepared: Prepared, catalog: Catalog | None = None, dialect: str = DIALECT, params: dict[str, Any] | None = None
) -> str:
    """The query of a prepared plan as readable text in `dialect`.

    With a catalog over a database, the projections are checked and the source columns
    converted from the types the database gives them, as a run does; without one, the
    projections are taken as written and read in their declared types. HTTP views and
    array parameters appear as relations named after their node.
    """
    run = Run(prepared, catalog if catalog is not None else Catalog(), params or {}, Limits(), text_only=True)
    own = DIALECTS.get(dialect)  # a dialect an engine runs: its own spelling (the spark engine's query)
    with run.connection():
        query = Compiler(prepared, DuckDBSources(run), own).compile()
    return own.render(query, pretty=True) if own is not None else query.sql(dialect=dialect, pretty=True)
