"""Computes calculation graphs on this machine: the local engine and the local calculation service.

`run` computes a graph (the JSON that TableBuilder.build_json() prints) with one
lazy Polars plan; `Catalog` says where its source columns come from (DuckDB
data views, HTTP data views).
"""

from .catalog import Catalog
from .engine import run, run_builder
from .errors import GraphError
from .sample import sample_catalog, sample_database

__all__ = ["Catalog", "GraphError", "run", "run_builder", "sample_catalog", "sample_database"]
