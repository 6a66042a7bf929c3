"""A breakdown's rows in the order of its tree.

NODE_ORDER_PATH holds a node's place as the orders from the root down, joined by ".":
"1.3.2" is the second child of the third child of the root. Sorted as text, "1.10" comes
before "1.2" as soon as a level has ten children; sorted by its numbers, every node comes
right after its parent and before its next sibling, whatever the number of children.
"""

from __future__ import annotations

import re

import polars as pl

PATH = "NODE_ORDER_PATH"
# ASCII digits only: int() and the engines' casts also take spaces, signs, "_" and other scripts' digits.
FORM = r"^[0-9]+(\.[0-9]+)*$"


def tree_order_key(path: str) -> tuple[int, ...]:
    """The sort key of a NODE_ORDER_PATH: its numbers, so that "1.2" comes before "1.10".

    For rows held as dicts: `sorted(rows, key=lambda r: tree_order_key(r["NODE_ORDER_PATH"]))`.
    A path that is not numbers joined by "." raises ValueError.
    """
    if not isinstance(path, str):
        raise TypeError(f"a NODE_ORDER_PATH is text, not {type(path).__name__}")
    if not re.fullmatch(FORM, path):
        raise ValueError(f"not a NODE_ORDER_PATH: {path!r}")
    return tuple(int(part) for part in path.split("."))


def in_tree_order(rows: pl.DataFrame, path_column: str = PATH) -> pl.DataFrame:
    """A breakdown's result sorted in the order of its tree: by the numbers of `path_column`
    (NODE_ORDER_PATH), each node after its parent and before its next sibling. Rows without
    a path come last; rows with the same path keep their order.
    """
    if path_column not in rows.columns:
        raise ValueError(f"no column {path_column!r} to sort by; the columns are {rows.columns}")
    path = pl.col(path_column).cast(pl.String)
    wrong = rows.filter(path.is_not_null() & ~path.str.contains(FORM)).select(path)
    if wrong.height:
        raise ValueError(f"not a NODE_ORDER_PATH in column {path_column!r}: {wrong.item(0, 0)!r}")
    parts = path.str.split(".")
    # Every number padded to the widest one's digits: the padded paths sort as text in the
    # order of their numbers ("." sorts before the digits, so a parent comes before its children).
    width = rows.select(parts.list.eval(pl.element().str.len_chars()).list.max().max()).item() or 1
    key = parts.list.eval(pl.element().str.zfill(width)).list.join(".")
    return rows.sort(key, nulls_last=True, maintain_order=True)
