"""One calculation request, from its body to the answer's bytes: what a worker does.

Everything here runs where the engine runs (a worker process, or a thread of the
service in the in-process mode): the request's JSON is parsed, checked and computed
there, so a body that is costly to parse or a graph that is costly to compute
never weighs on the process that serves HTTP.
"""

from __future__ import annotations

import json
import os
import secrets
import time
import traceback
import unicodedata
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .. import formats
from ..catalog import Catalog
from ..engine import run
from ..errors import GraphError
from ..progress import Progress
from .page import Served, load_json, served, show_pasted, show_served

PARQUET = ".parquet"
# A file name is at most 255 bytes on the file systems we write to; the name gets ".parquet".
MAX_OUTPUT_NAME_BYTES = 255 - len(PARQUET)


class Refused(Exception):
    """An answer other than 200, with its JSON body and extra headers."""

    def __init__(self, status: int, error: str, node: str | None = None, headers: dict[str, str] | None = None):
        super().__init__(error)
        self.status = status
        self.body: dict[str, Any] = {"error": error, "node": node}
        self.headers = headers or {}


@dataclass(frozen=True)
class Job:
    """One calculation: the request body and the answer format chosen from its Accept header.

    `kind` "calculate" is the calculation request; the service page sends "page" (a pasted
    graph: its picture, explanation and first rows, kept in the recent list under `ident`)
    and "picture" (the picture of a served graph, `fmt` "json" for the page or "svg").
    """

    body: bytes
    fmt: str
    kind: str = "calculate"
    ident: str | None = None


@dataclass(frozen=True)
class Answer:
    status: int
    payload: bytes
    content_type: str
    rows: int | None = None
    trace: str | None = None  # a fault's traceback, for the service's log only
    engine_seconds: float | None = None  # the engine's own time, told in a Server-Timing header
    served: Served | None = None  # what the page's recent list keeps of a computed graph

    @classmethod
    def error(cls, status: int, error: str, node: str | None = None, trace: str | None = None) -> Answer:
        body = json.dumps({"error": error, "node": node}).encode()
        return cls(status, body, "application/json", None, trace)


@dataclass(frozen=True)
class Limits:
    """What a calculation may use: `memory_mib` is the worker's cap as configured (for messages),
    `engine_memory` the bytes handed to the engine (a bit below what the cap leaves), `seconds` the
    deadline."""

    memory_mib: int | None
    engine_memory: int | None
    seconds: float | None


def memory_refusal(memory_mib: int | None, detail: str = "") -> Answer:
    cap = f"{memory_mib} MiB" if memory_mib else "the memory of this machine"
    return Answer.error(507, f"the calculation went past the memory limit of {cap}{detail}")


def time_refusal(seconds: float | None, detail: str = "") -> Answer:
    return Answer.error(504, f"the calculation went past the time limit of {seconds:g} seconds{detail}")


def limit_of(error: GraphError) -> str | None:
    """'memory' or 'time' when the engine ended a run at one of its limits (or out of memory)."""
    reason = error.reason.lower()
    if any(text in reason for text in ("memory limit", "more memory than", "out of memory", "memoryerror")):
        return "memory"
    if "time limit" in reason:
        return "time"
    return None


def output_name(name: Any, output_dir: Path | None) -> str:
    """The checked name of the Parquet file that `output` asks for; Refused (400) for any other."""
    shown = json.dumps(name, ensure_ascii=True)[:100]
    if (
        not isinstance(name, str)
        or not name
        or name in (".", "..")
        or any(ch in name for ch in "/\\")
        or name != name.strip()
    ):
        raise Refused(400, f"output must be a plain file name, got {shown}")
    if any(unicodedata.category(ch) in ("Cc", "Cs") for ch in name):
        raise Refused(400, f"output must be a plain file name without control characters, got {shown}")
    try:
        os.fsencode(name)
        size = len(name.encode("utf-8"))
    except UnicodeError:
        raise Refused(400, f"output must be a plain file name that can be written here, got {shown}") from None
    if size > MAX_OUTPUT_NAME_BYTES:
        raise Refused(
            400, f"output must be a plain file name of at most {MAX_OUTPUT_NAME_BYTES} bytes in UTF-8, got {size}"
        )
    if output_dir is None:
        raise Refused(400, "this service has no output folder (--output-dir or output_dir in the catalog)")
    target = output_dir / (name + PARQUET)
    if target.is_dir() or (target.exists() and not target.is_file()):
        raise Refused(400, f"output {shown}: {name}{PARQUET} exists in the output folder and is not a file")
    return name


