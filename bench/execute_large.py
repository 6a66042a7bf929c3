"""Times TableBuilder.execute() receiving a ~50 MB JSON answer.

A local server, in its own process so that its work never holds our
interpreter lock, answers every POST with the same prebuilt body
{"result": [row, ...]}: rows of 13 members of mixed types (ints, floats,
strings, bools, null, a small list, a small object, a date string).

The same request is made three ways, each in a fresh subprocess:
- ours:    builder.execute(api_url=url)  (libcurl + simdjson, result unwrapped)
- requests: requests.post(...) then json.loads(resp.content)["result"]
- urllib3: PoolManager().request("POST", ...) then orjson.loads(resp.data)["result"]
Each prints the best wall time of REPEATS calls and its peak memory: the growth
of the process's maximum resident set size (ru_maxrss) over the calls, from a
baseline taken after imports and before the first call. That covers
everything: the received bytes, parser buffers and the Python objects.

Then a short breakdown of our time: the transfer alone (output_format="parquet"
hands the body back as bytes, undecoded) against the full JSON execute, and
json/orjson decoding the same bytes in memory.

Run it through bench/run_execute_large, which installs requests, urllib3 and
orjson first.
"""

import argparse
import gc
import json
import random
import resource
import subprocess
import sys
import time

from json_server import serve_json, server_process

TARGET_BYTES = 50 * 1024 * 1024
REPEATS = 5
GOAL_RATIO = 0.9
SERVER_LIFETIME = 300.0  # seconds; the server stops by itself after this


# ---- the server (separate process) -------------------------------------------------------------


def make_rows_json(target_bytes: int) -> bytes:
    """The answer body: about target_bytes of {"result": [row, ...]}."""
    rng = random.Random(7)
    regions = ["north", "south", "east", "west", "central"]
    currencies = ["EUR", "USD", "GBP", "CHF", "JPY"]
    rows = []
    size = 0
    i = 0
    while size < target_bytes:
        row = {
            "id": i,
            "account": f"ACC-{rng.randrange(10**6):06d}",
            "region": rng.choice(regions),
            "amount": round(rng.uniform(-1e4, 1e5), 2),
            "quantity": rng.randrange(1, 500),
            "ratio": rng.random(),
            "active": rng.random() < 0.7,
            "flagged": rng.random() < 0.1,
            "note": None if rng.random() < 0.8 else f"checked by user {rng.randrange(100)}",
            "tags": rng.sample(["retail", "b2b", "promo", "online", "store"], rng.randrange(0, 3)),
            "location": {"lat": round(rng.uniform(-90, 90), 5), "lon": round(rng.uniform(-180, 180), 5)},
            "as_of": f"2024-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}",
            "currency": rng.choice(currencies),
        }
        rows.append(row)
        size += len(json.dumps(row)) + 2
        i += 1
    return json.dumps({"result": rows}).encode()


def serve(port_out, stop, target_bytes: int) -> None:
    body = make_rows_json(target_bytes)
    serve_json(body, port_out, stop, SERVER_LIFETIME, port_info=lambda port: (port, len(body)))


# ---- one measured path (fresh subprocess) ------------------------------------------------------


def tiny_builder():
    import _quelt_rs as q

    return q.TableBuilder([q.sql_column("id", q.DataType.Int, "rows", "id")])


def request_body(builder) -> bytes:
    """What execute() sends for this builder."""
    nodes = json.loads(builder.build_json())
    return json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": {}}).encode()


def make_call(path: str, url: str):
    builder = tiny_builder()
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    endpoint = url + "/calculate/single"
    if path == "ours":
        return lambda: builder.execute(api_url=url)
    if path == "ours-bytes":  # transfer only: the body comes back undecoded
        return lambda: builder.execute(api_url=url, output_format="parquet")
    body = request_body(builder)
    if path == "requests":
        import requests

        def call():
            resp = requests.post(endpoint, data=body, headers=headers, timeout=300)
            resp.raise_for_status()
            return json.loads(resp.content)["result"]

        return call
    if path == "urllib3":
        import orjson
        import urllib3

        pool = urllib3.PoolManager()

        def call():
            resp = pool.request("POST", endpoint, body=body, headers=headers)
            assert resp.status == 200, resp.status
            return orjson.loads(resp.data)["result"]

        return call
    raise SystemExit(f"unknown path {path}")


