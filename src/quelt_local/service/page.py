"""What the service page shows of a graph: its picture, its explanation and its first rows.

The functions here run where calculations run (a worker process, or a thread of the
service in the in-process mode), under the same limits: a graph is parsed and computed
there, and Graphviz's `dot` runs as a child of the worker with a timeout well inside the
calculation's deadline. `Recent` is the page's short list of served calculations, kept by
the process that serves HTTP: each entry holds the graph and the first rows, never the
request's parameters or credentials.
"""

from __future__ import annotations

import json
import secrets
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any

import polars as pl

from .. import formats
from ..engine import run
from ..errors import GraphError
from ..explain import View, collapsed, explain_view, short_name, view
from ..picture import DOT_SECONDS, dot_of, layout, render
from ..plan import parse_graph

PAGE_ROWS = 100  # rows the page shows
MAX_CELL = 500  # characters of one shown value; longer ones are cut
MAX_HEAD_BYTES = 512 * 1024  # the shown rows as JSON; fewer rows past it
MAX_KEPT_GRAPH = 1024 * 1024  # a served calculation's graph is kept for the page up to this size
MAX_EXPLAIN = 2 * 1024 * 1024  # characters of the explanation sent to the page
MAX_PAGE_SVG = 8 * 1024 * 1024  # the largest picture put into the page
# Share of a calculation's deadline that `dot` may take; past it the picture is laid out here.
DOT_SHARE = 0.4
# How many served calculations the page lists by default, and at most.
RECENT = 20
MAX_RECENT = 100


def load_json(body: bytes) -> Any:
    try:
        return json.loads(body)
    except RecursionError:
        raise GraphError("the request body is nested too deeply") from None
    except ValueError as e:
        raise GraphError(f"the request body is not valid JSON: {e}") from None


def as_json(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, default=str).encode()


# ------------------------------------------------------------------ served calculations


@dataclass(frozen=True)
class Served:
    """What the page keeps of one computed graph: the graph and target (as the JSON of a
    calculation request without its params) and the first rows (`head`, see `head_of`)."""

    target: str
    nodes: int
    rows: int
    graph: bytes
    head: bytes


def clip(value: Any) -> Any:
    if isinstance(value, str) and len(value) > MAX_CELL:
        return value[: MAX_CELL - 1] + "…"
    return value


