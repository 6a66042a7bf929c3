"""A representative calculation graph over the bundled sample data, computed for real.

The demo builds the graph (sales filtered by date, joined with the product
dimension, computed columns with a rule set, a group-by and a sort), prints its
JSON size and node count, starts the local calculation service on
127.0.0.1:3000 and runs execute() with no configuration at all: the default
URL http://localhost:3000 reaches that service, which computes the rows with
the local engine. The rows are printed as a table, then as CSV.
"""

import datetime
import json
import sys

import _quelt_rs as q
from _quelt_rs import col, lit_date, lit_float, lit_str, when_condition

import quelt_local
from quelt_local import service

PORT = 3000  # where the module's default configuration sends requests


def build_graph() -> q.TableBuilder:
    sales = q.TableBuilder(
        [
            q.sql_column("date", q.DataType.Date, "sales", "date"),
            q.sql_column("region", "String", "sales", "region"),
            q.sql_column("product", "String", "sales", "product"),
            q.sql_column("amount", q.DataType.Float, "sales", "amount"),
            q.sql_column("qty", q.DataType.Int, "sales", "qty"),
        ]
    )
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


def main() -> int:
    print(f"_quelt_rs {q.__version__}")
    graph = build_graph()
    text = graph.build_json()
    print(
        f"graph: {len(json.loads(text))} nodes, {len(text):,} bytes of JSON; "
        f"result columns {graph.list_current_columns()}"
    )

    settings = service.Settings(catalog=quelt_local.sample_catalog())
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
    finally:
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
