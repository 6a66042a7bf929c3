"""Command line of the local calculation service: python -m quelt_local serve [options].

python -m quelt_local explain graph.json [--svg out.svg] [--target NAME] [--expand] prints what a graph computes.
python -m quelt_local run graph.json --catalog data.duckdb [--format csv] [--output FILE] computes it.
"""

from __future__ import annotations

import argparse
import functools
import json
import logging
import math
import os
import socket
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import duckdb

from . import backends, formats, picture, service
from .backends.spark import SPARK_MASTER, SPARK_REMOTE
from .catalog import Catalog, quote
from .engine import run as compute
from .errors import GraphError
from .sample import sample_catalog
from .service.page import MAX_RECENT, RECENT
from .service.settings import DEFAULT_GRACE_SECONDS, DEFAULT_MAX_CONNECTIONS, MIN_MEMORY_MIB, default_memory_mib


def number(kind: Callable[[str], float], least: float, most: float | None = None, above: bool = False):
    """An argparse type: a finite number of `kind` from `least` (or above it) up to `most`."""

    def parse(text: str) -> float:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a {'whole ' if kind is int else ''}number") from None
        if not math.isfinite(value) or (value <= least if above else value < least):
            bound = f"above {least:g}" if above else f"at least {least:g}"
            raise argparse.ArgumentTypeError(f"{text!r}: must be a finite number {bound}")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"{text!r}: must be at most {most:g}")
        return value

    parse.__name__ = kind.__name__  # argparse names the type in its messages
    return parse


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quelt-local", description="The local calculation service.")
    commands = p.add_subparsers(dest="command", required=True)
    serve = commands.add_parser(
        "serve",
        help="serve POST /calculate/single with the local engine",
        description="Serves POST /calculate/single, computed by the local engine over a catalog file or the "
        "bundled sample data, in worker processes bounded in memory and time. Secrets can come from the "
        "environment instead of the command line: QUELT_LOCAL_TOKEN and QUELT_LOCAL_CLIENT_SECRET.",
    )
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument(
        "--port", type=number(int, 0, 65535), default=3000, help="port (default 3000; 0 picks a free one)"
    )
    serve.add_argument(
        "--allow-host",
        action="append",
        default=[],
        metavar="NAME",
        help="without a token, also answer requests for this host name or address (besides localhost, "
        "127.0.0.1 and [::1]); may be repeated",
    )
    serve.add_argument(
        "--no-token-on-network",
        action="store_true",
        help="listen on an address other machines reach without a token: anyone who reaches it can compute",
    )
    serve.add_argument("--catalog", help="catalog TOML file (default: the bundled sample data)")
    serve.add_argument("--output-dir", help="folder for the 'output' writer (overrides the catalog's output_dir)")
    serve.add_argument(
        "--token", default=os.environ.get("QUELT_LOCAL_TOKEN"), help="require Authorization: Bearer TOKEN (or TOKEN)"
    )
    serve.add_argument("--client-id", help="serve POST /oauth/token for this client (client-credentials grant)")
    serve.add_argument(
        "--client-secret", default=os.environ.get("QUELT_LOCAL_CLIENT_SECRET"), help="the client's secret"
    )
    positive = number(float, 0, above=True)
    limits: list[tuple[str, Callable[[str], float], float, str]] = [
        ("--token-lifetime", number(int, 1), 3600, "seconds an issued token stays valid (default 3600)"),
        ("--max-body-mib", positive, 64, "largest request body (default 64 MiB)"),
        ("--read-timeout", positive, 30, "seconds a client may take to send a whole request (default 30)"),
        (
            "--workers",
            number(int, 1),
            os.cpu_count() or 1,
            "worker processes computing calculations (default: the number of cores)",
        ),
        (
            "--max-memory-mib",
            number(int, MIN_MEMORY_MIB),
            default_memory_mib(),
            "address space of each worker in MiB (default: a quarter of the machine's memory)",
        ),
        ("--max-seconds", positive, 300, "seconds one calculation may take (default 300)"),
        (
            "--max-connections",
            number(int, 1),
            DEFAULT_MAX_CONNECTIONS,
            f"connections served at once; more get 503 (default {DEFAULT_MAX_CONNECTIONS})",
        ),
        (
            "--grace-seconds",
            positive,
            DEFAULT_GRACE_SECONDS,
            f"on SIGTERM, how long running calculations may finish (default {DEFAULT_GRACE_SECONDS:g})",
        ),
        (
            "--recent",
            number(int, 0, MAX_RECENT),
            RECENT,
            f"computed graphs the page at / lists, at most {MAX_RECENT} (default {RECENT}; 0: none)",
        ),
    ]
    for flag, kind, default, text in limits:
        serve.add_argument(flag, type=kind, default=default, help=text)
    serve.add_argument("--engine", choices=backends.names(), help="the engine (default: the engine's default)")
    cluster = serve.add_mutually_exclusive_group()
    cluster.add_argument(
        "--spark-master", help="with --engine spark: the master URL of a classic session (default local[*])"
    )
    cluster.add_argument("--spark-remote", help="with --engine spark: a Spark Connect server, sc://host:port")
    explain = commands.add_parser(
        "explain",
        help="print what a graph computes, node by node; draw it as SVG",
        description="Prints the nodes a graph's target needs, what each does and the columns it outputs, "
        "without computing rows.",
    )
    explain.add_argument("graph", help="the graph JSON file (as build_json() prints it); - reads standard input")
    explain.add_argument("--target", help="the node to explain (default: the last node)")
    explain.add_argument("--svg", help="also write the graph's picture to this SVG file")
    explain.add_argument(
        "--expand", action="store_true", help="show the nodes inside each builder call (breakdown, partition) too"
    )
    run = commands.add_parser(
        "run",
        help="compute a graph and write its rows",
        description="Computes a graph file (as build_json() prints it) or a calculation request "
        '({"graph_nodes": …, "target_node_name": …, "params": …}) against a catalog and writes the target\'s rows. '
        "Ctrl-C stops it at once (exit status 130).",
    )
    run.add_argument("graph", help="the graph or calculation request JSON file; - reads standard input")
    run.add_argument(
        "--catalog",
        action="append",
        default=[],
        metavar="FILE",
        help="a DuckDB database, a catalog TOML file (as serve takes), or Parquet or CSV files, each a data view "
        "named after the file (without its extension); may be repeated for files (default: no data views)",
    )
    run.add_argument("--target", help="the node to compute (default: the request's target, else the last node)")
    run.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a runtime parameter; VALUE is JSON (a list of values) or else text; may be repeated",
    )
    run.add_argument("--engine", choices=backends.names(), help="the engine (default: the engine's default)")
    run.add_argument(
        "--format",
        choices=list(formats.CONTENT_TYPES),
        help="how to write the rows (default: from the --output file's extension, else a text table on a "
        "terminal and CSV otherwise)",
    )
    run.add_argument("--output", metavar="FILE", help="write the rows to this file (default: standard output)")
    run.add_argument("--timeout", type=number(float, 0, above=True), help="seconds the run may take")
    return p


