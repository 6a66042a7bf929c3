"""The 22 TPC-H queries, each as a graph built with the builder API and as the standard SQL text.

The SQL texts use the validation parameters of TPC-H (Q11's fraction is 0.0001 / SF, as TPC-H scales it). The
graphs compute the same rows with what the graph language has: EXISTS and IN become Semi joins, NOT EXISTS and
NOT IN Anti joins, correlated subqueries windows over the correlated key or a join against a group-by, scalar
subqueries whole-table aggregates, COUNT(*) the sum of a column of ones and COUNT(DISTINCT) two group-bys.
Dates the SQL computes with intervals are constants here; a year, a prefix or a LIKE pattern that no expression
of the graph language says is a source column's SQL projection.

Source column names are one namespace in a graph, so a table read twice in one query (nation in Q7, Q8, lineitem
in Q21, ...) gets its columns under another prefix the second time (`n2_name`).
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from dataclasses import dataclass

import _quelt_rs as q
from _quelt_rs import col, lit_date, lit_float, lit_int, lit_str, when_condition

Expr = q.Expression

COLUMNS: dict[str, dict[str, str]] = {
    "region": {"r_regionkey": "Int", "r_name": "String", "r_comment": "String"},
    "nation": {"n_nationkey": "Int", "n_name": "String", "n_regionkey": "Int", "n_comment": "String"},
    "supplier": {
        "s_suppkey": "Int",
        "s_name": "String",
        "s_address": "String",
        "s_nationkey": "Int",
        "s_phone": "String",
        "s_acctbal": "Float",
        "s_comment": "String",
    },
    "customer": {
        "c_custkey": "Int",
        "c_name": "String",
        "c_address": "String",
        "c_nationkey": "Int",
        "c_phone": "String",
        "c_acctbal": "Float",
        "c_mktsegment": "String",
        "c_comment": "String",
    },
    "part": {
        "p_partkey": "Int",
        "p_name": "String",
        "p_mfgr": "String",
        "p_brand": "String",
        "p_type": "String",
        "p_size": "Int",
        "p_container": "String",
        "p_retailprice": "Float",
        "p_comment": "String",
    },
    "partsupp": {
        "ps_partkey": "Int",
        "ps_suppkey": "Int",
        "ps_availqty": "Int",
        "ps_supplycost": "Float",
        "ps_comment": "String",
    },
    "orders": {
        "o_orderkey": "Int",
        "o_custkey": "Int",
        "o_orderstatus": "String",
        "o_totalprice": "Float",
        "o_orderdate": "Date",
        "o_orderpriority": "String",
        "o_clerk": "String",
        "o_shippriority": "Int",
        "o_comment": "String",
    },
    "lineitem": {
        "l_orderkey": "Int",
        "l_partkey": "Int",
        "l_suppkey": "Int",
        "l_linenumber": "Int",
        "l_quantity": "Float",
        "l_extendedprice": "Float",
        "l_discount": "Float",
        "l_tax": "Float",
        "l_returnflag": "String",
        "l_linestatus": "String",
        "l_shipdate": "Date",
        "l_commitdate": "Date",
        "l_receiptdate": "Date",
        "l_shipinstruct": "String",
        "l_shipmode": "String",
        "l_comment": "String",
    },
}


def source(view: str, *names: str, prefix: str | None = None, **computed: tuple[str, str]) -> q.TableBuilder:
    """A table of the view's columns `names` and of `computed` columns (name=(type, SQL projection)).

    With `prefix`, each column's prefix (`n_` of `n_name`) is replaced by it (`n2_name`), and so is the table's
    name; computed columns keep the names given."""
    columns = COLUMNS[view]
    nodes = []
    for name in names:
        alias = name if prefix is None else prefix + name.split("_", 1)[1]
        nodes.append(q.sql_column(alias, columns[name], view, name))
    nodes += [q.sql_column(name, kind, view, sql) for name, (kind, sql) in computed.items()]
    return q.TableBuilder(nodes).set_table_name(view if prefix is None else prefix.rstrip("_"))


def d(text: str) -> Expr:
    return lit_date(datetime.date.fromisoformat(text))


def f(value: float) -> Expr:
    return lit_float(value)


def s(value: str) -> Expr:
    return lit_str(value)


def one_of(column: str, values: list[str] | list[int]) -> Expr:
    lit = lit_str if isinstance(values[0], str) else lit_int
    condition = col(column) == lit(values[0])  # type: ignore[arg-type]
    for value in values[1:]:
        condition = condition | (col(column) == lit(value))  # type: ignore[arg-type]
    return condition


def between(column: str, low: Expr, high: Expr) -> Expr:
    return (col(column) >= low) & (col(column) <= high)


def on(*pairs: tuple[str, str]) -> list[tuple[Expr, Expr]]:
    return [(col(left), col(right)) for left, right in pairs]


def desc(column: str) -> dict[str, str]:
    return {"column": column, "order": "desc"}


def disc_price() -> Expr:
    return col("l_extendedprice") * (f(1.0) - col("l_discount"))


def count(table: q.TableBuilder, by: list[str], name: str) -> q.TableBuilder:
    """COUNT(*) per group of `by`, as the column `name`."""
    return table.with_column(name, lit_int(1)).group_by(by, [(name, "sum")])


def q1() -> q.TableBuilder:
    li = source(
        "lineitem",
        "l_returnflag",
        "l_linestatus",
        "l_quantity",
        "l_extendedprice",
        "l_discount",
        "l_tax",
        "l_shipdate",
    )
    return (
        li.filter(col("l_shipdate") <= d("1998-09-02"))
        .select(
            [
                ("l_returnflag", "l_returnflag"),
                ("l_linestatus", "l_linestatus"),
                (col("l_quantity"), "sum_qty"),
                (col("l_extendedprice"), "sum_base_price"),
                (disc_price(), "sum_disc_price"),
                (disc_price() * (f(1.0) + col("l_tax")), "sum_charge"),
                (col("l_quantity"), "avg_qty"),
                (col("l_extendedprice"), "avg_price"),
                (col("l_discount"), "avg_disc"),
                (lit_int(1), "count_order"),
            ]
        )
        .group_by(
            ["l_returnflag", "l_linestatus"],
            [
                ("sum_qty", "sum"),
                ("sum_base_price", "sum"),
                ("sum_disc_price", "sum"),
                ("sum_charge", "sum"),
                ("avg_qty", "avg"),
                ("avg_price", "avg"),
                ("avg_disc", "avg"),
                ("count_order", "sum"),
            ],
        )
        .sort(["l_returnflag", "l_linestatus"])
    )


def q2() -> q.TableBuilder:
    region = source("region", "r_regionkey", "r_name").filter(col("r_name") == s("EUROPE"))
    nation = source("nation", "n_nationkey", "n_name", "n_regionkey").join(
        region, "Semi", on(("n_regionkey", "r_regionkey")), None
    )
    supplier = source(
        "supplier", "s_suppkey", "s_name", "s_address", "s_nationkey", "s_phone", "s_acctbal", "s_comment"
    ).join(nation, "Inner", on(("s_nationkey", "n_nationkey")), None)
    part = source("part", "p_partkey", "p_mfgr", "p_size", "p_type").filter(
        (col("p_size") == lit_int(15)) & col("p_type").ends_with("BRASS")
    )
    return (
        source("partsupp", "ps_partkey", "ps_suppkey", "ps_supplycost")
        .join(supplier, "Inner", on(("ps_suppkey", "s_suppkey")), None)
        .join(part, "Inner", on(("ps_partkey", "p_partkey")), None)
        .with_column("min_cost", col("ps_supplycost").min().over([col("p_partkey")]))
        .filter(col("ps_supplycost") == col("min_cost"))
        .sort([desc("s_acctbal"), "n_name", "s_name", "p_partkey"])
        .limit(100)
        .select_columns(["s_acctbal", "s_name", "n_name", "p_partkey", "p_mfgr", "s_address", "s_phone", "s_comment"])
    )


def q3() -> q.TableBuilder:
    customer = source("customer", "c_custkey", "c_mktsegment").filter(col("c_mktsegment") == s("BUILDING"))
    orders = (
        source("orders", "o_orderkey", "o_custkey", "o_orderdate", "o_shippriority")
        .filter(col("o_orderdate") < d("1995-03-15"))
        .join(customer, "Semi", on(("o_custkey", "c_custkey")), None)
    )
    return (
        source("lineitem", "l_orderkey", "l_extendedprice", "l_discount", "l_shipdate")
        .filter(col("l_shipdate") > d("1995-03-15"))
        .join(orders, "Inner", on(("l_orderkey", "o_orderkey")), None)
        .with_column("revenue", disc_price())
        .group_by(["l_orderkey", "o_orderdate", "o_shippriority"], [("revenue", "sum")])
        .sort([desc("revenue"), "o_orderdate"])
        .limit(10)
        .select_columns(["l_orderkey", "revenue", "o_orderdate", "o_shippriority"])
    )


def q4() -> q.TableBuilder:
    late = source("lineitem", "l_orderkey", "l_commitdate", "l_receiptdate").filter(
        col("l_commitdate") < col("l_receiptdate")
    )
    orders = (
        source("orders", "o_orderkey", "o_orderdate", "o_orderpriority")
        .filter((col("o_orderdate") >= d("1993-07-01")) & (col("o_orderdate") < d("1993-10-01")))
        .join(late, "Semi", on(("o_orderkey", "l_orderkey")), None)
    )
    return count(orders, ["o_orderpriority"], "order_count").sort(["o_orderpriority"])


def q5() -> q.TableBuilder:
    region = source("region", "r_regionkey", "r_name").filter(col("r_name") == s("ASIA"))
    orders = source("orders", "o_orderkey", "o_custkey", "o_orderdate").filter(
        (col("o_orderdate") >= d("1994-01-01")) & (col("o_orderdate") < d("1995-01-01"))
    )
    return (
        source("lineitem", "l_orderkey", "l_suppkey", "l_extendedprice", "l_discount")
        .join(orders, "Inner", on(("l_orderkey", "o_orderkey")), None)
        .join(source("customer", "c_custkey", "c_nationkey"), "Inner", on(("o_custkey", "c_custkey")), None)
        .join(
            source("supplier", "s_suppkey", "s_nationkey"),
            "Inner",
            on(("l_suppkey", "s_suppkey"), ("c_nationkey", "s_nationkey")),
            None,
        )
        .join(
            source("nation", "n_nationkey", "n_name", "n_regionkey"), "Inner", on(("s_nationkey", "n_nationkey")), None
        )
        .join(region, "Semi", on(("n_regionkey", "r_regionkey")), None)
        .with_column("revenue", disc_price())
        .group_by("n_name", [("revenue", "sum")])
        .sort([desc("revenue")])
    )


def q6() -> q.TableBuilder:
    return (
        source("lineitem", "l_quantity", "l_extendedprice", "l_discount", "l_shipdate")
        .filter(
            (col("l_shipdate") >= d("1994-01-01"))
            & (col("l_shipdate") < d("1995-01-01"))
            & between("l_discount", f(0.05), f(0.07))
            & (col("l_quantity") < f(24.0))
        )
        .select([(col("l_extendedprice") * col("l_discount"), "revenue")])
        .group_by([], [("revenue", "sum")])
    )


def q7() -> q.TableBuilder:
    nations = [s("FRANCE"), s("GERMANY")]
    supp_nation = source("nation", "n_nationkey", "n_name", prefix="n1_")
    cust_nation = source("nation", "n_nationkey", "n_name", prefix="n2_")
    return (
        source(
            "lineitem",
            "l_orderkey",
            "l_suppkey",
            "l_extendedprice",
            "l_discount",
            "l_shipdate",
            l_year=("Int", "year(l_shipdate)"),
        )
        .filter(between("l_shipdate", d("1995-01-01"), d("1996-12-31")))
        .join(source("supplier", "s_suppkey", "s_nationkey"), "Inner", on(("l_suppkey", "s_suppkey")), None)
        .join(source("orders", "o_orderkey", "o_custkey"), "Inner", on(("l_orderkey", "o_orderkey")), None)
        .join(source("customer", "c_custkey", "c_nationkey"), "Inner", on(("o_custkey", "c_custkey")), None)
        .join(supp_nation, "Inner", on(("s_nationkey", "n1_nationkey")), None)
        .join(cust_nation, "Inner", on(("c_nationkey", "n2_nationkey")), None)
        .filter(
            ((col("n1_name") == nations[0]) & (col("n2_name") == nations[1]))
            | ((col("n1_name") == nations[1]) & (col("n2_name") == nations[0]))
        )
        .select(
            [
                (col("n1_name"), "supp_nation"),
                (col("n2_name"), "cust_nation"),
                ("l_year", "l_year"),
                (disc_price(), "revenue"),
            ]
        )
        .group_by(["supp_nation", "cust_nation", "l_year"], [("revenue", "sum")])
        .sort(["supp_nation", "cust_nation", "l_year"])
    )


def q8() -> q.TableBuilder:
    region = source("region", "r_regionkey", "r_name").filter(col("r_name") == s("AMERICA"))
    customer = (
        source("customer", "c_custkey", "c_nationkey")
        .join(
            source("nation", "n_nationkey", "n_regionkey", prefix="n1_"),
            "Inner",
            on(("c_nationkey", "n1_nationkey")),
            None,
        )
        .join(region, "Semi", on(("n1_regionkey", "r_regionkey")), None)
    )
    orders = (
        source("orders", "o_orderkey", "o_custkey", "o_orderdate", o_year=("Int", "year(o_orderdate)"))
        .filter(between("o_orderdate", d("1995-01-01"), d("1996-12-31")))
        .join(customer, "Semi", on(("o_custkey", "c_custkey")), None)
    )
    part = source("part", "p_partkey", "p_type").filter(col("p_type") == s("ECONOMY ANODIZED STEEL"))
    volume = disc_price()
    return (
        source("lineitem", "l_orderkey", "l_partkey", "l_suppkey", "l_extendedprice", "l_discount")
        .join(part, "Semi", on(("l_partkey", "p_partkey")), None)
        .join(orders, "Inner", on(("l_orderkey", "o_orderkey")), None)
        .join(source("supplier", "s_suppkey", "s_nationkey"), "Inner", on(("l_suppkey", "s_suppkey")), None)
        .join(
            source("nation", "n_nationkey", "n_name", prefix="n2_"), "Inner", on(("s_nationkey", "n2_nationkey")), None
        )
        .select(
            [
                ("o_year", "o_year"),
                (when_condition(col("n2_name") == s("BRAZIL")).then(volume).otherwise(f(0.0)), "brazil"),
                (volume, "volume"),
            ]
        )
        .group_by("o_year", [("brazil", "sum"), ("volume", "sum")])
        .select([("o_year", "o_year"), (col("brazil") / col("volume"), "mkt_share")])
        .sort(["o_year"])
    )


def q9() -> q.TableBuilder:
    part = source("part", "p_partkey", "p_name").filter(col("p_name").contains("green"))
    return (
        source("lineitem", "l_orderkey", "l_partkey", "l_suppkey", "l_quantity", "l_extendedprice", "l_discount")
        .join(part, "Semi", on(("l_partkey", "p_partkey")), None)
        .join(source("supplier", "s_suppkey", "s_nationkey"), "Inner", on(("l_suppkey", "s_suppkey")), None)
        .join(
            source("partsupp", "ps_partkey", "ps_suppkey", "ps_supplycost"),
            "Inner",
            on(("l_suppkey", "ps_suppkey"), ("l_partkey", "ps_partkey")),
            None,
        )
        .join(
            source("orders", "o_orderkey", o_year=("Int", "year(o_orderdate)")),
            "Inner",
            on(("l_orderkey", "o_orderkey")),
            None,
        )
        .join(source("nation", "n_nationkey", "n_name"), "Inner", on(("s_nationkey", "n_nationkey")), None)
        .select(
            [
                (col("n_name"), "nation"),
                ("o_year", "o_year"),
                (disc_price() - col("ps_supplycost") * col("l_quantity"), "sum_profit"),
            ]
        )
        .group_by(["nation", "o_year"], [("sum_profit", "sum")])
        .sort(["nation", desc("o_year")])
    )


def q10() -> q.TableBuilder:
    orders = source("orders", "o_orderkey", "o_custkey", "o_orderdate").filter(
        (col("o_orderdate") >= d("1993-10-01")) & (col("o_orderdate") < d("1994-01-01"))
    )
    customer = source(
        "customer", "c_custkey", "c_name", "c_address", "c_nationkey", "c_phone", "c_acctbal", "c_comment"
    )
    keys = ["c_custkey", "c_name", "c_acctbal", "c_phone", "n_name", "c_address", "c_comment"]
    return (
        source("lineitem", "l_orderkey", "l_extendedprice", "l_discount", "l_returnflag")
        .filter(col("l_returnflag") == s("R"))
        .join(orders, "Inner", on(("l_orderkey", "o_orderkey")), None)
        .join(customer, "Inner", on(("o_custkey", "c_custkey")), None)
        .join(source("nation", "n_nationkey", "n_name"), "Inner", on(("c_nationkey", "n_nationkey")), None)
        .with_column("revenue", disc_price())
        .group_by(keys, [("revenue", "sum")])
        .sort([desc("revenue")])
        .limit(20)
        .select_columns(["c_custkey", "c_name", "revenue", "c_acctbal", "n_name", "c_address", "c_phone", "c_comment"])
    )


def q11(sf: float) -> q.TableBuilder:
    nation = source("nation", "n_nationkey", "n_name").filter(col("n_name") == s("GERMANY"))
    supplier = source("supplier", "s_suppkey", "s_nationkey").join(
        nation, "Semi", on(("s_nationkey", "n_nationkey")), None
    )
    return (
        source("partsupp", "ps_partkey", "ps_suppkey", "ps_availqty", "ps_supplycost")
        .join(supplier, "Semi", on(("ps_suppkey", "s_suppkey")), None)
        .with_column("value", col("ps_supplycost") * col("ps_availqty"))
        .group_by("ps_partkey", [("value", "sum")])
        .filter(col("value") > col("value").sum() * f(0.0001 / sf))
        .sort([desc("value")])
    )


def q12() -> q.TableBuilder:
    high = one_of("o_orderpriority", ["1-URGENT", "2-HIGH"])
    return (
        source("lineitem", "l_orderkey", "l_shipmode", "l_shipdate", "l_commitdate", "l_receiptdate")
        .filter(
            one_of("l_shipmode", ["MAIL", "SHIP"])
            & (col("l_commitdate") < col("l_receiptdate"))
            & (col("l_shipdate") < col("l_commitdate"))
            & (col("l_receiptdate") >= d("1994-01-01"))
            & (col("l_receiptdate") < d("1995-01-01"))
        )
        .join(source("orders", "o_orderkey", "o_orderpriority"), "Inner", on(("l_orderkey", "o_orderkey")), None)
        .select(
            [
                ("l_shipmode", "l_shipmode"),
                (when_condition(high).then(lit_int(1)).otherwise(lit_int(0)), "high_line_count"),
                (when_condition(high).then(lit_int(0)).otherwise(lit_int(1)), "low_line_count"),
            ]
        )
        .group_by("l_shipmode", [("high_line_count", "sum"), ("low_line_count", "sum")])
        .sort(["l_shipmode"])
    )


def q13() -> q.TableBuilder:
    orders = source(
        "orders", "o_orderkey", "o_custkey", o_special=("Bool", "o_comment LIKE '%special%requests%'")
    ).filter(~col("o_special"))
    per_customer = (
        source("customer", "c_custkey")
        .join(orders, "Left", on(("c_custkey", "o_custkey")), None)
        .with_column("c_count", when_condition(col("o_orderkey").is_null()).then(lit_int(0)).otherwise(lit_int(1)))
        .group_by("c_custkey", [("c_count", "sum")])
    )
    return count(per_customer, ["c_count"], "custdist").sort([desc("custdist"), desc("c_count")])


def q14() -> q.TableBuilder:
    revenue = disc_price()
    return (
        source("lineitem", "l_partkey", "l_extendedprice", "l_discount", "l_shipdate")
        .filter((col("l_shipdate") >= d("1995-09-01")) & (col("l_shipdate") < d("1995-10-01")))
        .join(source("part", "p_partkey", "p_type"), "Inner", on(("l_partkey", "p_partkey")), None)
        .select(
            [
                (when_condition(col("p_type").starts_with("PROMO")).then(revenue).otherwise(f(0.0)), "promo"),
                (revenue, "revenue"),
            ]
        )
        .group_by([], [("promo", "sum"), ("revenue", "sum")])
        .select([(f(100.0) * col("promo") / col("revenue"), "promo_revenue")])
    )


def q15() -> q.TableBuilder:
    revenue = (
        source("lineitem", "l_suppkey", "l_extendedprice", "l_discount", "l_shipdate")
        .filter((col("l_shipdate") >= d("1996-01-01")) & (col("l_shipdate") < d("1996-04-01")))
        .select([(col("l_suppkey"), "supplier_no"), (disc_price(), "total_revenue")])
        .group_by("supplier_no", [("total_revenue", "sum")])
    )
    best = revenue.filter(col("total_revenue") == col("total_revenue").max())
    return (
        source("supplier", "s_suppkey", "s_name", "s_address", "s_phone")
        .join(best, "Inner", on(("s_suppkey", "supplier_no")), None)
        .sort(["s_suppkey"])
        .select_columns(["s_suppkey", "s_name", "s_address", "s_phone", "total_revenue"])
    )


def q16() -> q.TableBuilder:
    complaints = source(
        "supplier", "s_suppkey", s_complaints=("Bool", "s_comment LIKE '%Customer%Complaints%'")
    ).filter(col("s_complaints"))
    part = source("part", "p_partkey", "p_brand", "p_type", "p_size").filter(
        (col("p_brand") != s("Brand#45"))
        & ~col("p_type").starts_with("MEDIUM POLISHED")
        & one_of("p_size", [49, 14, 23, 45, 19, 3, 36, 9])
    )
    keys = ["p_brand", "p_type", "p_size"]
    pairs = (
        source("partsupp", "ps_partkey", "ps_suppkey")
        .join(complaints, "Anti", on(("ps_suppkey", "s_suppkey")), None)
        .join(part, "Inner", on(("ps_partkey", "p_partkey")), None)
        .group_by([*keys, "ps_suppkey"], [])
    )
    return count(pairs, keys, "supplier_cnt").sort([desc("supplier_cnt"), *keys])


def q17() -> q.TableBuilder:
    part = source("part", "p_partkey", "p_brand", "p_container").filter(
        (col("p_brand") == s("Brand#23")) & (col("p_container") == s("MED BOX"))
    )
    return (
        source("lineitem", "l_partkey", "l_quantity", "l_extendedprice")
        .join(part, "Semi", on(("l_partkey", "p_partkey")), None)
        .filter(col("l_quantity") < f(0.2) * col("l_quantity").mean().over([col("l_partkey")]))
        .with_column("lines", lit_int(1))
        .group_by([], [("l_extendedprice", "sum"), ("lines", "sum")])
        # SQL's sum of no rows is null where the graph's is 0 (at small scale factors no line qualifies).
        .select(
            [
                (
                    when_condition(col("lines") == lit_int(0))
                    .then(f(0.0).null())
                    .otherwise(col("l_extendedprice") / f(7.0)),
                    "avg_yearly",
                )
            ]
        )
    )


def q18() -> q.TableBuilder:
    large = (
        source("lineitem", "l_orderkey", "l_quantity", prefix="big_")
        .group_by("big_orderkey", [("big_quantity", "sum")])
        .filter(col("big_quantity") > f(300.0))
    )
    orders = source("orders", "o_orderkey", "o_custkey", "o_orderdate", "o_totalprice").join(
        large, "Semi", on(("o_orderkey", "big_orderkey")), None
    )
    keys = ["c_name", "c_custkey", "o_orderkey", "o_orderdate", "o_totalprice"]
    return (
        source("lineitem", "l_orderkey", "l_quantity")
        .join(orders, "Inner", on(("l_orderkey", "o_orderkey")), None)
        .join(source("customer", "c_custkey", "c_name"), "Inner", on(("o_custkey", "c_custkey")), None)
        .rename("l_quantity", "sum_qty")
        .group_by(keys, [("sum_qty", "sum")])
        .sort([desc("o_totalprice"), "o_orderdate"])
        .limit(100)
    )


def q19() -> q.TableBuilder:
    def kind(brand: str, containers: list[str], low: float, size: int) -> Expr:
        return (
            (col("p_brand") == s(brand))
            & one_of("p_container", containers)
            & between("l_quantity", f(low), f(low + 10.0))
            & between("p_size", lit_int(1), lit_int(size))
        )

    return (
        source("lineitem", "l_partkey", "l_quantity", "l_extendedprice", "l_discount", "l_shipinstruct", "l_shipmode")
        .filter(one_of("l_shipmode", ["AIR", "AIR REG"]) & (col("l_shipinstruct") == s("DELIVER IN PERSON")))
        .join(
            source("part", "p_partkey", "p_brand", "p_size", "p_container"),
            "Inner",
            on(("l_partkey", "p_partkey")),
            None,
        )
        .filter(
            kind("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1.0, 5)
            | kind("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10.0, 10)
            | kind("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20.0, 15)
        )
        .select([(disc_price(), "revenue")])
        .group_by([], [("revenue", "sum")])
    )


def q20() -> q.TableBuilder:
    forest = source("part", "p_partkey", "p_name").filter(col("p_name").starts_with("forest"))
    shipped = (
        source("lineitem", "l_partkey", "l_suppkey", "l_quantity", "l_shipdate")
        .filter((col("l_shipdate") >= d("1994-01-01")) & (col("l_shipdate") < d("1995-01-01")))
        .group_by(["l_partkey", "l_suppkey"], [("l_quantity", "sum")])
    )
    stock = (
        source("partsupp", "ps_partkey", "ps_suppkey", "ps_availqty")
        .join(forest, "Semi", on(("ps_partkey", "p_partkey")), None)
        .join(shipped, "Inner", on(("ps_partkey", "l_partkey"), ("ps_suppkey", "l_suppkey")), None)
        .filter(col("ps_availqty") > f(0.5) * col("l_quantity"))
    )
    canada = source("nation", "n_nationkey", "n_name").filter(col("n_name") == s("CANADA"))
    return (
        source("supplier", "s_suppkey", "s_name", "s_address", "s_nationkey")
        .join(stock, "Semi", on(("s_suppkey", "ps_suppkey")), None)
        .join(canada, "Semi", on(("s_nationkey", "n_nationkey")), None)
        .sort(["s_name"])
        .select_columns(["s_name", "s_address"])
    )


def q21() -> q.TableBuilder:
    late = col("l_receiptdate") > col("l_commitdate")
    order = [col("l_orderkey")]
    # An order's other supplier exists where its suppliers are not all one; no other supplier was late where
    # the late lines' suppliers are all one (this line's, as it is late itself).
    lines = (
        source("lineitem", "l_orderkey", "l_suppkey", "l_commitdate", "l_receiptdate")
        .with_column("late_supp", when_condition(late).then(col("l_suppkey")).otherwise(col("l_suppkey").null()))
        .filter(
            late
            & (col("l_suppkey").min().over(order) != col("l_suppkey").max().over(order))
            & (col("late_supp").min().over(order) == col("late_supp").max().over(order))
        )
    )
    saudi = source("nation", "n_nationkey", "n_name").filter(col("n_name") == s("SAUDI ARABIA"))
    supplier = source("supplier", "s_suppkey", "s_name", "s_nationkey").join(
        saudi, "Semi", on(("s_nationkey", "n_nationkey")), None
    )
    failed = source("orders", "o_orderkey", "o_orderstatus").filter(col("o_orderstatus") == s("F"))
    waiting = lines.join(failed, "Semi", on(("l_orderkey", "o_orderkey")), None).join(
        supplier, "Inner", on(("l_suppkey", "s_suppkey")), None
    )
    return count(waiting, ["s_name"], "numwait").sort([desc("numwait"), "s_name"]).limit(100)


def q22() -> q.TableBuilder:
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    positive = when_condition(col("c_acctbal") > f(0.0)).then(col("c_acctbal")).otherwise(col("c_acctbal").null())
    customers = (
        source("customer", "c_custkey", "c_acctbal", cntrycode=("String", "substring(c_phone, 1, 2)"))
        .filter(one_of("cntrycode", codes))
        .filter(col("c_acctbal") > positive.mean())
        .join(source("orders", "o_custkey"), "Anti", on(("c_custkey", "o_custkey")), None)
        .select([("cntrycode", "cntrycode"), (lit_int(1), "numcust"), (col("c_acctbal"), "totacctbal")])
    )
    return customers.group_by("cntrycode", [("numcust", "sum"), ("totacctbal", "sum")]).sort(["cntrycode"])


SQL: dict[int, str] = {
    1: """
