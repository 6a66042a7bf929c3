"""Checks that concurrent TableBuilder.execute() calls overlap.

A local threading server, in its own process, answers every POST after
DELAY seconds. We time one execute, then THREADS threads each doing one
execute at the same moment through the same QueltConfig (so one shared client
and connection pool). execute() releases the interpreter lock while the
request is in flight, so the batch should take about as long as one request:
the ratio printed at the end should be close to 1 (it would be about THREADS
if the requests ran one after the other).

Run it through bench/run_concurrent_execute.
"""

import statistics
import threading
import time

from json_server import serve_json, server_process

import _quelt_rs as q

DELAY = 0.2  # seconds the server takes per request
THREADS = 8
ROUNDS = 5
SERVER_LIFETIME = 120.0  # seconds; the server stops by itself after this


def serve(port_out, stop) -> None:
    serve_json(b'{"result": {"ok": true}}', port_out, stop, SERVER_LIFETIME, delay=DELAY)


def builder() -> q.TableBuilder:
    return q.TableBuilder([q.sql_column("id", q.DataType.Int, "rows", "id")])


def one_request(config: q.QueltConfig) -> float:
    start = time.perf_counter()
    answer = builder().execute(config=config)
    assert answer == {"ok": True}, answer
    return time.perf_counter() - start


def concurrent_requests(config: q.QueltConfig, threads: int) -> float:
    """Wall time from a common start until all threads have their answer."""
    barrier = threading.Barrier(threads + 1)
    errors = []

    def worker():
        barrier.wait()
        try:
            answer = builder().execute(config=config)
            assert answer == {"ok": True}, answer
        except Exception as e:  # reported below; a thread can't raise into main
            errors.append(e)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def main() -> None:
    with server_process(serve) as port:
        url = f"http://127.0.0.1:{port}"
        config = q.QueltConfig(api_url=url)
        print(f"server: separate process at {url}, answers each request after {DELAY * 1e3:.0f} ms")
        # Warm up: the client, and THREADS pooled connections, exist before timing.
        concurrent_requests(config, THREADS)

        singles = [one_request(config) for _ in range(ROUNDS)]
        batches = [concurrent_requests(config, THREADS) for _ in range(ROUNDS)]
        single, batch = statistics.median(singles), statistics.median(batches)
        print(f"{ROUNDS} rounds each, median (min..max):")
        print(
            f"  1 execute:                     {single * 1e3:6.1f} ms"
            f"  ({min(singles) * 1e3:.1f}..{max(singles) * 1e3:.1f})"
        )
        print(
            f"  {THREADS} threads, 1 execute each:    {batch * 1e3:6.1f} ms"
            f"  ({min(batches) * 1e3:.1f}..{max(batches) * 1e3:.1f})"
        )
        print(
            f"ratio {THREADS} threads / 1 request: {batch / single:.2f}  "
            f"(1.00 = fully concurrent, {THREADS}.00 = serialised)"
        )


if __name__ == "__main__":
    main()
