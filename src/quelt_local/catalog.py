"""Where source columns come from: DuckDB data views and HTTP data views.

A SQL projection is outside input. It is parsed with DuckDB's own parser and
accepted only as one scalar or aggregate expression over the view's columns,
built from an allow-list (see `check_projection`). The query then runs in a
read-only transaction on a cursor of its own that is always rolled back and
closed, so the database, its settings and its sequences are left as they were.
"""

from __future__ import annotations

import contextlib
import json
import os
import threading
import weakref
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Self

import duckdb
import polars as pl

from .backends import KEYBOARD
from .errors import unknown

DATA_TYPES: dict[str, pl.DataType] = {
    "Int": pl.Int64(),
    "Float": pl.Float64(),
    "String": pl.String(),
    "Bool": pl.Boolean(),
    "Date": pl.Date(),
    "DateTime": pl.Datetime("us"),
}

HttpView = Callable[[dict[str, Any]], pl.DataFrame]


class SourceError(Exception):
    """A data view that cannot be read as asked: `reason` says why, for example
    "the SQL projection 'setval(…)' calls the function 'setval', which is not
    allowed in a projection".

    `projection` is the index of the projection at fault, or None when the
    fault is the view's as a whole (an unknown view, a query that fails as a whole).
    """

    def __init__(self, reason: str, projection: int | None = None):
        super().__init__(reason)
        self.reason = reason
        self.projection = projection


