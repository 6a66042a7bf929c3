"""The answer formats of the local calculation service: JSON rows, CSV, an aligned text table, Parquet."""

from __future__ import annotations

import io

import polars as pl

MEDIA_TYPES = {
    "application/json": "json",
    "text/csv": "csv",
    "text/plain": "table",
    "application/parquet": "parquet",
}
CONTENT_TYPES = {
    "json": "application/json",
    "csv": "text/csv; charset=utf-8",
    "table": "text/plain; charset=utf-8",
    "parquet": "application/parquet",
}


# Our formats in the order we prefer them when a wildcard leaves the choice to us.
PREFERRED = ["json", "csv", "table", "parquet"]
WILDCARDS = {"*/*": PREFERRED, "application/*": ["json", "parquet"], "text/*": ["csv", "table"]}


def choose(accept: str | None) -> str | None:
    """The format an Accept header asks for: JSON for no header; None when nothing we serve is acceptable.

    Each media range may carry a weight (q=0 to 1; q=0 means "not acceptable"). A format takes the
    weight of the most specific range naming it; the heaviest wins, ties going to the range listed
    first and, within a wildcard, to our order of preference.
    """
    if not accept or not accept.strip():
        return "json"
    weights: dict[str, tuple[float, int, int]] = {}  # format -> (weight, specificity, position)
    for position, item in enumerate(accept.split(",")):
        media, _, parameters = item.partition(";")
        media = media.strip().lower()
        weight = _weight(parameters)
        if weight is None:
            continue
        if media in MEDIA_TYPES:
            matched, specificity = [MEDIA_TYPES[media]], 2
        elif media in WILDCARDS:
            matched, specificity = WILDCARDS[media], 0 if media == "*/*" else 1
        else:
            continue
        for fmt in matched:
            if fmt not in weights or weights[fmt][1] < specificity:
                weights[fmt] = (weight, specificity, position)
    acceptable = [(weight, position, fmt) for fmt, (weight, _, position) in weights.items() if weight > 0]
    if not acceptable:
        return None
    best = max(weight for weight, _, _ in acceptable)
    return min((position, PREFERRED.index(fmt), fmt) for weight, position, fmt in acceptable if weight == best)[2]


def _weight(parameters: str) -> float | None:
    """The q parameter of one media range (1 when absent); None for a malformed one, which is skipped."""
    for parameter in parameters.split(";"):
        name, _, value = parameter.partition("=")
        if name.strip().lower() == "q":
            try:
                weight = float(value.strip())
            except ValueError:
                return None
            return weight if 0 <= weight <= 1 else None
    return 1.0


def plain(frame: pl.DataFrame) -> pl.DataFrame:
    """Dates and date-times as ISO text, non-finite floats as null: what JSON can carry."""
    exprs = []
    for name, dtype in frame.schema.items():
        column = pl.col(name)
        if isinstance(dtype, pl.Datetime):
            exprs.append(column.dt.to_string("%Y-%m-%dT%H:%M:%S%.f"))
        elif dtype == pl.Date:
            exprs.append(column.dt.to_string("%Y-%m-%d"))
        elif dtype.is_float():
            exprs.append(pl.when(column.is_finite()).then(column).otherwise(None))
        else:
            exprs.append(column)
    return frame.select(exprs) if exprs else frame


def encode(frame: pl.DataFrame, fmt: str) -> bytes:
    if fmt == "json":
        # A frame without columns still has its rows: one empty object each.
        rows = plain(frame).write_json() if frame.width else "[" + ",".join(["{}"] * frame.height) + "]"
        return b'{"result":' + rows.encode() + b"}"
    if fmt == "csv":
        return frame.write_csv().encode()
    if fmt == "table":
        return text_table(frame).encode()
    buffer = io.BytesIO()
    frame.write_parquet(buffer)
    return buffer.getvalue()


def text_table(frame: pl.DataFrame) -> str:
    """The frame as an aligned text table: numbers right-aligned, everything else left-aligned."""
    cells = [[("null" if v is None else str(v)) for v in column] for column in frame.get_columns()]
    lines = []
    widths = [max([len(name)] + [len(c) for c in column]) for name, column in zip(frame.columns, cells, strict=False)]
    numeric = [dtype.is_numeric() for dtype in frame.dtypes]
    lines.append(
        "  ".join(
            name.rjust(w) if n else name.ljust(w) for name, w, n in zip(frame.columns, widths, numeric, strict=False)
        )
    )
    lines.append("  ".join("-" * w for w in widths))
    for row in range(frame.height):
        lines.append(
            "  ".join(
                col[row].rjust(w) if n else col[row].ljust(w) for col, w, n in zip(cells, widths, numeric, strict=False)
            )
        )
    lines = [line.rstrip() for line in lines]
    lines.append(f"({frame.height} row{'' if frame.height == 1 else 's'})")
    return "\n".join(lines) + "\n"
