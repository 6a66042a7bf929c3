"""Times quelt_local.explain() of a graph of 10,000 nodes; the goal is under a second.

The graph is built with the table builder: 1,250 chunks, each a table of three source
columns of one of five data views, filtered, with two computed columns, joined with a
dimension table, grouped and summed, with a computed column and a selection; every
fifth chunk is split into a partition of two branches that are unioned again. All
chunks are unioned into one target. Explaining reads the JSON text, parses it into
the typed plan, orders and types all nodes without computing rows, and writes the text.
The best of three runs is printed with its ratio to the one-second goal, beside the
time of parsing and typing alone (quelt_local.engine.prepare), which a run of the
graph pays too. Explaining runs on one thread, so its thread's CPU time is what it
costs; the goal is judged on it, as other processes on a busy machine stretch the
wall-clock time (printed too).

Run it through bench/run_explain_large.
"""

import json
import time

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_float, lit_int
from quelt_local.engine import prepare

NODES = 10_000
GOAL = 1.0
REPEATS = 3


def chunk(i: int) -> q.TableBuilder:
    k = i % 5
    view = f"view{k}"
    table = q.TableBuilder(
        [
            q.sql_column(f"key{k}", "String", view, "key"),
            q.sql_column(f"x{k}", "Float", view, "x"),
            q.sql_column(f"n{k}", "Int", view, "n"),
        ]
    )
    dim = q.TableBuilder(
        [q.sql_column(f"dim_key{k}", "String", "dim", "key"), q.sql_column(f"w{k}", "Float", "dim", "w")]
    )
    table.filter(col(f"n{k}") > lit_int(i)).with_column("y", col(f"x{k}") * lit_float(2.0))
    table.with_column("z", col("y") + col(f"n{k}"))
    if i % 5 == 0:
        parts = table.partition()
        parts.create_branch(col("y") > lit_float(1.0)).with_column("part", lit_int(1)).finish_branch()
        parts.branch_remaining().with_column("part", lit_int(2)).finish_branch()
        parts.union()
    table.join(dim, q.JoinMode.Left, [(col(f"key{k}"), col(f"dim_key{k}"))], None)
    table.group_by([f"key{k}"], [("y", "sum"), (f"w{k}", "avg")])
    table.with_column("total", col("y") + col(f"w{k}"))
    return table.select([(col(f"key{k}"), "key"), (col("total"), "total")])


def graph_text() -> str:
    """The union of as many chunks as make at least NODES nodes."""
    parts = [chunk(i) for i in range(100)]
    per_chunk = len(json.loads(q.TableBuilder.union(parts).build_json())) / len(parts)
    parts += [chunk(i) for i in range(len(parts), int(NODES / per_chunk) - 5)]
    text = q.TableBuilder.union(parts).build_json()
    while len(json.loads(text)) < NODES:
        parts.append(chunk(len(parts)))
        text = q.TableBuilder.union(parts).build_json()
    return text


def best(action) -> tuple[float, float]:
    """The best wall-clock and thread CPU times of REPEATS runs."""
    wall, cpu = [], []
    for _ in range(REPEATS):
        start, start_cpu = time.perf_counter(), time.thread_time()
        action()
        cpu.append(time.thread_time() - start_cpu)
        wall.append(time.perf_counter() - start)
    return min(wall), min(cpu)


def main() -> None:
    text = graph_text()
    nodes = len(json.loads(text))
    explained = quelt_local.explain(text)
    wall, cpu = best(lambda: quelt_local.explain(text))
    typed_wall, typed_cpu = best(lambda: prepare(text))
    print(f"graph: {nodes:,} nodes, {len(text) / 1e6:.1f} MB of JSON; explanation: {len(explained) / 1e6:.1f} MB")
    print(f"parse and type (prepare): {typed_cpu:.3f} s CPU, {typed_wall:.3f} s wall-clock")
    print(f"explain:                  {cpu:.3f} s CPU, {wall:.3f} s wall-clock")
    print(f"ratio to the goal of {GOAL:.0f} s: {cpu / GOAL:.2f} (CPU), {wall / GOAL:.2f} (wall-clock)")
    print("goal met" if cpu < GOAL else "goal NOT met")


if __name__ == "__main__":
    main()