class Catalog:
    """The data views that source columns read.

    `database`: a DuckDB database file (opened read-only) or an open DuckDB
    connection. The data views are the tables and views of the main schema of
    that database (for a connection, the database it was opened on), by their
    exact names. The catalog never changes the database or its settings: each
    read runs in a read-only transaction on a cursor of its own.

    `http_views`: maps the name of an HTTP data view to a callable that takes a
    source node's params (a dict) and returns a Polars frame; the node's column
    is taken from that frame by name.

    `spark`: a SparkSession whose tables and views (of its current catalog and
    schema) are the data views, read by the spark engine; `spark_tables` maps more
    data view names to qualified table names ("catalog.schema.table"). Not together
    with `database`.
    """

    def __init__(
        self,
        database: str | os.PathLike[str] | duckdb.DuckDBPyConnection | None = None,
        http_views: Mapping[str, HttpView] | None = None,
        spark: Any = None,
        spark_tables: Mapping[str, str] | None = None,
    ):
        if spark is not None and database is not None:
            raise TypeError("a catalog reads data views from a DuckDB database or a Spark session, not both")
        if spark_tables is not None and spark is None:
            raise TypeError("spark_tables needs a Spark session (spark=)")
        tables = dict(spark_tables or {})
        for name, table in tables.items():
            if not isinstance(name, str) or not isinstance(table, str) or not table:
                raise TypeError("spark_tables must map view names to qualified table names")
        self._spark = spark
        self._spark_tables = tables
        self._lock = threading.Lock()
        self._own: frozenset[str] | None = None
        self._file: tuple[str, int, int] | None = None
        self._owned = False  # the catalog opened the database itself: its settings are the engine's
        self._closes = False  # the connection is the catalog's own, closed by close()
        self._use: str | None = None  # the attached file every cursor reads as its current database
        if database is None:
            self._con = None
        elif isinstance(database, duckdb.DuckDBPyConnection):
            self._con = database
        elif isinstance(database, (str, os.PathLike)):
            self._con, self._use = _open_file(os.fspath(database))
            self._owned = self._use is not None
            self._closes = True
            if self._owned:
                self._file = _file_identity(os.fspath(database))
        else:
            raise TypeError("database must be a path, a DuckDB connection or None")
        views = dict(http_views or {})
        for name, view in views.items():
            if not isinstance(name, str) or not callable(view):
                raise TypeError("http_views must map view names to callables")
        self._http_views = views

    def close(self) -> None:
        """Closes the database if the catalog opened it from a path."""
        if self._closes and self._con is not None:
            self._con.close()
            self._con = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def has_database(self) -> bool:
        return self._con is not None

    @property
    def spark(self) -> Any:
        """The SparkSession whose tables and views are the data views, or None."""
        return self._spark

    @property
    def spark_tables(self) -> dict[str, str]:
        """Data view names mapped to qualified Spark table names."""
        return dict(self._spark_tables)

    def own_functions(self, cur: duckdb.DuckDBPyConnection) -> frozenset[str] | None:
        """The functions the database defines itself, where they cannot change: a database file this
        catalog opened read-only keeps them for its lifetime (listing them costs tens of milliseconds).
        None for a connection passed in, whose owner may define more at any time."""
        if not self._owned:
            return None
        if self._own is None:
            # The same file, unchanged, defines the same functions: catalogs opened on it share the list.
            with _own_functions_lock:
                self._own = _file_functions.get(self._file) if self._file is not None else None
            if self._own is None:
                self._own = own_functions(cur)
                if self._file is not None:
                    with _own_functions_lock:
                        _file_functions[self._file] = self._own
        return self._own

    @property
    def owns_database(self) -> bool:
        """The catalog opened its database itself (from a path): its settings are the engine's to set."""
        return self._owned

    @property
    def http_view_names(self) -> list[str]:
        return sorted(self._http_views)

    def http_view(self, name: str) -> HttpView | None:
        return self._http_views.get(name)

    def cursor(self) -> duckdb.DuckDBPyConnection | None:
        """A connection of its own (DuckDB connections are not shared between threads), reading instants
        in UTC."""
        if self._con is None:
            return None
        with self._lock:
            cur = self._con.cursor()
        if self._use is not None:
            cur.execute(f"USE {quote(self._use)}")
        return in_utc(cur)

    @contextlib.contextmanager
    def _read_only(self) -> Iterator[duckdb.DuckDBPyConnection]:
        """A cursor inside a read-only transaction, rolled back and closed whatever happens."""
        cur = self.cursor()
        if cur is None:
            raise SourceError("SQL source columns need a catalog with a DuckDB database")
        try:
            cur.execute("BEGIN TRANSACTION READ ONLY")
            yield cur
        finally:
            with contextlib.suppress(duckdb.Error):
                cur.execute("ROLLBACK")
            cur.close()

    def sql_views(self) -> list[str]:
        """The names of the data views, sorted."""
        if self._con is None:
            return []
        with self._read_only() as cur:
            return _main_views(cur)[1]

    def read_view(self, view: str, projections: Sequence[str]) -> pl.DataFrame:
        """Every projection of one data view, read by one query: columns c0, c1, … in order.

        Raises SourceError, never a DuckDB error: an unknown view, a refused
        projection, a failed query, running out of memory.
        """
        projections = list(projections)

        def at(index: int, reason: str) -> SourceError:
            return SourceError(f"the SQL projection {_short(projections[index])} {reason}", index)

        with self._read_only() as cur:
            database, views = _main_views(cur)
            if view not in views:
                raise SourceError(unknown("data view", view, views))
            scope = _Scope(cur, database, view, self.own_functions(cur))
            sql = select_query(database, view, projections)
            reason = scope.refusal(sql, len(projections))
            if reason is not None:
                for index, projection in enumerate(projections):
                    single = scope.refusal(select_query(database, view, [projection]), 1)
                    if single is not None:
                        raise at(index, single)
                raise SourceError(f"the SQL projections of data view '{view}' do not make one SELECT together")
            try:
                types = cur.sql(sql).types
            except duckdb.Error as e:
                for index, projection in enumerate(projections):
                    try:
                        _ = cur.sql(select_query(database, view, [projection])).types
                    except duckdb.Error as single:
                        raise at(index, f"failed: {first_line(single)}") from None
                raise SourceError(f"reading data view '{view}' failed: {first_line(e)}") from None
            for index, kind in enumerate(types):
                if kind.id not in _READABLE_TYPES:
                    raise at(index, f"gives values of type {kind}, which a source column cannot hold")
            try:
                return fetch(cur, sql)
            except _FETCH_ERRORS as e:
                failure = e
        # The failed query aborted its transaction: each projection is tried in one of its own.
        if len(projections) > 1:
            for index, projection in enumerate(projections):
                with self._read_only() as cur:
                    try:
                        fetch(cur, select_query(database, view, [projection]))
                    except _FETCH_ERRORS as single:
                        raise at(index, f"failed: {fetch_reason(single)}") from None
            raise SourceError(f"reading data view '{view}' failed: {fetch_reason(failure)}")
        raise at(0, f"failed: {fetch_reason(failure)}")


