"""The command line's run: a graph file or a calculation request computed against a catalog, written out."""

import io
import json
import sys

import duckdb
import polars as pl
import pytest
from local_support import interrupted, node, sql, table

from quelt_local.__main__ import main

GRAPH = [sql("k", "nums", "k", "Int"), sql("w", "nums", "w", "String"), table("base", ["k", "w"])]
PARAM = node("p", "GraphQlArrayParam", param_name="p", value="", data_view_name="", data_type="Int", column_name=None)
ROWS = {"k": [1, 2, 3], "w": ["a", "b, c", None]}


def catalog_files(tmp_path, kind: str) -> list[str]:
    frame = pl.DataFrame(ROWS)
    if kind == "csv":
        frame.write_csv(tmp_path / "nums.csv")
        return [str(tmp_path / "nums.csv")]
    if kind == "parquet":
        frame.write_parquet(tmp_path / "nums.parquet")
        pl.DataFrame({"z": [0]}).write_parquet(tmp_path / "other.parquet")
        return [str(tmp_path / "nums.parquet"), str(tmp_path / "other.parquet")]
    with duckdb.connect(str(tmp_path / "data.duckdb")) as con:
        con.execute("CREATE TABLE nums AS SELECT * FROM frame")
    if kind == "duckdb":
        return [str(tmp_path / "data.duckdb")]
    (tmp_path / "catalog.toml").write_text('database = "data.duckdb"\n')
    return [str(tmp_path / "catalog.toml")]


def run(capsysbinary, *argv: str) -> tuple[int, bytes, str]:
    status = main(["run", *argv])
    out, err = capsysbinary.readouterr()
    return status, out, err.decode()


@pytest.mark.parametrize("kind", ["csv", "parquet", "duckdb", "toml"])
def test_run_reads_each_kind_of_catalog(kind, tmp_path, capsysbinary):
    (tmp_path / "graph.json").write_text(json.dumps(GRAPH))
    catalog = [f"--catalog={path}" for path in catalog_files(tmp_path, kind)]
    status, out, err = run(capsysbinary, str(tmp_path / "graph.json"), *catalog, "--format", "csv")
    assert (status, err) == (0, "")
    assert pl.read_csv(out).to_dict(as_series=False) == ROWS


@pytest.mark.parametrize(
    ("fmt", "read"),
    [
        ("csv", pl.read_csv),
        ("parquet", pl.read_parquet),
        ("json", lambda data: pl.DataFrame(json.loads(data.read())["result"])),
        ("table", None),
    ],
)
@pytest.mark.parametrize("to_file", [False, True])
def test_run_writes_each_format_to_standard_output_or_a_file(fmt, read, to_file, tmp_path, capsysbinary):
    (tmp_path / "graph.json").write_text(json.dumps(GRAPH))
    argv = [str(tmp_path / "graph.json"), "--catalog", catalog_files(tmp_path, "csv")[0]]
    target = tmp_path / f"rows.{'txt' if fmt == 'table' else fmt}"
    status, out, err = run(capsysbinary, *argv, *(["--output", str(target)] if to_file else ["--format", fmt]))
    assert (status, err) == (0, "")
    if to_file:  # the format follows the file's extension
        assert out == b""
        out = target.read_bytes()
        assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".part")] == []
    if read is None:
        assert out.decode().splitlines() == ["k  w", "-  ----", "1  a", "2  b, c", "3  null", "(3 rows)"]
    else:
        assert read(io.BytesIO(out)).to_dict(as_series=False) == ROWS


def test_run_takes_a_calculation_request_whose_target_and_params_the_options_override(tmp_path, capsysbinary):
    request = {"graph_nodes": [PARAM, table("t", ["p"]), table("last", ["p"])], "target_node_name": "t"}
    request["params"] = {"p": [1, 2]}
    (tmp_path / "request.json").write_text(json.dumps(request))
    status, out, _ = run(capsysbinary, str(tmp_path / "request.json"), "--format", "csv")
    assert (status, out) == (0, b"p\n1\n2\n")
    status, out, _ = run(capsysbinary, str(tmp_path / "request.json"), "--format", "csv", "--param", "p=[7]")
    assert (status, out) == (0, b"p\n7\n")


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        (["--target", "nope"], 1, "unknown target node 'nope'"),
        (["--param", "novalue"], 2, "give NAME=VALUE"),
        (["--catalog", "missing.duckdb"], 2, "cannot load the catalog"),
        (["--catalog", "a.csv", "--catalog", "b.duckdb"], 2, "cannot load the catalog"),
    ],
)
def test_run_refuses_with_a_message_and_a_status(argv, status, message, tmp_path, capsysbinary, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "graph.json").write_text(json.dumps([PARAM, table("t", ["p"])]))
    (tmp_path / "a.csv").write_text("x\n1\n")
    got, out, err = run(capsysbinary, "graph.json", *argv)
    assert (got, out) == (status, b"")
    assert err.startswith("quelt-local: ") and message in err and "Traceback" not in err


def test_ctrl_c_ends_run_at_once_with_status_130(tmp_path):
    with duckdb.connect(str(tmp_path / "big.duckdb")) as con:
        con.execute("CREATE VIEW big AS SELECT range AS k FROM range(1000000000)")
    projection = "(hash(md5(k::VARCHAR)) % 1000)::BIGINT"
    graph = [sql("k", "big", projection, "Int"), table("base", ["k"]), node("total", "GroupBy", attributes=[],
             value_nodes=[{"Sum": ["base", "k"]}], filter="True")]  # fmt: skip
    (tmp_path / "graph.json").write_text(json.dumps(graph))
    # As python -m quelt_local run …, once the modules are imported.
    script = "import sys, quelt_local.__main__ as m; print('imported', flush=True); sys.exit(m.main(sys.argv[1:]))"
    command = [sys.executable, "-c", script, "run", "graph.json", "--catalog", "big.duckdb", "--output", "out.csv"]
    status, out, err = interrupted(command, "imported", tmp_path)
    assert (status, out, err) == (130, "", "quelt-local: interrupted\n"), err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.duckdb", "graph.json"]
