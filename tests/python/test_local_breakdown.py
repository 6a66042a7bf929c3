"""Breakdowns made with the builder, computed locally: per-level totals against DuckDB's GROUP BY ROLLUP, and
the node columns of small trees against rows written out by hand."""

import itertools

import duckdb
import polars as pl
import pytest
from local_support import Oracle, same

import quelt_local
from _quelt_rs import TableBuilder, col, lit_float, sql_column

# Every test here computes on each engine.
pytestmark = pytest.mark.usefixtures("engine")

NODE_COLUMNS = ["LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME"]
TREE_COLUMNS = [*NODE_COLUMNS, "NODE_ORDER", "NODE_ORDER_PATH"]
COLUMNS = [("region", "String"), ("product", "String"), ("channel", "String"), ("amount", "Float"), ("qty", "Int")]
REGIONS = ["EU", "US", "APAC", None]
PRODUCTS = ["a", "b", None]
# 24 rows: each (region, product) pair twice, with distinct totals per region and per pair, null keys,
# a null amount and null quantities.
ROWS = [
    (
        REGIONS[i % 4],
        PRODUCTS[i % 3],
        ["web", "shop"][i % 2],
        None if i == 23 else float(i + 1),
        None if i % 7 == 0 else i % 5,
    )
    for i in range(24)
]
# A level sort that changes no total, so that the levels are computed with window columns.
LEVEL_SORT = {"type": "sort", "by": {"column": "amount", "order": "desc"}}


def database(rows) -> Oracle:
    con = duckdb.connect()
    con.execute("CREATE TABLE s (region VARCHAR, product VARCHAR, channel VARCHAR, amount DOUBLE, qty BIGINT)")
    con.executemany("INSERT INTO s VALUES (?, ?, ?, ?, ?)", rows)
    return Oracle(con)


@pytest.fixture(scope="module")
def sales():
    return database(ROWS)


def source() -> TableBuilder:
    return TableBuilder([sql_column(name, kind, "s", name) for name, kind in COLUMNS])


def tree(oracle, keys, aggregations, **options):
    """The breakdown of view s computed locally, its columns in a fixed order."""
    t = source().breakdown("B", keys, aggregations, **options).to_table_builder()
    names = [column for column, _ in aggregations]
    return oracle.run(t).select([*TREE_COLUMNS, *names])


SQL_AGGREGATE = {"sum": "COALESCE(SUM({0}), 0)", "avg": "AVG({0})", "median": "MEDIAN({0})"}


def rollup_sql(keys, aggregations, rows="s", where="TRUE") -> str:
    """The breakdown's node columns and totals as GROUP BY ROLLUP over `rows`: a key takes part in a row's
    id when it is grouped (GROUPING() = 0), in its parent's id when the next key is grouped."""

    def grouped(key):
        return f"GROUPING({key}) = 0"

    def text(key):
        return f"COALESCE({key}, 'NULL')"

    level = " + ".join(f"(1 - GROUPING({k}))" for k in keys) or "0"
    node_id = ", ".join(["'root'", *(f"CASE WHEN {grouped(k)} THEN {text(k)} END" for k in keys)])
    parent = ", ".join(
        ["'root'", *(f"CASE WHEN {grouped(later)} THEN {text(k)} END" for k, later in itertools.pairwise(keys))]
    )
    no_parent = f"GROUPING({keys[0]}) = 1" if keys else "TRUE"
    name = ", ".join([*(f"CASE WHEN {grouped(k)} THEN {text(k)} END" for k in reversed(keys)), "'root'"])
    level_name = ", ".join([*(f"CASE WHEN {grouped(k)} THEN '{k}' END" for k in reversed(keys)), "'totals'"])
    values = ", ".join(f"{SQL_AGGREGATE[kind].format(column)} AS {column}" for column, kind in aggregations)
    group = f"GROUP BY ROLLUP ({', '.join(keys)})" if keys else ""
    return (
        f"SELECT {level} AS LEVEL_VALUE, COALESCE({level_name}) AS LEVEL_NAME, concat_ws(':', {node_id}) AS NODE_ID, "
        f"CASE WHEN {no_parent} THEN NULL ELSE concat_ws(':', {parent}) END AS PARENT_NODE_ID, "
        f"COALESCE({name}) AS NODE_NAME, {values} FROM {rows} WHERE {where} {group}"
    )