# DuckDB types that a source column can be read from; the rest (intervals, nested values, blobs, …)
# can never become one of the declared types.
_READABLE_TYPES = frozenset(
    {
        "boolean",
        "tinyint",
        "smallint",
        "integer",
        "bigint",
        "hugeint",
        "utinyint",
        "usmallint",
        "uinteger",
        "ubigint",
        "float",
        "double",
        "decimal",
        "varchar",
        "enum",
        "date",
        "time",
        "timestamp",
        "timestamp_s",
        "timestamp_ms",
        "timestamp_ns",
        "timestamp with time zone",
        "null",
    }
)

_FETCH_ERRORS: tuple[type[BaseException], ...] = (
    duckdb.Error,
    pl.exceptions.PolarsError,
    pl.exceptions.PanicException,
    MemoryError,
)


def fetch_reason(e: BaseException) -> str:
    if isinstance(e, MemoryError):
        return "out of memory"
    return first_line(e)


def quote(identifier: str) -> str:
    return '"' + identifier.replace('"', '""') + '"'


def _main_views(cur: duckdb.DuckDBPyConnection) -> tuple[str, list[str]]:
    """The current database and the tables and views of its main schema (built-in catalog views are not)."""
    ((database,),) = cur.execute("SELECT current_database()").fetchall()
    rows = cur.execute(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = $db AND schema_name = 'main' "
        "AND NOT internal AND NOT temporary "
        "UNION ALL SELECT view_name FROM duckdb_views() WHERE database_name = $db AND schema_name = 'main' "
        "AND NOT internal AND NOT temporary ORDER BY 1",
        {"db": database},
    ).fetchall()
    return database, [name for (name,) in rows]


def select_query(database: str, view: str, projections: Sequence[str]) -> str:
    """One SELECT of every projection of one view; the columns are named c0, c1, …"""
    items = ", ".join(f"({p}) AS {quote(f'c{i}')}" for i, p in enumerate(projections))
    return f"SELECT {items} FROM {quote(database)}.main.{quote(view)}"


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def first_line(e: BaseException) -> str:
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def fetch(cur: duckdb.DuckDBPyConnection, sql: str) -> pl.DataFrame:
    """Runs the checked query; its result reaches Polars as Arrow. Ctrl-C interrupts it at once."""
    with KEYBOARD.stopping(cur.interrupt):
        return pl.DataFrame(cur.sql(sql))


# ---------------------------------------------------------------- what a projection may contain

# Refused whatever duckdb_functions() says of them: they move sequences or the random generator,
# read settings, variables, the environment or the catalog, sleep, log, or plan other SQL.
_DENIED_FUNCTIONS = frozenset(
    {
        "nextval",
        "currval",
        "setval",
        "setseed",
        "current_setting",
        "getvariable",
        "getenv",
        "in_search_path",
        "current_database",
        "current_catalog",
        "current_schema",
        "current_schemas",
        "current_user",
        "current_role",
        "session_user",
        "user",
        "version",
        "txid_current",
        "current_query",
        "current_query_id",
        "current_connection_id",
        "current_transaction_id",
        "sleep_ms",
        "write_log",
        "stats",
        "vector_type",
        "json_serialize_sql",
        "json_deserialize_sql",
        "json_serialize_plan",
        "json_execute_serialized_sql",
    }
)
_DENIED_PREFIXES = ("__internal", "pg_")
# Marked as having side effects only so that they are not folded: each call gives a new value (or an error).
_VOLATILE_ALLOWED = frozenset({"random", "uuid", "uuidv4", "uuidv7", "gen_random_uuid", "error"})
# Names that are table functions too; in an expression it is the scalar or aggregate that binds.
_ALSO_TABLE_ALLOWED = frozenset({"range", "generate_series", "repeat", "histogram"})
# Bare words that DuckDB reads as a function call when the view has no column of that name.
_VALUE_FUNCTION_WORDS = frozenset(
    {"current_catalog", "current_schema", "current_role", "current_user", "session_user", "user"}
)
_EXPRESSION_CLASSES = frozenset(
    {
        "CONSTANT",
        "COLUMN_REF",
        "FUNCTION",
        "OPERATOR",
        "COMPARISON",
        "CONJUNCTION",
        "CASE",
        "CAST",
        "BETWEEN",
        "COLLATE",
        "LAMBDA",
        "WINDOW",
        "TYPE",
    }
)
_LOCATION_KEYS = ("query_location", "query_location_length")


