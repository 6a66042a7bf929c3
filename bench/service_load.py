"""Load on the local calculation service: what it adds to the engine's own time, and isolation.

For each engine, starts `python -m quelt_local serve --engine E` over the sample data (its own
process, WORKERS worker processes), then:

1. and 2. The engine's own time per calculation (quelt_local.run() of the same small graph in
   this process) and one client's requests with keep-alive, SEQUENTIAL of each, interleaved:
   their p50 and what the service adds to the engine's time at p50 (goal: at most 3 ms).
3. CLIENTS concurrent clients with keep-alive, TOTAL requests: requests per second, p50 and
   p99 latency, next to what the engine alone could do on WORKERS cores (WORKERS / engine time).
4. Isolation, on the Polars engine (which does not bound its own memory): one calculation that
   goes past the worker's memory cap (the sales joined three times on a shared key, 3 * 10^9 rows) while
   ISOLATION_REQUESTS small requests from other clients run; every one of them must succeed and
   the big one must get 507.

Run it through bench/run_service_load.
"""

from __future__ import annotations

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_int
from quelt_local import backends

WORKERS = os.cpu_count() or 1
CLIENTS = 16
TOTAL = 1000
SEQUENTIAL = 200
ISOLATION_REQUESTS = 100
MEMORY_MIB = 2048


def small_graph() -> q.TableBuilder:
    sales = q.TableBuilder(
        [q.sql_column(n, k, "sales", n) for n, k in [("region", "String"), ("amount", "Float"), ("qty", "Int")]]
    )
    return sales.filter(col("qty") > lit_int(10)).group_by(["region"], [("amount", "sum")]).sort(["region"])


def memory_bomb() -> q.TableBuilder:
    """The sales joined with themselves three times on a key every row shares: 240^4 rows."""

    def sales(k: str) -> q.TableBuilder:
        return q.TableBuilder(
            [q.sql_column(f"a{k}", "Float", "sales", "amount"), q.sql_column(f"k{k}", "Int", "sales", "1")]
        )

    table = sales("")
    for k in range(3):
        table = table.join(sales(str(k)), "Inner", [(col("k"), col(f"k{k}"))], None)
    return table


def body(table: q.TableBuilder) -> bytes:
    nodes = json.loads(table.build_json())
    return json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": {}}).encode()


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


class Client:
    def __init__(self, port: int):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.connection.connect()
        # Headers and body go out as two writes: without this Nagle's algorithm holds the body
        # until the service's delayed ACK (40 ms). The module's own client sets it as well.
        self.connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def post(self, payload: bytes) -> tuple[int, float]:
        status, seconds, _ = self.timed_post(payload)
        return status, seconds

    def timed_post(self, payload: bytes) -> tuple[int, float, float]:
        """Status, latency and the engine's time in the worker (its Server-Timing header), in seconds."""
        start = time.perf_counter()
        self.connection.request("POST", "/calculate/single", body=payload, headers={"Accept": "application/json"})
        response = self.connection.getresponse()
        response.read()
        latency = time.perf_counter() - start
        timing = response.getheader("Server-Timing") or "engine;dur=nan"
        return response.status, latency, float(timing.rpartition("dur=")[2]) / 1000

    def close(self) -> None:
        self.connection.close()


