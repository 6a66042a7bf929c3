"""Shows that forks cost time linear in their branches.

Builds a fork with n branches (each with one computed column), unions it and
writes the graph with build_json(), for n = 1,000 and 10,000, and prints the
time of each step and the ratio between the two sizes.  A linear cost gives a
ratio near 10; the goal is at most 15.
"""

import gc
import time

import _quelt_rs as q

SIZES = (1_000, 10_000)
REPEATS = 3


def build(n):
    """Times (fork + branches + union, build_json) for one fork with n branches."""
    table = q.TableBuilder([q.sql_column("amount", "Float", "sales", "amount"), q.sql_column("id", "Int", "sales", "id")])
    start = time.perf_counter()
    context = table.fork()
    for i in range(n):
        context.add_branch().with_column(f"c{i}", q.col("amount") * q.lit_float(float(i))).finish_branch()
    context.union()
    built = time.perf_counter()
    text = table.build_json()
    written = time.perf_counter()
    return built - start, written - built, len(text)


def best(n):
    runs = []
    for _ in range(REPEATS):
        gc.collect()
        runs.append(build(n))
    return min(r[0] for r in runs), min(r[1] for r in runs), runs[0][2]


def main():
    results = {n: best(n) for n in SIZES}
    print(f"{'branches':>9} {'fork+union ms':>14} {'build_json ms':>14} {'total ms':>10} {'JSON bytes':>14}")
    for n, (build_s, json_s, size) in results.items():
        print(f"{n:>9,} {build_s * 1e3:>14.1f} {json_s * 1e3:>14.1f} {(build_s + json_s) * 1e3:>10.1f} {size:>14,}")
    small, large = (sum(results[n][:2]) for n in SIZES)
    ratio = large / small
    verdict = "met" if ratio <= 15 else "NOT met"
    print(f"total time at {SIZES[1]:,} vs {SIZES[0]:,} branches: {ratio:.2f}x (linear: 10x; goal <= 15x: {verdict})")


if __name__ == "__main__":
    main()
