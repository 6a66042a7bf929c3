"""Every engine gives the same rows: random graphs made with the builder API over small random tables.

The number of examples is QUELT_ENGINE_EXAMPLES (40 by default) for the engines of this machine, and
QUELT_SPARK_EXAMPLES (8 by default: each Spark query costs a few jobs) for spark against duckdb; to search longer:
    QUELT_ENGINE_EXAMPLES=2000 .venv/bin/python -m pytest tests/python/test_local_engines.py
"""

import contextlib
import datetime as dt
import json
import math
import os
import time

import duckdb
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_bool, lit_date, lit_datetime, lit_float, lit_int, lit_str, row_index, when_condition

ENGINES = quelt_local.backends.names()
LOCAL_ENGINES = [e for e in ENGINES if e != "spark"]
EXAMPLES = int(os.environ.get("QUELT_ENGINE_EXAMPLES", "40"))
SPARK_EXAMPLES = int(os.environ.get("QUELT_SPARK_EXAMPLES", "8"))

# Constructs that the generator can hold back, each with what it draws.
CONSTRUCTS = {
    "condition operands": "a condition as the operand of a comparison, IsEmpty or Not of a Not",
    "instants in another time zone": "a TIMESTAMPTZ column read as DateTime; a spark session in another time zone",
    "int products": "the product of two Ints, which must be exact in 64 bits",
    "negative zero literal": "the literal -0.0",
    "full join of a total": "a group-by without keys joined Full",
    "nested windows": "aggregates, ranks and windows over a value that holds one; sort keys that hold one",
    "int overflow": "Int values at the ends of 64 bits; sums, products and row numbers that leave them",
    "aggregate of a literal": "an aggregate or rank of a literal",
    "datetime as text": "a DateTime as text",
    "special case mapping": "letters whose upper or lower case is longer or depends on context (ß, ﬁ, İ, final Σ)",
    "empty pattern": "replacing an empty pattern",
    "word class": "the regular expression classes \\w and \\W",
    "decimal ties": "rounding a decimal tie that is not a binary one (2.675)",
    "offset before the first row": "a negative offset reaching before the first row",
    "negative zero group sums": "a group-by or breakdown Sum or Avg of -0.0 alone",
}
# The constructs whose engine faults are open and being mended: they are not drawn, so that they do not hide
# other faults. Take a name out once its fault is mended; QUELT_DRAW_OPEN_FAULTS=1 draws them all.
KNOWN_OPEN_FAULTS: frozenset[str] = frozenset(
    {
        # whether an overflow in rows that a join with an empty side never reads fails the run depends on the
        # plan: polars leaves the left side of an Inner, Semi or Cross join with an empty right one uncomputed,
        # duckdb does for some plans and not for others
        "int overflow",
    }
)
assert KNOWN_OPEN_FAULTS <= CONSTRUCTS.keys()
AVOIDED = frozenset() if os.environ.get("QUELT_DRAW_OPEN_FAULTS") else KNOWN_OPEN_FAULTS


def drawn(construct: str) -> bool:
    assert construct in CONSTRUCTS, construct
    return construct not in AVOIDED


def pool(*groups):
    """The values of the groups whose construct is drawn; a group is (construct or None, values)."""
    return [v for construct, values in groups if construct is None or drawn(construct) for v in values]


# ------------------------------------------------------------------------------ edge values

