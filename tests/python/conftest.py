import re
import subprocess
import sys
import textwrap

import pytest

import _quelt_rs

pytest.register_assert_rewrite("local_support")

from local_support import db, engine, oracle, sample, spark_session  # noqa: E402, F401  (fixtures of the local engine tests, imported after their assert rewriting is registered)

# The `serve` fixture (local HTTP(S) servers) for every test module.
pytest_plugins = ["servers"]


@pytest.fixture(scope="session")
def q():
    return _quelt_rs


def params_of(value):
    """Sends `value` through the Python-to-JSON conversion and back, via an HTTP column."""
    return _quelt_rs.http_column("c", "Int", "v", {"v": value}).to_dict()["params"]["v"]


def run_python(code, *args, timeout=120, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter with `args` as its sys.argv[1:]; output comes back as text."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
        **kwargs,
    )


def message(text):
    """A pytest.raises match pattern for an exact message."""
    return f"^{re.escape(text)}$"


# ---- which alternatives of the graph's unions the local engine computed in this session

COMPUTED: set[tuple[str, str]] = set()  # (union, wire name) of every record in a computed plan


def _record_computed(backend_class):
    from quelt_local.plan import Record, walk

    run = backend_class.run

    def recording(self, prepared, catalog, params, limits):
        result = run(self, prepared, catalog, params, limits)
        for name in prepared.order:
            for item in walk(prepared.graph[name].spec):
                if isinstance(item, Record):
                    COMPUTED.add((item.union or "Record", item.wire))
        return result

    backend_class.run = recording


@pytest.fixture(scope="session", autouse=True)
def _computed_variants():
    from quelt_local import backends

    for name in backends.names():
        _record_computed(type(backends.choose(name)))
    return COMPUTED


def pytest_collection_modifyitems(items):
    """Tests marked `after_all` run last: they read what the rest of the session computed."""
    items.sort(key=lambda item: item.get_closest_marker("after_all") is not None)


def pytest_configure(config):
    config.addinivalue_line("markers", "after_all: runs after every other test of the session")
