"""Catalogs for the service's worker processes in tests: module-level, so a worker can open them.

`counting_catalog` has a view of three billion generated rows (a long calculation whose progress
moves) and one of three. `views_catalog` is the sample data with HTTP data views that misbehave on
purpose: `slow` sleeps (params: seconds), `panic` raises the engine's panic (a BaseException),
`exit` ends the worker process, `fine` returns one row.
"""

from __future__ import annotations

import os
import time

import polars as pl

import quelt_local


def slow(params):
    time.sleep(float(params.get("seconds", 60)))
    return pl.DataFrame({"x": [1]})


def panic(params):
    raise pl.exceptions.PanicException("the engine panicked")


def exit_worker(params):
    os._exit(3)


def fine(params):
    return pl.DataFrame({"x": [1]})


def views_catalog():
    views = {"slow": slow, "panic": panic, "exit": exit_worker, "fine": fine}
    return quelt_local.Catalog(quelt_local.sample_database(), views)


def view_request(view, **params):
    """A calculation request reading column x of one HTTP data view, as bytes."""
    import json

    import _quelt_rs as q

    table = q.TableBuilder([q.http_column("x", "Int", view, params)])
    nodes = json.loads(table.build_json())
    return json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": {}}).encode()


def broken_catalog():
    raise OSError("the catalog's disk is gone")


def counting_catalog():
    """A DuckDB view of three billion generated rows, read as it is computed: a calculation over it runs
    for minutes, its progress moving all the while."""
    import duckdb

    con = duckdb.connect()
    con.execute("CREATE VIEW numbers AS SELECT range AS id, range % 1000 AS k FROM range(3000000000)")
    con.execute("CREATE VIEW few AS SELECT range AS id, range % 1000 AS k FROM range(3)")
    return quelt_local.Catalog(con)


def counting_request(view="numbers", **params):
    """A calculation request summing the numbers (or the `few` ones) by their last three digits, as bytes;
    `params` are sent along."""
    import json

    import _quelt_rs as q

    columns = [q.sql_column("id", "Int", view, "id"), q.sql_column("k", "Int", view, "k")]
    nodes = json.loads(q.TableBuilder(columns).group_by("k", [("id", "sum")]).build_json())
    return json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": params}).encode()