def start_service(*options: str) -> tuple[subprocess.Popen[str], int]:
    process = subprocess.Popen(
        [sys.executable, "-m", "quelt_local", "serve", "--port", "0", *options],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    url = process.stdout.readline().strip() if process.stdout else ""
    if not url:
        process.kill()
        raise SystemExit("the service did not start")
    return process, int(url.rsplit(":", 1)[1])


def concurrently(port: int, payloads: list[bytes], clients: int) -> tuple[list[tuple[int, float]], float]:
    """Sends the payloads from `clients` threads, each on one kept-alive connection."""
    results: list[tuple[int, float]] = []
    lock = threading.Lock()
    shares = [payloads[k::clients] for k in range(clients)]

    def work(share: list[bytes]) -> None:
        client = Client(port)
        try:
            for payload in share:
                outcome = client.post(payload)
                with lock:
                    results.append(outcome)
        finally:
            client.close()

    threads = [threading.Thread(target=work, args=(share,)) for share in shares]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results, time.perf_counter() - start


def load(engine: str, payload: bytes, nodes: list, catalog: quelt_local.Catalog) -> None:
    """Parts 1 to 3 for one engine."""

    def engine_run() -> float:
        start = time.perf_counter()
        quelt_local.run(nodes, nodes[-1]["name"], {}, catalog, engine)
        return time.perf_counter() - start

    process, port = start_service("--workers", str(WORKERS), "--max-memory-mib", str(MEMORY_MIB), "--engine", engine)
    try:
        client = Client(port)
        for _ in range(20):
            engine_run()
            client.post(payload)
        # Interleaved, so that both see the same load of the machine.
        engine_times, sequential = [], []
        for _ in range(SEQUENTIAL):
            engine_times.append(engine_run())
            sequential.append(client.timed_post(payload))
        client.close()
        assert all(status == 200 for status, _, _ in sequential)
        engine_p50 = statistics.median(engine_times)
        p50 = statistics.median(t for _, t, _ in sequential)
        added = (p50 - engine_p50) * 1000
        # The same, against the engine's time in the worker that computed each request.
        own = statistics.median(t - inside for _, t, inside in sequential) * 1000
        print(f"[{engine}] engine alone (quelt_local.run in this process): p50 {engine_p50 * 1000:.2f} ms")
        print(
            f"[{engine}] one client, keep-alive, {SEQUENTIAL} requests: p50 {p50 * 1000:.2f} ms; "
            f"the service adds {added:.2f} ms at p50 (goal: at most 3 ms) -> {'ok' if added <= 3 else 'OVER'}; "
            f"per request, latency minus the engine's time in its worker: p50 {own:.2f} ms"
        )
        results, wall = concurrently(port, [payload] * TOTAL, CLIENTS)
        assert len(results) == TOTAL and all(status == 200 for status, _ in results), "a request failed"
        latencies = [t for _, t in results]
        bound = WORKERS / engine_p50
        print(
            f"[{engine}] {CLIENTS} clients, keep-alive, {TOTAL} requests on {WORKERS} workers: "
            f"{TOTAL / wall:.0f} requests/s (the engine alone on {WORKERS} cores: {bound:.0f}/s, ratio "
            f"{TOTAL / wall / bound:.2f}); p50 {percentile(latencies, 50) * 1000:.1f} ms, "
            f"p99 {percentile(latencies, 99) * 1000:.1f} ms"
        )
    finally:
        process.terminate()
        process.wait(60)


def isolation(payload: bytes) -> None:
    """Part 4, on the Polars engine: it does not bound its own memory, so the worker's cap must."""
    process, port = start_service("--workers", str(WORKERS), "--max-memory-mib", str(MEMORY_MIB), "--engine", "polars")
    try:
        bomb: list[tuple[int, float]] = []
        big = threading.Thread(target=lambda: bomb.append(Client(port).post(body(memory_bomb()))))
        big.start()
        time.sleep(0.2)  # the big one is in its worker
        others, _ = concurrently(port, [payload] * ISOLATION_REQUESTS, 4)
        big.join()
        succeeded = sum(status == 200 for status, _ in others)
        print(
            f"[polars] isolation: a calculation past the {MEMORY_MIB} MiB cap got {bomb[0][0]} after "
            f"{bomb[0][1]:.1f} s; meanwhile {succeeded} of {ISOLATION_REQUESTS} small requests from 4 other "
            f"clients succeeded -> {'ok' if succeeded == ISOLATION_REQUESTS and bomb[0][0] == 507 else 'FAILED'}"
        )
    finally:
        process.terminate()
        process.wait(60)


def main() -> int:
    payload = body(small_graph())
    nodes = json.loads(small_graph().build_json())
    catalog = quelt_local.sample_catalog()
    for engine in backends.names():
        load(engine, payload, nodes, catalog)
    isolation(payload)
    return 0


if __name__ == "__main__":
    sys.exit(main())
