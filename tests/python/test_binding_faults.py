"""Faults of the binding layer, each case as it now behaves."""

import datetime as dt
import os
import textwrap

import pytest

import _quelt_rs as q
from conftest import message, run_python


def table():
    return q.TableBuilder([q.sql_column("a", "Int", "v", "A")])


# ------------------------------------------------- a daemon thread ended at exit

# The worker thread blocks inside a call of the module (in a Python callback
# of a conversion, or waiting for an answer) until the interpreter is
# finalizing.  Then it asks for the interpreter lock again, and the
# interpreter ends it (pthread_exit), unwinding the module's frames.  The
# trigger runs during module teardown, after finalization began: it releases
# the worker and waits until its thread is gone, so the unwinding always
# happens before the process ends.
EXIT_PRELUDE = """
import datetime as dt, os, socket, sys, threading, time, types
import _quelt_rs as q

started = threading.Event()
wake = threading.Event()
worker = []  # the native id of the worker thread
on_exit = [wake.set]  # run once the interpreter is finalizing

def block():
    started.set()
    wake.wait()

class Trigger:
    def __del__(self, on_exit=on_exit, worker=worker, stat=os.stat, sleep=time.sleep):
        for action in on_exit:
            action()
        for _ in range(3000):
            try:
                stat(f"/proc/self/task/{worker[0]}")
            except OSError:
                return
            sleep(0.01)

holder = types.ModuleType("exit_trigger")
holder.trigger = Trigger()
sys.modules["exit_trigger"] = holder
del holder
"""

EXIT_EPILOGUE = """
def run():
    worker.append(threading.get_native_id())
    work()

threading.Thread(target=run, daemon=True).start()
started.wait()
"""

EXIT_CASES = {
    "__index__": """
        class Slow:
            def __index__(self):
                block()
                return 1

        def work():
            q.TableBuilder([]).limit(Slow())
    """,
    "__float__": """
        class Slow:
            def __float__(self):
                block()
                return 1.0

        def work():
            q.lit_float(Slow())
    """,
    "strftime": """
        class Day(dt.date):
            def strftime(self, fmt):
                block()
                return "2024-01-02"

        def work():
            q.http_column("c", "Int", "v", {"d": Day(2024, 1, 2)})
    """,
    "date field": """
        class Moment(dt.datetime):
            @property
            def hour(self):
                block()
                return 1

        def work():
            q.lit_datetime(Moment(2024, 1, 2, 3, 4))
    """,
    # The conversion holds the last reference to the key once the callback
    # empties the dict; the unwinding must not release it without a thread
    # state (its __del__ would run then).
    "object released while unwinding": """
        class Key(str):
            def __del__(self):
                os.write(2, b"key released\\n")

        params = {Key("d"): None}

        class Day(dt.date):
            def strftime(self, fmt):
                params.clear()
                block()
                return "2024-01-02"

        params[next(iter(params))] = Day(2024, 1, 2)

        def work():
            q.http_column("c", "Int", "v", params)
    """,
    # A server that accepts the request and never answers; the connection
    # closes once the interpreter is finalizing.
    "execute": """
        server = socket.create_server(("127.0.0.1", 0))
        config = q.QueltConfig(api_url=f"http://127.0.0.1:{server.getsockname()[1]}", timeout_seconds=60)

        def accept():
            connection, _ = server.accept()
            connection.recv(65536)
            on_exit.append(connection.close)
            started.set()

        threading.Thread(target=accept, daemon=True).start()

        def work():
            q.TableBuilder([q.sql_column("a", "Int", "v", "A")]).execute(config=config)
    """,
}


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    # ASan reports the frame redzones that the ended thread's unwinding leaves
    # behind, and UBSan the catch of the forced unwind (which has no object).
    reason="the sanitizers report the unwinding of a thread that the interpreter ends",
)
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the worker thread end")
@pytest.mark.parametrize("case", EXIT_CASES)
def test_daemon_thread_inside_a_call_at_exit_ends_quietly(case, tmp_path):
    script = EXIT_PRELUDE + textwrap.dedent(EXIT_CASES[case]) + EXIT_EPILOGUE
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.lower().startswith("quelt_api_") and not name.lower().endswith("_proxy")
    }
    env["HOME"] = str(tmp_path)
    done = run_python(script, cwd=tmp_path, env=env)
    assert (done.returncode, done.stderr) == (0, "")


