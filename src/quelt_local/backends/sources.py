"""Source columns that every engine reads the same way: HTTP data views and array parameters.

They come from Python (the catalog's callables, the runtime parameters) as Polars values,
converted to their declared types here; each engine then hands them on in its own form.
"""

from __future__ import annotations

import json
from typing import Any

import polars as pl

from ..catalog import Catalog, SourceError, cast_source, http_frame, params_key
from ..errors import GraphError, unknown
from ..plan import N, Node
from . import polars_reason

CONVERSION_ERRORS = (pl.exceptions.PolarsError, pl.exceptions.PanicException, TypeError, ValueError, OverflowError)


def short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def declared(node: Node, series: pl.Series, type_name: str, what: str) -> pl.Series:
    """The series in its declared type; a value that cannot be read is the node's GraphError, naming it."""
    converted, bad = cast_source(series, type_name)
    if bad is not None:
        raise GraphError(f"{what}: the value {short(bad)} cannot be read as {type_name}", node.name, node.kind)
    return converted


class SourceReader:
    """Reads the HTTP views and array parameters of one run; nodes with the same view and params share
    one call of the view."""

    def __init__(self, catalog: Catalog, params: dict[str, Any]):
        self.catalog = catalog
        self.params = params
        self.http_frames: dict[Any, pl.DataFrame] = {}

    def column(self, node: Node) -> tuple[pl.Series, str]:
        """The node's column in its declared type (named after the node's column), and where it comes from."""
        spec: Any = node.spec
        if isinstance(spec, N.HttpValueNode):
            view = spec.data_view_name
            frame = self.http_view(node, spec)
            column = spec.column_name
            if column not in frame.columns:
                raise GraphError(
                    unknown(f"column of HTTP data view '{view}'", column, frame.columns), node.name, node.kind
                )
            what = f"column '{column}' of HTTP data view '{view}'"
            return declared(node, frame[column], spec.data_type, what), f"HTTP data view '{view}'"
        assert isinstance(spec, N.GraphQlArrayParam)
        name = spec.param_name
        if name not in self.params:
            raise GraphError(unknown("runtime parameter", name, self.params), node.name, node.kind)
        values = self.params[name]
        values = values if isinstance(values, list) else [values]
        try:
            series = pl.Series(spec.column(node.name), values, strict=False)
        except CONVERSION_ERRORS as e:
            raise GraphError(
                f"runtime parameter '{name}' is not a list of values: {polars_reason(e)}", node.name, node.kind
            ) from None
        what = f"runtime parameter '{name}'"
        return declared(node, series, spec.data_type, what), what

    def http_view(self, node: Node, spec: N.HttpValueNode) -> pl.DataFrame:
        view = spec.data_view_name
        key = (view, params_key(spec.params))
        frame = self.http_frames.get(key)
        if frame is None:
            fetcher = self.catalog.http_view(view)
            if fetcher is None:
                raise GraphError(unknown("HTTP data view", view, self.catalog.http_view_names), node.name, node.kind)
            try:
                frame = http_frame(fetcher(json.loads(json.dumps(spec.params))))
            except SourceError as e:
                raise GraphError(f"HTTP data view '{view}' {e.reason}", node.name, node.kind) from None
            except Exception as e:
                raise GraphError(
                    f"HTTP data view '{view}' failed: {type(e).__name__}: {e}", node.name, node.kind
                ) from None
            self.http_frames[key] = frame
        return frame