@dataclass(frozen=True)
class _AllowList:
    functions: frozenset[str]
    types: frozenset[str]


_allow_list: list[_AllowList] = []
_allow_list_lock = threading.Lock()


def allow_list() -> _AllowList:
    """The built-in functions and types a projection may use, derived once per process from a fresh DuckDB."""
    with _allow_list_lock:
        if not _allow_list:
            _allow_list.append(_derive_allow_list())
        return _allow_list[0]


def _derive_allow_list() -> _AllowList:
    con = duckdb.connect(config={"autoinstall_known_extensions": False, "autoload_known_extensions": False})
    try:
        rows = con.execute(
            "SELECT lower(function_name), function_type, schema_name, has_side_effects, macro_definition "
            "FROM duckdb_functions() WHERE database_name = 'system'"
        ).fetchall()
        type_rows = con.execute("SELECT type_name FROM duckdb_types() WHERE database_name = 'system'").fetchall()
        types = frozenset(name.lower() for (name,) in type_rows)
        denied = set(_DENIED_FUNCTIONS)
        plain: set[str] = set()
        macros: dict[str, list[str]] = {}
        for name, kind, schema, effects, definition in rows:
            if name.startswith(_DENIED_PREFIXES) or schema != "main":
                denied.add(name)
            elif kind in ("scalar", "aggregate", "window"):
                if effects and name not in _VOLATILE_ALLOWED:
                    denied.add(name)
                plain.add(name)
            elif kind == "macro":
                macros.setdefault(name, []).append(definition)
            elif name not in _ALSO_TABLE_ALLOWED:
                denied.add(name)  # table functions, table macros, pragmas
        allowed = plain - denied - set(macros)
        # A built-in macro is allowed when its body is: bodies call other macros, so until nothing changes.
        pending = {name: bodies for name, bodies in macros.items() if name not in denied}
        changed = True
        while changed:
            changed = False
            current = _AllowList(frozenset(allowed), types)
            for name, bodies in list(pending.items()):
                if all(_macro_is_allowed(con, body, current) for body in bodies):
                    allowed.add(name)
                    del pending[name]
                    changed = True
        return _AllowList(frozenset(allowed), types)
    finally:
        con.close()


def _macro_is_allowed(con: duckdb.DuckDBPyConnection, body: str, allow: _AllowList) -> bool:
    tree = _parse(con, f"SELECT ({body})")
    if isinstance(tree, str):
        return False
    items = tree["statements"][0]["node"].get("select_list", [])
    return _expression_refusal(items, allow, None) is None


def _parse(cur: duckdb.DuckDBPyConnection, sql: str) -> dict[str, Any] | str:
    """DuckDB's parse tree of `sql`, or why it does not parse."""
    try:
        ((serialized,),) = cur.execute("SELECT json_serialize_sql($sql)", {"sql": sql}).fetchall()
        tree = json.loads(serialized)
    except duckdb.Error as e:
        return f"does not parse: {first_line(e)}"
    except RecursionError:
        return "is nested too deeply"
    if tree.get("error") or len(tree.get("statements", [])) != 1:
        return f"does not parse: {tree.get('error_message', 'not one statement')}"
    return tree


