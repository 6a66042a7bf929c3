"""The duckdb engine on 100 million generated rows with a 2 GB memory limit: it completes, within a peak
resident memory under 3 GB (ru_maxrss of the process that runs it, a fresh one)."""

import multiprocessing
import resource
import sys
import tempfile
import time
from pathlib import Path

import local_engine

ROWS = 100_000_000
LIMIT = 2 << 30


def measure(path, out):
    import quelt_local

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    with quelt_local.Catalog(path) as catalog:
        result = quelt_local.run_builder(local_engine.graph_builder(), catalog=catalog, memory_limit=LIMIT)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out.send((seconds, before / 1024, peak / 1024, result.height))


def main():
    local_engine.ROWS = ROWS
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "large.duckdb")
        start = time.perf_counter()
        local_engine.make_database(path)
        print(f"generated {ROWS:,} sales rows in DuckDB in {time.perf_counter() - start:.1f} s")
        ctx = multiprocessing.get_context("spawn")
        receive, send = ctx.Pipe(duplex=False)
        process = ctx.Process(target=measure, args=(path, send))
        process.start()
        seconds, before, peak, height = receive.recv()
        process.join()
    print(f"duckdb engine, memory_limit 2 GiB: {seconds:.1f} s, {height} rows")
    print(f"peak resident memory {peak:,.0f} MiB (at start {before:,.0f} MiB); goal: under 3,072 MiB")
    print(f"peak / 3 GiB: {peak / 3072:.2f}x")
    sys.exit(0 if peak < 3072 else 1)


if __name__ == "__main__":
    main()