select l_returnflag, l_linestatus, sum(l_quantity) as sum_qty, sum(l_extendedprice) as sum_base_price,
    sum(l_extendedprice * (1 - l_discount)) as sum_disc_price,
    sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) as sum_charge, avg(l_quantity) as avg_qty,
    avg(l_extendedprice) as avg_price, avg(l_discount) as avg_disc, count(*) as count_order
from lineitem
where l_shipdate <= date '1998-12-01' - interval '90' day
group by l_returnflag, l_linestatus
order by l_returnflag, l_linestatus""",
    2: """
select s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment
from part, supplier, partsupp, nation, region
where p_partkey = ps_partkey and s_suppkey = ps_suppkey and p_size = 15 and p_type like '%BRASS'
    and s_nationkey = n_nationkey and n_regionkey = r_regionkey and r_name = 'EUROPE'
    and ps_supplycost = (
        select min(ps_supplycost) from partsupp, supplier, nation, region
        where p_partkey = ps_partkey and s_suppkey = ps_suppkey and s_nationkey = n_nationkey
            and n_regionkey = r_regionkey and r_name = 'EUROPE')
order by s_acctbal desc, n_name, s_name, p_partkey
limit 100""",
    3: """
select l_orderkey, sum(l_extendedprice * (1 - l_discount)) as revenue, o_orderdate, o_shippriority
from customer, orders, lineitem
where c_mktsegment = 'BUILDING' and c_custkey = o_custkey and l_orderkey = o_orderkey
    and o_orderdate < date '1995-03-15' and l_shipdate > date '1995-03-15'