def check_orders(frame) -> None:
    """Siblings (the nodes of one level under one parent) are numbered 1, 2, ...; a node's order path is its
    parent's path, a dot and its own order; the root's is its order."""
    paths = {(r["LEVEL_VALUE"], r["NODE_ID"]): r["NODE_ORDER_PATH"] for r in frame.iter_rows(named=True)}
    siblings: dict[tuple, list[int]] = {}
    for r in frame.iter_rows(named=True):
        level, order = r["LEVEL_VALUE"], r["NODE_ORDER"]
        siblings.setdefault((level, r["PARENT_NODE_ID"]), []).append(order)
        parent = "" if level == 0 else paths[(level - 1, r["PARENT_NODE_ID"])] + "."
        assert r["NODE_ORDER_PATH"] == f"{parent}{order}", r
    for orders in siblings.values():
        assert sorted(orders) == list(range(1, len(orders) + 1))


ROLLUPS = [
    # (label, grouping keys, aggregations, breakdown filter and its SQL)
    ("two keys, sum", ["region", "product"], [("amount", "sum")], None),
    ("three keys, sum and avg", ["region", "product", "channel"], [("amount", "sum"), ("qty", "avg")], None),
    ("three keys, median", ["channel", "region", "product"], [("qty", "median")], None),
    (
        "filtered",
        ["product", "region"],
        [("amount", "sum"), ("qty", "avg")],
        (col("amount") > lit_float(6.0), "amount > 6"),
    ),
    ("no keys", [], [("amount", "sum"), ("qty", "median")], None),
]


@pytest.mark.parametrize("level_operations", [None, LEVEL_SORT], ids=["group-bys", "window columns"])
@pytest.mark.parametrize(("keys", "aggregations", "filter"), [r[1:] for r in ROLLUPS], ids=[r[0] for r in ROLLUPS])
def test_level_totals_equal_group_by_rollup(sales, keys, aggregations, filter, level_operations):
    condition, where = filter or (None, "TRUE")
    result = tree(sales, keys, aggregations, filter=condition, level_operations=level_operations)
    names = [column for column, _ in aggregations]
    same(result.select([*NODE_COLUMNS, *names]), sales.sql(rollup_sql(keys, aggregations, where=where)), ordered=False)
    check_orders(result)


# The three levels of a breakdown by region, then product, with a scalar column: every row by hand.
SMALL = [("EU", "b", None, 1.0, 1), ("EU", "a", None, 2.0, 1), ("US", "a", None, 4.0, 1), (None, "c", None, 8.0, 1)]
SMALL += [("EU", "b", None, 16.0, 1)]


def test_node_columns_of_a_small_tree():
    b = source().breakdown("B", ["region", "product"], [("amount", "sum")])
    b.add_scalar_column("currency", "EUR")
    result = database(SMALL).run(b.to_table_builder())
    assert result.columns == ["amount", *NODE_COLUMNS, "NODE_ORDER", "NODE_ORDER_PATH", "currency"]
    # level, level name, id, parent, name, order, path, amount, currency
    expected = [
        (0, "totals", "root", None, "root", 1, "1", 31.0, "EUR"),
        (1, "region", "root:EU", "root", "EU", 1, "1.1", 19.0, "EUR"),
        (1, "region", "root:US", "root", "US", 2, "1.2", 4.0, "EUR"),
        (1, "region", "root:NULL", "root", "NULL", 3, "1.3", 8.0, "EUR"),
        (2, "product", "root:EU:a", "root:EU", "a", 1, "1.1.1", 2.0, "EUR"),
        (2, "product", "root:EU:b", "root:EU", "b", 2, "1.1.2", 17.0, "EUR"),
        (2, "product", "root:US:a", "root:US", "a", 1, "1.2.1", 4.0, "EUR"),
        (2, "product", "root:NULL:c", "root:NULL", "c", 1, "1.3.1", 8.0, "EUR"),
    ]
    same(result.select([*TREE_COLUMNS, "amount", "currency"]), expected, ordered=False)


def test_a_level_one_limit_on_the_small_tree():
    """Regions ranked by amount, the top two kept; the totals above are those of the kept rows."""
    operations = [((1, 2), LEVEL_SORT), ((1, 2), {"type": "limit", "limit": 2})]
    result = tree(database(SMALL), ["region", "product"], [("amount", "sum")], level_operations=operations)
    expected = [
        (0, "totals", "root", None, "root", 1, "1", 27.0),
        (1, "region", "root:EU", "root", "EU", 1, "1.1", 19.0),
        (1, "region", "root:NULL", "root", "NULL", 2, "1.2", 8.0),
        (2, "product", "root:EU:b", "root:EU", "b", 1, "1.1.1", 17.0),
        (2, "product", "root:EU:a", "root:EU", "a", 2, "1.1.2", 2.0),
        (2, "product", "root:NULL:c", "root:NULL", "c", 1, "1.2.1", 8.0),
    ]
    same(result, expected, ordered=False)