INT_VALUES = pool(
    (None, [0, 1, -1, 2, 3, -2, 2**53 - 1, 2**53, 2**53 + 1, -(2**53) - 1]),
    ("int overflow", [2**63 - 1, -(2**63), -(2**63) + 1]),
)
FLOAT_VALUES = pool(
    (None, [0.0, -0.0, 1.5, -2.25, 1e10, 3.0, 1e-9, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308]),
    (None, [float(2**53 + 1), 0.1, -1e-300]),
    ("decimal ties", [2.675, 1.005, 0.125]),
)
FLOAT_LITERALS = pool(
    (None, [v for v in FLOAT_VALUES if math.copysign(1.0, v) > 0 or v != 0]), ("negative zero literal", [-0.0])
)
TEXT_VALUES = pool(
    (None, ["", "a", "b", "B", "a b", " a ", "é", "e\u0301", "A\u030a", "x" * 300, "😀", "Ab1_"]),
    ("special case mapping", ["ß", "İ", "ﬁ", "ΟΔΟΣ", "σς", "Straße"]),
)
DATE_VALUES = [
    dt.date(1, 1, 1),
    dt.date(9999, 12, 31),
    dt.date(1969, 12, 31),
    dt.date(1970, 1, 1),
    dt.date(2038, 1, 20),
    dt.date(2024, 2, 29),
]
DATETIME_VALUES = [
    dt.datetime(2024, 3, 10, 2, 30),  # no such hour in New York
    dt.datetime(2024, 11, 3, 1, 30),  # twice in New York
    dt.datetime(2024, 3, 31, 2, 30),  # no such hour in Berlin
    dt.datetime(2023, 12, 31, 23, 0),
    dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1900, 1, 1),
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(2038, 1, 19, 3, 14, 8),
    dt.datetime(2100, 6, 1, 12, 0, 0, 1),
]
ZONES = ["America/New_York", "Europe/Berlin", "Asia/Kolkata", "Pacific/Chatham", "UTC"]


def maybe(values):
    return st.one_of(st.none(), st.sampled_from(values))


KEYS = st.one_of(st.none(), st.integers(-2, 3), st.sampled_from(INT_VALUES))
TEXTS = maybe(TEXT_VALUES)
FLOATS = maybe(FLOAT_VALUES)
BOOLS = st.one_of(st.none(), st.booleans())
DATES = maybe(DATE_VALUES)
DATETIMES = maybe(DATETIME_VALUES)
T1 = st.lists(st.tuples(KEYS, TEXTS, FLOATS, KEYS, BOOLS, DATES, DATETIMES, DATETIMES), max_size=8)
T2 = st.lists(st.tuples(KEYS, TEXTS, FLOATS), max_size=5)
T1_COLUMNS = [("k", "Int"), ("g", "String"), ("x", "Float"), ("n", "Int"), ("b", "Bool"), ("d", "Date")]
T1_COLUMNS += [("t", "DateTime")] + ([("z", "DateTime")] if drawn("instants in another time zone") else [])
TYPES = {"Int": "int", "Float": "float", "String": "text", "Bool": "bool", "Date": "date", "DateTime": "datetime"}


def database(rows1, rows2) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute(
        "CREATE TABLE t1 (k BIGINT, g VARCHAR, x DOUBLE, n BIGINT, b BOOLEAN, d DATE, t TIMESTAMP, z TIMESTAMPTZ)"
    )
    con.execute("CREATE TABLE t2 (k BIGINT, h VARCHAR, y DOUBLE)")
    if rows1:
        utc = [(*r[:-1], None if r[-1] is None else r[-1].replace(tzinfo=dt.UTC)) for r in rows1]
        con.executemany("INSERT INTO t1 VALUES (?, ?, ?, ?, ?, ?, ?, ?)", utc)
    if rows2:
        con.executemany("INSERT INTO t2 VALUES (?, ?, ?)", rows2)
    return con


