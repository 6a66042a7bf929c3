"""Command line of the local calculation service: python -m quelt_local serve [options]."""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
import threading
from pathlib import Path

from . import service
from .sample import sample_catalog


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quelt-local", description="The local calculation service.")
    commands = p.add_subparsers(dest="command", required=True)
    serve = commands.add_parser(
        "serve",
        help="serve POST /calculate/single with the local engine",
        description="Serves POST /calculate/single, computed by the local engine over a catalog file or the "
        "bundled sample data. Secrets can come from the environment instead of the command line: "
        "QUELT_LOCAL_TOKEN and QUELT_LOCAL_CLIENT_SECRET.",
    )
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=int, default=3000, help="port (default 3000; 0 picks a free one)")
    serve.add_argument("--catalog", help="catalog TOML file (default: the bundled sample data)")
    serve.add_argument("--output-dir", help="folder for the 'output' writer (overrides the catalog's output_dir)")
    serve.add_argument(
        "--token", default=os.environ.get("QUELT_LOCAL_TOKEN"), help="require Authorization: Bearer TOKEN (or TOKEN)"
    )
    serve.add_argument("--client-id", help="serve POST /oauth/token for this client (client-credentials grant)")
    serve.add_argument(
        "--client-secret", default=os.environ.get("QUELT_LOCAL_CLIENT_SECRET"), help="the client's secret"
    )
    serve.add_argument("--token-lifetime", type=int, default=3600, help="seconds an issued token stays valid")
    serve.add_argument("--max-body-mib", type=float, default=64, help="largest request body (default 64 MiB)")
    serve.add_argument("--read-timeout", type=float, default=30, help="seconds a client may take to send")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    if args.client_secret and not args.client_id:
        print("quelt-local: --client-secret needs --client-id", file=sys.stderr)
        return 2
    try:
        if args.catalog:
            catalog, output_dir = service.load_catalog_file(args.catalog)
        else:
            catalog, output_dir = sample_catalog(), None
    except (OSError, ValueError) as e:
        print(f"quelt-local: cannot load the catalog: {e}", file=sys.stderr)
        return 2
    if args.output_dir:
        output_dir = Path(args.output_dir)
    if output_dir is not None:
        output_dir.mkdir(parents=True, exist_ok=True)
    settings = service.Settings(
        catalog=catalog,
        output_dir=output_dir,
        token=args.token or None,
        client_id=args.client_id,
        client_secret=args.client_secret,
        token_lifetime=args.token_lifetime,
        max_body=int(args.max_body_mib * 1024 * 1024),
        read_timeout=args.read_timeout,
    )
    try:
        server, _ = service.start(settings, args.host, args.port)
    except OSError as e:
        print(f"quelt-local: cannot listen on {args.host}:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    data = args.catalog or "the bundled sample data"
    logging.getLogger("quelt_local.service").info("serving %s on %s/calculate/single", data, server.url)
    print(server.url, flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()
    catalog.close()
    logging.getLogger("quelt_local.service").info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
