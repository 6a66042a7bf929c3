"""Hand-written Polars lazy for Q1, Q3, Q5, Q6, Q10 and Q18: what the polars engine is measured against.

Each reads the columns it needs from the DuckDB file as the polars engine does (DuckDB to Arrow to Polars, money
as Float64), then computes lazily and collects once.
"""

from __future__ import annotations

import datetime
from collections.abc import Callable

import duckdb
import polars as pl

from .queries import COLUMNS

Scan = Callable[..., pl.LazyFrame]


def scanner(con: duckdb.DuckDBPyConnection) -> Scan:
    def scan(table: str, *names: str) -> pl.LazyFrame:
        kinds = COLUMNS[table]
        columns = ", ".join(f"{n}::DOUBLE AS {n}" if kinds[n] == "Float" else n for n in names)
        return con.sql(f"SELECT {columns} FROM {table}").pl().lazy()

    return scan


def day(text: str) -> datetime.date:
    return datetime.date.fromisoformat(text)


def disc_price() -> pl.Expr:
    return pl.col("l_extendedprice") * (1 - pl.col("l_discount"))


def q1(scan: Scan) -> pl.LazyFrame:
    li = scan(
        "lineitem", "l_returnflag", "l_linestatus", "l_quantity", "l_extendedprice", "l_discount", "l_tax", "l_shipdate"
    )
    return (
        li.filter(pl.col("l_shipdate") <= day("1998-09-02"))
        .group_by("l_returnflag", "l_linestatus")
        .agg(
            pl.col("l_quantity").sum().alias("sum_qty"),
            pl.col("l_extendedprice").sum().alias("sum_base_price"),
            disc_price().sum().alias("sum_disc_price"),
            (disc_price() * (1 + pl.col("l_tax"))).sum().alias("sum_charge"),
            pl.col("l_quantity").mean().alias("avg_qty"),
            pl.col("l_extendedprice").mean().alias("avg_price"),
            pl.col("l_discount").mean().alias("avg_disc"),
            pl.len().cast(pl.Int64).alias("count_order"),
        )
        .sort("l_returnflag", "l_linestatus")
    )


def q3(scan: Scan) -> pl.LazyFrame:
    customer = scan("customer", "c_custkey", "c_mktsegment").filter(pl.col("c_mktsegment") == "BUILDING")
    orders = (
        scan("orders", "o_orderkey", "o_custkey", "o_orderdate", "o_shippriority")
        .filter(pl.col("o_orderdate") < day("1995-03-15"))
        .join(customer, left_on="o_custkey", right_on="c_custkey", how="semi")
    )
    return (
        scan("lineitem", "l_orderkey", "l_extendedprice", "l_discount", "l_shipdate")
        .filter(pl.col("l_shipdate") > day("1995-03-15"))
        .join(orders, left_on="l_orderkey", right_on="o_orderkey")
        .group_by("l_orderkey", "o_orderdate", "o_shippriority")
        .agg(disc_price().sum().alias("revenue"))
        .sort(["revenue", "o_orderdate"], descending=[True, False])
        .head(10)
        .select("l_orderkey", "revenue", "o_orderdate", "o_shippriority")
    )


def q5(scan: Scan) -> pl.LazyFrame:
    region = scan("region", "r_regionkey", "r_name").filter(pl.col("r_name") == "ASIA")
    nation = scan("nation", "n_nationkey", "n_name", "n_regionkey").join(
        region, left_on="n_regionkey", right_on="r_regionkey", how="semi"
    )
    orders = scan("orders", "o_orderkey", "o_custkey", "o_orderdate").filter(
        pl.col("o_orderdate").is_between(day("1994-01-01"), day("1995-01-01"), closed="left")
    )
    return (
        scan("lineitem", "l_orderkey", "l_suppkey", "l_extendedprice", "l_discount")
        .join(orders, left_on="l_orderkey", right_on="o_orderkey")
        .join(scan("customer", "c_custkey", "c_nationkey"), left_on="o_custkey", right_on="c_custkey")
        .join(
            scan("supplier", "s_suppkey", "s_nationkey"),
            left_on=["l_suppkey", "c_nationkey"],
            right_on=["s_suppkey", "s_nationkey"],
        )
        .join(nation, left_on="c_nationkey", right_on="n_nationkey")
        .group_by("n_name")
        .agg(disc_price().sum().alias("revenue"))
        .sort("revenue", descending=True)
    )


def q6(scan: Scan) -> pl.LazyFrame:
    return (
        scan("lineitem", "l_quantity", "l_extendedprice", "l_discount", "l_shipdate")
        .filter(
            pl.col("l_shipdate").is_between(day("1994-01-01"), day("1995-01-01"), closed="left")
            & pl.col("l_discount").is_between(0.05, 0.07)
            & (pl.col("l_quantity") < 24)
        )
        .select((pl.col("l_extendedprice") * pl.col("l_discount")).sum().alias("revenue"))
    )


def q10(scan: Scan) -> pl.LazyFrame:
    orders = scan("orders", "o_orderkey", "o_custkey", "o_orderdate").filter(
        pl.col("o_orderdate").is_between(day("1993-10-01"), day("1994-01-01"), closed="left")
    )
    customer = scan("customer", "c_custkey", "c_name", "c_address", "c_nationkey", "c_phone", "c_acctbal", "c_comment")
    return (
        scan("lineitem", "l_orderkey", "l_extendedprice", "l_discount", "l_returnflag")
        .filter(pl.col("l_returnflag") == "R")
        .join(orders, left_on="l_orderkey", right_on="o_orderkey")
        .join(customer, left_on="o_custkey", right_on="c_custkey")
        .join(scan("nation", "n_nationkey", "n_name"), left_on="c_nationkey", right_on="n_nationkey")
        .group_by("o_custkey", "c_name", "c_acctbal", "c_phone", "n_name", "c_address", "c_comment")
        .agg(disc_price().sum().alias("revenue"))
        .sort("revenue", descending=True)
        .head(20)
        .select(
            pl.col("o_custkey").alias("c_custkey"),
            "c_name",
            "revenue",
            "c_acctbal",
            "n_name",
            "c_address",
            "c_phone",
            "c_comment",
        )
    )


def q18(scan: Scan) -> pl.LazyFrame:
    lineitem = scan("lineitem", "l_orderkey", "l_quantity")
    large = lineitem.group_by("l_orderkey").agg(pl.col("l_quantity").sum()).filter(pl.col("l_quantity") > 300)
    return (
        scan("orders", "o_orderkey", "o_custkey", "o_orderdate", "o_totalprice")
        .join(large, left_on="o_orderkey", right_on="l_orderkey", how="semi")
        .join(scan("customer", "c_custkey", "c_name"), left_on="o_custkey", right_on="c_custkey")
        .join(lineitem, left_on="o_orderkey", right_on="l_orderkey")
        .group_by("c_name", "o_custkey", "o_orderkey", "o_orderdate", "o_totalprice")
        .agg(pl.col("l_quantity").sum().alias("sum_qty"))
        .sort(["o_totalprice", "o_orderdate"], descending=[True, False])
        .head(100)
        .rename({"o_custkey": "c_custkey"})
    )


QUERIES: dict[int, Callable[[Scan], pl.LazyFrame]] = {1: q1, 3: q3, 5: q5, 6: q6, 10: q10, 18: q18}


def run(number: int, con: duckdb.DuckDBPyConnection) -> pl.DataFrame:
    return QUERIES[number](scanner(con)).collect()