@contextlib.contextmanager
def time_zone(zone: str):
    """The process runs in `zone` (DuckDB reads it when a connection opens)."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


def t1() -> q.TableBuilder:
    return q.TableBuilder([q.sql_column(name, kind, "t1", name) for name, kind in T1_COLUMNS])


def t2() -> q.TableBuilder:
    return q.TableBuilder(
        [
            q.sql_column("k2", "Int", "t2", "k"),
            q.sql_column("h", "String", "t2", "h"),
            q.sql_column("y", "Float", "t2", "y"),
        ]
    )


# ------------------------------------------------------------------------------ expressions
# Expressions are drawn as the Python code that builds them, so that a failing example prints a graph one can paste.

NAMESPACE = {
    "q": q,
    "col": col,
    "lit_int": lit_int,
    "lit_float": lit_float,
    "lit_str": lit_str,
    "lit_bool": lit_bool,
    "lit_date": lit_date,
    "lit_datetime": lit_datetime,
    "row_index": row_index,
    "when_condition": when_condition,
    "datetime": dt,
}
WINDOW_MARKS = (".sum()", ".mean()", ".median()", ".min()", ".max()", ".product()", ".std()", ".count()")
WINDOW_MARKS += (".n_unique()", ".first()", ".last()", ".rank(", "row_index(", ".over(", "q.len()")
NUMBERS = ("int", "float")


def holds_window(code: str, columns: dict) -> bool:
    """Whether the expression holds an aggregate, a rank or a row number, itself or through a computed column."""
    if any(mark in code for mark in WINDOW_MARKS):
        return True
    return any(f'col("{name}")' in code for name, (_, window) in columns.items() if window)


def literal(draw, kind: str) -> str:
    if kind == "int":
        return f"lit_int({draw(st.sampled_from(INT_VALUES))})"
    if kind == "float":
        value = draw(st.sampled_from(FLOAT_LITERALS))
        return f'lit_float(float("{value!r}"))'
    if kind == "text":
        return f"lit_str({draw(st.sampled_from(TEXT_VALUES))!r})"
    if kind == "bool":
        return f"lit_bool({draw(st.booleans())})"
    if kind == "date":
        return f"lit_date({draw(st.sampled_from(DATE_VALUES))!r})"
    return f"lit_datetime({draw(st.sampled_from(DATETIME_VALUES))!r})"


def column(draw, columns: dict, kinds) -> str | None:
    names = [name for name, (kind, _) in columns.items() if kind in kinds]
    return f"col({draw(st.sampled_from(names))!r})".replace("'", '"') if names else None


def leaf(draw, columns: dict, kind: str) -> str:
    ref = column(draw, columns, [kind])
    if ref is None or draw(st.integers(0, 3)) == 0:
        return literal(draw, kind)
    return ref


def window_operand(draw, columns: dict, kinds, depth: int) -> tuple[str, str]:
    """The operand of an aggregate or rank: a column, or (where drawn) any expression."""
    if kinds == NUMBERS:
        code, kind = number(draw, columns, depth - 1)
    else:
        kind = draw(st.sampled_from(kinds))
        code = leaf(draw, columns, kind)
    if (not drawn("nested windows") and holds_window(code, columns)) or (
        not drawn("aggregate of a literal") and "col(" not in code
    ):
        plain = {n: v for n, v in columns.items() if not v[1]}
        code = column(draw, plain, [kind]) or 'col("k")'
        kind = plain.get(code[5:-2], ("int", False))[0]
    return code, kind


def number(draw, columns: dict, depth: int) -> tuple[str, str]:
    """A numeric expression and its type."""
    kind = draw(st.sampled_from(NUMBERS))
    if depth <= 0:
        return leaf(draw, columns, kind), kind
    form = draw(st.integers(0, 13))
    if form == 0:
        return leaf(draw, columns, kind), kind
    if form in (1, 2):
        a, ka = number(draw, columns, depth - 1)
        b, kb = number(draw, columns, depth - 1)
        op = draw(st.sampled_from(["+", "-", "*", "/"]))
        result = "float" if op == "/" or "float" in (ka, kb) else "int"
        if op == "*" and result == "int" and not drawn("int products"):
            op = "-"
        return f"({a} {op} {b})", result
    if form == 3:
        a, ka = number(draw, columns, depth - 1)
        return f"{a}.abs()", ka
    if form == 4:
        a, _ = number(draw, columns, depth - 1)
        return f"{a}.round({draw(st.integers(0, 2))})", "float"
    if form in (5, 6, 7):
        a, ka = window_operand(draw, columns, NUMBERS, depth)
        aggregates = ["sum", "mean", "median", "min", "max", "count", "n_unique", "first", "last", "std"]
        if drawn("int overflow") or ka == "float":
            aggregates.append("product")
        agg = draw(st.sampled_from(aggregates))
        result = {"sum": ka, "product": ka, "min": ka, "max": ka, "first": ka, "last": ka}.get(agg, "float")
        result = "int" if agg in ("count", "n_unique") else result
        code = f"{a}.{agg}()"
        if form != 5:
            code += window(draw, columns, depth)
        return code, result
    if form == 8:
        a, _ = window_operand(draw, columns, NUMBERS, depth)
        method = draw(st.sampled_from(["average", "min", "max", "dense", "ordinal"]))
        code = f'{a}.rank("{method}", descending={draw(st.booleans())})'
        if draw(st.booleans()):
            code += window(draw, columns, depth)
        return code, "float" if method == "average" else "int"
    if form == 9:
        offset = draw(st.sampled_from([None, 0, 1, 5] + ([2**32 - 1] if drawn("int overflow") else [])))
        code = f"row_index({offset})"
        return code + (window(draw, columns, depth) if draw(st.booleans()) else ""), "int"
    if form == 10:
        cond = condition(draw, columns, depth - 1)
        a, ka = number(draw, columns, depth - 1)
        b, kb = number(draw, columns, depth - 1)
        return f"when_condition({cond}).then({a}).otherwise({b})", "float" if "float" in (ka, kb) else "int"
    if form == 11:
        a, ka = number(draw, columns, depth - 1)
        b, kb = number(draw, columns, depth - 1)
        return f"{a}.coalesce([{b}])", "float" if "float" in (ka, kb) else "int"
    if form == 12 and drawn("condition operands"):
        return f"when_condition({condition(draw, columns, depth - 1)}).then(lit_int(1)).otherwise(lit_int(0))", "int"
    return leaf(draw, columns, kind), kind


def window(draw, columns: dict, depth: int) -> str:
    """An Over clause: partitions and an order."""
    parts = []
    keys = [k for k in (column(draw, columns, ["text", "bool", "int", "date"]) for _ in range(draw(st.integers(0, 2))))]
    if keys:
        parts.append(f"partition_by=[{', '.join(keys)}]")
    if draw(st.booleans()):
        key, _ = number(draw, columns, 0)
        if not drawn("nested windows") and holds_window(key, columns):
            key = 'col("k")'
        parts.append(f"order_by=[{key}], order_descending={draw(st.booleans())}")
    return f".over({', '.join(parts)})"


def text(draw, columns: dict, depth: int) -> str:
    if depth <= 0:
        return leaf(draw, columns, "text")
    form = draw(st.integers(0, 9))
    a = text(draw, columns, depth - 1)
    if form == 1:
        return f"{a}.uppercase()"
    if form == 2:
        return f"{a}.lowercase()"
    if form == 3:
        return f"({a} + {text(draw, columns, depth - 1)})"
    if form == 4:
        kinds = ["int", "float", "date", "bool"] + (["datetime"] if drawn("datetime as text") else [])
        other = leaf(draw, columns, draw(st.sampled_from(kinds)))
        return f"{other}.coalesce([{a}])"
    if form == 5:
        patterns = ["a", "é", ".", "$1"] + ([""] if drawn("empty pattern") else [])
        pattern = draw(st.sampled_from(patterns))
        return f"{a}.replace_all(lit_str({pattern!r}), lit_str({draw(st.sampled_from(['', '$1', 'x']))!r}), True)"
    if form == 6:
        patterns = ["a+", "^.", "[0-9]", "(b|B)"] + (["\\w", "\\W"] if drawn("word class") else [])
        pattern = draw(st.sampled_from(patterns))
        return f"{a}.replace(lit_str({pattern!r}), lit_str('<\\\\1>'), False)"
    if form == 7:
        return f"{a}.strip_chars(lit_str(' a'))"
    if form == 8:
        return f"{a}.zfill(lit_int({draw(st.integers(0, 4))}))"
    return a


def comparable(draw, columns: dict, depth: int) -> tuple[str, str]:
    kind = draw(st.sampled_from(["number", "text", "date", "bool"]))
    if kind == "number":
        return number(draw, columns, depth)[0], number(draw, columns, depth)[0]
    if kind == "text":
        return text(draw, columns, depth), text(draw, columns, depth)
    if kind == "bool":
        return leaf(draw, columns, "bool"), leaf(draw, columns, "bool")
    pair = [leaf(draw, columns, draw(st.sampled_from(["date", "datetime"]))) for _ in range(2)]
    return pair[0], pair[1]


def condition(draw, columns: dict, depth: int) -> str:
    """A Bool expression (a condition)."""
    form = draw(st.integers(0, 10 if depth > 0 else 3))
    if form in (0, 1, 2):
        a, b = comparable(draw, columns, max(depth - 1, 0))
        return f"({a} {draw(st.sampled_from(['==', '!=', '<', '<=', '>', '>=']))} {b})"
    if form == 3:
        return leaf(draw, columns, "bool")
    if form == 4:
        return f"{leaf(draw, columns, draw(st.sampled_from(['int', 'float', 'text', 'date'])))}.is_null()"
    if form == 5:
        a, b = condition(draw, columns, depth - 1), condition(draw, columns, depth - 1)
        return f"({a} {draw(st.sampled_from(['&', '|']))} {b})"
    if form == 6:
        inner = condition(draw, columns, depth - 1)
        if not drawn("condition operands") and inner.startswith("~"):
            inner = f"({inner} | lit_bool(False))"
        return f"~{inner}"
    if form == 7:
        return f"{text(draw, columns, depth - 1)}.contains({draw(st.sampled_from(['a', '', 'ß', 'é']))!r})"
    if form == 8:
        return f"{text(draw, columns, depth - 1)}.starts_with({draw(st.sampled_from(['a', 'e', 'x']))!r})"
    if drawn("condition operands"):
        a, b = condition(draw, columns, depth - 1), condition(draw, columns, depth - 1)
        if form == 9:
            return f"({a} {draw(st.sampled_from(['==', '!=', '<']))} {b})"
        return f"{a}.is_null()"
    return leaf(draw, columns, "bool")


def value(draw, columns: dict, depth: int) -> tuple[str, str]:
    """An expression of any type, and its type."""
    kind = draw(st.sampled_from(["number", "number", "text", "bool", "time"]))
    if kind == "number":
        return number(draw, columns, depth)
    if kind == "text":
        return text(draw, columns, depth), "text"
    if kind == "bool":
        return condition(draw, columns, depth), "bool"
    if draw(st.booleans()):
        a, _ = window_operand(draw, columns, ["date", "datetime"], depth)
        return f"{a}.{draw(st.sampled_from(['min', 'max', 'first']))}(){window(draw, columns, depth)}", "datetime"
    return leaf(draw, columns, draw(st.sampled_from(["date", "datetime"]))), "datetime"


@st.composite
def prefix(draw):
    """0-4 operations that keep t1's columns and may add some: the code that applies each to `t`."""
    columns = {name: (TYPES[kind], False) for name, kind in T1_COLUMNS}
    ops = []
    for i in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["filter", "column", "column", "sort", "limit", "row_number"]))
        if kind == "filter":
            ops.append(f"t.filter({condition(draw, columns, 2)})")
        elif kind == "column":
            code, result = value(draw, columns, 2)
            ops.append(f't.with_column("c{i}", {code})')
            columns[f"c{i}"] = (result, holds_window(code, columns))
        elif kind == "row_number":
            offset = draw(st.sampled_from([None, 0, 3] + ([2**32 - 1] if drawn("int overflow") else [])))
            ops.append(f't.with_row_number("c{i}", {offset})')
            columns[f"c{i}"] = ("int", True)
        elif kind == "sort":
            keys = []
            for _ in range(draw(st.integers(1, 2))):
                if draw(st.booleans()):
                    key, _ = value(draw, columns, 1)
                    if not drawn("nested windows") and holds_window(key, columns):
                        key = 'col("k")'
                    by = f'"expression": {key}'
                else:
                    names = [n for n, (_, w) in columns.items() if drawn("nested windows") or not w]
                    by = f'"column": "{draw(st.sampled_from(names))}"'
                order = draw(st.sampled_from(["asc", "desc"]))
                keys.append(f'{{{by}, "order": "{order}", "nulls_last": {draw(st.booleans())}}}')
            ops.append(f"t.sort([{', '.join(keys)}])")
        else:
            offsets = [0, 1, -1, 2] + ([-5, -10] if drawn("offset before the first row") else [])
            ops.append(f"t.offset_limit({draw(st.sampled_from(offsets))}, {draw(st.integers(0, 4))})")
    return ops