# ------------------------------------------------- secrets in exception objects

SECRET = "tok-SECRET"
UNENCODABLE_SECRET = SECRET + "-\ud800-tail"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda token: q.QueltConfig(auth_token=token), id="auth_token"),
        pytest.param(lambda token: q.QueltConfig(oauth_client_secret=token), id="oauth_client_secret"),
        pytest.param(lambda token: table().execute(api_token=token), id="execute api_token"),
    ],
)
def test_an_unencodable_secret_stays_out_of_the_error(call):
    with pytest.raises(UnicodeEncodeError) as info:
        call(UNENCODABLE_SECRET)
    error = info.value
    # The same message as for any str that cannot be encoded, about the same character...
    position = UNENCODABLE_SECRET.index("\ud800")
    reason = "surrogates not allowed"
    assert str(error) == f"'utf-8' codec can't encode character '\\ud800' in position {position}: {reason}"
    assert (error.encoding, error.start, error.end, error.reason) == ("utf-8", position, position + 1, reason)
    # ...but no part of the secret in the error, its repr, its arguments or its chain.
    assert error.object == "*" * position + "\ud800" + "*" * (len(UNENCODABLE_SECRET) - position - 1)
    for shown in (repr(error), str(error.args), repr(error.__context__), repr(error.__cause__)):
        assert "SECRET" not in shown and "tail" not in shown


# ------------------------------------------------- interrupts inside conversions


def raising(boom):
    def hook(*args):
        raise boom

    return hook


def iterating(boom):
    """A list whose iteration raises."""
    return type("Names", (list,), {"__iter__": raising(boom)})(["a"])


def indexing(boom):
    """A sequence (no __iter__) whose items raise."""
    return type("Names", (), {"__len__": lambda self: 1, "__getitem__": raising(boom)})()


def index_number(boom):
    return type("Number", (), {"__index__": raising(boom)})()


def float_number(boom):
    return type("Number", (), {"__float__": raising(boom)})()


def named(boom):
    """A sort direction whose `name` raises."""
    return type("Order", (), {"name": property(raising(boom))})()


def comparing(boom):
    """An object whose attribute lookup of `name` compares a key that raises."""
    key = type("Key", (), {"__hash__": lambda self: hash("name"), "__eq__": raising(boom)})()
    o = type("Order", (), {})()
    o.__dict__[key] = 1
    return o


def positive():
    return q.col("a") > q.lit_int(0)


def when():
    return q.when_condition(positive())


CONVERSIONS = [
    pytest.param(lambda boom: table().drop(iterating(boom)), id="drop __iter__"),
    pytest.param(lambda boom: table().drop(indexing(boom)), id="drop __getitem__"),
    pytest.param(lambda boom: table().group_by(by=iterating(boom), aggregations=[]), id="group_by by __iter__"),
    pytest.param(lambda boom: table().group_by(by=indexing(boom), aggregations=[]), id="group_by by __getitem__"),
    pytest.param(lambda boom: q.col("a").coalesce(iterating(boom)), id="coalesce"),
    pytest.param(lambda boom: when().then(index_number(boom)), id="then __index__"),
    pytest.param(lambda boom: when().then(float_number(boom)), id="then __float__"),
    pytest.param(lambda boom: when().then(1).when(positive()).then(index_number(boom)), id="chained then"),
    pytest.param(lambda boom: when().then(1).otherwise(float_number(boom)), id="otherwise"),
    pytest.param(lambda boom: q.lit_value(index_number(boom)), id="lit_value __index__"),
    pytest.param(lambda boom: q.lit_value(float_number(boom)), id="lit_value __float__"),
    pytest.param(lambda boom: table().sort({"column": "a", "order": named(boom)}), id="sort direction name"),
    pytest.param(lambda boom: table().sort({"column": "a", "order": comparing(boom)}), id="sort direction lookup"),
]