group by l_orderkey, o_orderdate, o_shippriority
order by revenue desc, o_orderdate
limit 10""",
    4: """
select o_orderpriority, count(*) as order_count
from orders
where o_orderdate >= date '1993-07-01' and o_orderdate < date '1993-07-01' + interval '3' month
    and exists (select * from lineitem where l_orderkey = o_orderkey and l_commitdate < l_receiptdate)
group by o_orderpriority
order by o_orderpriority""",
    5: """
select n_name, sum(l_extendedprice * (1 - l_discount)) as revenue
from customer, orders, lineitem, supplier, nation, region
where c_custkey = o_custkey and l_orderkey = o_orderkey and l_suppkey = s_suppkey
    and c_nationkey = s_nationkey and s_nationkey = n_nationkey and n_regionkey = r_regionkey
    and r_name = 'ASIA' and o_orderdate >= date '1994-01-01'
    and o_orderdate < date '1994-01-01' + interval '1' year
group by n_name
order by revenue desc""",
    6: """
select sum(l_extendedprice * l_discount) as revenue
from lineitem
where l_shipdate >= date '1994-01-01' and l_shipdate < date '1994-01-01' + interval '1' year
    and l_discount between 0.06 - 0.01 and 0.06 + 0.01 and l_quantity < 24""",
    7: """
