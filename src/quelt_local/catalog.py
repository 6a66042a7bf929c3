"""Where source columns come from: DuckDB data views and HTTP data views."""

from __future__ import annotations

import json
import os
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Self

import duckdb
import polars as pl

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

# The members of a parsed SELECT that a projection must leave empty.
_EMPTY_SELECT_PARTS = ("where_clause", "having", "sample", "qualify")
_EMPTY_SELECT_LISTS = ("modifiers", "group_expressions", "group_sets")


class SourceError(Exception):
    """Reading a data view failed. `projection`: the index of the projection at fault, None for the view."""

    def __init__(self, reason: str, projection: int | None = None):
        super().__init__(reason)
        self.reason = reason
        self.projection = projection


class Catalog:
    """The data views that source columns read.

    `database`: a DuckDB database file (opened read-only) or an open DuckDB
    connection; each table or view in it is a data view of SQL source columns.
    External access (files, network, extensions) is switched off on it, for
    good: DuckDB cannot switch it back on for that database.

    `http_views`: maps the name of an HTTP data view to a callable that takes a
    source node's params (a dict) and returns a Polars frame; the node's column
    is taken from that frame by name.
    """

    def __init__(
        self,
        database: str | os.PathLike[str] | duckdb.DuckDBPyConnection | None = None,
        http_views: Mapping[str, HttpView] | None = None,
    ):
        self._lock = threading.Lock()
        self._owned = False
        if database is None:
            self._con = None
        elif isinstance(database, duckdb.DuckDBPyConnection):
            self._con = database
            _disable_external_access(database)
        elif isinstance(database, (str, os.PathLike)):
            self._con = duckdb.connect(
                os.fspath(database),
                read_only=True,
                config={
                    "enable_external_access": False,
                    "autoinstall_known_extensions": False,
                    "autoload_known_extensions": False,
                },
            )
            self._owned = True
        else:
            raise TypeError("database must be a path, a DuckDB connection or None")
        views = dict(http_views or {})
        for name, view in views.items():
            if not isinstance(name, str) or not callable(view):
                raise TypeError("http_views must map view names to callables")
        self._http_views = views

    def close(self) -> None:
        """Closes the database if the catalog opened it from a path."""
        if self._owned and self._con is not None:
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
    def owns_database(self) -> bool:
        """The catalog opened its database itself (from a path): its settings are the engine's to set."""
        return self._owned

    @property
    def http_view_names(self) -> list[str]:
        return sorted(self._http_views)

    def http_view(self, name: str) -> HttpView | None:
        return self._http_views.get(name)

    def read_view(self, view: str, projections: Sequence[str]) -> pl.DataFrame:
        """The rows of `view` with one column per projection, named c0, c1, …; SourceError on failure."""
        cur = self.cursor()
        if cur is None:
            raise SourceError("SQL source columns need a catalog with a DuckDB database", 0)
        try:
            return _read_view(cur, view, list(projections))
        finally:
            cur.close()

    def cursor(self) -> duckdb.DuckDBPyConnection | None:
        """A connection of its own for one run (DuckDB connections are not shared between threads)."""
        if self._con is None:
            return None
        with self._lock:
            return self._con.cursor()


def _disable_external_access(con: duckdb.DuckDBPyConnection) -> None:
    try:
        con.execute("SET enable_external_access = false")
    except duckdb.Error:
        pass  # a locked configuration: accepted only if access is off already
    ((value,),) = con.execute("SELECT current_setting('enable_external_access')").fetchall()
    if value not in (False, "false"):
        raise ValueError("cannot switch off external access on this DuckDB connection")


def quote(identifier: str) -> str:
    return '"' + identifier.replace('"', '""') + '"'


def data_views(cur: duckdb.DuckDBPyConnection) -> list[str]:
    rows = cur.execute("SELECT table_name FROM information_schema.tables ORDER BY table_name").fetchall()
    return [name for (name,) in rows]


def select_query(view: str, projections: list[str]) -> str:
    """One SELECT of every projection of one view; the columns are named c0, c1, …"""
    items = ", ".join(f"({p}) AS {quote(f'c{i}')}" for i, p in enumerate(projections))
    return f"SELECT {items} FROM {quote(view)}"


