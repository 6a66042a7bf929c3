"""Seeing a graph: explain, the DOT/Mermaid/SVG pictures, show(), profile() and the builders' repr."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from local_support import c, f, fork, group_by, i, node, s, sources, table, union, unpivot

import _quelt_rs as q
import quelt_local
from _quelt_rs import col, lit_float, lit_int, lit_str, when_condition
from quelt_local import backends, picture
from quelt_local.engine import prepare
from quelt_local.explain import short_name, view

SUFFIX = re.compile(r"@[A-Za-z0-9]{7}")


def masked(graph) -> str:
    """The graph JSON with its random name suffixes replaced, in order of appearance, by @000zzzz, @001zzzz, …"""
    text = graph.build_json() if hasattr(graph, "build_json") else json.dumps(graph)
    numbers: dict[str, str] = {}
    return SUFFIX.sub(lambda m: numbers.setdefault(m.group(), f"@{len(numbers):03d}zzzz"), text)


def small_builder() -> q.TableBuilder:
    """t filtered, sized by a rule set, joined with dim, summed per group and sorted."""
    t = q.TableBuilder([q.sql_column(n, k, "t", n) for n, k in [("id", "Int"), ("g", "String"), ("x", "Int")]])
    dim = q.TableBuilder([q.sql_column("dim_g", "String", "dim", "g"), q.sql_column("w", "Float", "dim", "w")])
    size = when_condition(col("x") > lit_int(30)).then(lit_str("big")).otherwise(lit_str("small"))
    return (
        t.filter((col("x") >= lit_int(10)) & ~(col("g") == lit_str("b")))
        .with_column("size", size)
        .with_column("wx", (col("x") + lit_int(1)) * lit_float(0.5))
        .join(dim, q.JoinMode.Left, [(col("g"), col("dim_g"))], None)
        .group_by(["g", "size"], [("x", "sum"), ("w", "avg")])
        .sort([{"column": "x", "order": "desc"}])
        .set_table_name("sizes")
    )


GOLDEN = """\
sizes (Table): 11 nodes
[1] id: SqlValueNode
    read id from t
    columns: id Int
[2] g: SqlValueNode
    read g from t
    columns: g String
[3] x: SqlValueNode
    read x from t
    columns: x Int
[4] tbl_from_source_nodes_@000: Table
    inputs: id, g, x
    select id, g, x
    filter x >= 10 and not g = 'b'
    with size = when x > 30 then 'big' else 'small'
    with wx = (x + 1) * 0.5
    columns: id Int, g String, x Int, size String, wx Float
[5] dim_g: SqlValueNode
    read g from dim
    columns: dim_g String
[6] w: SqlValueNode
    read w from dim
    columns: w Float
[7] tbl_from_source_nodes_@001: Table
    inputs: dim_g, w
    select dim_g, w
    columns: dim_g String, w Float
[8] join_…@002: Join
    inputs: tbl_from_source_nodes_@000, tbl_from_source_nodes_@001
    join Left on g = dim_g, suffix '_right'
    columns: id Int, g String, x Int, size String, wx Float, dim_g String, w Float
[9] join_…_table@004: Table
    inputs: join_…@002
    columns: id Int, g String, x Int, size String, wx Float, dim_g String, w Float
[10] group_by@003: GroupBy
    inputs: join_…_table@004
    group by g, size: sum(x), avg(w)
    columns: g String, size String, x Int, w Float
[11] sizes: Table
    inputs: group_by@003
    sort by x desc nulls first
    columns: g String, size String, x Int, w Float
