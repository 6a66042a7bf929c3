import re

import _quelt_rs
import pytest

pytest.register_assert_rewrite("local_support")

from local_support import db, oracle, sample  # noqa: F401  (fixtures of the local engine tests)

# The `serve` fixture (local HTTP(S) servers) for every test module.
pytest_plugins = ["servers"]


@pytest.fixture(scope="session")
def q():
    return _quelt_rs


def params_of(value):
    """Sends `value` through the Python-to-JSON conversion and back, via an HTTP column."""
    return _quelt_rs.http_column("c", "Int", "v", {"v": value}).to_dict()["params"]["v"]


def message(text):
    """A pytest.raises match pattern for an exact message."""
    return f"^{re.escape(text)}$"
