"""Shows that building an expression costs O(1) per operation.

Builds a left-deep sum of n distinct columns by repeated `+`, with _quelt_rs
and with polars' expression API, and prints the time per `+` for each n.
Expressions share their operands instead of copying them, so the time per `+`
should not grow with the size of the left operand.

Run it through bench/run_expression_chain, which installs polars first.
"""

import gc
import time

import polars as pl

from _quelt_rs import col

SIZES = (1_000, 10_000, 100_000)
REPEATS = 5


def build_chain(make_col, names):
    e = make_col(names[0])
    for name in names[1:]:
        e = e + make_col(name)
    return e


def best_time(make_col, n, repeats=REPEATS):
    # Names are made up front so that only building the expression is timed.
    names = [f"c{i}" for i in range(n + 1)]
    best = float("inf")
    for _ in range(repeats):
        # Like timeit: a collection mid-loop would add noise unrelated to `+`.
        gc.disable()
        try:
            start = time.perf_counter()
            e = build_chain(make_col, names)
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
        del e  # freeing the chain is not part of the measurement
    return best


def measure(label, make_col):
    """Returns {n: ns per `+`}; a size that fails is reported and skipped."""
    per_op = {}
    for n in SIZES:
        try:
            total = best_time(make_col, n)
        except Exception as exc:
            # A deep chain may hit a library's recursion limit (RecursionError
            # and the like): report it and go on with what can be measured.
            print(f"{label:>9}  n={n:>7,}  failed: {type(exc).__name__}: {exc}")
            continue
        per_op[n] = total / n * 1e9
        print(f"{label:>9}  n={n:>7,}  total {total * 1e3:9.3f} ms  {per_op[n]:8.1f} ns/op")
    return per_op


def main():
    print(f"left-deep sum of n columns, best of {REPEATS} runs")
    ours = measure("_quelt_rs", col)
    theirs = measure("polars", pl.col)

    print()
    print(f"{'n':>9}  {'ours ns/op':>11}  {'polars ns/op':>13}  {'polars/ours':>11}")
    for n in SIZES:
        o, p = ours.get(n), theirs.get(n)
        ratio = f"{p / o:10.2f}x" if o and p else f"{'-':>11}"
        print(f"{n:>9,}  {o or float('nan'):>11.1f}  {p or float('nan'):>13.1f}  {ratio}")

    print()
    first, last = SIZES[0], SIZES[-1]
    if first in ours and last in ours:
        growth = ours[last] / ours[first]
        # Allow for timer noise at the small size; linear cost would show ~100x.
        verdict = "flat (O(1) per +)" if growth < 2 else "NOT flat"
        print(f"ours ns/op at n={last:,} vs n={first:,}: {growth:.2f}x -> {verdict}")

    # Writing the JSON form walks the whole tree once, so this one is O(n).
    e = build_chain(col, [f"c{i}" for i in range(last + 1)])
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        text = repr(e)
        best = min(best, time.perf_counter() - start)
    print(f"repr() of the n={last:,} expression: {best * 1e3:.1f} ms ({len(text):,} characters of JSON)")


if __name__ == "__main__":
    main()
