"""The TPC-H tables of one scale factor: Parquet made by tpchgen-cli, loaded into a DuckDB file.

Both are kept under build/tpch/sf<scale factor>/ of the repository (or another folder), so each scale factor is
generated once; a half-made database is never left behind (it is written under a temporary name, then renamed).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

TABLES = ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem")
ROOT = Path(__file__).resolve().parents[2]


def folder(sf: float, base: Path | None = None) -> Path:
    return (base or ROOT / "build" / "tpch") / f"sf{sf:g}"


def generator() -> str:
    """tpchgen-cli next to this interpreter (the venv's), else on PATH."""
    beside = Path(sys.executable).parent / "tpchgen-cli"
    if beside.exists():
        return str(beside)
    found = shutil.which("tpchgen-cli")
    if found is None:
        raise RuntimeError("tpchgen-cli is not installed (it comes with the test extra: scripts/setup installs it)")
    return found


def parquet(sf: float, base: Path | None = None) -> Path:
    """The folder with one <table>.parquet per table, generated when missing."""
    out = folder(sf, base) / "parquet"
    if all((out / f"{t}.parquet").exists() for t in TABLES):
        return out
    partial = out.with_name("parquet.partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    subprocess.run(
        [generator(), "parquet", "--scale-factor", f"{sf:g}", "--output-dir", str(partial)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    shutil.rmtree(out, ignore_errors=True)
    partial.rename(out)
    return out


def database(sf: float, base: Path | None = None) -> Path:
    """The DuckDB file with the eight tables (as tpchgen-cli types them: money as DECIMAL(15,2)), made when missing."""
    import duckdb

    path = folder(sf, base) / "tpch.duckdb"
    if path.exists():
        return path
    files = parquet(sf, base)
    partial = path.with_name("tpch.duckdb.partial")
    partial.unlink(missing_ok=True)
    with duckdb.connect(str(partial)) as con:
        for table in TABLES:
            con.execute(f"CREATE TABLE {table} AS FROM read_parquet(?)", [str(files / f"{table}.parquet")])
    os.replace(partial, path)
    return path
