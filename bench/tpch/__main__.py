"""The TPC-H runner: each query's graph next to its reference, checked first, then timed.

    bench/run_tpch [--sf 1] [--engine duckdb|polars|spark] [--queries 1,3,6] [--rounds 3]

- duckdb (default): the graph on the duckdb engine against the TPC-H SQL on DuckDB, over the same DuckDB file.
- polars: the graph on the polars engine against hand-written Polars lazy (Q1, Q3, Q5, Q6, Q10, Q18).
- spark: the graph on the spark engine against the same TPC-H SQL run by Spark, on one local[2] session whose
  temporary views read the Parquet files, money as DOUBLE (the catalog's data views are those views).

Every result is first compared with the TPC-H SQL on DuckDB (money within 1e-9 relative, the ORDER BY sequence
where the query has one); a query that gives other rows or is refused is reported and not timed. Then the graph
(building it, a fresh Catalog, the run) and the reference (a fresh connection or scan, the query, the rows read
back) run in turns in this process, warm (the check ran both), and each side's best of `--rounds` counts.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import time
from collections.abc import Callable, Iterator
from functools import partial
from typing import Any, ClassVar

import duckdb
import polars as pl

import quelt_local

from . import compare, data, queries, reference


def best_of(rounds: int, sides: list[Callable[[], Any]]) -> list[float]:
    """Each side's best time of `rounds`, the sides run in turns (their order alternating from round to round)."""
    best = [math.inf] * len(sides)
    for r in range(rounds):
        order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
        for i in order:
            start = time.perf_counter()
            sides[i]()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


@contextlib.contextmanager
def read_only(path: str) -> Iterator[duckdb.DuckDBPyConnection]:
    con = duckdb.connect(path, read_only=True)
    try:
        yield con
    finally:
        con.close()


class Bench:
    """One engine's two sides for a query number: `graph(n)` and `reference(n)`, each returning a frame."""

    title = ""
    numbers: ClassVar[list[int]] = list(queries.NUMBERS)

    def __init__(self, sf: float, path: str):
        self.sf, self.path = sf, path

    def graph(self, number: int) -> pl.DataFrame:
        raise NotImplementedError

    def reference(self, number: int) -> pl.DataFrame:
        raise NotImplementedError


class DuckDBBench(Bench):
    title = "the duckdb engine against the TPC-H SQL on DuckDB"

    def graph(self, number: int) -> pl.DataFrame:
        table = queries.query(number, self.sf).graph()
        return quelt_local.run_builder(table, catalog=quelt_local.Catalog(self.path), engine="duckdb")

    def reference(self, number: int) -> pl.DataFrame:
        with read_only(self.path) as con:
            return con.sql(queries.query(number, self.sf).sql).pl()


class PolarsBench(Bench):
    title = "the polars engine against hand-written Polars lazy (both read the DuckDB file)"
    numbers: ClassVar[list[int]] = sorted(reference.QUERIES)

    def graph(self, number: int) -> pl.DataFrame:
        table = queries.query(number, self.sf).graph()
        return quelt_local.run_builder(table, catalog=quelt_local.Catalog(self.path), engine="polars")

    def reference(self, number: int) -> pl.DataFrame:
        with read_only(self.path) as con:
            return reference.run(number, con)


class SparkBench(Bench):
    title = "the spark engine against the TPC-H SQL on Spark (one local[2] session over the Parquet files)"

    def __init__(self, sf: float, path: str):
        super().__init__(sf, path)
        os.environ.setdefault("QUELT_SPARK_MASTER", "local[2]")
        from quelt_local.backends.spark import local_session

        self.session = local_session()
        from pyspark.sql import functions
        from pyspark.sql.types import DecimalType

        files = data.parquet(sf)
        for table in data.TABLES:
            # Money as DOUBLE, as the graphs read it: Spark's average of a DECIMAL is rounded to 6 places.
            frame = self.session.read.parquet(str(files / f"{table}.parquet"))
            columns = [
                functions.col(c.name).cast("double") if isinstance(c.dataType, DecimalType) else functions.col(c.name)
                for c in frame.schema.fields
            ]
            frame.select(columns).createOrReplaceTempView(table)

    def graph(self, number: int) -> pl.DataFrame:
        table = queries.query(number, self.sf).graph()
        catalog = quelt_local.Catalog(spark=self.session)
        return quelt_local.run_builder(table, catalog=catalog, engine="spark", spark=self.session)

    def reference(self, number: int) -> pl.DataFrame:
        frame = pl.from_arrow(self.session.sql(queries.query(number, self.sf).sql).toArrow())
        assert isinstance(frame, pl.DataFrame)
        return frame


BENCHES: dict[str, type[Bench]] = {"duckdb": DuckDBBench, "polars": PolarsBench, "spark": SparkBench}


def check(bench: Bench, number: int, truth: pl.DataFrame) -> str | None:
    """None when both sides give the TPC-H SQL's rows on DuckDB, else what is wrong."""
    order = queries.query(number, bench.sf).order
    try:
        got = bench.graph(number)
    except quelt_local.GraphError as e:
        return f"refused: {e}"
    wrong = compare.difference(got, truth, order)
    if wrong is not None:
        return f"wrong rows: {wrong}"
    wrong = compare.difference(bench.reference(number), truth, order)
    return None if wrong is None else f"the reference gives other rows: {wrong}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="bench/run_tpch", description=__doc__.split("\n\n")[0])
    parser.add_argument("--sf", type=float, default=1.0, help="TPC-H scale factor (default 1)")
    parser.add_argument("--engine", choices=sorted(BENCHES), default="duckdb")
    parser.add_argument("--queries", help="query numbers, comma-separated (default: all the engine has)")
    parser.add_argument("--rounds", type=int, default=3, help="timed runs of each side (default 3)")
    args = parser.parse_args(argv)

    path = str(data.database(args.sf))
    bench = BENCHES[args.engine](args.sf, path)
    numbers = [int(n) for n in args.queries.split(",")] if args.queries else bench.numbers
    print(f"TPC-H SF {args.sf:g}: {bench.title}")
    print(f"graph: building it, a fresh Catalog, the run; best of {args.rounds}, interleaved, warm")
    print(f"{'query':<6}{'graph s':>10}{'reference s':>13}{'ratio':>8}")
    ratios: dict[int, float] = {}
    failures = 0
    with read_only(path) as con:
        for number in numbers:
            wrong = check(bench, number, con.sql(queries.query(number, args.sf).sql).pl())
            if wrong is not None:
                failures += 1
                print(f"Q{number:<5}{wrong}")
                continue
            sides = [partial(bench.graph, number), partial(bench.reference, number)]
            graph_s, reference_s = best_of(args.rounds, sides)
            ratios[number] = graph_s / reference_s
            print(f"Q{number:<5}{graph_s:>10.3f}{reference_s:>13.3f}{ratios[number]:>7.2f}x", flush=True)
    if ratios:
        mean = math.exp(sum(map(math.log, ratios.values())) / len(ratios))
        worst = max(ratios, key=ratios.__getitem__)
        print(f"geometric mean of {len(ratios)} ratios: {mean:.2f}x; worst: Q{worst} {ratios[worst]:.2f}x")
    if failures:
        print(f"{failures} queries gave other rows or were refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
