"""A representative calculation graph over the bundled sample data, computed for real.

The demo builds the graph (sales filtered by date, joined with the product
dimension, computed columns with a rule set, a group-by and a sort), prints its
JSON size and node count, writes its picture to docs/demo-graph.svg (drawn by
Graphviz's dot where it is installed), starts the local calculation service on
127.0.0.1:3000 and runs execute() with no configuration at all: the default
URL http://localhost:3000 reaches that service, which computes the rows with
the local engine. The rows are printed as a table, then as CSV.

Then three more graphs go through the same service, each printed as a small
table:
- a partition of the sales: large orders, small orders and the remaining
  (regular) ones, each branch with its own fee column, unioned back and
  summed per segment;
- an unpivot: amount and qty of three sales turned into measure/value rows;
- a breakdown of the sales by region and product, limited to the two regions
  with the largest amount (a level operation), with a scalar currency column:
  one row per node of the tree (the grand total, the regions, their products),
  with its id, order path and total, put in the order of the tree by
  quelt_local.in_tree_order. Under a level limit the totals above the limited
  level are those of the rows kept.
"""

import datetime
import json
import re
import sys
from pathlib import Path

import polars as pl

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_date, lit_float, lit_int, lit_str, when_condition
from quelt_local import service

PORT = 3000  # where the module's default configuration sends requests
PICTURE = Path(__file__).resolve().parents[1] / "docs" / "demo-graph.svg"


# The sales columns, the base of every graph below. Chained methods change the
# builder they are called on (and return it), so each graph starts from its own
# copy() instead of from SALES itself.
SALES = q.TableBuilder(
    [
        q.sql_column("date", q.DataType.Date, "sales", "date"),
        q.sql_column("region", "String", "sales", "region"),
        q.sql_column("product", "String", "sales", "product"),
        q.sql_column("amount", q.DataType.Float, "sales", "amount"),
        q.sql_column("qty", q.DataType.Int, "sales", "qty"),
    ]
)


def build_graph() -> q.TableBuilder:
    sales = SALES.copy()
    products = q.TableBuilder(
        [
            q.sql_column("product_name", "String", "products", "product"),
            q.sql_column("category", "String", "products", "category"),
            q.sql_column("price", "Float", "products", "price"),
        ]
    )
    return (
        sales.filter(col("date") >= lit_date(datetime.date(2024, 4, 1)))
        .join(products, q.JoinMode.Left, [(col("product"), col("product_name"))], None)
        .with_column("list_value", col("qty") * col("price"))
        .with_column("discount", (col("list_value") - col("amount")) / col("list_value"))
        .with_column(
            "deal",
            when_condition(col("discount") >= lit_float(0.15))
            .then(lit_str("big discount"))
            .when(col("discount") > lit_float(0.0))
            .then(lit_str("discount"))
            .otherwise(lit_str("list price")),
        )
        .group_by(["region", "category", "deal"], [("amount", "sum"), ("qty", "sum")])
        .with_column("amount", col("amount").round(2))
        .sort(["region", {"column": "amount", "order": "desc"}])
    )


def build_partition() -> q.TableBuilder:
    """Three segments of the sales, each with its own fee, unioned back and summed per segment."""
    sales = SALES.copy()
    segments = sales.partition()
    large = segments.create_branch(col("amount") >= lit_float(300.0))
    large.with_column("segment", lit_str("large order")).with_column("fee", col("amount") * lit_float(0.02))
    large.finish_branch()
    small = segments.create_branch(col("qty") <= lit_int(2))
    small.with_column("segment", lit_str("small order")).with_column("fee", lit_float(1.5))
    small.finish_branch()
    # The rows for which neither condition holds (or is null).
    regular = segments.branch_remaining()
    regular.with_column("segment", lit_str("regular")).with_column("fee", col("amount") * lit_float(0.05))
    regular.finish_branch()
    segments.union()
    return (
        sales.with_column("sales", lit_int(1))
        .group_by("segment", [("sales", "sum"), ("amount", "sum"), ("fee", "sum")])
        .with_column("amount", col("amount").round(2))
        .with_column("fee", col("fee").round(2))
    )


