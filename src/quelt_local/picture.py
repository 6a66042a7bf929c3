"""Pictures of a graph: Graphviz DOT, Mermaid, and an SVG drawn here when Graphviz is missing.

One box per node (its kind, readable name and output columns, and its rows and time when
given a profile), an arrow per input, and the branches of each fork (the levels of a
breakdown) grouped. `show` returns an object that Jupyter draws: Graphviz's `dot`
renders the SVG; where `dot` is missing (or fails) the picture is laid out here, in
layers by dependency depth, and shown as an HTML page with the Mermaid and DOT text
beside it. Nothing is loaded from elsewhere.
"""

from __future__ import annotations

import html
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .errors import GraphError
from .explain import Cluster, NodeView, View, collapsed, explain_view, figures_text, view

if TYPE_CHECKING:
    from .profile import Profile

MAX_COLUMNS = 8  # columns listed in a box; the rest are counted
MAX_LINE = 60  # characters of one line of a box
DOT_SECONDS = 60  # Graphviz's time for one picture

COLORS = {
    "SqlValueNode": "#dbeafe",
    "GraphQlArrayParam": "#dbeafe",
    "HttpValueNode": "#dbeafe",
    "Table": "#ffffff",
    "Join": "#fef3c7",
    "Fork": "#f3e8ff",
    "GroupBy": "#dcfce7",
    "Union": "#ede9fe",
    "Unpivot": "#fce7f3",
    "DerivedNode": "#e0f2fe",
    "breakdown": "#fef9c3",
    "partition": "#f3e8ff",
}
ERROR_COLOR = "#fecaca"