select supp_nation, cust_nation, l_year, sum(volume) as revenue
from (
    select n1.n_name as supp_nation, n2.n_name as cust_nation, extract(year from l_shipdate) as l_year,
        l_extendedprice * (1 - l_discount) as volume
    from supplier, lineitem, orders, customer, nation n1, nation n2
    where s_suppkey = l_suppkey and o_orderkey = l_orderkey and c_custkey = o_custkey
        and s_nationkey = n1.n_nationkey and c_nationkey = n2.n_nationkey
        and ((n1.n_name = 'FRANCE' and n2.n_name = 'GERMANY') or (n1.n_name = 'GERMANY' and n2.n_name = 'FRANCE'))
        and l_shipdate between date '1995-01-01' and date '1996-12-31'
) as shipping
group by supp_nation, cust_nation, l_year
order by supp_nation, cust_nation, l_year""",
    8: """
select o_year, sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume) as mkt_share
from (
    select extract(year from o_orderdate) as o_year, l_extendedprice * (1 - l_discount) as volume,
        n2.n_name as nation
    from part, supplier, lineitem, orders, customer, nation n1, nation n2, region
    where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey and o_custkey = c_custkey
        and c_nationkey = n1.n_nationkey and n1.n_regionkey = r_regionkey and r_name = 'AMERICA'
        and s_nationkey = n2.n_nationkey and o_orderdate between date '1995-01-01' and date '1996-12-31'
        and p_type = 'ECONOMY ANODIZED STEEL'
) as all_nations
group by o_year
order by o_year""",
    9: """