# (label, level operations, the rows that are kept, as SQL: a CTE named `kept`)
LIMITS = [
    (
        "top two regions",
        [((1, 2), LEVEL_SORT), ((1, 2), {"type": "limit", "limit": 2})],
        (
            "WITH totals AS (SELECT region, SUM(amount) AS total FROM s GROUP BY region), "
            "ranked AS (SELECT region, row_number() OVER (ORDER BY total DESC) AS rank FROM totals), "
            "kept AS (SELECT s.* FROM s JOIN ranked r ON s.region IS NOT DISTINCT FROM r.region WHERE rank <= 2) "
        ),
    ),
    (
        "the second product of each region",
        [((2, 3), LEVEL_SORT), ((2, 3), {"type": "limit", "offset": 1, "limit": 1})],
        (
            "WITH totals AS (SELECT region, product, SUM(amount) AS total FROM s GROUP BY region, product), "
            "ranked AS (SELECT region, product, "
            "row_number() OVER (PARTITION BY region ORDER BY total DESC) AS rank FROM totals), "
            "kept AS (SELECT s.* FROM s JOIN ranked r ON s.region IS NOT DISTINCT FROM r.region "
            "AND s.product IS NOT DISTINCT FROM r.product WHERE rank = 2) "
        ),
    ),
]


@pytest.mark.parametrize(("operations", "kept"), [x[1:] for x in LIMITS], ids=[x[0] for x in LIMITS])
def test_level_limit_keeps_the_ranked_children_within_their_parent(sales, operations, kept):
    keys, aggregations = ["region", "product"], [("amount", "sum"), ("qty", "avg")]
    result = tree(sales, keys, aggregations, level_operations=operations)
    expected = sales.sql(kept + rollup_sql(keys, aggregations, rows="kept"))
    same(result.select([*NODE_COLUMNS, "amount", "qty"]), expected, ordered=False)
    check_orders(result)
    # The limited level is numbered in the order of its sort: by amount, descending.
    level = operations[0][0][0]
    for _, group in result.filter(LEVEL_VALUE=level).group_by("PARENT_NODE_ID"):
        assert group.sort("NODE_ORDER")["amount"].is_sorted(descending=True)


# Level 1 holds "EU:West" and level 2 the pair ("EU", "West"): both have the id "root:EU:West".
COLLIDING = [("EU:West", "x", None, 1.0, 1), ("EU", "West", None, 2.0, 1), ("EU", "East", None, 4.0, 1)]
COLLISIONS = [
    (
        "group-bys",
        None,
        [
            (0, "totals", "root", None, "root", 1, "1", 7.0),
            (1, "region", "root:EU", "root", "EU", 1, "1.1", 6.0),
            (1, "region", "root:EU:West", "root", "EU:West", 2, "1.2", 1.0),
            (2, "product", "root:EU:East", "root:EU", "East", 1, "1.1.1", 4.0),
            (2, "product", "root:EU:West", "root:EU", "West", 2, "1.1.2", 2.0),
            (2, "product", "root:EU:West:x", "root:EU:West", "x", 1, "1.2.1", 1.0),
        ],
    ),
    (
        "window columns",
        {"type": "sort", "by": "amount"},  # ascending, on every level
        [
            (0, "totals", "root", None, "root", 1, "1", 7.0),
            (1, "region", "root:EU:West", "root", "EU:West", 1, "1.1", 1.0),
            (1, "region", "root:EU", "root", "EU", 2, "1.2", 6.0),
            (2, "product", "root:EU:West:x", "root:EU:West", "x", 1, "1.1.1", 1.0),
            (2, "product", "root:EU:West", "root:EU", "West", 1, "1.2.1", 2.0),
            (2, "product", "root:EU:East", "root:EU", "East", 2, "1.2.2", 4.0),
        ],
    ),
]


@pytest.mark.parametrize(("operations", "expected"), [c[1:] for c in COLLISIONS], ids=[c[0] for c in COLLISIONS])
def test_an_id_shared_across_levels_duplicates_no_row(operations, expected):
    """The order paths find each ancestor by its id and its level, so the level-2 node "x" under "EU:West"
    has one parent, not two."""
    result = tree(database(COLLIDING), ["region", "product"], [("amount", "sum")], level_operations=operations)
    same(result, expected, ordered=False)