def clip(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= MAX_LINE else text[: MAX_LINE - 1] + "…"


def box_lines(node: NodeView) -> list[str]:
    """The text of a node's box: kind, name (and what a builder call does), columns, then its figures or fault."""
    lines = [node.kind, clip(node.short)]
    if node.step is not None:
        lines.append(clip(node.step.summary))
    if node.error is not None:
        lines.append(clip(f"columns unknown: {node.error}"))
    elif node.columns is not None:
        columns = list(node.columns.items())
        lines.extend(clip(f"{c}: {t}") for c, t in columns[:MAX_COLUMNS])
        if len(columns) > MAX_COLUMNS:
            lines.append(f"… {len(columns) - MAX_COLUMNS} more columns")
    if node.figures is not None:
        lines.append(figures_text(node.figures))
    return lines


def color(node: NodeView) -> str:
    return ERROR_COLOR if node.error is not None else COLORS.get(node.kind, "#ffffff")


def grouped(v: View, node: Callable[[str], str], opening: Callable[[str, Cluster], str], closing: str) -> list[str]:
    """The lines of the nodes, those of each cluster between its opening and closing line, nested."""
    clusters, outer = v.groups()
    out = [f"  {node(n)}" for n in outer]
    # Depth first; each cluster's id tells its place: c0, c0_1, ...
    stack = [(f"c{i}", c, 1) for i, c in reversed(list(enumerate(clusters)))]
    depth = 0
    while stack:
        ident, cluster, level = stack.pop()
        for closed in range(depth, level - 1, -1):
            out.append("  " * closed + closing)
        pad = "  " * level
        out.append(pad + opening(ident, cluster))
        out.extend(f"{pad}  {node(n)}" for n in cluster.nodes)
        depth = level
        stack.extend((f"{ident}_{i}", c, level + 1) for i, c in reversed(list(enumerate(cluster.children))))
    out.extend("  " * closed + closing for closed in range(depth, 0, -1))
    return out


# ------------------------------------------------------------------------------- DOT


def dot_text(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", " ")


def dot_of(v: View) -> str:
    ids = {name: f"n{i}" for i, name in enumerate(v.nodes)}
    out = [
        "digraph quelt {",
        '  graph [rankdir=TB, fontname="Helvetica", fontsize=11, nodesep=0.3, ranksep=0.45];',
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=10, margin="0.12,0.06"];',
        '  edge [color="#555555", arrowsize=0.7];',
    ]
    out += grouped(
        v,
        lambda n: dot_node(ids[n], v.nodes[n], n == v.target),
        lambda ident, c: (
            f'subgraph cluster_{ident} {{ label="{dot_text(c.label)}"; style="rounded,dashed";'
            + (' class="step";' if c.step else "")
        ),
        "}",
    )
    out.extend(f"  {ids[a]} -> {ids[b]};" for a, b in v.edges())
    out.append("}")
    return "\n".join(out) + "\n"


def dot_node(ident: str, node: NodeView, target: bool) -> str:
    lines = box_lines(node)
    label = dot_text(lines[0]) + "\\n" + "".join(dot_text(line) + "\\l" for line in lines[1:])
    extra = ", penwidth=2" if target else ""
    if node.error is not None:
        extra += ', color="#b91c1c"'
    if node.step is not None:
        extra += ', class="step"'  # the page expands the picture on a click on it
    return f'{ident} [label="{label}", tooltip="{dot_text(node.name)}", fillcolor="{color(node)}"{extra}];'


def shown(v: View, expand: bool) -> View:
    return v if expand else collapsed(v)


def to_dot(
    graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None, expand: bool = False
) -> str:
    """The graph as Graphviz DOT: one box per node (kind, name, columns), an arrow per input.

    One builder call (a breakdown, a partition) is one box with the call, its name and
    what it computes; with `expand=True` its nodes are drawn inside a cluster labelled
    so. Each fork's branches are subgraph clusters (a breakdown's levels are named so);
    the target has a thick border, a node whose columns cannot be worked out is red. Each
    box's tooltip is the node's full name. Arguments as for `explain`.
    """
    return dot_of(shown(view(graph_or_builder, target_node_name, profile), expand))


# --------------------------------------------------------------------------- Mermaid


def mermaid_text(text: str) -> str:
    for plain, code in (("#", "#35;"), ("&", "#amp;"), ('"', "#quot;"), ("<", "#lt;"), (">", "#gt;")):
        text = text.replace(plain, code)
    return " ".join(text.split())


def mermaid_of(v: View) -> str:
    ids = {name: f"n{i}" for i, name in enumerate(v.nodes)}
    out = ["flowchart TD"]
    out += grouped(
        v,
        lambda n: mermaid_node(ids[n], v.nodes[n]),
        lambda ident, c: f'subgraph {ident}["{mermaid_text(c.label)}"]',
        "end",
    )
    out.extend(f"  {ids[a]} --> {ids[b]}" for a, b in v.edges())
    for name, node in v.nodes.items():
        style = f"fill:{color(node)},stroke:{'#b91c1c' if node.error else '#333333'}"
        if name == v.target:
            style += ",stroke-width:3px"
        out.append(f"  style {ids[name]} {style}")
    return "\n".join(out) + "\n"


def mermaid_node(ident: str, node: NodeView) -> str:
    lines = box_lines(node)
    label = "<b>" + mermaid_text(lines[0]) + "</b><br/>" + "<br/>".join(mermaid_text(line) for line in lines[1:])
    return f'{ident}["{label}"]'


def to_mermaid(
    graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None, expand: bool = False
) -> str:
    """The graph as a Mermaid flowchart: the boxes, arrows and groups of `to_dot`. Arguments as for `to_dot`."""
    return mermaid_of(shown(view(graph_or_builder, target_node_name, profile), expand))


# ------------------------------------------------------------- the SVG drawn here

CHAR_WIDTH, LINE_HEIGHT, PAD, GAP, RANK_GAP = 6.6, 14.0, 8.0, 24.0, 44.0
ARROW = (
    '<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
    'orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" fill="#555"/></marker></defs>'
)


def layout(v: View) -> str:
    """An SVG of the graph laid out in layers: each node one layer below its deepest input.

    Within a layer, nodes are ordered by the mean position of their inputs (two sweeps),
    which keeps most arrows short; boxes are centred per layer; arrows are straight.
    """
    rank: dict[str, int] = {}
    for name, node in v.nodes.items():
        rank[name] = 1 + max((rank[i] for i in node.inputs), default=-1)
    layers: list[list[str]] = [[] for _ in range(max(rank.values(), default=-1) + 1)]
    for name in v.nodes:
        layers[rank[name]].append(name)
    place = {name: float(i) for layer in layers for i, name in enumerate(layer)}
    for _ in range(2):
        for layer in layers[1:]:
            layer.sort(key=lambda n: sum(place[i] for i in v.nodes[n].inputs) / max(len(v.nodes[n].inputs), 1))
            place.update({name: float(i) for i, name in enumerate(layer)})
    lines = {name: box_lines(node) for name, node in v.nodes.items()}
    size = {
        name: (max(len(x) for x in text) * CHAR_WIDTH + 2 * PAD, len(text) * LINE_HEIGHT + 2 * PAD)
        for name, text in lines.items()
    }
    widths = [sum(size[n][0] for n in layer) + GAP * (len(layer) - 1) for layer in layers]
    total_width = max(widths, default=0) + 2 * GAP
    box: dict[str, tuple[float, float, float, float]] = {}
    y = GAP / 2
    for layer, width in zip(layers, widths, strict=True):
        x = (total_width - width) / 2
        for name in layer:
            w, h = size[name]
            box[name] = (x, y, w, h)
            x += w + GAP
        y += max(size[n][1] for n in layer) + RANK_GAP
    out = [
        (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width:.0f}" height="{y:.0f}" '
            f'viewBox="0 0 {total_width:.0f} {y:.0f}" font-family="Helvetica, Arial, sans-serif" font-size="11">'
        ),
        ARROW,
    ]
    for a, b in v.edges():
        ax, ay, aw, ah = box[a]
        bx, by, bw, _ = box[b]
        out.append(
            f'<line x1="{ax + aw / 2:.1f}" y1="{ay + ah:.1f}" x2="{bx + bw / 2:.1f}" y2="{by:.1f}" '
            'stroke="#555" marker-end="url(#arrow)"/>'
        )
    for name, node in v.nodes.items():
        x, y0, w, h = box[name]
        stroke = "#b91c1c" if node.error else "#333"
        border = 2.5 if name == v.target else 1.0
        kind = "node step" if node.step is not None else "node"
        out.append(f'<g class="{kind}"><title>{html.escape(name)}</title>')
        out.append(
            f'<rect x="{x:.1f}" y="{y0:.1f}" width="{w:.1f}" height="{h:.1f}" rx="6" '
            f'fill="{color(node)}" stroke="{stroke}" stroke-width="{border}"/>'
        )
        for i, text in enumerate(lines[name]):
            weight = ' font-weight="bold"' if i == 0 else ""
            ty = y0 + PAD + (i + 0.8) * LINE_HEIGHT
            out.append(f'<text x="{x + PAD:.1f}" y="{ty:.1f}"{weight}>{html.escape(text)}</text>')
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