"""


def test_explain_of_a_small_graph():
    assert quelt_local.explain(masked(small_builder())) == GOLDEN


# A graph of every node kind, written by hand: base -> fork -> two branches -> union -> group-by, a join
# of the union with its totals, an unpivot, a derived column, an array parameter and an HTTP column.
EVERY_KIND = [
    *sources("t", [("id", "Int"), ("g", "String"), ("x", "Int")]),
    node("pid", "GraphQlArrayParam", param_name="ids", value="", data_view_name="p", data_type="Int", column_name=None),
    node("h", "HttpValueNode", params={"k": 1}, data_view_name="web", data_type="Float", column_name="h"),
    table("base", ["id", "g", "x"]),
    fork("split", [["base", "id"], ["base", "g"], ["base", "x"]]),
    table("low", [["split", "id"], ["split", "g"], ["split", "x"]], [{"Filter": {"Less": [c("x"), i(30)]}}]),
    table("high", [["split", "id"], ["split", "g"], ["split", "x"]], [{"Filter": {"GreaterOrEqual": [c("x"), i(30)]}}]),
    union("both", ["low", "high"]),
    group_by("totals", [["both", "g"]], [{"Sum": ["both", "x"]}]),
    node(
        "joined",
        "Join",
        left="both",
        right="totals",
        join_mode="Inner",
        join_on=[[c("g"), c("g")]],
        suffix="_total",
        left_branch_name=None,
        right_branch_name=None,
    ),
    unpivot("long", [["base", "id"]], [{"source": {"ByName": ["base", "x"]}, "target_column": "v"}], col_name="what"),
    node(
        "size",
        "DerivedNode",
        rule_set={
            "rules": [{"condition": {"Greater": [c("x"), f(30.0)]}, "on_match": s("big"), "priority": None}],
            "default": s("small"),
        },
        depend_on=["x"],
        column_name=None,
    ),
    table("sized", ["id", "size"]),
    table("params", ["pid"]),
    table("web", ["h"]),
    union("all", ["joined", "long", "sized", "params", "web"]),
]


def test_explain_shows_every_node_kind_with_its_columns():
    text = quelt_local.explain(EVERY_KIND)
    kinds = Counter(re.findall(r"^\[\d+\] [^:]+: (\w+)$", text, re.M))
    assert set(kinds) == {
        "SqlValueNode", "GraphQlArrayParam", "HttpValueNode", "Table", "Fork", "Union", "GroupBy", "Join",
        "Unpivot", "DerivedNode",
    }  # fmt: skip
    assert sum(kinds.values()) == len(EVERY_KIND)
    for line in (
        "    parameter ids (p)",
        '    read web {"k": 1}',
        "    filter x < 30",
        "    union of 2 inputs",
        "    group by g: sum(x)",
        "    join Inner on g = g, suffix '_total'",
        "    unpivot x into v",
        "    source column name in what",
        "    size = when x > 30.0 then 'big' else 'small'",
        "    columns: id Int, g String, x Int, g_total String, x_total Int",
        "    columns: id Int, v Int, what String",
    ):
        assert line + "\n" in text


def dot_nodes_and_edges(dot: str) -> tuple[dict[str, str], set[tuple[str, str]]]:
    """The DOT's nodes (id -> full name, from the tooltip) and its edges as (from name, to name)."""
    names = dict(re.findall(r'^\s*(n\d+) \[label=.*tooltip="((?:[^"\\]|\\.)*)"', dot, re.M))
    edges = {(names[a], names[b]) for a, b in re.findall(r"^\s*(n\d+) -> (n\d+);$", dot, re.M)}
    return names, edges


def large_builder() -> q.TableBuilder:
    """A breakdown (levels by group-by), a partition, an unpivot and joins: some 80 nodes."""
    t = q.TableBuilder([q.sql_column(n, k, "t", n) for n, k in [("id", "Int"), ("g", "String"), ("x", "Int")]])
    tree = t.breakdown("TREE", ["g", "id"], [("x", "sum")]).to_table_builder()
    parts = tree.partition()
    parts.create_branch(col("x") > lit_int(20)).with_column("part", lit_str("high")).finish_branch()
    parts.branch_remaining().with_column("part", lit_str("rest")).finish_branch()
    parts.union()
    other = q.TableBuilder([q.sql_column("other_id", "Int", "t", "id"), q.sql_column("y", "Float", "t", "y")])
    long = other.unpivot_builder().add_retained_columns(["other_id"]).add_column_mapping("y", "v").into_table()
    return tree.join(long, q.JoinMode.Left, [(col("NODE_ORDER"), col("other_id"))], None)


