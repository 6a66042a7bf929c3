"""Progress of a run: the updates a callable receives on every engine, the bar and when it stays away."""

from __future__ import annotations

import json

import duckdb
import pytest

import _quelt_rs as q
import quelt_local
from quelt_local import progress as watch

ROWS = 4_000_000


@pytest.fixture(scope="module")
def big():
    """A table long enough for the engines to report on while they compute."""
    con = duckdb.connect()
    con.execute(f"CREATE TABLE big AS SELECT range AS id, (range * 7919) % 1000 AS k FROM range({ROWS})")
    yield quelt_local.Catalog(con)
    con.close()


def graph(projection: str = "id") -> str:
    columns = [q.sql_column("id", "Int", "big", projection), q.sql_column("k", "Int", "big", "k")]
    return q.TableBuilder(columns).group_by("k", [("id", "sum")]).build_json()


def test_callable_receives_updates(engine, big, capfd):
    updates = []
    result = quelt_local.run(graph(), catalog=big, progress=updates.append)
    assert result.height == 1000 and result.to_series(1).sum() == ROWS * (ROWS - 1) // 2
    assert updates and all(isinstance(u, quelt_local.Progress) for u in updates)
    assert [u.elapsed for u in updates] == sorted(u.elapsed for u in updates)
    assert all(u.fraction is None or 0 <= u.fraction <= 1 for u in updates)
    last = updates[-1]
    assert last.fraction == 1.0 and last.steps == last.total_steps
    if engine == "spark":  # the tasks of the run's jobs
        assert last.total_steps > 0
    if engine == "polars":  # the source columns read, before the plan is collected
        assert last.rows == 2 * ROWS and last.total_steps == len(json.loads(graph()))
    assert capfd.readouterr().err == ""  # a callable, not a bar


@pytest.mark.parametrize("how", ["run", "profile"])
def test_failing_callable_and_failing_run(big, how):
    """A callable that fails stops getting updates and leaves the run alone; a failed run gets no complete update."""
    calls = []

    def fails(update):
        calls.append(update)
        raise RuntimeError("the callable's own fault")

    compute = quelt_local.run if how == "run" else quelt_local.profile
    compute(graph(), catalog=big, engine="polars", progress=fails)
    assert len(calls) == 1
    updates = []
    with pytest.raises(quelt_local.GraphError):
        compute(graph("id * 9223372036854775807"), catalog=big, progress=updates.append)
    assert all(u.fraction != 1.0 for u in updates)


@pytest.mark.parametrize(
    ("progress", "tty", "environment", "shown"),
    [
        (None, True, None, True),
        (None, True, "0", False),
        (None, False, None, False),
        (False, True, None, False),
    ],
)
def test_bar_where_it_can_be_seen(monkeypatch, big, progress, tty, environment, shown):
    """None draws a bar on a terminal after a while (at once here), unless QUELT_PROGRESS=0; False never."""
    pytest.importorskip("tqdm")
    monkeypatch.setattr(watch, "BAR_AFTER", 0.0)
    monkeypatch.setattr(watch.sys.stderr, "isatty", lambda: tty, raising=False)
    if environment is None:
        monkeypatch.delenv(watch.ENVIRONMENT, raising=False)
    else:
        monkeypatch.setenv(watch.ENVIRONMENT, environment)
    drawn = []
    real = watch.new_bar
    monkeypatch.setattr(watch, "new_bar", lambda: drawn.append(1) or real())
    quelt_local.run(graph(), catalog=big, engine="duckdb", progress=progress)
    assert bool(drawn) == shown


@pytest.mark.parametrize("progress", [True, 1, "bar"])
def test_progress_must_be_a_callable(big, progress):
    with pytest.raises(TypeError, match="progress must be"):
        quelt_local.run(graph(), catalog=big, progress=progress)
