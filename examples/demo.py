"""Source columns of a small sales calculation, as the module sees them."""

import datetime as dt

import _quelt_rs as q


def main() -> None:
    print(f"_quelt_rs {q.__version__}")
    columns = [
        q.sql_column("amount", q.DataType.Float, "sales", "SUM(x)"),
        q.sql_column("region", "String", "sales", "region"),
        q.http_column(
            "fx_rate",
            q.DataType.Float,
            "exchange_rates",
            {"currency": "EUR", "as_of": dt.date(2024, 5, 1), "pages": [1, 2], "limit": 100},
        ),
    ]
    for column in columns:
        print()
        print(repr(column))
        for key, value in column.to_dict().items():
            print(f"  {key}: {value!r}")

    meta = q.NodeMetadata(exclude_from_output=True, source="user")
    print()
    print(meta)


if __name__ == "__main__":
    main()