@st.composite
def split(draw):
    """The condition of a partition's first branch, over t1's columns."""
    return condition(draw, {name: (TYPES[kind], False) for name, kind in T1_COLUMNS}, 1)


def apply(t, ops):
    for op in ops:
        t = eval(op, {**NAMESPACE, "t": t})
    return t


SHAPES = ["none", "group_by", "join", "union", "fork", "partition", "unpivot", "breakdown", "total"]


def shape(t, kind, mode, split='col("x") > lit_float(1.0)'):
    if kind in ("group_by", "total", "breakdown") and not drawn("negative zero group sums"):
        t = t.with_column("x", col("x") + lit_float(0.0))
    if kind == "group_by":
        return t.group_by("g", [("x", "sum"), ("n", "avg"), ("k", "median")])
    if kind == "total":
        total = t.group_by([], [("x", "sum"), ("n", "sum")])
        if mode == "Full" and not drawn("full join of a total"):
            mode = "Left"
        on = [] if mode == "Cross" else [(col("n"), col("k2"))]
        return total.join(t2(), mode, on, None)
    if kind == "join":
        on = [] if mode == "Cross" else [(col("k"), col("k2"))]
        return t.join(t2(), mode, on, None)
    if kind == "union":
        other = t1().filter(col("k") > lit_int(0)).with_column("extra", lit_int(7))
        return q.TableBuilder.union([t, other])
    if kind == "fork":
        context = t.fork()
        context.add_branch().filter(col("x") > lit_float(0.0)).finish_branch()
        context.add_branch().group_by("g", [("n", "sum")]).finish_branch()
        context.join_branches(0, 1, mode if mode != "Cross" else "Left", [(col("g"), col("g"))], "_tot")
        return context.union()
    if kind == "partition":
        context = t.partition()
        branch = context.create_branch(eval(split, NAMESPACE))
        branch.with_column("band", lit_str("big")).finish_branch()
        context.create_branch(col("g") == lit_str("a")).with_column("band", lit_str("a")).finish_branch()
        context.branch_remaining().with_column("band", lit_str("rest")).finish_branch()
        return context.union()
    if kind == "unpivot":
        u = t.unpivot_builder().add_retained_column("k").add_column_mapping("x", "value")
        u = u.add_column_mapping("n", "value").with_write_unpivoted_column_name("attr").with_index_name("row")
        return u.into_table()
    if kind == "breakdown":
        return t.breakdown("B", ["g", "b"], [("x", "sum"), ("n", "avg")]).to_table_builder()
    return t