def _expression_refusal(tree: Any, allow: _AllowList, columns: Callable[[], set[str]] | None) -> str | None:
    """Why the expression `tree` is not allowed in a projection, or None."""
    stack = [tree]
    while stack:
        item = stack.pop()
        if isinstance(item, list):
            stack.extend(reversed(item))
            continue
        if not isinstance(item, dict):
            continue
        kind = item.get("class")
        if kind == "SUBQUERY":
            return "contains a subquery"
        if kind == "STAR":
            return "contains a star expression (*, COLUMNS)"
        if kind in ("FUNCTION", "WINDOW"):
            name = str(item.get("function_name", ""))
            qualifier = [str(item[k]) for k in ("catalog", "schema") if item.get(k)]
            if qualifier or name.lower() not in allow.functions:
                shown = ".".join([*qualifier, name])
                return f"calls the function '{shown}', which is not allowed in a projection"
        elif kind == "TYPE":
            name = str(item.get("type_name", ""))
            if item.get("catalog") or item.get("schema") or name.lower() not in allow.types:
                return f"casts to the type '{name}', which is not allowed in a projection"
        elif kind == "COLUMN_REF" and columns is not None:
            names = item.get("column_names") or []
            if len(names) == 1 and str(names[0]).lower() in _VALUE_FUNCTION_WORDS:
                if str(names[0]).lower() not in columns():
                    return f"reads '{names[0]}', which is not a column of the data view"
        elif kind is not None and kind not in _EXPRESSION_CLASSES:
            return f"contains a {str(kind).lower()} expression, which is not allowed in a projection"
        stack.extend(reversed(list(item.values())))
    return None


def _without_locations(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: _without_locations(v) for k, v in value.items() if k not in _LOCATION_KEYS}
    if isinstance(value, list):
        return [_without_locations(v) for v in value]
    return value


class _Scope:
    """Checks queries over one data view of one database, on one cursor."""

    def __init__(self, cur: duckdb.DuckDBPyConnection, database: str, view: str, own: frozenset[str] | None = None):
        self.cur = cur
        self.database = database
        self.view = view
        global_allow = allow_list()
        own = own_functions(cur) if own is None else own
        self.allow = _AllowList(global_allow.functions - own, global_allow.types) if own else global_allow
        self._columns: set[str] | None = None
        self._reference: dict[int, dict[str, Any]] = {}

    def columns(self) -> set[str]:
        if self._columns is None:
            rows = self.cur.execute(
                "SELECT lower(column_name) FROM duckdb_columns() "
                "WHERE database_name = $db AND schema_name = 'main' AND table_name = $view",
                {"db": self.database, "view": self.view},
            ).fetchall()
            self._columns = {name for (name,) in rows}
        return self._columns

    def reference(self, count: int) -> dict[str, Any]:
        """The parse tree of the query with `count` plain constants: what every checked query must match."""
        if count not in self._reference:
            tree = _parse(self.cur, select_query(self.database, self.view, ["NULL"] * count))
            assert not isinstance(tree, str), tree
            self._reference[count] = tree
        return self._reference[count]

    def refusal(self, sql: str, count: int) -> str | None:
        """Why `sql` is not exactly the SELECT of `count` allowed expressions from the view that
        select_query meant to build, or None."""
        try:
            statements = self.cur.extract_statements(sql)
        except duckdb.Error as e:
            return f"does not parse: {first_line(e)}"
        if len(statements) != 1:
            return "makes more than one statement"
        if statements[0].type != duckdb.StatementType.SELECT:
            return "is not part of a SELECT"
        tree = _parse(self.cur, sql)
        if isinstance(tree, str):
            return tree
        statement = tree["statements"][0]
        node = statement.get("node", {})
        if node.get("type") != "SELECT_NODE":
            return "is not one expression of a plain SELECT"
        items = node.get("select_list", [])
        if [item.get("alias") for item in items] != [f"c{i}" for i in range(count)]:
            return "is not one expression of the SELECT"
        reference = self.reference(count)
        expected = reference["statements"][0]["node"]
        if _without_locations(node.get("from_table")) != _without_locations(expected.get("from_table")):
            return "reads from something else than the data view"
        rest = {k: v for k, v in node.items() if k != "select_list"}
        expected_rest = {k: v for k, v in expected.items() if k != "select_list"}
        statement_rest = {k: v for k, v in statement.items() if k != "node"}
        expected_statement = {k: v for k, v in reference["statements"][0].items() if k != "node"}
        if _without_locations(rest) != _without_locations(expected_rest) or statement_rest != expected_statement:
            return "adds clauses to the SELECT"
        return _expression_refusal(items, self.allow, self.columns)