select nation, o_year, sum(amount) as sum_profit
from (
    select n_name as nation, extract(year from o_orderdate) as o_year,
        l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity as amount
    from part, supplier, lineitem, partsupp, orders, nation
    where s_suppkey = l_suppkey and ps_suppkey = l_suppkey and ps_partkey = l_partkey and p_partkey = l_partkey
        and o_orderkey = l_orderkey and s_nationkey = n_nationkey and p_name like '%green%'
) as profit
group by nation, o_year
order by nation, o_year desc""",
    10: """
select c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) as revenue, c_acctbal, n_name, c_address,
    c_phone, c_comment
from customer, orders, lineitem, nation
where c_custkey = o_custkey and l_orderkey = o_orderkey and o_orderdate >= date '1993-10-01'
    and o_orderdate < date '1993-10-01' + interval '3' month and l_returnflag = 'R' and c_nationkey = n_nationkey
group by c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment
order by revenue desc
limit 20""",
    11: """
select ps_partkey, sum(ps_supplycost * ps_availqty) as value
from partsupp, supplier, nation
where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY'
group by ps_partkey
having sum(ps_supplycost * ps_availqty) > (
    select sum(ps_supplycost * ps_availqty) * {fraction}
    from partsupp, supplier, nation
    where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY')
order by value desc""",
    12: """
select l_shipmode,
    sum(case when o_orderpriority = '1-URGENT' or o_orderpriority = '2-HIGH' then 1 else 0 end) as high_line_count,
    sum(case when o_orderpriority <> '1-URGENT' and o_orderpriority <> '2-HIGH' then 1 else 0 end) as low_line_count
from orders, lineitem
where o_orderkey = l_orderkey and l_shipmode in ('MAIL', 'SHIP') and l_commitdate < l_receiptdate
    and l_shipdate < l_commitdate and l_receiptdate >= date '1994-01-01'
    and l_receiptdate < date '1994-01-01' + interval '1' year
group by l_shipmode
order by l_shipmode""",
    13: """
select c_count, count(*) as custdist
from (
    select c_custkey, count(o_orderkey) as c_count
    from customer left outer join orders on c_custkey = o_custkey and o_comment not like '%special%requests%'
    group by c_custkey
) as c_orders
group by c_count
order by custdist desc, c_count desc""",
    14: """
select 100.00 * sum(case when p_type like 'PROMO%' then l_extendedprice * (1 - l_discount) else 0 end)
    / sum(l_extendedprice * (1 - l_discount)) as promo_revenue
from lineitem, part
where l_partkey = p_partkey and l_shipdate >= date '1995-09-01'
    and l_shipdate < date '1995-09-01' + interval '1' month""",
    15: """
with revenue0 as (
    select l_suppkey as supplier_no, sum(l_extendedprice * (1 - l_discount)) as total_revenue
    from lineitem
    where l_shipdate >= date '1996-01-01' and l_shipdate < date '1996-01-01' + interval '3' month
    group by l_suppkey
)
select s_suppkey, s_name, s_address, s_phone, total_revenue
from supplier, revenue0
where s_suppkey = supplier_no and total_revenue = (select max(total_revenue) from revenue0)
order by s_suppkey""",
    16: """
select p_brand, p_type, p_size, count(distinct ps_suppkey) as supplier_cnt
from partsupp, part
where p_partkey = ps_partkey and p_brand <> 'Brand#45' and p_type not like 'MEDIUM POLISHED%'
    and p_size in (49, 14, 23, 45, 19, 3, 36, 9)
    and ps_suppkey not in (select s_suppkey from supplier where s_comment like '%Customer%Complaints%')
group by p_brand, p_type, p_size
order by supplier_cnt desc, p_brand, p_type, p_size""",
    17: """
select sum(l_extendedprice) / 7.0 as avg_yearly
from lineitem, part
where p_partkey = l_partkey and p_brand = 'Brand#23' and p_container = 'MED BOX'
    and l_quantity < (select 0.2 * avg(l_quantity) from lineitem where l_partkey = p_partkey)""",
    18: """
select c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) as sum_qty
from customer, orders, lineitem
where o_orderkey in (select l_orderkey from lineitem group by l_orderkey having sum(l_quantity) > 300)
    and c_custkey = o_custkey and o_orderkey = l_orderkey
