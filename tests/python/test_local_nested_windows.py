"""Windows whose value feeds another window, an aggregate, a sort, a filter or a join key: every engine gives
the values written out here (SQL refuses such windows where they stand, so its engines compute the inner one
first)."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from local_support import base_graph, c, group_by, i, refs, t_builder, table

import quelt_local
from _quelt_rs import col, lit_int, row_index

# Every test here computes on each engine.
pytestmark = pytest.mark.usefixtures("engine")

# Rows of t: id 1..6; g a, a, b, b, null, c; x 10, 20, null, 40, 50, 60.
COLUMNS = [("id", "Int"), ("g", "String"), ("x", "Int")]


def t():
    return t_builder(COLUMNS)


def by_g(e):
    return e.over(partition_by=[col("g")])


# (name, table builder, column read, its values)
CASES = [
    ("rank of a rank", lambda: t().with_column("v", col("x").rank("min").rank("dense")), "v", [1, 2, None, 3, 4, 5]),
    ("sum of row numbers", lambda: t().with_column("v", row_index().sum()), "v", [15] * 6),
    (
        "three levels: sum of ranks of row numbers",
        lambda: t().with_column("v", row_index().rank("min", descending=True).sum()),
        "v",
        [21] * 6,
    ),
    (
        "rank of a partition sum",
        lambda: t().with_column("v", by_g(col("x").sum()).rank("min")),
        "v",
        [1, 1, 3, 3, 5, 6],
    ),
    (
        "count of distinct partition sums",
        lambda: t().with_column("v", by_g(col("x").sum()).n_unique()),
        "v",
        [4] * 6,
    ),
    (
        "mean distance to the mean",
        lambda: t().with_column("v", (col("x") - col("x").mean()).abs().mean()),
        "v",
        [16.8] * 6,
    ),
    (
        "largest rank of each partition",
        lambda: t().with_column("v", by_g(col("x").rank("ordinal").max())),
        "v",
        [2, 2, 1, 1, 1, 1],
    ),
    (
        "first row number of each partition",
        lambda: t().with_column("v", row_index().first().over(partition_by=[col("g")], order_by=[col("x")])),
        "v",
        [0] * 6,
    ),
    (
        "partitioned by a rank",
        lambda: t().with_column("v", col("x").sum().over(partition_by=[col("x").rank("dense")])),
        "v",
        [10, 20, 0, 40, 50, 60],
    ),
    (
        "row numbers ordered by a partition sum",
        lambda: t().with_column("v", row_index().over(order_by=[by_g(col("x").sum())], order_descending=True)),
        "v",
        [4, 5, 2, 3, 1, 0],
    ),
    (
        "sorted ranks",
        lambda: t().with_column("v", col("x").rank("min").sort(descending=True)),
        "v",
        [None, 5, 4, 3, 2, 1],
    ),
    (
        "a helper's name taken by a column",
        lambda: t().rename("x", "__quelt_w0").with_column("v", col("__quelt_w0").rank("min").rank("dense")),
        "v",
        [1, 2, None, 3, 4, 5],
    ),
    # an aggregate is one value: an aggregate or rank of it sees that one value, not a copy per row
    ("sum of a sum", lambda: t().with_column("v", col("x").sum().sum()), "v", [180] * 6),
    ("count of a mean", lambda: t().with_column("v", col("x").mean().count()), "v", [1] * 6),
    ("rank of a maximum", lambda: t().with_column("v", col("x").max().rank("ordinal")), "v", [1] * 6),
    ("deviation of a sum", lambda: t().with_column("v", col("x").sum().std()), "v", [None] * 6),
    (
        "distinct values of a first",
        lambda: t().with_column("v", (col("x").first() + lit_int(1)).n_unique()),
        "v",
        [1] * 6,
    ),
    (
        "sum of a sum per partition",
        lambda: t().with_column("v", by_g(col("x").sum().sum())),
        "v",
        [30, 30, 40, 40, 50, 60],
    ),
    # an Over inside an Over splits the enclosing partitions further, in the enclosing order
    (
        "sum per partition of a partition",
        lambda: t().with_column("v", by_g(col("id").sum().over(partition_by=[col("x") * lit_int(0)]))),
        "v",
        [3, 3, 3, 4, 5, 6],
    ),
    (
        "row numbers per partition of a partition",
        lambda: t().with_column("v", by_g(row_index().over(partition_by=[col("x") * lit_int(0)]))),
        "v",
        [0, 1, 0, 0, 0, 0],
    ),
    (
        "row numbers per partition in an enclosing order",
        lambda: t().with_column("v", by_g(row_index()).over(order_by=[col("x")], order_descending=True)),
        "v",
        [1, 0, 0, 1, 0, 0],
    ),
    (
        "row numbers per partition in an order of ties",
        lambda: t().with_column("v", by_g(row_index().over(order_by=[col("g")]))),
        "v",
        [0, 1, 0, 1, 0, 0],
    ),
    (
        "first per partition in a descending order",
        lambda: t().with_column("v", by_g(col("id").first().over(order_by=[col("x")], order_descending=True))),
        "v",
        [2, 2, 3, 3, 5, 6],
    ),
    (
        "row numbers per partition ordered descending by ties",
        lambda: t().with_column("v", by_g(row_index().over(order_by=[col("x") * lit_int(0)], order_descending=True))),
        "v",
        [0, 1, 0, 1, 0, 0],
    ),
    (
        "ties broken by the enclosing descending order",
        lambda: t().with_column(
            "v",
            row_index()
            .over(order_by=[col("x") * lit_int(0)], order_descending=True)
            .over(order_by=[col("id")], order_descending=True),
        ),
        "v",
        [5, 4, 0, 3, 2, 1],
    ),
    # table operations keyed by windows
    (
        "sort keyed by a partition sum",
        lambda: t().sort([by_g(col("x").sum()) * lit_int(-1)]),
        "id",
        [6, 5, 3, 4, 1, 2],
    ),
    (
        "sort keyed by a rank of a rank",
        lambda: t().sort([col("x").rank("min").rank("min") * lit_int(-1)]),
        "id",
        [3, 6, 5, 4, 2, 1],  # null first
    ),
    ("filter on a rank of a rank", lambda: t().filter(col("x").rank("min").rank("min") > lit_int(2)), "id", [4, 5, 6]),
    (
        "filter on a sum of row numbers",
        lambda: t().filter(row_index() * lit_int(6) < row_index().sum()),
        "id",
        [1, 2, 3],
    ),
    (
        "inner join keyed by a rank",
        lambda: t().join(t().select([(col("id"), "id2")]), "Inner", [(col("x").rank("ordinal"), col("id2"))], "_r"),
        "id",
        [1, 2, 4, 5, 6],
    ),
    (
        "left join keyed by a rank of a rank",
        lambda: t().join(
            t().select([(col("id"), "id2"), (col("x"), "x2")]),
            "Left",
            [(col("x").rank("min").rank("ordinal"), col("id2"))],
            "_r",
        ),
        "x2",
        [10, 20, None, None, 40, 50],
    ),
    (
        "left join keyed by ordinal ranks of ties, in row order",
        lambda: t().join(
            t().select([(col("id"), "id2"), (col("x"), "x2")]), "Left", [(col("g").rank("ordinal"), col("id2"))], "_r"
        ),
        "x2",
        [10, 20, None, 40, None, 50],
    ),
    (
        "semi join keyed by a sum",
        lambda: t().join(
            t().select([(col("id"), "id2")]), "Semi", [(col("x").rank("ordinal"), col("id2").sum() - lit_int(20))], "_r"
        ),
        "id",
        [1],
    ),
    (
        "anti join keyed by windows on both sides",
        lambda: t().join(
            t().select([(col("id"), "id2")]),
            "Anti",
            [(col("x").rank("ordinal"), row_index().rank("ordinal") + lit_int(1))],
            "_r",
        ),
        "id",
        [1, 3],
    ),
]


def cell(value):
    return "NaN" if isinstance(value, float) and math.isnan(value) else value


@pytest.mark.parametrize("build, column, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_windows_over_windows(oracle, build, column, expected):
    got = [cell(v) for v in oracle.run(build())[column].to_list()]
    assert got == [pytest.approx(v) if isinstance(v, float) else v for v in expected]


# Polars cannot order a window inside another one descending by text, nor partition it by a window: it
# refuses them; the SQL engines give the values.
REFUSED_BY_POLARS = [
    (
        "values ordered descending by ties",
        by_g(col("id").over(order_by=[col("g")], order_descending=True)),
        range(1, 7),
    ),
    (
        "row numbers ordered descending by ties",
        by_g(row_index().over(order_by=[col("g")], order_descending=True)),
        [0, 1, 0, 1, 0, 0],
    ),
    ("partitioned by a rank", by_g(col("id").sum().over(partition_by=[col("x").rank("dense")])), range(1, 7)),
    ("partitioned by a sum", by_g(col("id").sum().over(partition_by=[col("x").sum()])), [3, 3, 7, 7, 5, 6]),
]


@pytest.mark.parametrize("e, expected", [case[1:] for case in REFUSED_BY_POLARS], ids=[c[0] for c in REFUSED_BY_POLARS])
def test_windows_inside_windows_polars_refuses(oracle, engine, e, expected):
    builder = t().with_column("v", e)
    if engine == "polars":
        with pytest.raises(quelt_local.GraphError, match="node '"):
            oracle.run(builder)
    else:
        assert oracle.run(builder)["v"].to_list() == list(expected)


def rank(e):
    return {"MathFn": {"Rank": {"input": e, "rank_options": {"method": "Min", "descending": False}, "seed": None}}}


MEAN_X = {"AggExpression": {"Mean": c("x")}}


@pytest.mark.parametrize(
    "keys, aggregation, condition, expected",
    [
        ([["base", "g"]], {"Sum": ["base", "x"]}, {"Greater": [c("x"), MEAN_X]}, [("b", 40), ("c", 60), (None, 50)]),
        (
            [["base", "g"]],
            {"WeightedMedian": {"value": ["base", "x"], "weight": ["base", "id"]}},
            {"Greater": [c("x"), MEAN_X]},
            [("b", 40), ("c", 60), (None, 50)],
        ),
        ([], {"Sum": ["base", "x"]}, {"Greater": [rank(rank(c("x"))), i(2)]}, [(150,)]),
        (
            [["base", "g"]],
            {"Sum": ["base", "x"]},
            {"Less": [{"AggExpression": {"Last": {"RowNumber": {"offset": 0}}}}, {"RowNumber": {"offset": 3}}]},
            [("b", 40), ("c", 60), (None, 50)],
        ),
        (
            [["base", "g"]],
            {"Sum": ["base", "x"]},
            {"Less": [rank(c("g")), {"RowNumber": {"offset": 1}}]},
            [("a", 20), ("b", 40), ("c", 60)],
        ),
    ],
    ids=["sum", "weighted median", "no keys, rank of a rank", "row numbers", "rank against row numbers"],
)
def test_group_by_filter_on_windows_of_its_input_rows(oracle, keys, aggregation, condition, expected):
    graph = [
        *base_graph(COLUMNS),
        group_by("G", keys, [aggregation], condition),
        table("out", refs("G", [k for _, k in keys] + ["x"])),
    ]
    assert oracle.run(graph).rows() == expected


# Random windows over windows: the SQL engine against polars. An Over is partitioned by a column and
# ordered by one at most (polars refuses other partitions, and descending orders by text inside an Over).
LEAVES = st.sampled_from([("x", lambda: col("x")), ("id", lambda: col("id")), ("row_index()", row_index)])
AGGREGATES = ["sum", "max", "min", "first", "last", "count", "n_unique", "mean", "std", "product"]


def windows(depth: int):
    leaf = LEAVES.map(lambda pair: (pair[0], pair[1]()))
    if depth == 0:
        return leaf
    inner = windows(depth - 1)
    order = st.one_of(st.none(), st.sampled_from(["x", "id", "g"]))
    return st.one_of(
        leaf,
        st.tuples(inner, st.sampled_from(["min", "max", "dense", "ordinal"]), st.booleans()).map(
            lambda a: (f"{a[0][0]}.rank({a[1]!r}, {a[2]})", a[0][1].rank(a[1], descending=a[2]))
        ),
        st.tuples(inner, st.sampled_from(AGGREGATES)).map(lambda a: (f"{a[0][0]}.{a[1]}()", getattr(a[0][1], a[1])())),
        st.tuples(inner, st.booleans()).map(lambda a: (f"{a[0][0]}.sort({a[1]})", a[0][1].sort(descending=a[1]))),
        st.tuples(inner, inner).map(lambda a: (f"({a[0][0]} - {a[1][0]})", a[0][1] - a[1][1])),
        st.tuples(windows(depth - 1), st.sampled_from(["g", "x"]), order, st.booleans()).map(
            lambda a: (
                f"{a[0][0]}.over([{a[1]}], {a[2]}, {a[3] and a[2] in ('x', 'id')})",
                a[0][1].over(
                    partition_by=[col(a[1])],
                    order_by=[col(a[2])] if a[2] else None,
                    order_descending=a[3] and a[2] in ("x", "id"),
                ),
            )
        ),
    )


def rounded(frame):
    return [
        tuple(round(v, 6) if isinstance(v, float) and not math.isnan(v) else cell(v) for v in row)
        for row in frame.rows()
    ]


def test_random_windows_over_windows_as_polars_computes_them(engine, db):
    if engine == "polars":
        pytest.skip("polars is the reference")
    catalog = quelt_local.Catalog(db)

    @settings(max_examples=100 if engine == "duckdb" else 10, deadline=None)
    @given(window=windows(3), place=st.sampled_from(["column", "filter", "sort"]))
    def check(window, place):
        text, e = window
        builder = {
            "column": lambda: t().with_column("v", e),
            "filter": lambda: t().filter(e > lit_int(1)),
            "sort": lambda: t().sort([e, col("id")]),
        }[place]()
        results = []
        for name in ("polars", engine):
            try:
                results.append(rounded(quelt_local.run_builder(builder, catalog=catalog, engine=name)))
            except quelt_local.GraphError as error:
                results.append(f"refused: {error}")
        assert results[0] == results[1], f"{place} {text}"

    check()
