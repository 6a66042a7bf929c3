"""A representative calculation graph: sales joined with exchange rates,
filtered, enriched with computed columns and summed per region."""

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


def main() -> None:
    print(f"_quelt_rs {q.__version__}")
    graph = build_graph()
    print(f"current table: {graph.current_table_name()} -> columns {graph.list_current_columns()}")
    print(graph.build_json())


if __name__ == "__main__":
    main()