def parse(body: bytes, output_dir: Path | None) -> tuple[Any, str, dict[str, Any], str | None]:
    """The request's graph nodes, target, params and output name; Refused (400) for a malformed one."""
    try:
        request = load_json(body)
    except GraphError as e:
        raise Refused(400, e.reason) from None
    if not isinstance(request, dict):
        raise Refused(400, "the request body must be a JSON object")
    nodes, target = request.get("graph_nodes"), request.get("target_node_name")
    params, output = request.get("params", {}), request.get("output")
    if not isinstance(nodes, list):
        raise Refused(400, "graph_nodes must be an array of node objects")
    if not isinstance(target, str):
        raise Refused(400, "target_node_name must be a string")
    if not isinstance(params, dict):
        raise Refused(400, "params must be an object")
    if output is not None:
        output = output_name(output, output_dir)
    return nodes, target, params, output


def compute(
    job: Job,
    catalog: Catalog,
    output_dir: Path | None,
    engine: str | None,
    limits: Limits,
    progress: Callable[[Progress], None] | None = None,
) -> Answer:
    """Answers one job, its engine's progress reported to `progress`. Never raises: every fault becomes an answer."""
    try:
        if job.kind == "page":
            assert job.ident is not None
            shown = show_pasted(job.ident, job.body, catalog, engine, limits.engine_memory, limits.seconds)
            return Answer(200, shown.payload, "application/json", shown.rows, served=shown.served)
        if job.kind == "picture":
            payload = show_served(job.body, limits.seconds, job.fmt)
            return Answer(200, payload, "image/svg+xml" if job.fmt == "svg" else "application/json")
        return calculate(job, catalog, output_dir, engine, limits, progress)
    except GraphError as e:  # a graph the page cannot read
        return Answer.error(400, str(e), e.node)
    except Refused as e:
        return Answer.error(e.status, e.body["error"], e.body["node"])
    except MemoryError:
        return memory_refusal(limits.memory_mib)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # an engine panic is a BaseException: answer it, keep serving
        return Answer.error(500, "internal error of the local calculation service", trace=traceback.format_exc())


def calculate(
    job: Job,
    catalog: Catalog,
    output_dir: Path | None,
    engine: str | None,
    limits: Limits,
    progress: Callable[[Progress], None] | None = None,
) -> Answer:
    """Answers one calculation request."""
    nodes, target, params, output = parse(job.body, output_dir)
    try:
        start = time.perf_counter()
        watch = progress if progress is not None else False  # a service draws no bar
        frame = run(nodes, target, params, catalog, engine, limits.engine_memory, limits.seconds, progress=watch)
        seconds = time.perf_counter() - start
    except GraphError as e:
        limit = limit_of(e)
        if limit == "memory":
            return memory_refusal(limits.memory_mib, f": {e}")
        if limit == "time":
            return time_refusal(limits.seconds, f": {e}")
        return Answer.error(400, str(e), e.node)
    if output is not None:
        assert output_dir is not None  # checked with the request, before computing
        write_output(output_dir, output, frame)
    payload = formats.encode(frame, job.fmt)
    kept = served(nodes, target, frame, len(job.body))
    return Answer(200, payload, formats.CONTENT_TYPES[job.fmt], frame.height, engine_seconds=seconds, served=kept)


def write_output(folder: Path, name: str, frame: Any) -> None:
    """Writes the frame as <name>.parquet, replacing any earlier file at once (never half-written)."""
    target = folder / (name + PARQUET)
    if target.resolve().parent != folder.resolve():
        raise Refused(400, "output must be a plain file name")
    partial = folder / f".{secrets.token_hex(8)}.partial"
    try:
        frame.write_parquet(partial)
        os.replace(partial, target)
    except IsADirectoryError:
        raise Refused(400, f"output {name!r}: {name}{PARQUET} exists in the output folder and is not a file") from None
    finally:
        partial.unlink(missing_ok=True)
