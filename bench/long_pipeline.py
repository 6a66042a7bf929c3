"""Shows that long pipelines of column operations stay linear.

Every case chains operations that need the open table's current columns
(drop, rename, list_current_columns) on a table of three columns, n times and
10 n times. The builder keeps its current columns up to date as operations are
appended, so each operation costs the same however long the pipeline already
is: 10 times the operations should take about 10 times as long (the goal is at
most 15; a cost that walks all earlier operations would show about 100).
Times are the thread's CPU time, so that other processes on a busy machine do
not stretch the longer runs more than the shorter ones.

Run it through bench/run_long_pipeline.
"""

import gc
import time

import _quelt_rs as q
from _quelt_rs import col, lit_int

REPEATS = 7
GOAL = 15.0


def builder() -> q.TableBuilder:
    return q.TableBuilder([q.sql_column(name, "Int", "rows", name) for name in ("a", "b", "c")])


def with_column_and_drop(b: q.TableBuilder, n: int) -> None:
    expression = col("a") + lit_int(1)
    for _ in range(n):
        b.with_column("x", expression)
        b.drop("x")


def renames(b: q.TableBuilder, n: int) -> None:
    for i in range(n):
        b.rename("a" if i % 2 == 0 else "z", "z" if i % 2 == 0 else "a")


def filter_and_list(b: q.TableBuilder, n: int) -> None:
    condition = col("a") > lit_int(0)
    for _ in range(n):
        b.filter(condition)
        b.list_current_columns()


CASES = [
    ("with_column + drop", with_column_and_drop, 1_000),
    ("rename", renames, 2_000),
    ("filter + list_current_columns", filter_and_list, 1_000),
]


def best_time(chain, n: int) -> float:
    best = float("inf")
    for _ in range(REPEATS):
        b = builder()
        gc.disable()  # like timeit: a collection would be noise unrelated to the chain
        try:
            start = time.thread_time()
            chain(b, n)
            best = min(best, time.thread_time() - start)
        finally:
            gc.enable()
    return best


def main() -> None:
    print(f"chained operations on a 3-column table, n and 10 n times; best CPU time of {REPEATS} runs")
    print()
    print(f"{'operations':<32}{'n':>8}{'time':>11}{'10 n':>9}{'time':>11}{'ratio':>9}")
    met = True
    for label, chain, n in CASES:
        small = best_time(chain, n)
        large = best_time(chain, 10 * n)
        ratio = large / small
        met = met and ratio <= GOAL
        print(f"{label:<32}{n:>8,}{small * 1e3:>9.1f}ms{10 * n:>9,}{large * 1e3:>9.1f}ms{ratio:>8.1f}x")
    print()
    print(
        f"goal: 10 n operations take at most {GOAL:.0f}x as long as n (linear is 10x) -> {'met' if met else 'NOT met'}"
    )


if __name__ == "__main__":
    main()
