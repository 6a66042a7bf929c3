"""Times writing one large graph as JSON with TableBuilder.build_json().

The graph has 51 tables of 21+ source columns each, five chained operations on
every table (a filter, arithmetic, a rule set, a window share, a rename), a sort
and a limit on every fifth, and 50 left joins on id columns that bring all
tables into one builder. It is compared with:
- polars serialising a lazy plan of the same shape (LazyFrame.serialize),
- the standard json module and orjson writing our own graph, parsed back into
  Python objects, with the same 2-space indent.
build_json() writes the builder's own nodes where building would change
nothing but closing the open table, so its time is all writing. The compact
form that execute() sends is timed through execute() itself,
against a port where nothing listens: the call copies and emits the graph,
writes the request body and fails to connect (about a tenth of a millisecond,
shown for a one-node graph). A call that stops at a bad parameter, which is
checked right after the graph is emitted and before anything is written,
times the copying and emitting alone; the rest is writing the text. Both are
compared with orjson writing the same content from Python objects.
Then the same graph at half the number of tables shows whether build_json()
is linear.

A second, expression-heavy graph: 30 tables of 41 source columns, each with
a filter and 8 computed columns, joined in a chain (about 28 MB of JSON),
written by build_json() and by orjson from the parsed objects, timed in turns
so that both see the same machine load.

Run it through bench/run_build_json, which installs polars and orjson first.
"""

import gc
import json
import socket
import time
import warnings

import orjson
import polars as pl

import _quelt_rs as q
from _quelt_rs import col, lit_float, when_condition

JOINS = 50
VALUE_COLUMNS = 20  # per table, next to its id column
HTTP_EVERY = 10  # every tenth table also reads one HTTP column
SORT_EVERY = 5  # every fifth table is also sorted and limited
REPEATS = 10


def best_time(fn, repeats=REPEATS):
    """Best wall time of fn() and its last result."""
    best = float("inf")
    for _ in range(repeats):
        # Like timeit: a collection mid-run would add noise unrelated to fn.
        gc.disable()
        try:
            start = time.perf_counter()
            out = fn()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best, out


# ---- our graph ---------------------------------------------------------------------------------


def our_table(t):
    p = f"t{t}_"
    view = f"sales_{t}"
    sources = [q.sql_column(p + "id", "Int", view, "id")]
    sources += [q.sql_column(f"{p}c{i}", "Float", view, f"SUM(v{i})") for i in range(VALUE_COLUMNS)]
    if t % HTTP_EVERY == 0:
        sources.append(q.http_column(p + "fx", "Float", "fx_rates", {"currency": "EUR", "table": t}))
    b = q.TableBuilder(sources)
    c = lambda i: col(f"{p}c{i}")  # noqa: E731
    b.filter((c(0) > lit_float(0.0)) & (c(1) < lit_float(1e6)))
    b.with_column(p + "margin", (c(2) - c(3)) * c(4) / (c(5) + lit_float(1.0)))
    b.with_column(
        p + "band",
        when_condition(c(6) > lit_float(100.0)).then("high").when(c(6) > lit_float(10.0)).then("mid").otherwise("low"),
    )
    b.with_column(p + "share", c(7) / c(7).sum().over(partition_by=[c(8)]))
    b.rename(p + "c9", p + "qty")
    if t % SORT_EVERY == 0:
        b.sort([{"column": p + "margin", "direction": "desc"}]).limit(1000)
    return b


def our_graph(joins):
    root = our_table(0)
    for t in range(1, joins + 1):
        root.join(our_table(t), "Left", [(col("t0_id"), col(f"t{t}_id"))], None)
    return root


# ---- the expression-heavy graph -----------------------------------------------------------------

EXPR_TABLES = 30
EXPR_SOURCES = 41  # per table: the id and 40 values
EXPR_COMPUTED = 8


def expression_table(t):
    p = f"t{t}_"
    view = f"sales_{t}"
    sources = [q.sql_column(p + "id", "Int", view, "id")]
    sources += [q.sql_column(f"{p}c{i}", "Float", view, f"SUM(v{i})") for i in range(EXPR_SOURCES - 1)]
    b = q.TableBuilder(sources)
    c = lambda i: col(f"{p}c{i}")  # noqa: E731
    b.filter((c(0) > lit_float(0.0)) & (c(1) < lit_float(1e6)))
    for k in range(EXPR_COMPUTED):
        b.with_column(f"{p}x{k}", (c(k) - c(k + 8)) * c(k + 16) / (c(k + 24) + lit_float(1.5)))
    return b