def check_query(cur: duckdb.DuckDBPyConnection, sql: str, view: str, count: int) -> str | None:
    """Why `sql` is not exactly the SELECT that select_query meant to build, or None.

    The projections are outside input: each must stay one expression of this one
    read-only SELECT over the view, so the parsed query is compared with that shape.
    """
    try:
        statements = cur.extract_statements(sql)
    except duckdb.Error as e:
        return f"does not parse: {first_line(e)}"
    if len(statements) != 1:
        return "makes more than one statement"
    if statements[0].type != duckdb.StatementType.SELECT:
        return "is not part of a SELECT"
    ((serialized,),) = cur.execute("SELECT json_serialize_sql(?)", [sql]).fetchall()
    tree = json.loads(serialized)
    if tree.get("error") or len(tree.get("statements", [])) != 1:
        return f"does not parse: {tree.get('error_message', 'not one statement')}"
    node = tree["statements"][0].get("node", {})
    if node.get("type") != "SELECT_NODE" or node.get("cte_map", {}).get("map"):
        return "is not one expression of a plain SELECT"
    if any(node.get(part) is not None for part in _EMPTY_SELECT_PARTS) or any(
        node.get(part) for part in _EMPTY_SELECT_LISTS
    ):
        return "adds clauses to the SELECT"
    items = node.get("select_list", [])
    if [item.get("alias") for item in items] != [f"c{i}" for i in range(count)]:
        return "is not one expression of the SELECT"
    source = node.get("from_table") or {}
    if (
        source.get("type") != "BASE_TABLE"
        or source.get("table_name", "").lower() != view.lower()
        or source.get("schema_name")
        or source.get("catalog_name")
        or source.get("sample") is not None
        or source.get("at_clause") is not None
    ):
        return "reads from something else than the data view"
    if _contains_class(items, "SUBQUERY"):
        return "contains a subquery"
    return None


def check_projection(con: duckdb.DuckDBPyConnection, view: str, projection: str) -> str | None:
    """Why `projection` is refused as a projection of data view `view`, or None."""
    return check_query(con, select_query(view, [projection]), view, 1)


def _main_views(cur: duckdb.DuckDBPyConnection) -> tuple[str, list[str]]:
    """The current database and its data views."""
    ((database,),) = cur.execute("SELECT current_database()").fetchall()
    return database, data_views(cur)


def _read_view(cur: duckdb.DuckDBPyConnection, view: str, projections: list[str]) -> pl.DataFrame:
    sql = select_query(view, projections)
    if check_query(cur, sql, view, len(projections)) is not None:
        for position, projection in enumerate(projections):
            reason = check_query(cur, select_query(view, [projection]), view, 1)
            if reason is not None:
                raise SourceError(f"the SQL projection {_short(projection)} {reason}", position)
        raise SourceError(f"the SQL projections of data view '{view}' do not make one SELECT together")
    try:
        return fetch(cur, sql)
    except duckdb.Error as e:
        views = data_views(cur)  # listed only now: the listing costs more than the check is worth
        if view not in views:
            raise SourceError(unknown("data view", view, views)) from None
        for position, projection in enumerate(projections):
            try:
                fetch(cur, select_query(view, [projection]))
            except duckdb.Error as single:
                raise SourceError(
                    f"the SQL projection {_short(projection)} failed: {first_line(single)}", position
                ) from None
        raise SourceError(f"reading data view '{view}' failed: {first_line(e)}") from None


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _contains_class(value: Any, name: str) -> bool:
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            if item.get("class") == name:
                return True
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return False


def first_line(e: BaseException) -> str:
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def fetch(cur: duckdb.DuckDBPyConnection, sql: str) -> pl.DataFrame:
    """Runs the checked query; its result reaches Polars as Arrow."""
    return pl.DataFrame(cur.sql(sql))


def cast_source(series: pl.Series, type_name: str) -> tuple[pl.Series, Any]:
    """The series in its declared type; the second item is the first value that cannot be cast,
    or None when every value casts."""
    target = DATA_TYPES[type_name]
    source = series.dtype
    if source == target:
        return series, None
    if source == pl.String and target in (pl.Date, pl.Datetime("us"), pl.Boolean):
        converted = _parse_text(series, target)
    elif source.is_float() and target == pl.Int64:
        whole = series.is_null() | (series.is_finite() & (series == series.floor()))
        converted = series.cast(pl.Int64, strict=False)
        converted = pl.select(pl.when(whole).then(converted).otherwise(None)).to_series()
    else:
        try:
            converted = series.cast(target, strict=False)
        except pl.exceptions.InvalidOperationError:
            return series, _first(series, series.is_not_null())
    lost = converted.is_null() & series.is_not_null()
    if lost.any():
        return series, _first(series, lost)
    return converted.alias(series.name), None


def _parse_text(series: pl.Series, target: pl.DataType) -> pl.Series:
    if target == pl.Boolean:
        lowered = series.str.strip_chars().str.to_lowercase()
        return pl.select(
            pl.when(lowered == "true").then(True).when(lowered == "false").then(False).otherwise(None)
        ).to_series()
    if target == pl.Date:
        return series.str.to_date(strict=False)
    return series.str.to_datetime(time_unit="us", strict=False)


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