@pytest.mark.parametrize("graph", [EVERY_KIND, large_builder()], ids=["every kind", "large"])
def test_every_node_and_edge_is_in_the_pictures(graph):
    text = graph.build_json() if hasattr(graph, "build_json") else json.dumps(graph)
    prepared = prepare(text)
    expected_edges = {(a, n) for n in prepared.order for a in prepared.graph[n].inputs}
    names, edges = dot_nodes_and_edges(quelt_local.to_dot(text, expand=True))
    assert sorted(names.values()) == sorted(prepared.order)
    assert edges == expected_edges
    mermaid = quelt_local.to_mermaid(text, expand=True)
    assert len(re.findall(r"^\s*n\d+\[", mermaid, re.M)) == len(prepared.order)
    assert len(re.findall(r"^\s*n\d+ --> n\d+$", mermaid, re.M)) == len(expected_edges)
    assert mermaid.count("subgraph ") == mermaid.count("\n  end") + mermaid.count("\n    end")
    svg = picture.layout(view(text))
    assert svg.count('<g class="node">') == len(prepared.order)
    assert svg.count("<line ") == len(expected_edges)


def cluster_labels(dot: str) -> list[str]:
    return re.findall(r'subgraph cluster_\w+ \{ label="([^"]*)"', dot)


@pytest.mark.parametrize(
    ("graph", "expected"),
    [
        (large_builder(), ["TREE level 0", "TREE level 1", "TREE level 2", "branch 0 of partition_@", "branch 1 of"]),
        (
            # With a level operation the levels are computed as window columns and forked without a name.
            q.TableBuilder([q.sql_column("g", "String", "t", "g"), q.sql_column("x", "Int", "t", "x")])
            .breakdown("T", ["g"], [("x", "sum")], level_operations=[((1, 2), {"type": "limit", "limit": 2})])
            .to_table_builder(),
            ["breakdown level 0", "breakdown level 1"],
        ),
    ],
    ids=["branches and named levels", "window levels"],
)
def test_branches_and_breakdown_levels_are_grouped(graph, expected):
    labels = cluster_labels(quelt_local.to_dot(graph, expand=True))
    for want in expected:
        assert any(label.startswith(want) for label in labels), (want, labels)


def tree_by(level_operations=None) -> q.TableBuilder:
    t = q.TableBuilder([q.sql_column(n, k, "t", n) for n, k in [("id", "Int"), ("g", "String"), ("x", "Int")]])
    tree = t.breakdown("TREE", ["g", "id"], [("x", "sum")], level_operations=level_operations).to_table_builder()
    return tree.filter(col("x") > lit_int(0))


def partitioned() -> q.TableBuilder:
    parts = small_builder().partition()
    parts.create_branch(col("x") > lit_int(20)).with_column("part", lit_str("high")).finish_branch()
    parts.branch_remaining().with_column("part", lit_str("rest")).finish_branch()
    return parts.union()


# (graph, the call's name and kind as explain shows them, the label of its cluster in the expanded picture)
CALLS = [
    (tree_by, "TREE: breakdown", "breakdown TREE: by g > id: sum(x)"),
    (
        lambda: tree_by([((1, 3), {"type": "sort", "by": {"column": "x", "order": "desc"}})]),
        "TREE: breakdown",
        "breakdown TREE: by g > id: sum(x); level operations",
    ),
    (partitioned, "partition_@", "partition partition_@"),
]


@pytest.mark.parametrize("read_from_json", [False, True], ids=["builder", "JSON"])
@pytest.mark.parametrize(("make", "entry", "label"), CALLS, ids=["group-by levels", "window levels", "partition"])
def test_a_builder_call_is_one_step_that_expands(make, entry, label, read_from_json):
    graph = make()
    if read_from_json:
        graph = json.loads(graph.build_json())
    prepared = prepare(graph if isinstance(graph, list) else graph.build_json())
    (call,) = view(graph).steps()
    assert f"{call.label}: {call.summary}".startswith(label)
    inside = set(call.nodes)
    # explain: one entry for the call with its summary; expanded, a line naming it, then every node.
    entries = [line for line in quelt_local.explain(graph).splitlines() if line.startswith("[")]
    assert len(entries) == len(prepared.order) - len(inside) + 1
    assert sum(f"] {entry}" in line and line.endswith(f" of {len(inside)} nodes") for line in entries) == 1
    expanded = quelt_local.explain(graph, expand=True)
    assert f"\n{call.label}, {len(inside)} nodes: {call.summary}\n[" in expanded
    assert expanded.count("\n[") == len(prepared.order)
    # The picture: one box for the call, its edges those of its nodes; expanded, a cluster of its nodes.
    names, edges = dot_nodes_and_edges(quelt_local.to_dot(graph))
    assert sorted(names.values()) == sorted(n for n in prepared.order if n not in inside or n == call.end)
    expected = {(a, b) for b in prepared.order for a in prepared.graph[b].inputs if not {a, b} <= inside}
    assert edges == {tuple(call.end if n in inside else n for n in edge) for edge in expected}
    labels = cluster_labels(quelt_local.to_dot(graph, expand=True))
    assert f"{call.label}: {call.summary}" in labels