# ----------------------------------------------------------------------------- show


class Picture:
    """A picture of a graph that Jupyter draws (see `show`).

    `dot` and `mermaid` hold its DOT and Mermaid text; `svg()` gives the SVG (from
    Graphviz's `dot` where it works, else laid out here) and `save(path)` writes it.
    """

    def __init__(self, v: View):
        self._view = v
        self.dot = dot_of(v)
        self.mermaid = mermaid_of(v)
        self._graphviz: str | None = None
        self._why_not: str | None = None

    def graphviz_svg(self) -> str | None:
        """The SVG rendered by Graphviz's `dot`; None (and the reason kept) when it is missing or fails."""
        if self._graphviz is None and self._why_not is None:
            self._graphviz, self._why_not = render(self.dot)
        return self._graphviz

    def svg(self) -> str:
        svg = self.graphviz_svg()
        return svg if svg is not None else layout(self._view)

    def save(self, path: str | Path) -> None:
        Path(path).write_text(self.svg(), encoding="utf-8")

    def _repr_svg_(self) -> str | None:
        return self.graphviz_svg()

    def _repr_html_(self) -> str | None:
        if self.graphviz_svg() is not None:
            return None  # the SVG above is the picture
        return (
            '<div class="quelt-graph">'
            f"<p><small>Drawn without Graphviz ({html.escape(self._why_not or '')}).</small></p>"
            f"{layout(self._view)}"
            f"<details><summary>Mermaid</summary><pre>{html.escape(self.mermaid)}</pre></details>"
            f"<details><summary>DOT</summary><pre>{html.escape(self.dot)}</pre></details>"
            "</div>"
        )

    def __repr__(self) -> str:
        return f"<Picture of {self._view.target!r}: {len(self._view.nodes)} nodes>"


def render(dot: str, seconds: float = DOT_SECONDS) -> tuple[str | None, str | None]:
    """Graphviz's SVG of `dot`, or None and the reason; `dot` is killed after `seconds`."""
    program = shutil.which("dot")
    if program is None:
        return None, "Graphviz's dot is not installed"
    try:
        done = subprocess.run([program, "-Tsvg"], input=dot.encode(), capture_output=True, timeout=seconds, check=False)
    except subprocess.TimeoutExpired:
        return None, f"dot took more than {seconds:g} seconds"
    except OSError as e:
        return None, f"dot cannot run: {e}"
    if done.returncode != 0:
        reason = done.stderr.decode(errors="replace").strip().splitlines()
        return None, "dot failed: " + (reason[0] if reason else f"exit status {done.returncode}")
    return done.stdout.decode("utf-8", errors="replace"), None


def show(
    graph_or_builder: Any, target_node_name: str | None = None, profile: Profile | None = None, expand: bool = False
) -> Picture:
    """A picture of the graph for Jupyter: the SVG of Graphviz's `dot`, or, where `dot` is missing,
    an HTML page with the picture laid out here and the Mermaid and DOT text. Arguments as for `to_dot`."""
    return Picture(shown(view(graph_or_builder, target_node_name, profile), expand))


def command(graph_path: str, target_node_name: str | None, svg_path: str | None, expand: bool = False) -> int:
    """python -m quelt_local explain: prints the explanation, writes the picture; the exit status."""
    try:
        text = sys.stdin.buffer.read() if graph_path == "-" else Path(graph_path).read_bytes()
    except OSError as e:
        print(f"quelt-local: cannot read the graph: {e}", file=sys.stderr)
        return 2
    try:
        v = view(text, target_node_name)
    except GraphError as e:
        print(f"quelt-local: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(explain_view(v, expand))
    if svg_path is not None:
        try:
            Picture(shown(v, expand)).save(svg_path)
        except OSError as e:
            print(f"quelt-local: cannot write the picture: {e}", file=sys.stderr)
            return 2
    return 0
