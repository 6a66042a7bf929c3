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


def choose(accept: str | None) -> str | None:
    """The format an Accept header asks for: the first listed type we serve; JSON for none or */*.

    None when the header lists only types this service does not produce.
    """
    if not accept or not accept.strip():
        return "json"
    for item in accept.split(","):
        media = item.split(";", 1)[0].strip().lower()
        if media in MEDIA_TYPES:
            return MEDIA_TYPES[media]
        if media in ("*/*", "application/*"):
            return "json"
        if media == "text/*":
            return "csv"
    return None


def _plain(frame: pl.DataFrame) -> pl.DataFrame:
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
        rows = _plain(frame).write_json() if frame.width else "[" + ",".join(["{}"] * frame.height) + "]"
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
    widths = [max([len(name)] + [len(c) for c in column]) for name, column in zip(frame.columns, cells)]
    numeric = [dtype.is_numeric() for dtype in frame.dtypes]
    lines.append("  ".join(name.rjust(w) if n else name.ljust(w) for name, w, n in zip(frame.columns, widths, numeric)))
    lines.append("  ".join("-" * w for w in widths))
    for row in range(frame.height):
        lines.append(
            "  ".join(col[row].rjust(w) if n else col[row].ljust(w) for col, w, n in zip(cells, widths, numeric))
        )
    lines = [line.rstrip() for line in lines]
    lines.append(f"({frame.height} row{'' if frame.height == 1 else 's'})")
    return "\n".join(lines) + "\n"
