"""Shows that long chains of joins, unions and forks cost time linear in their length.

Each step of these chains emits or extends the whole graph built so far: a
join closes both sides into nodes (dropping repeated names, merging sources),
a union stacks copies of its inputs, a fork's union emits the forked table.
The builder keeps what building would do to its nodes up to date as nodes
are added, and copies of a builder share its nodes, so a step costs what it
adds, not what came before.

Chains, each ended by build_json():
- joins: t.join(fresh table of two source columns), then t.select_columns(...),
  n times.  A join's name embeds its left input's name (the naming rule), so
  the names grow by a constant per join and the JSON text grows with the
  square of n: build_json() is shown per byte of text as well.
- unions: t = TableBuilder.union([t, fresh table]), n times.
- forks: a fork of t with one computed branch, unioned back into t, n times.
- nested forks: a fork on the branch of a fork, n deep, then unioned from the
  inside out.

Times are the thread's CPU time, best of a few runs, so that other processes
on a busy machine do not stretch the longer runs more than the shorter ones.

Run it through bench/run_long_chains.
"""

import gc
import itertools
import time

import _quelt_rs as q
from _quelt_rs import col, lit_int

REPEATS = 3
JOIN_SIZES = (500, 1_000, 2_000)
CHAIN_LENGTH = 5_000
JOIN_GOAL_SECONDS = 2.0  # 1,000 joins, build_json included
DOUBLING_GOAL = 2.5
CHAIN_GOAL_SECONDS = 1.0  # 5,000 unions, 5,000 forks


def fresh():
    return q.TableBuilder([q.sql_column("id", "Int", "v", "id"), q.sql_column("x", "Int", "v", "x")])


def joins(n):
    t = fresh()
    for _ in range(n):
        t.join(fresh(), "Left", [(col("id"), col("id"))], None)
        t.select_columns(["id", "x"])
    return t


def unions(n):
    t = fresh()
    for _ in range(n):
        t = q.TableBuilder.union([t, fresh()])
    return t


def forks(n):
    t = fresh()
    for i in range(n):
        context = t.fork()
        context.add_branch().with_column("y", col("x") + lit_int(i)).finish_branch()
        context.union()
    return t


def nested_forks(n):
    t = fresh()
    opened = []
    parent = t
    for _ in range(n):
        context = parent.fork()
        parent = context.add_branch()
        opened.append((context, parent))
    for context, branch in reversed(opened):
        branch.finish_branch()
        context.union()
    return t


def measure(chain, n):
    """Best CPU times of (building the chain, build_json) and the text's size."""
    best_chain = best_json = float("inf")
    size = 0
    for _ in range(REPEATS):
        gc.collect()
        gc.disable()  # like timeit: a collection would be noise unrelated to the chain
        try:
            start = time.thread_time()
            t = chain(n)
            built = time.thread_time()
            text = t.build_json()
            written = time.thread_time()
        finally:
            gc.enable()
        best_chain = min(best_chain, built - start)
        best_json = min(best_json, written - built)
        size = len(text)
        del t, text
    return best_chain, best_json, size


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    print(f"best CPU time of {REPEATS} runs")
    print()
    print(f"{'chain':<14}{'n':>7}{'chain ms':>11}{'build_json ms':>15}{'total ms':>11}{'JSON bytes':>15}{'ns/byte':>9}")
    joined = {}
    for n in JOIN_SIZES:
        joined[n] = measure(joins, n)
    rows = [("joins", n, *joined[n]) for n in JOIN_SIZES]
    others = {}
    for label, chain in (("unions", unions), ("forks", forks), ("nested forks", nested_forks)):
        others[label] = (measure(chain, CHAIN_LENGTH // 2), measure(chain, CHAIN_LENGTH))
        rows += [(label, CHAIN_LENGTH // 2, *others[label][0]), (label, CHAIN_LENGTH, *others[label][1])]
    for label, n, chain_s, json_s, size in rows:
        print(
            f"{label:<14}{n:>7,}{chain_s * 1e3:>11.1f}{json_s * 1e3:>15.1f}{(chain_s + json_s) * 1e3:>11.1f}"
            f"{size:>15,}{json_s / size * 1e9:>9.2f}"
        )

    print()
    print("per doubling of the joins (time ratios; the text grows with the square of n):")
    doubling_met = True
    for small, large in itertools.pairwise(JOIN_SIZES):
        (sc, sj, ss), (lc, lj, ls) = joined[small], joined[large]
        total = (lc + lj) / (sc + sj)
        doubling_met = doubling_met and lc / sc <= DOUBLING_GOAL
        print(
            f"  {small:,} -> {large:,}: chain {lc / sc:.2f}x, build_json {lj / sj:.2f}x, total {total:.2f}x; "
            f"text {ls / ss:.2f}x, build_json per byte {(lj / ls) / (sj / ss):.2f}x"
        )
    print("per doubling of the other chains (total time):")
    for label, ((sc, sj, _), (lc, lj, _)) in others.items():
        print(f"  {label:<13} {CHAIN_LENGTH // 2:,} -> {CHAIN_LENGTH:,}: {(lc + lj) / (sc + sj):.2f}x")

    print()
    chain_s, json_s, _ = joined[1_000]
    total = chain_s + json_s
    met = total <= JOIN_GOAL_SECONDS
    print(f"goal: 1,000 joins with build_json at most {JOIN_GOAL_SECONDS:.1f} s: {total:.3f} s -> {verdict(met)}")
    print(f"goal: the join chain at most {DOUBLING_GOAL}x per doubling, 500 to 2,000 -> {verdict(doubling_met)}")
    for label, (_, (lc, lj, _)) in others.items():
        total = lc + lj
        print(
            f"goal: {CHAIN_LENGTH:,} {label} with build_json at most {CHAIN_GOAL_SECONDS:.1f} s: {total:.3f} s -> "
            f"{verdict(total <= CHAIN_GOAL_SECONDS)}"
        )


if __name__ == "__main__":
    main()
