"""A profile: a graph computed with the rows each node produced and the time it took."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from . import backends
from .backends import Limits, NodeFigures
from .catalog import Catalog
from .engine import checked, prepare
from .explain import as_graph, shapes
from .progress import Progress, watching

if TYPE_CHECKING:
    import polars as pl


@dataclass(frozen=True)
class Profile:
    """The result of `profile()`: the target's rows and, per node, its rows and seconds.

    `nodes` maps each node the target needs to its `NodeFigures` (`rows`, `seconds`), in
    dependency order; `seconds` is the time of the whole computation. `explain`, `to_dot`,
    `to_mermaid` and `show` print the figures beside the nodes when given the profile; they
    find its nodes by their shapes (`shapes`: each node's digest), so a profile also fits the
    same graph built again under new generated names, and is refused for another graph.
    """

    result: pl.DataFrame
    nodes: dict[str, NodeFigures]
    target: str
    engine: str
    seconds: float
    shapes: dict[str, str] = field(default_factory=dict, repr=False)

    def __repr__(self) -> str:
        return (
            f"<Profile target={self.target!r} nodes={len(self.nodes)} rows={self.result.height} "
            f"seconds={self.seconds:.3f} engine={self.engine!r}>"
        )


def profile(
    graph_or_builder: Any,
    target_node_name: str | None = None,
    params: dict[str, Any] | None = None,
    catalog: Catalog | None = None,
    engine: str | None = None,
    progress: bool | Callable[[Progress], Any] | None = None,
) -> Profile:
    """Computes the graph as `run` does and returns a `Profile`: the result and, per node, its rows and time.

    Every node the target needs is computed and counted, so a profile costs more than a run;
    it tells which node made the rows what they are. `graph_or_builder` is a
    TableBuilder, the graph JSON (text or bytes) or its parsed node list; the other
    arguments are those of `run`.
    """
    backend = backends.choose(engine)
    params, catalog = checked(params, catalog)
    prepared = prepare(as_graph(graph_or_builder), target_node_name)
    start = time.perf_counter()
    with watching(progress):
        frame, figures = backend.profile(prepared, catalog, params, Limits())
    elapsed = time.perf_counter() - start
    ordered = {name: figures[name] for name in prepared.order}
    graph_shapes = shapes(prepared.graph)
    shaped = {name: graph_shapes[name] for name in prepared.order}
    return Profile(frame, ordered, prepared.target, backend.name, elapsed, shaped)