@pytest.mark.parametrize(
    ("name", "short"),
    [
        ("sales", "sales"),
        ("tbl_from_source_nodes_@x1Y2z3A", "tbl_from_source_nodes_@x1Y"),
        ("join_tbl_from_source_nodes_@abcdefg_tbl_from_source_nodes_@hijklmn@k3Fq9Zz", "join_…@k3F"),
        ("join_tbl_from_source_nodes_@abcdefg_dim@hijklmn_table@opqrstu", "join_…_table@opq"),
        ("fork_@abcdefgtable_branch_0_@hijklmn", "fork_…table_branch_0_@hij"),
        ("brk_fork_TREE_@abcdefgtable_branch_1_@hijklmn", "brk_fork_TREE_…table_branch_1_@hij"),
        ("partition_@abcdefgpartition_branch_2", "partition_@abcpartition_branch_2"),
    ],
)
def test_short_names(name, short):
    assert short_name(name) == short


def test_names_that_would_read_alike_stay_whole():
    graph = [
        *sources("t", [("x", "Int")]),
        table("table_@abcdefg", ["x"]),
        table("table_@abcXXXX", ["x"]),
        union("both", ["table_@abcdefg", "table_@abcXXXX"]),
    ]
    text = quelt_local.explain(graph)
    assert "[2] table_@abcdefg: Table" in text and "[3] table_@abcXXXX: Table" in text
    assert "inputs: table_@abcdefg, table_@abcXXXX" in text


def with_column(expression) -> str:
    """How explain words the expression, as the computed column e."""
    t = q.TableBuilder([q.sql_column(n, k, "t", n) for n, k in [("a", "Int"), ("b", "Int"), ("s", "String")]])
    line = next(x for x in quelt_local.explain(t.with_column("e", expression)).splitlines() if "with e = " in x)
    return line.split("with e = ", 1)[1]


@pytest.mark.parametrize(
    ("expression", "text"),
    [
        (lambda: col("a") > lit_int(100), "a > 100"),
        (lambda: (col("a") + col("b")) * lit_int(2), "(a + b) * 2"),
        (lambda: col("a") - (col("b") - lit_int(1)), "a - (b - 1)"),
        (lambda: col("a") * col("b") + lit_int(1), "a * b + 1"),
        (lambda: col("a").sum(), "sum(a)"),
        (lambda: col("a").sum().over([col("s")]), "sum(a) over (partition by s)"),
        (lambda: col("s").uppercase(), "upper(s)"),
        (lambda: col("s").strip_chars(lit_str(" ")), "strip(s, ' ')"),
        (lambda: col("s").replace(lit_str("a"), lit_str("b"), True), "replace(s, 'a', 'b', n=1)"),
        (lambda: col("a").round(2), "round(a, 2)"),
        (lambda: col("a").abs(), "abs(a)"),
        (lambda: col("s").starts_with("x"), "starts_with(s, 'x')"),
        (lambda: col("s").is_null(), "s is empty"),
        (lambda: (col("a") > lit_int(1)) | (col("b") < lit_int(2)) & (col("s") == lit_str("it's")),
         "a > 1 or b < 2 and s = 'it\\'s'"),
        (lambda: ~((col("a") > lit_int(1)) | (col("b") > lit_int(1))), "not (a > 1 or b > 1)"),
        (lambda: when_condition(col("a") > lit_int(1)).then(lit_str("x")).when(col("b") > lit_int(1))
         .then(lit_str("y")).otherwise(lit_str("z")), "when a > 1 then 'x' when b > 1 then 'y' else 'z'"),
        (lambda: col("s").coalesce(lit_str("-")), "coalesce(s, '-')"),
        (q.len, "len()"),
    ],
)  # fmt: skip
def test_expressions_in_plain_words(expression, text):
    assert with_column(expression()) == text


