"""Writes the small orders data set of docs/getting-started.md into a folder (default: shop).

    python examples/make_orders.py [FOLDER]

- FOLDER/orders.parquet: 600 orders of the first half of 2024 (order_id, order_date,
  customer_id, region, product, quantity, amount);
- FOLDER/customers.csv: the 24 customers (customer_id, name, segment).

The rows come from a fixed seed, so every run writes the same data.
"""

import datetime
import random
import sys
from pathlib import Path

import polars as pl

REGIONS = ["North", "South", "East", "West"]
# product -> list price of one unit
PRODUCTS = {"Desk": 240.0, "Chair": 85.0, "Lamp": 32.0, "Shelf": 120.0, "Monitor": 199.0}
FIRST_NAMES = ["Ada", "Ben", "Cleo", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ines", "Jon", "Kai", "Lena"]
ORDERS = 600


def customers() -> pl.DataFrame:
    ids = list(range(1, 25))
    return pl.DataFrame(
        {
            "customer_id": ids,
            "name": [f"{FIRST_NAMES[(i - 1) % 12]} {'AB'[(i - 1) // 12]}." for i in ids],
            "segment": ["Business" if i % 3 == 0 else "Consumer" for i in ids],
        }
    )


def orders(seed: int = 2024) -> pl.DataFrame:
    rng = random.Random(seed)
    start = datetime.date(2024, 1, 1)
    rows = []
    for order_id in range(1, ORDERS + 1):
        product = rng.choice(list(PRODUCTS))
        quantity = rng.choice([1, 1, 1, 2, 2, 3, 4, 6])
        discount = rng.choice([0.0, 0.0, 0.05, 0.1, 0.2])
        rows.append(
            {
                "order_id": order_id,
                "order_date": start + datetime.timedelta(days=rng.randrange(182)),
                "customer_id": rng.randint(1, 24),
                "region": rng.choice(REGIONS),
                "product": product,
                "quantity": quantity,
                "amount": round(PRODUCTS[product] * quantity * (1 - discount), 2),
            }
        )
    return pl.DataFrame(rows).sort("order_date", "order_id")


def main(folder: str = "shop") -> None:
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    orders().write_parquet(out / "orders.parquet")
    customers().write_csv(out / "customers.csv")
    print(f"wrote {out / 'orders.parquet'} ({ORDERS} orders) and {out / 'customers.csv'} (24 customers)")


if __name__ == "__main__":
    main(*sys.argv[1:2])