def expression_graph():
    root = expression_table(0)
    for t in range(1, EXPR_TABLES):
        root.join(expression_table(t), "Left", [(col("t0_id"), col(f"t{t}_id"))], None)
    return root


def in_turns(*fns, repeats=REPEATS * 2):
    """Best wall time of each fn, calling them in turns."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            seconds, _ = best_time(fn, repeats=1)
            best[i] = min(best[i], seconds)
    return best


# ---- the same plan in polars -------------------------------------------------------------------


def polars_table(t):
    p = f"t{t}_"
    schema = {p + "id": pl.Int64, **{f"{p}c{i}": pl.Float64 for i in range(VALUE_COLUMNS)}}
    if t % HTTP_EVERY == 0:
        schema[p + "fx"] = pl.Float64
    c = lambda i: pl.col(f"{p}c{i}")  # noqa: E731
    lf = pl.LazyFrame(schema=schema)
    lf = lf.filter((c(0) > 0.0) & (c(1) < 1e6))
    lf = lf.with_columns(((c(2) - c(3)) * c(4) / (c(5) + 1.0)).alias(p + "margin"))
    lf = lf.with_columns(
        pl.when(c(6) > 100.0)
        .then(pl.lit("high"))
        .when(c(6) > 10.0)
        .then(pl.lit("mid"))
        .otherwise(pl.lit("low"))
        .alias(p + "band")
    )
    lf = lf.with_columns((c(7) / c(7).sum().over(c(8))).alias(p + "share"))
    lf = lf.rename({p + "c9": p + "qty"})
    if t % SORT_EVERY == 0:
        lf = lf.sort(p + "margin", descending=True).head(1000)
    return lf


def polars_plan(joins):
    root = polars_table(0)
    for t in range(1, joins + 1):
        root = root.join(polars_table(t), left_on="t0_id", right_on=f"t{t}_id", how="left")
    return root


def polars_serializer(lf):
    """serialize(format="json") where this polars still has it, else binary."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the JSON format is deprecated
            pl.LazyFrame(schema={"a": pl.Int64}).serialize(format="json")
    except Exception:  # removed formats fail with polars' own error types
        return "polars LazyFrame.serialize (binary)", lf.serialize

    def to_json():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return lf.serialize(format="json")

    return "polars LazyFrame.serialize (json)", to_json


# ---- the compact form, through execute() -------------------------------------------------------