def test_a_graph_that_cannot_be_typed_is_explained_up_to_the_fault():
    graph = [
        *sources("t", [("x", "Int")]),
        table("bad", ["x"], [{"Filter": {"Greater": [c("amout"), i(1)]}}]),
        table("after", [["bad", "x"]]),
    ]
    text = quelt_local.explain(graph)
    assert "    columns: unknown: unknown column 'amout'; there are: x\n" in text
    assert "    columns: unknown: its input bad has no columns\n" in text
    assert 'color="#b91c1c"' in quelt_local.to_dot(graph)


@pytest.mark.parametrize("graph", [[], "not json", [*sources("t", [("x", "Int")])]])
def test_faults_of_the_graph_itself_are_graph_errors(graph):
    with pytest.raises(quelt_local.GraphError):
        quelt_local.explain(graph, "missing" if graph else None)


# ------------------------------------------------------------------------------ profile


def sample_graphs() -> list[q.TableBuilder]:
    sys.path.insert(0, str(Path(__file__).parents[2] / "examples"))
    try:
        import demo
    finally:
        sys.path.pop(0)
    return [demo.build_graph(), demo.build_partition(), demo.build_unpivot(), demo.build_breakdown()]


# spark profiles as duckdb does (the default of every backend: each node a query of its own), at a few
# seconds per node on Spark: the duckdb case covers it.
@pytest.mark.parametrize("engine", [e for e in quelt_local.backends.names() if e != "spark"], indirect=True)
@pytest.mark.parametrize("builder", sample_graphs(), ids=["join", "partition", "unpivot", "breakdown"])
def test_profile_counts_the_rows_of_each_node_as_computed_on_its_own(builder, sample, engine):
    text = builder.build_json()
    result = quelt_local.profile(text, catalog=sample.catalog)
    assert result.engine == engine
    assert result.result.equals(quelt_local.run(text, catalog=sample.catalog))
    assert list(result.nodes) == prepare(text).order
    for name, figures in result.nodes.items():
        assert figures.rows == quelt_local.run(text, name, catalog=sample.catalog).height, name
        assert figures.seconds >= 0


def test_the_default_profile_of_a_backend_runs_each_node(sample):
    """The profile every backend has (it computes each node as a target of its own) counts the same rows."""
    text = sample_graphs()[1].build_json()
    prepared = prepare(text)
    backend = backends.choose("polars")
    frame, figures = backends.Backend.profile(backend, prepared, sample.catalog, {}, backends.Limits())
    own = quelt_local.profile(text, catalog=sample.catalog)
    assert frame.equals(own.result)
    assert {n: x.rows for n, x in figures.items()} == {n: x.rows for n, x in own.nodes.items()}


def test_explain_and_pictures_show_a_profile(sample):
    text = sample_graphs()[0].build_json()
    result = quelt_local.profile(text, catalog=sample.catalog)
    explained = quelt_local.explain(text, profile=result)
    assert f"; {result.result.height} rows in " in explained.splitlines()[0]
    assert explained.count(" rows, ") == len(result.nodes)
    assert quelt_local.to_dot(text, profile=result).count(" rows, ") == len(result.nodes)
    assert repr(result).startswith(f"<Profile target='{result.target}' nodes={len(result.nodes)} rows=")


def sales_over(threshold: float) -> q.TableBuilder:
    sales = q.TableBuilder([q.sql_column(n, k, "sales", n) for n, k in [("region", "String"), ("amount", "Float")]])
    return sales.filter(col("amount") > lit_float(threshold)).group_by("region", [("amount", "sum")])


def test_a_profile_fits_the_graph_built_again_and_no_other(sample):
    """Built again, a graph has new generated names: its profile's figures are found by the nodes' shapes."""
    first, again = sample_graphs()[3], sample_graphs()[3]
    assert masked(first) == masked(again) and first.build_json() != again.build_json()
    result = quelt_local.profile(first, catalog=sample.catalog)
    explained = quelt_local.explain(again, profile=result, expand=True)
    assert f"; {result.result.height} rows in " in explained.splitlines()[0]
    assert re.findall(r"\n    ([0-9,]+) rows, ", explained) == [f"{x.rows:,}" for x in result.nodes.values()]
    assert quelt_local.to_dot(again, profile=result, expand=True).count(" rows, ") == len(result.nodes)
    small = quelt_local.profile(sales_over(100.0), catalog=sample.catalog)
    for other in (first, sales_over(200.0)):
        for show in (quelt_local.explain, quelt_local.to_dot, quelt_local.show):
            with pytest.raises(ValueError, match="the profile belongs to another graph: its node '"):
                show(other, profile=small)


