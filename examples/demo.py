"""A representative calculation graph: sales joined with exchange rates,
filtered, enriched with computed columns and summed per region.

The demo prints the graph as JSON, then starts the example calculation service
(examples/calculation_service.py) on 127.0.0.1, points the default
configuration at it and executes the graph there."""

import datetime
import json
import os
import sys
from pathlib import Path

import _quelt_rs as q
from _quelt_rs import col, lit_float, lit_str, when_condition


def build_graph() -> q.TableBuilder:
    sales = q.TableBuilder(
        [
            q.sql_column("order_id", q.DataType.Int, "sales", "order_id"),
            q.sql_column("region", "String", "sales", "region"),
            q.sql_column("amount", q.DataType.Float, "sales", "amount"),
            q.sql_column("currency", "String", "sales", "currency"),
        ]
    )
    rates = q.TableBuilder(
        [
            q.sql_column("rate_currency", "String", "fx_rates", "currency"),
            q.http_column("rate", q.DataType.Float, "fx_service", {"base": "EUR", "as_of": "2024-05-01"}),
        ]
    ).rename("rate_currency", "currency")

    return (
        sales.filter(col("amount") > lit_float(0.0))
        .join(rates, q.JoinMode.Left, [(col("currency"), col("currency"))], None)
        .with_column("amount_eur", col("amount") * col("rate"))
        .with_column(
            "size",
            when_condition(col("amount_eur") >= lit_float(1000.0))
            .then(lit_str("large"))
            .when(col("amount_eur") >= lit_float(100.0))
            .then(lit_str("medium"))
            .otherwise(lit_str("small")),
        )
        .group_by("region", [("amount_eur", "sum")])
        .sort([{"column": "amount_eur", "order": "desc"}])
    )


SHOWN_LINES = 40  # of the graph JSON; the rest is only counted


def print_graph(graph: q.TableBuilder) -> None:
    lines = graph.build_json().splitlines()
    print("\n".join(lines[:SHOWN_LINES]))
    if len(lines) > SHOWN_LINES:
        print(f"  ... ({len(lines) - SHOWN_LINES} more lines, {len(lines)} in all)")


def execute_on_example_service(graph: q.TableBuilder) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from calculation_service import start_service

    server, url = start_service("127.0.0.1", 0)
    try:
        # The default configuration is read from the environment on first use,
        # so this has to be set before the first execute without a config.
        os.environ["QUELT_API_API_URL"] = url
        params = {"year": 2024, "as_of": datetime.date(2024, 5, 1)}
        print(f"\nexample calculation service at {url}")
        print(f"execute(params={params!r}):")
        answer = graph.execute(params=params)
        print(json.dumps(answer, indent=2))
    finally:
        server.shutdown()
        server.server_close()


def main() -> None:
    print(f"_quelt_rs {q.__version__}")
    graph = build_graph()
    print(f"current table: {graph.current_table_name()} -> columns {graph.list_current_columns()}")
    print_graph(graph)
    execute_on_example_service(graph)


if __name__ == "__main__":
    main()
