"""quelt_local.run on each engine next to the same query written by hand in Polars lazy and in DuckDB SQL.

10 million generated sales rows in DuckDB; the graph: filter -> computed column -> group-by -> join with a
small dimension table -> sort -> limit. Every variant reads the same rows from DuckDB (as Arrow into
Polars where Polars computes) and runs in a fresh process, so peak memory (ru_maxrss) is its own.
"""

import multiprocessing
import resource
import sys
import tempfile
import time
from pathlib import Path

ROWS = 10_000_000
REPEATS = 2  # runs per process
ROUNDS = 3


def make_database(path: str) -> None:
    import duckdb

    with duckdb.connect(path) as con:
        con.execute(
            f"""CREATE TABLE sales AS SELECT range AS id, (range * 7919) % 1000 AS product_id,
                ((range * 104729) % 100000) / 100.0 AS amount, (range % 13) + 1 AS qty FROM range({ROWS})"""
        )
        con.execute(
            """CREATE TABLE products AS SELECT range AS product_id, 'category ' || (range % 17) AS category
               FROM range(1000)"""
        )


def graph_builder():
    import _quelt_rs as q
    from _quelt_rs import col, lit_float

    sales = q.TableBuilder(
        [q.sql_column(n, k, "sales", n) for n, k in [("product_id", "Int"), ("amount", "Float"), ("qty", "Int")]]
    )
    products = q.TableBuilder(
        [
            q.sql_column("pid", "Int", "products", "product_id"),
            q.sql_column("category", "String", "products", "category"),
        ]
    )
    return (
        sales.filter(col("amount") > lit_float(100.0))
        .with_column("revenue", col("amount") * col("qty"))
        .group_by("product_id", [("revenue", "sum"), ("qty", "sum")])
        .join(products, "Inner", [(col("product_id"), col("pid"))], None)
        .sort([{"column": "revenue", "order": "desc"}])
        .limit(10)
        .select_columns(["category", "product_id", "revenue", "qty"])
    )


def load(con, sql):
    import polars as pl

    return pl.DataFrame(con.sql(sql)).lazy()


def run_quelt_local(path, engine):
    import quelt_local

    with quelt_local.Catalog(path) as catalog:
        return quelt_local.run_builder(graph_builder(), catalog=catalog, engine=engine)


def run_polars(path):
    import duckdb
    import polars as pl

    with duckdb.connect(path, read_only=True) as con:
        sales = load(con, "SELECT product_id, amount, qty FROM sales")
        products = load(con, "SELECT product_id AS pid, category FROM products")
        return (
            sales.filter(pl.col("amount") > 100.0)
            .with_columns(revenue=pl.col("amount") * pl.col("qty"))
            .group_by("product_id")
            .agg(pl.col("revenue").sum(), pl.col("qty").sum())
            .join(products, left_on="product_id", right_on="pid", how="inner")
            .sort("revenue", descending=True, maintain_order=True)
            .limit(10)
            .select("category", "product_id", "revenue", "qty")
            .collect()
        )


def run_duckdb(path):
    import duckdb
    import polars as pl

    with duckdb.connect(path, read_only=True) as con:
        return pl.DataFrame(
            con.sql(
                """SELECT p.category, s.product_id, s.revenue, s.qty FROM (
                   SELECT product_id, SUM(amount * qty) AS revenue, SUM(qty) AS qty FROM sales
                   WHERE amount > 100.0 GROUP BY product_id) s
               JOIN products p ON s.product_id = p.product_id ORDER BY s.revenue DESC LIMIT 10"""
            )
        )


VARIANTS = {
    "engine duckdb": lambda path: run_quelt_local(path, "duckdb"),
    "DuckDB SQL by hand": run_duckdb,
    "engine polars": lambda path: run_quelt_local(path, "polars"),
    "Polars lazy by hand": run_polars,
}
# Each engine against the same query written by hand for what it runs on.
COMPARED = {"engine duckdb": "DuckDB SQL by hand", "engine polars": "Polars lazy by hand"}


def measure(name, path, out):
    import duckdb  # noqa: F401  (imports are not part of the measurement)
    import polars  # noqa: F401

    import _quelt_rs  # noqa: F401
    import quelt_local

    for engine in quelt_local.backends.names():  # each engine's modules (SQLGlot for duckdb), loaded
        quelt_local.backends.choose(engine)

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = VARIANTS[name](path)
        times.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out.send((min(times), (peak - before) / 1024, result.rows()))


def main():
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "bench.duckdb")
        start = time.perf_counter()
        make_database(path)
        print(f"generated {ROWS:,} sales rows in DuckDB in {time.perf_counter() - start:.1f} s")
        # Rounds of one fresh process per variant, interleaved, so that a change in the load of the
        # machine does not favour one variant; each variant keeps its best time.
        results: dict = {}
        for _ in range(ROUNDS):
            for name in VARIANTS:
                receive, send = ctx.Pipe(duplex=False)
                process = ctx.Process(target=measure, args=(name, path, send))
                process.start()
                got = receive.recv()
                process.join()
                if name not in results or got[0] < results[name][0]:
                    results[name] = got
    rows = {name: r[2] for name, r in results.items()}
    reference = rows["DuckDB SQL by hand"]
    for name, got in rows.items():
        same = [(a[0], a[1], round(a[2], 4), a[3]) for a in got] == [
            (a[0], a[1], round(a[2], 4), a[3]) for a in reference
        ]
        if not same:
            print(f"{name}: DIFFERENT RESULT {got[:2]} vs {reference[:2]}")
            sys.exit(1)
    print(
        f"best of {ROUNDS} fresh processes x {REPEATS} runs, interleaved; peak memory = growth of ru_maxrss in "
        "the process; all results equal\n"
    )
    print(f"{'variant':<22}{'time (s)':>10}{'peak MiB':>10}")
    for name, (seconds, memory, _) in results.items():
        print(f"{name:<22}{seconds:>10.3f}{memory:>10.0f}")
    print()
    for engine, hand in COMPARED.items():
        time_ratio = results[engine][0] / results[hand][0]
        memory_ratio = results[engine][1] / max(results[hand][1], 1.0)
        print(f"{engine} / {hand}: time {time_ratio:.2f}x (goal: at most 1.2x), peak memory {memory_ratio:.2f}x")


if __name__ == "__main__":
    main()