# The level-2 child of "EU:West" and the level-3 child of ("EU", "West") share
# the parent id "root:EU:West": each is numbered under its own parent, on its
# parent's level, as that parent's only child.
def test_children_of_parents_sharing_an_id_are_numbered_apart():
    rows = [("EU:West", "x", "p", 1.0, 1), ("EU", "West", "q", 2.0, 1)]
    result = tree(database(rows), ["region", "product", "channel"], [("amount", "sum")])
    expected = [
        (0, "totals", "root", None, "root", 1, "1", 3.0),
        (1, "region", "root:EU", "root", "EU", 1, "1.1", 2.0),
        (1, "region", "root:EU:West", "root", "EU:West", 2, "1.2", 1.0),
        (2, "product", "root:EU:West", "root:EU", "West", 1, "1.1.1", 2.0),
        (2, "product", "root:EU:West:x", "root:EU:West", "x", 1, "1.2.1", 1.0),
        (3, "channel", "root:EU:West:q", "root:EU:West", "q", 1, "1.1.1.1", 2.0),
        (3, "channel", "root:EU:West:x:p", "root:EU:West:x", "p", 1, "1.2.1.1", 1.0),
    ]
    same(result, expected, ordered=False)


NOTHING = col("amount") > lit_float(99)


def removing_all(levels):
    return {"level_operations": [(levels, {"type": "filter", "condition": NOTHING})]}


# With level operations the levels are computed deepest first on the rows that stay, so once every row is
# removed no level has a row: the result is empty, its grand total included.
NOTHING_KEPT = [
    ("a level filter", ["region"], removing_all((1, 2))),
    ("the deepest level's filter", ["region", "product"], removing_all((2, 3))),
    ("the breakdown filter", ["region"], {"filter": NOTHING, "level_operations": LEVEL_SORT}),
    ("the root's own filter", [], removing_all((0, 1))),
]


@pytest.mark.parametrize(("keys", "options"), [n[1:] for n in NOTHING_KEPT], ids=[n[0] for n in NOTHING_KEPT])
def test_no_row_stays_when_level_operations_keep_nothing(keys, options):
    result = tree(database(SMALL), keys, [("amount", "sum"), ("qty", "avg")], **options)
    assert result.columns == [*TREE_COLUMNS, "amount", "qty"]
    assert len(result) == 0


def test_the_root_row_stays_when_the_filter_keeps_nothing_without_level_operations():
    result = tree(database(SMALL), ["region"], [("amount", "sum")], filter=col("amount") > lit_float(99))
    same(result, [(0, "totals", "root", None, "root", 1, "1", 0.0)])


# EU has twelve products, numbered by name and by amount descending alike: as text, "1.1.10" would come
# before "1.1.2".
TWELVE = [("EU", f"p{i:02}", None, float(13 - i), 1) for i in range(1, 13)] + [("US", "a", None, 1.0, 1)]
TWELVE_IN_TREE_ORDER = [
    ("1", "root"),
    ("1.1", "root:EU"),
    *((f"1.1.{i}", f"root:EU:p{i:02}") for i in range(1, 13)),
    ("1.2", "root:US"),
    ("1.2.1", "root:US:a"),
]


@pytest.mark.parametrize("level_operations", [None, LEVEL_SORT], ids=["group-bys", "window columns"])
def test_rows_in_tree_order_with_twelve_children(level_operations):
    result = tree(database(TWELVE), ["region", "product"], [("amount", "sum")], level_operations=level_operations)
    ordered = quelt_local.in_tree_order(result.reverse())
    assert list(zip(ordered["NODE_ORDER_PATH"], ordered["NODE_ID"], strict=True)) == TWELVE_IN_TREE_ORDER
    by_key = sorted(result.rows(named=True), key=lambda r: quelt_local.tree_order_key(r["NODE_ORDER_PATH"]))
    assert [(r["NODE_ORDER_PATH"], r["NODE_ID"]) for r in by_key] == TWELVE_IN_TREE_ORDER


@pytest.mark.parametrize("path", ["1..2", "1.a", "", " 1"])
def test_tree_order_refuses_what_is_not_a_path(path):
    rows = pl.DataFrame({"NODE_ORDER_PATH": ["1", path]})
    with pytest.raises(ValueError, match="not a NODE_ORDER_PATH"):
        quelt_local.in_tree_order(rows)
    with pytest.raises(ValueError, match="not a NODE_ORDER_PATH"):
        quelt_local.tree_order_key(path)
