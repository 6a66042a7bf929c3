"""Computes calculation graphs: parse once into the typed plan, check it, hand it to a backend.

The graph is the JSON that TableBuilder.build_json() prints: a list of nodes
{"name": …, "spec": {"type": kind, …}}. It is parsed into frozen records (plan.py),
the nodes the target needs are ordered and their columns typed (types.py), and the
chosen backend computes the target's rows.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import polars as pl

from . import backends
from .backends import Limits, Prepared
from .catalog import Catalog
from .errors import GraphError, unknown
from .plan import MAX_DEPTH, MAX_GRAPH_DEPTH, Graph, dependency_order, parse_graph
from .progress import Progress, watching
from .types import typed

# Expressions are parsed and translated recursively, a few frames per level of nesting.
RECURSION_LIMIT = 8 * MAX_DEPTH + 1000
if sys.getrecursionlimit() < RECURSION_LIMIT:
    sys.setrecursionlimit(RECURSION_LIMIT)


def prepare(graph: str | bytes | list[dict[str, Any]] | Graph, target_node_name: str | None = None) -> Prepared:
    """Parses and checks `graph` for computing `target_node_name` (default: the last node)."""
    parsed = graph if isinstance(graph, Graph) else parse_graph(graph)
    target, order = ordered(parsed, target_node_name, MAX_GRAPH_DEPTH)
    return Prepared(parsed, target, order, typed(parsed, order))


def ordered(graph: Graph, target_node_name: str | None, max_depth: int) -> tuple[str, list[str]]:
    """The target (default: the last node) and the nodes it needs in dependency order, at most `max_depth` deep."""
    if target_node_name is None:
        if not graph.nodes:
            raise GraphError("the graph has no nodes")
        target_node_name = graph.last
    elif not isinstance(target_node_name, str):
        raise GraphError("target_node_name must be a string")
    if target_node_name not in graph.nodes:
        raise GraphError(unknown("target node", target_node_name, graph.nodes))
    return target_node_name, dependency_order(graph, target_node_name, max_depth)


def run(
    graph: str | bytes | list[dict[str, Any]] | Graph,
    target_node_name: str | None = None,
    params: dict[str, Any] | None = None,
    catalog: Catalog | None = None,
    engine: str | None = None,
    memory_limit: int | None = None,
    timeout: float | None = None,
    spark: Any = None,
    progress: bool | Callable[[Progress], Any] | None = None,
) -> pl.DataFrame:
    """Computes the node `target_node_name` (default: the last node) of `graph` and returns its rows.

    `graph` is the JSON text that TableBuilder.build_json() prints, the parsed list
    of node objects, or the graph parsed by `plan.parse_graph`. `params` are the
    runtime parameters (GraphQlArrayParam columns read them). `engine` names the backend (default: the environment
    variable QUELT_LOCAL_ENGINE, else "duckdb"). `memory_limit` (bytes) and `timeout`
    (seconds) bound the run where the backend can bound it; past either the run ends with
    a GraphError that names the limit. `spark`: the SparkSession the spark engine runs on
    (with it, or with a catalog over a Spark session, the engine defaults to "spark").
    `progress`: None shows a bar on stderr when it is a terminal (or in a notebook) once the run has
    lasted a second (the environment variable QUELT_PROGRESS=0 turns it off); False shows
    nothing; a callable receives a `Progress` record about ten times a second while the
    engine reports a change, and a complete one when the run succeeds.
    Raises GraphError for anything that cannot be computed.
    """
    if engine is None and (spark is not None or (isinstance(catalog, Catalog) and catalog.spark is not None)):
        engine = "spark"  # a Spark session, given or the catalog's, is for the spark engine
    backend = backends.choose(engine)
    if spark is not None and backend.name != "spark":
        raise ValueError(f"a Spark session is for the spark engine, not {backend.name!r}")
    params, catalog = checked(params, catalog)
    limits = Limits(memory_limit, timeout)
    prepared = prepare(graph, target_node_name)
    with watching(progress):
        if spark is not None:
            from .backends.spark import given

            with given(spark):
                return backend.run(prepared, catalog, params, limits)
        return backend.run(prepared, catalog, params, limits)


def checked(params: dict[str, Any] | None, catalog: Catalog | None) -> tuple[dict[str, Any], Catalog]:
    """The runtime parameters and the catalog of a run, checked; an empty catalog when none is given."""
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise GraphError("params must be a dict")
    if catalog is not None and not isinstance(catalog, Catalog):
        raise TypeError("catalog must be a quelt_local.Catalog")
    return params, catalog if catalog is not None else Catalog()


def run_builder(
    table_builder: Any,
    params: dict[str, Any] | None = None,
    catalog: Catalog | None = None,
    engine: str | None = None,
    memory_limit: int | None = None,
    timeout: float | None = None,
    spark: Any = None,
    progress: bool | Callable[[Progress], Any] | None = None,
) -> pl.DataFrame:
    """Computes a TableBuilder's graph, as execute() would have the service compute it."""
    return run(table_builder.build_json(), None, params, catalog, engine, memory_limit, timeout, spark, progress)


def to_sql(
    graph: Any,
    target_node_name: str | None = None,
    dialect: str = "duckdb",
    catalog: Catalog | None = None,
    params: dict[str, Any] | None = None,
) -> str:
    """The SQL query the duckdb engine runs for `graph` (or a TableBuilder), as readable text.

    One common table expression per node, named after it. `dialect="spark"` gives the spark
    engine's query (its sources shown as relations named after them); another SQLGlot
    dialect renders the duckdb query for reading. With `catalog`, the
    projections are checked and source columns converted as a run does them.
    """
    import sqlglot

    from .backends.duckdb import to_sql as compile_sql

    try:
        sqlglot.Dialect.get_or_raise(dialect)
    except ValueError:
        raise ValueError(f"unknown SQL dialect {dialect!r}") from None
    if catalog is not None and not isinstance(catalog, Catalog):
        raise TypeError("catalog must be a quelt_local.Catalog")
    if hasattr(graph, "build_json"):
        graph = graph.build_json()
    return compile_sql(prepare(graph, target_node_name), catalog, dialect, params)
