"""Computes calculation graphs on this machine: the local engine and the local calculation service.

`run` computes a graph (the JSON that TableBuilder.build_json() prints) on an
engine: "duckdb" (one SQL query run where the data lives, the default) or
"polars" (lazy frames); `to_sql` shows the duckdb engine's query; `Catalog`
says where source columns come from (DuckDB data views, HTTP data views).
`explain`, `to_dot`, `to_mermaid` and `show` let a graph be read and seen;
`profile` computes it with the rows and time of each node; `in_tree_order` and
`tree_order_key` put a breakdown's rows in the order of its tree. A long run shows a
progress bar on a terminal, or hands `Progress` records to a callable.
"""

from .backends import NodeFigures
from .catalog import Catalog
from .engine import run, run_builder, to_sql
from .errors import GraphError
from .explain import explain
from .picture import Picture, show, to_dot, to_mermaid
from .profile import Profile, profile
from .progress import Progress
from .sample import sample_catalog, sample_database
from .tree_order import in_tree_order, tree_order_key

__all__ = [
    "Catalog",
    "GraphError",
    "NodeFigures",
    "Picture",
    "Profile",
    "Progress",
    "explain",
    "in_tree_order",
    "profile",
    "run",
    "run_builder",
    "sample_catalog",
    "sample_database",
    "show",
    "to_dot",
    "to_mermaid",
    "to_sql",
    "tree_order_key",
]
