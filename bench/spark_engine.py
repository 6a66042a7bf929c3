"""quelt_local.run(engine="spark") next to the same query written by hand with the PySpark DataFrame API.

One local Spark session on local[2]. The data views `sales` (N generated rows) and `products` (1,000 rows)
are views of the session over generated ranges, so both variants read the same rows the same way; the
graph is bench/local_engine.py's: filter -> computed column -> group-by -> join -> sort -> limit. Each
size is measured after a warm-up run of both variants, then in interleaved runs; each keeps its best
time. Both results must be equal.

    .venv/bin/python bench/spark_engine.py             # 10^6, 10^7 and 10^8 rows
    .venv/bin/python bench/spark_engine.py 1000000     # the sizes given
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

SIZES = [1_000_000, 10_000_000, 100_000_000]
RUNS = 3
GOAL = 1.2


def session():
    from pyspark.sql import SparkSession

    return (
        SparkSession.builder.master("local[2]")
        .appName("quelt_local bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.ansi.enabled", "true")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )


def make_views(spark, rows):
    """The views of bench/local_engine.py's tables, over generated ranges."""
    spark.range(rows).selectExpr(
        "id",
        "(id * 7919) % 1000 AS product_id",
        "CAST(((id * 104729) % 100000) / 100.0 AS DOUBLE) AS amount",
        "(id % 13) + 1 AS qty",
    ).createOrReplaceTempView("sales")
    spark.range(1000).selectExpr(
        "id AS product_id", "concat('category ', id % 17) AS category"
    ).createOrReplaceTempView("products")


def by_hand(spark):
    import polars as pl
    from pyspark.sql import functions as F

    sales = spark.table("sales")
    products = spark.table("products").select(F.col("product_id").alias("pid"), "category")
    frame = (
        sales.filter(F.col("amount") > 100.0)
        .withColumn("revenue", F.col("amount") * F.col("qty"))
        .groupBy("product_id")
        .agg(F.sum("revenue").alias("revenue"), F.sum("qty").alias("qty"))
        .join(products, F.col("product_id") == F.col("pid"), "inner")
        .orderBy(F.col("revenue").desc())
        .limit(10)
        .select("category", "product_id", "revenue", "qty")
    )
    return pl.from_arrow(frame.toArrow())


def engine(spark, catalog):
    from local_engine import graph_builder

    import quelt_local

    return quelt_local.run_builder(graph_builder(), catalog=catalog, spark=spark)


def rounded(frame):
    return [(a, b, round(c, 4), d) for a, b, c, d in frame.rows()]


def main():
    import quelt_local

    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    spark = session()
    catalog = quelt_local.Catalog(spark=spark)
    variants = {"engine spark": lambda: engine(spark, catalog), "PySpark by hand": lambda: by_hand(spark)}
    print(f"Spark {spark.version} on local[2]; best of {RUNS} interleaved runs after a warm-up; results equal\n")
    print(f"{'rows':>13}{'engine spark (s)':>18}{'by hand (s)':>13}{'ratio':>8}")
    ratios = {}
    for rows in sizes:
        make_views(spark, rows)
        best = {}
        results = {name: run() for name, run in variants.items()}  # warm-up
        if rounded(results["engine spark"]) != rounded(results["PySpark by hand"]):
            print(f"{rows}: DIFFERENT RESULT {results}")
            sys.exit(1)
        for _ in range(RUNS):
            for name, run in variants.items():
                start = time.perf_counter()
                run()
                best[name] = min(best.get(name, float("inf")), time.perf_counter() - start)
        ratios[rows] = best["engine spark"] / best["PySpark by hand"]
        print(f"{rows:>13,}{best['engine spark']:>18.3f}{best['PySpark by hand']:>13.3f}{ratios[rows]:>7.2f}x")
    if 10_000_000 in ratios:
        print(f"\nengine spark / PySpark by hand at 10,000,000 rows: {ratios[10_000_000]:.2f}x (goal: at most {GOAL}x)")
    spark.stop()


if __name__ == "__main__":
    main()