@pytest.mark.parametrize("kind", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("call", CONVERSIONS)
def test_an_error_raised_inside_a_conversion_propagates_unchanged(call, kind):
    boom = kind("raised by the caller's code")
    with pytest.raises(kind) as info:
        call(boom)
    assert info.value is boom


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: table().drop("\ud800"), id="drop str"),
        pytest.param(lambda: table().drop(["a", "\ud800"]), id="drop list"),
        pytest.param(lambda: table().group_by(by="\ud800", aggregations=[]), id="group_by str"),
        pytest.param(lambda: table().group_by(by=["\ud800"], aggregations=[]), id="group_by list"),
    ],
)
def test_an_unencodable_name_is_a_unicode_error_alone_or_in_a_list(call):
    with pytest.raises(UnicodeEncodeError) as info:
        call()
    assert info.value.object == "\ud800"


# ------------------------------------------------- messages name the value given


def with_fields(base, **fields):
    """An instance of a subclass of `base` whose fields read as `fields`."""
    overrides = {name: property(lambda self, value=value: value) for name, value in fields.items()}
    cls = type("Moment", (base,), overrides)
    if base is dt.date:
        return cls(2024, 1, 15)
    return cls(2024, 1, 15, 10, 30, 5, 250)


@pytest.mark.parametrize(
    ("fields", "reason"),
    [
        ({"year": 2**40}, "year 1099511627776 is out of range"),
        ({"year": -(2**40)}, "year -1099511627776 is out of range"),
        ({"year": 2**100}, f"year {2**100} is out of range"),
        ({"year": 0}, "year 0 is out of range"),
        ({"month": 256}, "month 256 is out of range"),
        ({"month": -1}, "month -1 is out of range"),
        ({"day": 2**63}, f"day {2**63} is out of range for the month"),
        ({"day": 31, "month": 2}, "day 31 is out of range for the month"),
        # The first wrong field is named, whichever its kind of fault.
        ({"year": 0, "month": 2**40}, "year 0 is out of range"),
        ({"year": 2**40, "month": 0}, "year 1099511627776 is out of range"),
    ],
)
def test_date_messages_name_the_value_given(fields, reason):
    with pytest.raises(ValueError, match=message(f"Invalid date: {reason}")):
        q.lit_date(with_fields(dt.date, **fields))
    with pytest.raises(ValueError, match=message(f"Invalid datetime: {reason}")):
        q.lit_datetime(with_fields(dt.datetime, **fields))


@pytest.mark.parametrize(
    ("fields", "reason"),
    [
        ({"hour": 256}, "hour 256 is out of range"),
        ({"hour": 24}, "hour 24 is out of range"),
        ({"hour": -1}, "hour -1 is out of range"),
        ({"minute": 2**40}, "minute 1099511627776 is out of range"),
        ({"second": -(2**70)}, f"second {-(2**70)} is out of range"),
        ({"microsecond": 1_000_000}, "microsecond 1000000 is out of range"),
        ({"microsecond": -1}, "microsecond -1 is out of range"),
        ({"microsecond": 2**64 + 5}, f"microsecond {2**64 + 5} is out of range"),
        ({"hour": 300, "day": 0}, "day 0 is out of range for the month"),
        ({"minute": 60, "hour": 2**40}, "hour 1099511627776 is out of range"),
    ],
)
def test_time_messages_name_the_value_given(fields, reason):
    with pytest.raises(ValueError, match=message(f"Invalid datetime: {reason}")):
        q.lit_datetime(with_fields(dt.datetime, **fields))


def test_valid_fields_read_through_the_object_still_make_the_literal():
    moment = with_fields(dt.datetime, year=2023, microsecond=999_999)
    assert repr(q.lit_datetime(moment)) == repr(q.lit_datetime(dt.datetime(2023, 1, 15, 10, 30, 5, 999_999)))