def head_of(frame: pl.DataFrame) -> bytes:
    """The first rows as JSON: {"columns", "types", "rows" (lists of values), "total"}, at most
    `MAX_HEAD_BYTES` (fewer rows when the first ones hold much text)."""
    shown = formats.plain(frame.head(PAGE_ROWS))
    rows = [[clip(v) for v in row] for row in shown.rows()] if frame.width else []
    columns, types = frame.columns, [str(t) for t in frame.dtypes]
    while True:
        data = as_json({"columns": columns, "types": types, "rows": rows, "total": frame.height})
        if len(data) <= MAX_HEAD_BYTES or not rows:
            return data
        rows = rows[: len(rows) // 2]


def served(nodes: list[Any], target: str, frame: pl.DataFrame, body_size: int) -> Served | None:
    """The page's record of a computed graph; None for a graph too large to keep."""
    if body_size > 4 * MAX_KEPT_GRAPH:  # the graph is most of a body: not worth writing out
        return None
    graph = as_json({"graph_nodes": nodes, "target_node_name": target})
    if len(graph) > MAX_KEPT_GRAPH:
        return None
    return Served(target, len(nodes), frame.height, graph, head_of(frame))


class Recent:
    """The last served calculations, newest first, at most `size`; each under a random id."""

    def __init__(self, size: int):
        self.size = size
        self._entries: OrderedDict[str, tuple[Served, float]] = OrderedDict()

    @staticmethod
    def new_id() -> str:
        return secrets.token_hex(8)

    def add(self, ident: str, entry: Served) -> None:
        if self.size <= 0:
            return
        self._entries[ident] = (entry, time.time())
        self._entries.move_to_end(ident, last=False)
        while len(self._entries) > self.size:
            self._entries.popitem()

    def get(self, ident: str) -> Served | None:
        found = self._entries.get(ident)
        return found[0] if found is not None else None

    def listing(self) -> list[dict[str, Any]]:
        return [
            {
                "id": ident,
                "target": s.target,
                "short": short_name(s.target),
                "nodes": s.nodes,
                "rows": s.rows,
                "served_at": at,
            }
            for ident, (s, at) in self._entries.items()
        ]


# ------------------------------------------------------------------------ the page's answers


def dot_seconds(seconds: float | None) -> float:
    return DOT_SECONDS if seconds is None else min(DOT_SECONDS, seconds * DOT_SHARE)


def svg_of(v: View, seconds: float | None) -> tuple[str, str, str | None]:
    """The picture as `show` draws it: Graphviz's SVG, else the one laid out here; who drew it and why not dot."""
    svg, why_not = render(dot_of(v), dot_seconds(seconds))
    if svg is not None:
        return svg, "graphviz", None
    return layout(v), "quelt_local", why_not


def bounded_svg(drawn: str) -> tuple[str | None, str | None]:
    if len(drawn) > MAX_PAGE_SVG:
        return None, f"the picture is {len(drawn):,} bytes, more than the page shows ({MAX_PAGE_SVG:,})"
    return drawn, None


def bounded_text(text: str) -> str:
    return text if len(text) <= MAX_EXPLAIN else text[:MAX_EXPLAIN] + "\n… (the rest is cut)\n"


def picture(v: View, seconds: float | None) -> dict[str, Any]:
    """The picture and explanation of a view, bounded in size for the page: each builder call
    (breakdown, partition) as one box, and, when there are calls, also with their nodes inside
    ("svg_expanded", "explain_expanded"), which the page shows on a click. The two drawings
    share the time `dot` may take."""
    calls = collapsed(v)
    share = seconds if seconds is None or calls is v else seconds / 2
    drawn, drawn_by, why_not = svg_of(calls, share)
    svg, too_large = bounded_svg(drawn)
    note = too_large or why_not
    svg_expanded = explain_expanded = None
    if calls is not v:
        svg_expanded, _ = bounded_svg(svg_of(v, share)[0])
        explain_expanded = bounded_text(explain_view(v, expand=True))
    target = v.nodes[v.target]
    return {
        "target": v.target,
        "short": target.short,
        "nodes": len(v.nodes),
        "explain": bounded_text(explain_view(v)),
        "svg": svg,
        "drawn_by": drawn_by,
        "note": note,
        "svg_expanded": svg_expanded,
        "explain_expanded": explain_expanded,
    }


def page_payload(
    ident: str | None,
    shown: bytes,
    result: bytes | None,
    error: str | None = None,
    node: str | None = None,
    graph: bytes | None = None,
) -> bytes:
    """The page's answer for a graph: its id in the recent list, picture, rows or the error that stopped
    them, and for a listed calculation its graph and target (`graph`, as `Served` keeps them)."""
    return (
        b'{"id":'
        + as_json(ident)
        + b',"graph":'
        + (graph if graph is not None else b"null")
        + b',"picture":'
        + shown
        + b',"result":'
        + (result if result is not None else b"null")
        + b',"error":'
        + as_json(error)
        + b',"node":'
        + as_json(node)
        + b"}"
    )


def pasted(body: bytes) -> tuple[list[Any], str | None, dict[str, Any]]:
    """The graph nodes, target and params of what the page sends: {"graph": text, "target_node_name": name or null}.

    The text is the JSON that build_json() prints (a list of nodes) or a calculation request
    ({"graph_nodes", "target_node_name", "params"}); a target given beside it wins."""
    request = load_json(body)
    if not isinstance(request, dict) or not isinstance(request.get("graph"), str):
        raise GraphError('the page sends {"graph": the graph JSON as text, "target_node_name": a name or null}')
    target = request.get("target_node_name")
    if target is not None and not isinstance(target, str):
        raise GraphError("target_node_name must be a string or null")
    graph = load_json(request["graph"].encode())
    params: Any = {}
    if isinstance(graph, dict):
        if not isinstance(graph.get("graph_nodes"), list):
            raise GraphError("a calculation request needs graph_nodes, an array of node objects")
        target = target or graph.get("target_node_name")
        params = graph.get("params", {})
        graph = graph["graph_nodes"]
    if not isinstance(graph, list):
        raise GraphError("the graph must be a JSON array of node objects (what build_json() prints)")
    if not isinstance(params, dict):
        raise GraphError("params must be an object")
    return graph, target or None, params


@dataclass(frozen=True)
class Shown:
    payload: bytes
    served: Served | None
    rows: int | None


def show_pasted(
    ident: str, body: bytes, catalog: Any, engine: str | None, memory: int | None, seconds: float | None
) -> Shown:
    """A pasted graph: its picture and explanation, then its first rows (or why they could not be computed).

    GraphError when the graph cannot even be read; the picture and the time it took come out
    of the calculation's time, the rest is the engine's."""
    start = time.monotonic()
    nodes, target, params = pasted(body)
    graph = parse_graph(nodes)
    v = view(graph, target)
    shown = as_json(picture(v, seconds))
    left = None if seconds is None else max(seconds - (time.monotonic() - start), 0.001)
    try:
        frame = run(graph, v.target, params, catalog, engine, memory, left)
    except GraphError as e:
        return Shown(page_payload(None, shown, None, str(e), e.node), None, None)
    record = served(nodes, v.target, frame, len(body))
    kept = ident if record is not None else None
    return Shown(page_payload(kept, shown, record.head if record else head_of(frame)), record, frame.height)


def show_served(graph: bytes, seconds: float | None, fmt: str) -> bytes:
    """The picture of a served calculation: as SVG (`fmt` "svg") or the page's picture JSON."""
    request = load_json(graph)
    v = view(parse_graph(request["graph_nodes"]), request["target_node_name"])
    if fmt == "svg":
        return svg_of(collapsed(v), seconds)[0].encode()
    return as_json(picture(v, seconds))
