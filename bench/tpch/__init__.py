"""TPC-H's 22 queries as calculation graphs, checked against the standard SQL on DuckDB and timed next to it.

- `data`: the TPC-H tables made by tpchgen-cli, loaded into a DuckDB file cached per scale factor.
- `queries`: each query as a graph built with the builder API, with its SQL text and its ORDER BY columns.
- `reference`: hand-written Polars lazy for a few queries.
- `compare`: the check that a result equals the reference.
- `__main__`: the runner (`bench/run_tpch`).
"""