def own_functions(cur: duckdb.DuckDBPyConnection) -> frozenset[str]:
    """The functions defined in the database or on the connection: they can shadow the built-ins by name."""
    rows = cur.execute("SELECT DISTINCT lower(function_name) FROM duckdb_functions() WHERE NOT internal").fetchall()
    return frozenset(name for (name,) in rows)


# Listing the functions costs tens of milliseconds: check_projection lists them once per connection
# object (a compiler checks every projection of a run on the run's own cursor).
_own_functions: weakref.WeakKeyDictionary[duckdb.DuckDBPyConnection, frozenset[str]] = weakref.WeakKeyDictionary()
_own_functions_lock = threading.Lock()
# Per database file, by its path, modification time and size: the functions it defines.
_file_functions: dict[tuple[str, int, int], frozenset[str]] = {}


def _open_file(path: str) -> tuple[duckdb.DuckDBPyConnection, str | None]:
    """A connection to the database file at `path`, and the name the catalog attached it under (None
    where it shares the program's database).

    The catalog's own in-memory database attaches the file read-only: the file stays open to the
    program in any configuration DuckDB allows beside a reader (a plain `duckdb.connect(path,
    read_only=True)` before or after), and the catalog's settings (its memory limit) are its own.
    Where this process holds the file open for writing already (a program's own
    `duckdb.connect(path)`), DuckDB refuses a second open: the catalog shares that database, whose
    settings stay its owner's; each read still runs in a read-only transaction.
    """
    # External access stays on: views over Parquet or CSV files need it, and a projection
    # cannot reach files itself (see check_projection).
    con = duckdb.connect(":memory:", config={"autoinstall_known_extensions": False, "autoload_known_extensions": False})
    try:
        for attach in ("ATTACH $path (READ_ONLY)", f"ATTACH $path AS {quote(_FILE_ALIAS)} (READ_ONLY)"):
            try:
                con.execute(attach, {"path": path})
                break
            except duckdb.BinderException:
                continue  # the file's name is one of the in-memory database's own (memory, temp, system)
        else:
            raise ValueError(f"the database file {path!r} cannot be attached under its own name")
        ((name,),) = con.execute("SELECT database_name FROM duckdb_databases() WHERE readonly").fetchall()
        con.execute(f"USE {quote(name)}")
        return con, name
    except duckdb.Error as e:
        con.close()
        if not _held_open(e):
            raise
    for read_only in (False, True):
        try:
            return duckdb.connect(path, read_only=read_only), None
        except duckdb.ConnectionException:
            continue
    raise ValueError(
        f"the database file {path!r} is open in this process with settings of its own: "
        f"pass that connection instead, Catalog(connection)"
    )


# The name the catalog attaches a database file under when the file's own name is taken.
_FILE_ALIAS = "database"


def _held_open(e: duckdb.Error) -> bool:
    """Whether attaching failed because this process has the file open for writing."""
    return "Unique file handle conflict" in str(e)


def in_utc(cur: duckdb.DuckDBPyConnection) -> duckdb.DuckDBPyConnection:
    """The cursor, reading instants (TIMESTAMP WITH TIME ZONE) in UTC whatever zone this machine or the
    database's owner set: a setting of this cursor's session alone."""
    with contextlib.suppress(duckdb.Error):  # without DuckDB's time zone support instants are UTC already
        cur.execute("SET SESSION TimeZone = 'UTC'")
    return cur