def test_profile_reports_faults_as_graph_errors(sample):
    graph = [
        *sources("sales", [("amount", "Float")]),
        table("out", ["amount"], [{"Filter": {"Greater": [c("amount"), s("x")]}}]),
    ]
    with pytest.raises(quelt_local.GraphError, match="compares Float with String"):
        quelt_local.profile(graph, catalog=sample.catalog)


# --------------------------------------------------------------------------------- show


def test_show_renders_with_graphviz():
    if not picture.shutil.which("dot"):
        pytest.skip("Graphviz's dot is not installed (scripts/setup installs it)")
    shown = quelt_local.show(small_builder())
    svg = shown._repr_svg_()
    assert svg is not None and svg.count('class="node"') == 11
    assert shown._repr_html_() is None


def test_show_draws_its_own_picture_without_graphviz(monkeypatch):
    monkeypatch.setattr(picture.shutil, "which", lambda name: None)
    shown = quelt_local.show(small_builder())
    assert shown._repr_svg_() is None
    page = shown._repr_html_()
    assert page is not None
    assert "Graphviz&#x27;s dot is not installed" in page
    assert page.count('<g class="node">') == 11
    assert "flowchart TD" in page and "digraph quelt" in page
    assert "<script" not in page and "http://" not in page.replace('xmlns="http://www.w3.org/2000/svg"', "")
    assert shown.svg().startswith("<svg")


def test_labels_cannot_break_out_of_the_pictures():
    name = 'x" -> evil [label="<b>&#'
    graph = [*sources("t", [("x", "Int")]), table(name, ["x"])]
    names, _ = dot_nodes_and_edges(quelt_local.to_dot(graph))
    assert name.replace('"', '\\"') in names.values()
    assert '"' not in quelt_local.to_mermaid(graph).split("n1[", 1)[1].split("]")[0][1:-1]
    assert "<b>&#" not in picture.layout(view(graph))


# --------------------------------------------------------------------------- builders


def test_repr_of_the_builders():
    t = q.TableBuilder([q.sql_column(n, "Int", "t", n) for n in ("a", "b", "c", "d", "e", "f")])
    t.filter(col("a") > lit_int(1)).set_table_name("sales_by_region")
    assert repr(t) == "<TableBuilder 'sales_by_region' columns=[a, b, c, d, e, …] operations=2 nodes=6>"
    branch = t.fork().add_branch().select_columns(["a", "b"])
    assert re.fullmatch(
        r"<ForkBranchBuilder 'fork_@\w{7}table_branch_0_@\w{7}' columns=\[a, b\] operations=2 nodes=0>", repr(branch)
    )
    context = branch.finish_branch()
    assert repr(branch) == "<ForkBranchBuilder finished>"
    context.union()
    part = t.partition().create_branch(col("a") > lit_int(2))
    assert re.fullmatch(
        r"<BranchBuilder 'partition_@\w{7}partition_branch_0' columns=\[a, b\] operations=2 nodes=0>", repr(part)
    )


# -------------------------------------------------------------------------- command line


def explain_command(*args: str) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-m", "quelt_local", "explain", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)


def test_command_line_explain(tmp_path):
    graph = tmp_path / "graph.json"
    graph.write_text(masked(small_builder()))
    out = tmp_path / "out.svg"
    done = explain_command(str(graph), "--svg", str(out))
    assert (done.returncode, done.stdout) == (0, GOLDEN)
    assert "<svg" in out.read_text()
    target = explain_command(str(graph), "--target", "w")
    assert target.stdout == "w (SqlValueNode): 1 node\n[1] w: SqlValueNode\n    read w from dim\n    columns: w Float\n"
    missing = explain_command(str(tmp_path / "none.json"))
    assert missing.returncode == 2 and "cannot read the graph" in missing.stderr
    unknown = explain_command(str(graph), "--target", "nope")
    assert unknown.returncode == 1 and "unknown target node 'nope'" in unknown.stderr