def cell(value):
    """A value as compared: floats to 9 significant digits, NaN equal to NaN, -0.0 apart from 0.0."""
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if value == 0:
            return "-0.0" if math.copysign(1.0, value) < 0 else 0.0
        return float(f"{value:.9g}")
    return value


def rows(frame: pl.DataFrame):
    """The rows as compared; dates and date-times as their numbers (Python's own cannot hold every year)."""
    return [tuple(cell(v) for v in row) for row in frame.select(pl.all().to_physical()).iter_rows()]


GRAPHS = {
    "rows1": T1,
    "rows2": T2,
    "ops": prefix(),
    "kind": st.sampled_from(SHAPES),
    "mode": st.sampled_from(["Left", "Right", "Inner", "Full", "Semi", "Anti", "Cross"]),
    "zone": st.sampled_from(ZONES),
    "split": split(),
}


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(**GRAPHS)
def test_every_engine_gives_the_same_rows(rows1, rows2, ops, kind, mode, zone, split):
    same_everywhere(LOCAL_ENGINES, rows1, rows2, ops, kind, mode, zone, split)


@settings(max_examples=SPARK_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(**GRAPHS)
def test_spark_gives_the_same_rows(spark_session, rows1, rows2, ops, kind, mode, zone, split):
    if drawn("instants in another time zone"):
        spark_session.conf.set("spark.sql.session.timeZone", zone)
    try:
        same_everywhere(["duckdb", "spark"], rows1, rows2, ops, kind, mode, zone, split)
    finally:
        spark_session.conf.set("spark.sql.session.timeZone", "UTC")


def same_everywhere(engines, rows1, rows2, ops, kind, mode, zone, split):
    try:
        graph = shape(apply(t1(), ops), kind, mode, split).build_json()
    except (ValueError, TypeError, RuntimeError):
        return  # a graph the builder refuses
    with time_zone(zone):
        con = database(rows1, rows2)
        catalog = quelt_local.Catalog(con)
        results = {}
        for engine in engines:
            try:
                frame = quelt_local.run(graph, catalog=catalog, engine=engine)
                results[engine] = (frame.columns, [str(t) for t in frame.dtypes], rows(frame))
            except quelt_local.GraphError as e:
                results[engine] = ("error", e.node, e.kind)
        con.close()
    first = results[engines[0]]
    for engine in engines[1:]:
        assert results[engine] == first, engine


def test_a_fixed_graph_of_every_shape_computes(engine):
    """The same shapes once, so that a shape no engine can compute fails here rather than by chance."""
    con = database(
        [
            (1, "a", 1.5, 2, True, dt.date(1, 1, 1), dt.datetime(1969, 12, 31), dt.datetime(2024, 3, 10, 2, 30)),
            (2, "b", -2.25, None, False, None, None, None),
            (None, None, None, 1, None, dt.date(9999, 12, 31), dt.datetime(2038, 1, 20), None),
        ],
        [(1, "a", 1.0)],
    )
    catalog = quelt_local.Catalog(con)
    for kind in SHAPES:
        for mode in ["Left", "Full", "Cross"] if kind in ("join", "fork", "total") else ["Inner"]:
            ops = ['t.filter(col("x") > lit_float(0.0))', 't.with_column("c0", col("k") + col("n"))']
            graph = shape(apply(t1(), ops), kind, mode).build_json()
            assert quelt_local.run(graph, catalog=catalog, engine=engine).height >= 0


# ------------------------------------------------------------------------------- limits


@pytest.fixture(scope="module")
def big():
    con = duckdb.connect()
    con.execute("CREATE TABLE big AS SELECT range AS k, (range * 7) % 1000 AS v FROM range(300000)")
    yield con
    con.close()


def cross_of_big() -> q.TableBuilder:
    left = q.TableBuilder([q.sql_column("k", "Int", "big", "k")])
    right = q.TableBuilder([q.sql_column("v", "Int", "big", "v")])
    return left.join(right, "Cross", [], None).group_by("k", [("v", "sum")])


def test_duckdb_past_its_deadline_is_interrupted(big):
    with pytest.raises(quelt_local.GraphError, match=r"took longer than the time limit of 0\.5 seconds"):
        quelt_local.run_builder(cross_of_big(), catalog=quelt_local.Catalog(big), engine="duckdb", timeout=0.5)


def test_duckdb_past_its_memory_limit_fails(tmp_path):
    path = str(tmp_path / "big.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE big AS SELECT range AS k FROM range(300000)")
    sorted_values = q.TableBuilder([q.sql_column("k", "Int", "big", "k")]).with_column("s", col("k").sort(True))
    with quelt_local.Catalog(path) as catalog, pytest.raises(quelt_local.GraphError, match="memory limit"):
        quelt_local.run_builder(sorted_values, catalog=catalog, engine="duckdb", memory_limit=8 << 20)


def test_a_connection_passed_in_keeps_its_settings(big):
    before = big.execute("SELECT current_setting('memory_limit'), current_setting('temp_directory')").fetchone()
    quelt_local.run_builder(
        q.TableBuilder([q.sql_column("k", "Int", "big", "k")]).limit(1), catalog=quelt_local.Catalog(big)
    )
    assert big.execute("SELECT current_setting('memory_limit'), current_setting('temp_directory')").fetchone() == before


def test_polars_refuses_a_plan_larger_than_it_computes(big):
    with pytest.raises(quelt_local.GraphError, match=r"90,000,000,000 rows, more than the 1,000,000,000"):
        quelt_local.run_builder(cross_of_big(), catalog=quelt_local.Catalog(big), engine="polars")


@pytest.mark.parametrize("limits", [{"memory_limit": 0}, {"memory_limit": 1.5}, {"timeout": -1}, {"timeout": True}])
def test_limits_must_be_positive_numbers(limits):
    with pytest.raises(ValueError, match="must be a positive number"):
        quelt_local.run([], **limits)


def test_to_sql_names_a_cte_after_each_node():
    t = q.TableBuilder(
        [q.sql_column("region", "String", "sales", "region"), q.sql_column("qty", "Int", "sales", "qty")]
    )
    t = t.filter(col("qty") > lit_int(2)).group_by("region", [("qty", "sum")])
    names = [n["name"] for n in json.loads(t.build_json()) if n["spec"]["type"] != "SqlValueNode"]
    for sql in (quelt_local.to_sql(t, catalog=quelt_local.sample_catalog()), quelt_local.to_sql(t)):
        assert all(f'"{name}" AS (' in sql for name in names)
        assert sql.rstrip().endswith('"__quelt_o0" ASC')
    assert "SELECT" in quelt_local.to_sql(t, dialect="spark")
    with pytest.raises(ValueError, match="unknown SQL dialect 'cobol'"):
        quelt_local.to_sql(t, dialect="cobol")