# Formats a file's extension names.
EXTENSIONS = {".csv": "csv", ".json": "json", ".parquet": "parquet", ".txt": "table"}
# Files whose rows a run reads as a data view, by how DuckDB reads them.
FILE_READERS = {".parquet": "read_parquet", ".csv": "read_csv"}


def run_command(args: argparse.Namespace) -> int:
    """python -m quelt_local run: computes the graph, writes its rows; the exit status."""
    try:
        text = sys.stdin.buffer.read() if args.graph == "-" else Path(args.graph).read_bytes()
    except OSError as e:
        return failed(f"cannot read the graph: {e}", 2)
    params: dict[str, Any] = {}
    for item in args.param:
        name, equals, value = item.partition("=")
        if not equals or not name:
            return failed(f"--param {item!r}: give NAME=VALUE", 2)
        try:
            params[name] = json.loads(value)
        except ValueError:
            params[name] = value
    fmt = args.format or EXTENSIONS.get(Path(args.output).suffix.lower() if args.output else "")
    if fmt is None:
        fmt = "table" if args.output is None and sys.stdout.isatty() else "csv"
    try:
        graph: Any = json.loads(text)
    except ValueError as e:
        return failed(f"the graph is not JSON: {e}", 1)
    target = args.target
    if isinstance(graph, dict) and "graph_nodes" in graph:  # a calculation request
        request = graph
        graph = request["graph_nodes"]
        if target is None:
            target = request.get("target_node_name")
        given = request.get("params", {})
        if not isinstance(given, dict):
            return failed("the request's params must be an object", 1)
        params = {**given, **params}
    try:
        catalog = open_catalog(args.catalog)
    except (OSError, ValueError, duckdb.Error) as e:
        return failed(f"--catalog: cannot load the catalog: {e}", 2)
    try:
        frame = compute(graph, target, params, catalog, args.engine, timeout=args.timeout)
    except GraphError as e:
        return failed(str(e), 1)
    finally:
        catalog.close()
    payload = formats.encode(frame, fmt) + (b"\n" if fmt == "json" else b"")
    try:
        if args.output is None:
            sys.stdout.buffer.write(payload)
            sys.stdout.buffer.flush()
        else:
            write_file(Path(args.output), payload)
    except BrokenPipeError:  # the reader (head, less) needed no more
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as e:
        return failed(f"cannot write {args.output}: {e.strerror or e}", 2)
    return 0


def write_file(path: Path, payload: bytes) -> None:
    """Writes the whole file or nothing: a run stopped while writing leaves no half file behind."""
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".part")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(payload)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def open_catalog(paths: list[str]) -> Catalog:
    """The catalog a run reads: a DuckDB database, a catalog TOML file, or Parquet and CSV files as data
    views (in a database in memory) named after each file."""
    if not paths:
        return Catalog()
    suffixes = [Path(p).suffix.lower() for p in paths]
    if len(paths) == 1 and suffixes[0] == ".toml":
        return service.load_catalog_file(paths[0])[0]
    if len(paths) == 1 and suffixes[0] not in FILE_READERS:
        return Catalog(paths[0])
    con = duckdb.connect(":memory:")
    try:
        for path, suffix in zip(paths, suffixes, strict=True):
            if suffix not in FILE_READERS:
                raise ValueError(f"{path}: give one DuckDB database or catalog TOML file, or Parquet and CSV files")
            if not Path(path).is_file():
                raise ValueError(f"{path}: no such file")
            literal = "'" + os.path.abspath(path).replace("'", "''") + "'"
            con.execute(f"CREATE VIEW {quote(Path(path).stem)} AS SELECT * FROM {FILE_READERS[suffix]}({literal})")
    except BaseException:
        con.close()
        raise
    return Catalog(con)