group by c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice
order by o_totalprice desc, o_orderdate
limit 100""",
    19: """
select sum(l_extendedprice * (1 - l_discount)) as revenue
from lineitem, part
where (p_partkey = l_partkey and p_brand = 'Brand#12'
        and p_container in ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG') and l_quantity >= 1 and l_quantity <= 1 + 10
        and p_size between 1 and 5 and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')
    or (p_partkey = l_partkey and p_brand = 'Brand#23'
        and p_container in ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK') and l_quantity >= 10
        and l_quantity <= 10 + 10 and p_size between 1 and 10 and l_shipmode in ('AIR', 'AIR REG')
        and l_shipinstruct = 'DELIVER IN PERSON')
    or (p_partkey = l_partkey and p_brand = 'Brand#34'
        and p_container in ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG') and l_quantity >= 20
        and l_quantity <= 20 + 10 and p_size between 1 and 15 and l_shipmode in ('AIR', 'AIR REG')
        and l_shipinstruct = 'DELIVER IN PERSON')""",
    20: """
select s_name, s_address
from supplier, nation
where s_suppkey in (
        select ps_suppkey from partsupp
        where ps_partkey in (select p_partkey from part where p_name like 'forest%')
            and ps_availqty > (
                select 0.5 * sum(l_quantity) from lineitem
                where l_partkey = ps_partkey and l_suppkey = ps_suppkey and l_shipdate >= date '1994-01-01'
                    and l_shipdate < date '1994-01-01' + interval '1' year))
    and s_nationkey = n_nationkey and n_name = 'CANADA'
order by s_name""",
    21: """
select s_name, count(*) as numwait
from supplier, lineitem l1, orders, nation
where s_suppkey = l1.l_suppkey and o_orderkey = l1.l_orderkey and o_orderstatus = 'F'
    and l1.l_receiptdate > l1.l_commitdate
    and exists (
        select * from lineitem l2 where l2.l_orderkey = l1.l_orderkey and l2.l_suppkey <> l1.l_suppkey)
    and not exists (
        select * from lineitem l3
        where l3.l_orderkey = l1.l_orderkey and l3.l_suppkey <> l1.l_suppkey and l3.l_receiptdate > l3.l_commitdate)
    and s_nationkey = n_nationkey and n_name = 'SAUDI ARABIA'
group by s_name
order by numwait desc, s_name
limit 100""",
    22: """
select cntrycode, count(*) as numcust, sum(c_acctbal) as totacctbal
from (
    select substring(c_phone, 1, 2) as cntrycode, c_acctbal
    from customer
    where substring(c_phone, 1, 2) in ('13', '31', '23', '29', '30', '18', '17')
        and c_acctbal > (
            select avg(c_acctbal) from customer
            where c_acctbal > 0.00 and substring(c_phone, 1, 2) in ('13', '31', '23', '29', '30', '18', '17'))
        and not exists (select * from orders where o_custkey = c_custkey)
) as custsale
group by cntrycode
order by cntrycode""",
}

# The ORDER BY columns of each query's result (a result is checked in this order; rows that tie on them may
# come in any order).
ORDER: dict[int, list[str]] = {
    1: ["l_returnflag", "l_linestatus"],
    2: ["s_acctbal", "n_name", "s_name", "p_partkey"],
    3: ["revenue", "o_orderdate"],
    4: ["o_orderpriority"],
    5: ["revenue"],
    6: [],
    7: ["supp_nation", "cust_nation", "l_year"],
    8: ["o_year"],
    9: ["nation", "o_year"],
    10: ["revenue"],
    11: ["value"],
    12: ["l_shipmode"],
    13: ["custdist", "c_count"],
    14: [],
    15: ["s_suppkey"],
    16: ["supplier_cnt", "p_brand", "p_type", "p_size"],
    17: [],
    18: ["o_totalprice", "o_orderdate"],
    19: [],
    20: ["s_name"],
    21: ["numwait", "s_name"],
    22: ["cntrycode"],
}


@dataclass(frozen=True)
class Query:
    number: int
    graph: Callable[[], q.TableBuilder]
    sql: str
    order: list[str]


def query(number: int, sf: float) -> Query:
    """Query `number` (1 to 22) for scale factor `sf` (only Q11's fraction depends on it)."""
    fraction = 0.0001 / sf
    if number == 11:
        return Query(11, lambda: q11(sf), SQL[11].format(fraction=repr(fraction)), ORDER[11])
    build = globals()[f"q{number}"]
    return Query(number, build, SQL[number], ORDER[number])


NUMBERS = range(1, 23)
