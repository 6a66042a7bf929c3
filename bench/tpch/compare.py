"""Whether a result has the reference's rows: the same column names, the same rows (floats, decimals and money
within 1e-9 relative), and where the query orders its rows, the same sequence of ORDER BY values."""

from __future__ import annotations

import decimal
import math
from typing import Any

import polars as pl

REL = 1e-9


def _cell(value: Any) -> Any:
    return float(value) if isinstance(value, decimal.Decimal) else value


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is b
        return math.isclose(a, b, rel_tol=REL, abs_tol=REL)
    return a == b


def _rows(frame: pl.DataFrame) -> list[tuple[Any, ...]]:
    return [tuple(_cell(v) for v in row) for row in frame.iter_rows()]


def _sort_key(row: tuple[Any, ...]) -> tuple[Any, ...]:
    # Exact values first, floats last: rows that differ only in the last digits of a float still pair up.
    exact = tuple((v is None, repr(v)) for v in row if not isinstance(v, float))
    return (exact, tuple((v is None, v or 0.0) for v in row if isinstance(v, float)))


def difference(got: pl.DataFrame, want: pl.DataFrame, order: list[str]) -> str | None:
    """None when `got` has `want`'s rows, else what differs first."""
    if got.columns != want.columns:
        return f"columns {got.columns} instead of {want.columns}"
    if got.height != want.height:
        return f"{got.height} rows instead of {want.height}"
    if order:
        got_keys, want_keys = _rows(got.select(order)), _rows(want.select(order))
        for i, (g, w) in enumerate(zip(got_keys, want_keys, strict=True)):
            if not all(map(_same, g, w)):
                return f"row {i} is ordered by {g} instead of {w} ({', '.join(order)})"
    got_rows, want_rows = sorted(_rows(got), key=_sort_key), sorted(_rows(want), key=_sort_key)
    for g, w in zip(got_rows, want_rows, strict=True):
        if not all(map(_same, g, w)):
            return f"row {g} where the reference has {w}"
    return None