def closed_port_url():
    """A local URL where nothing listens: connecting fails at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def execute_until(builder, config, params=None):
    """execute() that is expected to fail: a bad parameter stops it right after
    the graph is emitted (TypeError), a closed port after the body is written
    (RuntimeError)."""

    def call():
        try:
            builder.execute(config=config, params=params)
        except (TypeError, RuntimeError):
            return
        raise SystemExit("execute() was expected to fail")

    return call


# ---- report ------------------------------------------------------------------------------------


def size_of(out):
    return len(out.encode() if isinstance(out, str) else out)


def main():
    graph = our_graph(JOINS)
    ours, text = best_time(graph.build_json)
    # Measured next to the full size so that both see the same machine load.
    half, half_text = best_time(our_graph(JOINS // 2).build_json)
    obj = json.loads(text)

    config = q.QueltConfig(api_url=closed_port_url())
    emit, _ = best_time(execute_until(graph, config, params={"stop": object()}))
    compact, _ = best_time(execute_until(graph, config))
    tiny = q.TableBuilder([q.sql_column("id", "Int", "v", "id")])
    connect, _ = best_time(execute_until(tiny, config))
    body = {"graph_nodes": obj, "target_node_name": obj[-1]["name"], "params": {}}
    orjson_compact, compact_text = best_time(lambda: orjson.dumps(body))

    label, serialize = polars_serializer(polars_plan(JOINS))
    rows = [
        ("ours: TableBuilder.build_json()", ours, text),
        (label, *best_time(serialize)),
        ("json.dumps(obj, indent=2)", *best_time(lambda: json.dumps(obj, indent=2))),
        ("orjson.dumps(obj, OPT_INDENT_2)", *best_time(lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2))),
    ]

    orjson_pretty = rows[3][1]
    sources = sum(1 for node in obj if node["spec"]["type"] in ("SqlValueNode", "HttpValueNode"))
    tables = JOINS + 1
    ops = tables * 5 + 2 * len(range(0, tables, SORT_EVERY))
    print(
        f"one graph: {sources:,} source columns, {ops} chained operations, {JOINS} joins; "
        f"best of {REPEATS} runs; obj = json.loads(ours)"
    )
    print()
    print(f"{'what':<40} {'time (ms)':>10} {'size (bytes)':>14} {'ratio vs ours':>14}")
    for what, seconds, out in rows:
        print(f"{what:<40} {seconds * 1e3:>10.2f} {size_of(out):>14,} {seconds / ours:>13.2f}x")

    print()
    print("the compact form that execute() sends, against orjson.dumps(body) of the same content:")
    compact_writing = compact - emit - connect
    print(
        f"  execute() up to a refused connection  {compact * 1e3:8.2f} ms  "
        f"orjson.dumps(body) {orjson_compact * 1e3:8.2f} ms ({len(compact_text):,} bytes)  "
        f"ratio {compact / orjson_compact:.2f}x"
    )
    print(
        f"  of which copying + emitting the graph {emit * 1e3:8.2f} ms, "
        f"writing the text {compact_writing * 1e3:8.2f} ms, the refused connection {connect * 1e3:.2f} ms"
    )
    print(
        f"build_json(): {ours * 1e3:.2f} ms, all of it writing the text (it writes the builder's own nodes "
        "where building would change nothing but closing the open table, so nothing is copied or emitted)"
    )
    print()
    heavy = expression_graph()
    heavy_obj = json.loads(heavy.build_json())
    heavy_ours, heavy_orjson = in_turns(heavy.build_json, lambda: orjson.dumps(heavy_obj, option=orjson.OPT_INDENT_2))
    heavy_size = len(heavy.build_json())
    print()
    print(
        f"expression-heavy graph: {EXPR_TABLES} tables x {EXPR_SOURCES} source columns, a filter and "
        f"{EXPR_COMPUTED} computed columns each, joined in a chain ({heavy_size:,} bytes); best of "
        f"{REPEATS * 2} turns"
    )
    print(
        f"  build_json() {heavy_ours * 1e3:.2f} ms, orjson.dumps(obj, OPT_INDENT_2) {heavy_orjson * 1e3:.2f} ms: "
        f"{heavy_ours / heavy_orjson:.2f}x"
    )
    print()
    for what, mine, theirs in (
        ("build_json() (pretty) vs orjson.dumps(obj, OPT_INDENT_2)", ours, orjson_pretty),
        ("the same on the expression-heavy graph", heavy_ours, heavy_orjson),
        ("execute()'s compact body vs orjson.dumps(body)", compact, orjson_compact),
    ):
        ratio = mine / theirs
        print(f"goal: {what} at most 0.50x: {ratio:.2f}x -> {'met' if ratio <= 0.5 else 'NOT met'}")

    # Halving the tables should halve the time for a graph of linear size.
    # Here the text grows faster: a join's table name embeds its left input's,
    # and every column of the joined table repeats it. So the time is compared
    # with the text: a linear writer keeps the time per byte about flat, a
    # quadratic one multiplies it by the text's growth; the verdict takes the
    # nearer of the two on a log scale. orjson on the same two texts shows how
    # much more a byte costs in a larger buffer on this machine.
    growth, text_growth = ours / half, len(text) / len(half_text)
    per_byte = (ours / len(text)) / (half / len(half_text))
    half_obj = json.loads(half_text)
    orjson_half, _ = best_time(lambda: orjson.dumps(half_obj, option=orjson.OPT_INDENT_2))
    orjson_per_byte = (rows[3][1] / len(text)) / (orjson_half / len(half_text))
    verdict = "linear in the text" if per_byte < text_growth**0.5 else "NOT linear in the text"
    print()
    print(
        f"build_json() at {JOINS} joins vs {JOINS // 2}: {ours * 1e3:.2f} ms vs {half * 1e3:.2f} ms "
        f"= {growth:.2f}x (~2x for a graph of linear size)"
    )
    print(
        f"  its text: {len(text):,} vs {len(half_text):,} bytes = {text_growth:.2f}x; time per byte "
        f"{per_byte:.2f}x (orjson on the same texts: {orjson_per_byte:.2f}x) -> {verdict}"
    )


if __name__ == "__main__":
    main()