def measure(path: str, url: str, repeats: int, collector_on: bool = False) -> None:
    call = make_call(path, url)
    gc.collect()
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    out = None
    for _ in range(repeats):
        out = None  # the previous answer must not add to this call's peak
        gc.collect()
        if not collector_on:
            gc.disable()  # like timeit: a collection would be noise unrelated to the call
        try:
            start = time.perf_counter()
            out = call()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - baseline  # KiB on Linux
    rows = len(out) if isinstance(out, list) else len(out or b"")
    print(json.dumps({"best": best, "peak_kib": peak, "items": rows}))


def run_path(path: str, url: str, repeats: int, collector_on: bool = False) -> dict:
    done = subprocess.run(
        [sys.executable, __file__, "--measure", path, "--url", url, "--repeats", str(repeats)]
        + (["--collector-on"] if collector_on else []),
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    if done.returncode != 0:
        raise SystemExit(f"{path} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def decode_breakdown(url: str) -> tuple[float, float, float]:
    """Best times of json.loads and orjson.loads on the answer bytes, and their size."""
    import orjson
    import urllib3

    body = urllib3.PoolManager().request("POST", url + "/calculate/single", body=b"{}").data
    times = []
    for loads in (json.loads, orjson.loads):
        best = float("inf")
        for _ in range(3):
            gc.disable()
            start = time.perf_counter()
            out = loads(body)
            best = min(best, time.perf_counter() - start)
            gc.enable()
            del out  # freeing the answer is not part of decoding it
        times.append(best)
    return times[0], times[1], len(body)


def main() -> None:
    with server_process(serve, TARGET_BYTES, start_timeout=120) as (port, size):
        url = f"http://127.0.0.1:{port}"
        print(f"answer: {size / 1e6:.1f} MB of JSON rows, served from a separate process at {url}")
        print(f"each path runs in a fresh subprocess; best of {REPEATS} calls; peak memory = growth of")
        print("ru_maxrss over the calls (received bytes, parser buffers and Python objects);")
        print("'/ ours' is each path's time divided by ours (above 1: ours is faster)\n")

        results = {p: run_path(p, url, REPEATS) for p in ("ours", "requests", "urllib3")}
        ours = results["ours"]["best"]
        print(f"{'path':<44}{'best':>9}{'/ ours':>10}{'peak MB':>10}{'rows':>9}")
        labels = {
            "ours": "builder.execute(api_url=url)",
            "requests": "requests.post + json.loads(resp.content)",
            "urllib3": "urllib3 PoolManager + orjson.loads(resp.data)",
        }
        for path, r in results.items():
            print(
                f"{labels[path]:<44}{r['best'] * 1e3:>7.0f}ms{r['best'] / ours:>9.2f}x"
                f"{r['peak_kib'] / 1024:>10.0f}{r['items']:>9}"
            )
        for path in ("requests", "urllib3"):
            verdict = "faster" if ours < results[path]["best"] else "NOT faster"
            print(f"ours is {verdict} than {path}")
        ratio = ours / results["urllib3"]["best"]
        print(
            f"goal: execute() at most 0.90x the time of urllib3 + orjson.loads: {ratio:.2f}x -> "
            f"{'met' if ratio <= GOAL_RATIO else 'NOT met'}"
        )
        peak, theirs = results["ours"]["peak_kib"] / 1024, results["urllib3"]["peak_kib"] / 1024
        print(
            f"peak memory: ours {peak:.0f} MB, urllib3 + orjson {theirs:.0f} MB "
            f"({'lower' if peak < theirs else 'NOT lower'})"
        )

        # As in a program: the cyclic collector stays on during the call.
        on = {p: run_path(p, url, REPEATS, collector_on=True)["best"] for p in ("ours", "urllib3")}
        print(
            f"collector on, as in a program: ours {on['ours'] * 1e3:.0f} ms, urllib3 + orjson "
            f"{on['urllib3'] * 1e3:.0f} ms: {on['ours'] / on['urllib3']:.2f}x"
        )

        transfer = run_path("ours-bytes", url, REPEATS)["best"]
        json_loads, orjson_loads, n = decode_breakdown(url)
        print("\nwhere our time goes (best times):")
        print(f"  transfer only, execute(output_format='parquet') -> bytes  {transfer * 1e3:7.0f} ms")
        print(f"  decode + build objects (execute json - transfer)          {(ours - transfer) * 1e3:7.0f} ms")
        print(
            f"  for comparison, on the same {n / 1e6:.1f} MB in memory: json.loads {json_loads * 1e3:.0f} ms, "
            f"orjson.loads {orjson_loads * 1e3:.0f} ms"
        )


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure")
    parser.add_argument("--url")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--collector-on", action="store_true")
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.url, args.repeats, args.collector_on)
    else:
        main()