def _file_identity(path: str) -> tuple[str, int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return os.path.realpath(path), status.st_mtime_ns, status.st_size


def check_projections(
    con: duckdb.DuckDBPyConnection, view: str, projections: Sequence[str], own: frozenset[str] | None = None
) -> tuple[int | None, str] | None:
    """Why the projections of one data view are refused, with the index of the one at fault (None when
    only their combination is), or None when each is one allowed expression over the view. One check
    of their SELECT together; each alone only when that fails. `own`: the functions the database
    defines itself, when the caller knows them."""
    cur = con.cursor()
    try:
        if own is None:
            with _own_functions_lock:
                own = _own_functions.get(con)
        if own is None:
            own = own_functions(cur)
            with _own_functions_lock:
                _own_functions[con] = own
        ((database,),) = cur.execute("SELECT current_database()").fetchall()
        scope = _Scope(cur, database, view, own)
        reason = scope.refusal(select_query(database, view, projections), len(projections))
        if reason is None:
            return None
        for index, projection in enumerate(projections):
            single = scope.refusal(select_query(database, view, [projection]), 1)
            if single is not None:
                return index, single
        return None, f"the SQL projections of data view '{view}' do not make one SELECT together"
    finally:
        cur.close()


def check_projection(con: duckdb.DuckDBPyConnection, view: str, projection: str) -> str | None:
    """Why `projection` is refused as a projection of data view `view` of the connection's current
    database, or None when it is one allowed expression over the view.

    The functions the connection defines itself are read the first time the connection is checked.
    """
    found = check_projections(con, view, [projection])
    return None if found is None else found[1]


# ---------------------------------------------------------------- declared types


def cast_source(series: pl.Series, type_name: str) -> tuple[pl.Series, Any]:
    """The series in its declared type; the second item is the first value that cannot be cast,
    or None when every value casts."""
    target = DATA_TYPES[type_name]
    series = in_utc_wall_clock(series)
    source = series.dtype
    if source == target:
        return series, None
    if not _castable(source, target):
        if series.null_count() == series.len():
            return pl.Series(series.name, [None] * series.len(), dtype=target), None
        return series, _first(series, series.is_not_null())
    if source == pl.String and target in (pl.Date, pl.Datetime("us"), pl.Boolean):
        try:
            converted = _parse_text(series, target)
        except pl.exceptions.PolarsError:
            # No known format fits the first value, from which the format is inferred.
            return series, _first(series, series.is_not_null())
    elif source.is_float() and target == pl.Int64:
        whole = series.is_null() | (series.is_finite() & (series == series.floor()))
        converted = series.cast(pl.Int64, strict=False)
        converted = pl.select(pl.when(whole).then(converted).otherwise(None)).to_series()
    else:
        try:
            converted = series.cast(target, strict=False)
        except pl.exceptions.PolarsError:
            return series, _first(series, series.is_not_null())
    lost = converted.is_null() & series.is_not_null()
    if lost.any():
        return series, _first(series, lost)
    return converted.alias(series.name), None


def _castable(source: pl.DataType, target: pl.DataType) -> bool:
    """Whether values of `source` are single values that can mean a value of `target`: no nested
    values (structs, lists), durations, binaries or objects."""
    if source.is_numeric() or isinstance(source, (pl.Boolean, pl.String, pl.Null, pl.Categorical, pl.Enum)):
        return True
    if isinstance(source, (pl.Date, pl.Datetime)):
        return True
    return isinstance(source, pl.Time) and target == pl.String


def _parse_text(series: pl.Series, target: pl.DataType) -> pl.Series:
    if target == pl.Boolean:
        lowered = series.str.strip_chars().str.to_lowercase()
        return pl.select(
            pl.when(lowered == "true").then(True).when(lowered == "false").then(False).otherwise(None)
        ).to_series()
    if target == pl.Date:
        return series.str.to_date(strict=False)
    return in_utc_wall_clock(series.str.to_datetime(time_unit="us", strict=False))


def in_utc_wall_clock(series: pl.Series) -> pl.Series:
    """Instants (date-times with a time zone) as their date and time in UTC, without a zone; other
    values as they are."""
    if isinstance(series.dtype, pl.Datetime) and series.dtype.time_zone is not None:
        return series.dt.convert_time_zone("UTC").dt.replace_time_zone(None)
    return series


def _first(series: pl.Series, mask: pl.Series) -> Any:
    value = series.filter(mask)[0]
    return value if value is not None else "null"


def http_frame(result: Any) -> pl.DataFrame:
    """What an HTTP view returned, as a frame; SourceError when it is none or fails to compute."""
    if isinstance(result, pl.LazyFrame):
        try:
            result = result.collect()
        except (pl.exceptions.PolarsError, pl.exceptions.PanicException) as e:
            raise SourceError(f"failed: {type(e).__name__}: {first_line(e)}") from None
    if not isinstance(result, pl.DataFrame):
        raise SourceError(f"returned {type(result).__name__}, not a Polars frame")
    return result


def params_key(params: Any) -> str:
    return json.dumps(params, sort_keys=True, default=str)
