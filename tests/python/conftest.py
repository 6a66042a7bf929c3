import re
import subprocess
import sys
import textwrap

import pytest

import _quelt_rs

pytest.register_assert_rewrite("local_support")

from local_support import db, oracle, sample  # noqa: E402, F401  (fixtures of the local engine tests, imported after their assert rewriting is registered)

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
