"""The bundled sample data: a small sales data set in an in-memory DuckDB database.

Data views: `sales` (date, region, product, amount, qty) and `products`
(product, category, price). The rows are generated from a fixed seed, so every
call gives the same data.
"""

from __future__ import annotations

import datetime
import random

import duckdb

PRODUCTS = [
    ("Anvil", "Hardware", 42.50),
    ("Bolt Pack", "Hardware", 4.99),
    ("Cable Reel", "Electrical", 18.75),
    ("Desk Lamp", "Electrical", 27.00),
    ("Extension Lead", "Electrical", 12.40),
    ("Fern", "Garden", 9.95),
    ("Garden Hose", "Garden", 24.90),
    ("Hedge Shears", "Garden", 31.20),
]
REGIONS = ["North", "South", "East", "West"]
SALES_ROWS = 240


def sales_rows() -> list[tuple[datetime.date, str, str, float, int]]:
    rng = random.Random(20240501)
    start = datetime.date(2024, 1, 1)
    rows = []
    for _ in range(SALES_ROWS):
        product, _, price = rng.choice(PRODUCTS)
        qty = rng.randint(1, 12)
        discount = rng.choice([1.0, 1.0, 1.0, 0.9, 0.8])
        rows.append(
            (
                start + datetime.timedelta(days=rng.randrange(182)),
                rng.choice(REGIONS),
                product,
                round(price * qty * discount, 2),
                qty,
            )
        )
    rows.sort()
    return rows


def sample_database() -> duckdb.DuckDBPyConnection:
    """A new in-memory DuckDB database holding the sample data views."""
    con = duckdb.connect(":memory:")
    con.execute("CREATE TABLE products (product VARCHAR, category VARCHAR, price DOUBLE)")
    con.executemany("INSERT INTO products VALUES (?, ?, ?)", PRODUCTS)
    con.execute("CREATE TABLE sales (date DATE, region VARCHAR, product VARCHAR, amount DOUBLE, qty INTEGER)")
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?, ?)", sales_rows())
    return con


def sample_catalog():
    """A Catalog over a fresh sample database."""
    from .catalog import Catalog

    return Catalog(sample_database())