def failed(message: str, status: int) -> int:
    print(f"quelt-local: {message}", file=sys.stderr)
    return status


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.command == "explain":
        return picture.command(args.graph, args.target, args.svg, args.expand)
    if args.command == "run":
        try:
            return run_command(args)
        except KeyboardInterrupt:
            print("quelt-local: interrupted", file=sys.stderr)
            return 130
    if args.token is not None and not args.token:
        p.error("--token is empty (or QUELT_LOCAL_TOKEN is set but empty): give a token, or none")
    if args.token is not None and not args.token.isprintable():
        p.error("--token must be printable text")
    if args.token is not None and args.token != args.token.strip():
        p.error("--token begins or ends with spaces, which no client can send: remove them")
    if args.client_id is not None and not args.client_id:
        p.error("--client-id is empty")
    if args.client_secret is not None and args.client_id is None:
        p.error("--client-secret needs --client-id")
    if args.client_id is not None and not args.client_secret:
        p.error("--client-id needs a non-empty --client-secret (or QUELT_LOCAL_CLIENT_SECRET)")
    if args.spark_master is not None or args.spark_remote is not None:
        if args.engine not in (None, "spark"):
            p.error(f"--spark-master and --spark-remote are for --engine spark, not {args.engine}")
        args.engine = "spark"
    if args.spark_master is not None and not args.spark_master.strip():
        p.error("--spark-master is empty")
    if args.spark_remote is not None and not args.spark_remote.startswith("sc://"):
        p.error("--spark-remote must be a Spark Connect URL, sc://host:port")
    if args.engine == "spark":
        # Each worker (a fresh interpreter) makes its session from these on first use.
        for name, value in ((SPARK_MASTER, args.spark_master), (SPARK_REMOTE, args.spark_remote)):
            if value is not None:
                os.environ[name] = value
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    open_catalog: Callable[[], Catalog]
    try:
        if args.catalog:
            catalog, output_dir = service.load_catalog_file(args.catalog)
            catalog.close()  # checked here; each worker opens its own
            open_catalog = functools.partial(service.open_catalog_file, os.path.abspath(args.catalog))
        else:
            open_catalog, output_dir = sample_catalog, None
    except (OSError, ValueError) as e:
        p.error(f"--catalog: cannot load the catalog: {e}")
    if args.output_dir:
        output_dir = Path(args.output_dir)
    try:
        if output_dir is not None:
            output_dir.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        p.error(f"--output-dir: cannot create {output_dir}: {e.strerror or e}")
    if not args.host.strip():
        p.error("--host is empty: give an address to listen on, such as 127.0.0.1")
    settings = service.Settings(
        catalog=open_catalog,
        output_dir=output_dir,
        token=args.token,
        client_id=args.client_id,
        client_secret=args.client_secret,
        token_lifetime=args.token_lifetime,
        max_body=max(1, int(args.max_body_mib * 1024 * 1024)),
        read_timeout=args.read_timeout,
        workers=args.workers,
        max_memory_mib=args.max_memory_mib,
        max_seconds=args.max_seconds,
        engine=args.engine,
        max_connections=args.max_connections,
        grace_seconds=args.grace_seconds,
        recent=args.recent,
        allow_hosts=tuple(args.allow_host),
        open_on_network=args.no_token_on_network,
    )
    try:
        server = service.Service(settings, args.host, args.port)
    except (socket.gaierror, UnicodeError) as e:
        p.error(f"--host: not an address of this machine: {args.host!r} ({e})")
    except ValueError as e:
        p.error(f"--host: {e}; give --token (or QUELT_LOCAL_TOKEN), or --no-token-on-network")
    except OSError as e:
        print(f"quelt-local: cannot listen on {args.host}:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    logger = logging.getLogger("quelt_local.service")
    try:
        server.start_workers()
    except service.WorkersFailed as e:
        logger.error("a worker could not start:\n%s", e.failure)
        server.server_close()
        print(f"quelt-local: the workers cannot start: {e}", file=sys.stderr)
        return 1
    data = args.catalog or "the bundled sample data"
    logger.info(
        "serving %s on %s/calculate/single with %d workers of %s, %g seconds per calculation; the page: %s/",
        data,
        server.url,
        settings.workers,
        f"{memory_mib} MiB" if (memory_mib := service.worker_memory_mib(settings)) else "the engine's memory",
        settings.max_seconds,
        server.url,
    )
    print(server.url, flush=True)
    server.serve()
    logger.info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