def build_unpivot() -> q.TableBuilder:
    """amount and qty of the first three sales of the North region as measure/value rows."""
    first = SALES.copy().filter(col("region") == lit_str("North")).sort(["date"]).limit(3)
    return (
        first.unpivot_builder()
        .add_retained_columns(["date", "product"])
        .add_column_mapping("amount", "value")
        .add_column_mapping("qty", "value")
        .with_write_unpivoted_column_name("measure")
        .into_table()
        .select_columns(["date", "product", "measure", "value"])
    )


def build_breakdown() -> q.TableBuilder:
    """Totals by region, then product, for the two regions with the largest amount; on levels 1 and 2
    (regions, products) the nodes come by amount, descending."""
    by_amount = {"type": "sort", "by": {"column": "amount", "order": "desc"}}
    top_two = {"type": "limit", "limit": 2}
    tree = SALES.copy().breakdown(
        "SALES_TREE",
        ["region", "product"],
        [("amount", "sum")],
        level_operations=[((1, 3), by_amount), ((1, 2), top_two)],
    )
    tree.add_scalar_column("currency", "EUR")
    return (
        tree.to_table_builder()
        .with_column("amount", col("amount").round(2))
        .select_columns(["NODE_ORDER_PATH", "LEVEL_NAME", "NODE_ID", "amount", "currency"])
    )


def same_but_names(a: str, b: str) -> bool:
    masked = re.compile(r"@[A-Za-z0-9]+|-?[0-9]+(?:\.[0-9]+)?")
    return masked.sub("#", a) == masked.sub("#", b)


def save_picture(graph: q.TableBuilder) -> None:
    """Writes the picture unless the one there differs only in the random suffixes of
    generated names (and so in the widths of their boxes), so that running the demo
    leaves a clean checkout clean."""
    picture = quelt_local.show(graph).svg()
    if PICTURE.exists() and same_but_names(PICTURE.read_text(), picture):
        return
    PICTURE.parent.mkdir(exist_ok=True)
    PICTURE.write_text(picture)


def main() -> int:
    print(f"_quelt_rs {q.__version__}")
    graph = build_graph()
    text = graph.build_json()
    print(
        f"graph: {len(json.loads(text))} nodes, {len(text):,} bytes of JSON; "
        f"result columns {graph.list_current_columns()}"
    )
    save_picture(graph)
    print(f"its picture: {PICTURE.relative_to(PICTURE.parents[1])}")

    # Each worker process of the service opens the sample data itself.
    settings = service.Settings(catalog=quelt_local.sample_catalog, workers=2)
    try:
        server, _ = service.start(settings, "127.0.0.1", PORT)
    except OSError as e:
        print(
            f"demo: cannot start the local calculation service on port {PORT}: {e.strerror or e}.\n"
            f"Stop what listens there and run the demo again.",
            file=sys.stderr,
        )
        return 1
    try:
        print(f"\nlocal calculation service over the sample data at {server.url}")
        rows = graph.execute()  # no configuration: the default URL
        print(f"execute() -> {len(rows)} rows as JSON; the first: {rows[0]}\n")
        print('execute(output_format="table"):')
        print(graph.execute(output_format="table"))
        print('execute(output_format="csv"):')
        print(graph.execute(output_format="csv"), end="")
        for title, table in [
            (
                "a partition: large orders, small orders and the rest, each with its fee, summed per segment",
                build_partition(),
            ),
            ("an unpivot: amount and qty of the first three North sales as measure/value rows", build_unpivot()),
        ]:
            print(f"\n{title}:")
            print(table.execute(output_format="table"), end="")
        # The tree's rows in its order: by the numbers of their order paths ("1.2" before "1.10").
        print("\na breakdown by region and product, the top two regions by amount, with a scalar column:")
        with pl.Config(tbl_rows=-1):
            print(quelt_local.in_tree_order(pl.DataFrame(build_breakdown().execute())))
    finally:
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
