import datetime as dt
import enum
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import _quelt_rs
from conftest import message, params_of


class Color(enum.IntEnum):
    RED = 3


class ShoutingDate(dt.date):
    def strftime(self, fmt):
        return "DATE!"


class BadIso(dt.datetime):
    def isoformat(self):
        return 42


class FailingIso(dt.datetime):
    def isoformat(self):
        raise KeyError("nope")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (Color.RED, 3),
        (2.0, 2.0),
        (-0.5, -0.5),
        ("tëxt", "tëxt"),
        (dt.date(2024, 5, 1), "2024-05-01"),
        (dt.datetime(2024, 5, 1, 13, 45), "2024-05-01T13:45:00"),
        (dt.datetime(2024, 5, 1, 13, 45, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2024-05-01T13:45:00+02:00"),
        (ShoutingDate(2024, 5, 1), "DATE!"),
        ([None, 1.5, "s"], [None, 1.5, "s"]),
        ({"b": 1, "a": [None, 1.5, "x"]}, {"a": [None, 1.5, "x"], "b": 1}),
    ],
)
def test_round_trip(value, expected):
    result = params_of(value)
    assert result == expected
    assert type(result) is type(expected)


def test_bool_is_not_an_int_and_integral_float_stays_float():
    assert params_of(True) is True
    assert repr(_quelt_rs.http_column("c", "Int", "v", {"f": 2.0, "i": 2})).endswith(
        'params={"f": Number(2.0), "i": Number(2)})'
    )


def test_object_keys_are_sorted_by_bytes():
    value = params_of({"z": 1, "a": 2, "B": 3, "é": 4})
    assert list(value) == ["B", "a", "z", "é"]


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        (math.nan, ValueError, message("Invalid float value for JSON")),
        (math.inf, ValueError, message("Invalid float value for JSON")),
        ([1, [-math.inf]], ValueError, message("Invalid float value for JSON")),
        ({"a": {"b": math.nan}}, ValueError, message("Invalid float value for JSON")),
        ((1, 2), TypeError, message("Cannot convert Python type 'tuple' to JSON")),
        ({1, 2}, TypeError, message("Cannot convert Python type 'set' to JSON")),
        (b"x", TypeError, message("Cannot convert Python type 'bytes' to JSON")),
        (dt.time(1, 2), TypeError, message("Cannot convert Python type 'time' to JSON")),
        ({1: "a"}, TypeError, None),
        (BadIso(2024, 1, 1), TypeError, None),
        (FailingIso(2024, 1, 1), KeyError, None),
    ],
)
def test_conversion_errors(value, error, text):
    with pytest.raises(error, match=text):
        params_of(value)


def test_self_reference_raises_value_error():
    looped_list = [1]
    looped_list.append(looped_list)
    looped_dict = {}
    looped_dict["me"] = [looped_dict]
    for value in (looped_list, looped_dict):
        with pytest.raises(ValueError, match="Circular reference"):
            params_of(value)


def test_shared_but_acyclic_containers_convert():
    shared = [1]
    assert params_of([shared, shared, {"a": shared}]) == [[1], [1], {"a": [1]}]


@pytest.mark.parametrize("depth", [100_000])
def test_deep_nesting_raises_recursion_error(depth):
    deep_list = []
    for _ in range(depth):
        deep_list = [deep_list]
    deep_dict = {}
    for _ in range(depth):
        deep_dict = {"k": deep_dict}
    for value in (deep_list, deep_dict):
        with pytest.raises(RecursionError):
            params_of(value)


def test_nesting_up_to_the_limit_converts():
    # The params object and the {"v": ...} wrapper take two levels.
    value = []
    for _ in range(1021):
        value = [value]
    out = params_of(value)
    depth = 0
    while out:
        out = out[0]
        depth += 1
    assert depth == 1021


def test_list_mutated_during_conversion():
    """A callback that empties the list being converted must not crash."""
    victim = []

    class Evil(dt.date):
        def strftime(self, fmt):
            victim.clear()
            return "x"

    victim.extend([Evil(2024, 1, 1), 1, 2, 3])
    assert params_of(victim) == ["x"]


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(), children, max_size=4),
    max_leaves=20,
)


@given(json_values)
def test_round_trip_property(value):
    assert params_of(value) == value
