"""Shows how a breakdown's graph grows with its grouping keys.

For 1 to 12 grouping keys, builds a breakdown with 3 aggregations and a level
operation on every level (a sort, and a limit on the first level), combines
its levels and writes the graph with build_json(), printing the time, the
node count and the JSON size.  The goal: 12 keys build and write in well
under a second.
"""

import json
import time

import _quelt_rs as q

KEYS = [f"k{i}" for i in range(1, 13)]
REPEATS = 3


def source():
    columns = [q.sql_column(k, "String", "facts", k) for k in KEYS]
    columns += [q.sql_column(c, "Float", "facts", c) for c in ("amount", "qty", "price")]
    return q.TableBuilder(columns)


def build(key_count):
    start = time.perf_counter()
    breakdown = source().breakdown(
        "FACTS",
        KEYS[:key_count],
        [("amount", "sum"), ("qty", "avg"), ("price", "median")],
        level_operations=[
            {"type": "sort", "by": {"column": "amount", "order": "desc"}},
            ((1, 2), {"type": "limit", "limit": 5}),
        ],
    )
    table = breakdown.to_table_builder()
    text = table.build_json()
    return time.perf_counter() - start, text


def main():
    print(f"{'keys':>4} {'levels':>6} {'build + build_json ms':>22} {'nodes':>7} {'JSON bytes':>12}")
    times = {}
    for n in range(1, len(KEYS) + 1):
        best, text = min((build(n) for _ in range(REPEATS)), key=lambda r: r[0])
        times[n] = best
        print(f"{n:>4} {n + 1:>6} {best * 1e3:>22.1f} {len(json.loads(text)):>7,} {len(text):>12,}")
    verdict = "met" if times[12] < 0.5 else "NOT met"
    print(f"12 keys: {times[12] * 1e3:.1f} ms (goal: well under a second, here < 500 ms: {verdict})")


if __name__ == "__main__":
    main()
