"""The README's first steps and docs/getting-started.md, run as written.

The code is taken from the documents themselves (README snippets by their marker
`<!-- snippet: NAME -->`, every block of the tutorial in order), and what it prints is
compared with the output the documents show, so neither can drift from the code.
"""

import contextlib
import io
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

TREE = Path(__file__).resolve().parents[2]
README = TREE / "README.md"
TUTORIAL = TREE / "docs" / "getting-started.md"
BIN = Path(sys.executable).parent  # this interpreter's scripts: python, quelt-local, pip
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
TUTORIAL_PORT = 3077  # where the tutorial starts the service
MARKER = re.compile(r"<!-- snippet: ([\w.-]+) -->\s*$")


@dataclass
class Block:
    lang: str
    code: str
    output: str | None  # the ```text block right after it, if any
    marker: str | None  # the snippet marker right before it, if any
    line: int


def blocks(path):
    """The fenced code blocks of a Markdown file in order, each with the output block shown right after it."""
    text = path.read_text()
    found: list[Block] = []
    end = 0
    for m in FENCE.finditer(text):
        lang, code, gap = m.group(1), m.group(2), text[end : m.start()]
        end = m.end()
        if lang == "text" and found and found[-1].output is None and not gap.strip():
            found[-1].output = code
            continue
        marker = MARKER.search(gap.rstrip("\n").rsplit("\n", 1)[-1])
        found.append(Block(lang, code, None, marker and marker.group(1), text.count("\n", 0, m.start()) + 1))
    return found


def snippet(name):
    found = [b for b in blocks(README) if b.marker == name]
    assert len(found) == 1, f"README.md has {len(found)} blocks marked 'snippet: {name}'"
    return found[0]


def shell(code, cwd, env=None, timeout=300):
    result = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", code],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert result.returncode == 0, f"{code}\nexited with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


# ------------------------------------------------------------------------------ README


def first_steps_folder(tmp_path):
    """A folder laid out as the repository root is for the README's commands: first.py saved there."""
    (tmp_path / "first.py").write_text(snippet("first.py").code)
    return tmp_path


@pytest.mark.parametrize("way", ["venv-python", "venv-activate"])
def test_readme_ways_into_the_venv_print_what_it_shows(tmp_path, way):
    venv = TREE / ".venv"
    if not (venv / "bin" / "python").exists():
        pytest.skip("no .venv in the tree: scripts/setup makes it")
    folder = first_steps_folder(tmp_path)
    (folder / ".venv").symlink_to(venv)
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME")}
    assert shell(snippet(way).code, folder, env) == snippet("output").code


def test_readme_way_into_an_environment_of_ones_own_prints_what_it_shows(tmp_path):
    """The pip-install way, offline: `scripts/wheel` is the wheel under test (QUELT_WHEEL), and the
    `local` extra's packages are those of this environment, found through PYTHONPATH, so pip finds
    them installed and installs the wheel alone."""
    wheel = os.environ.get("QUELT_WHEEL")
    if not wheel:
        pytest.skip("QUELT_WHEEL is not set: run by scripts/test against the wheel")
    folder = first_steps_folder(tmp_path)
    (folder / "scripts").mkdir()
    stub = folder / "scripts" / "wheel"
    stub.write_text(f"#!/bin/sh\necho {shlex.quote(wheel)}\n")
    stub.chmod(0o755)
    deps = tmp_path / "deps"
    deps.mkdir()
    own = ("_quelt_rs", "quelt_local", "py_quelt", "pip", "setuptools", "_distutils_hack", "distutils-precedence")
    for entry in Path(sysconfig.get_paths()["purelib"]).iterdir():
        if not entry.name.startswith(own) and entry.name != "__pycache__":
            (deps / entry.name).symlink_to(entry)
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONHOME")}
    env.update(PATH=f"{BIN}:{env['PATH']}", PYTHONPATH=str(deps), PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    out = shell(snippet("own-environment").code, folder, env)
    assert out.endswith(snippet("output").code), out
    where = 'my-env/bin/python -c "import _quelt_rs, quelt_local; print(_quelt_rs.__file__, quelt_local.__file__)"'
    shown = shell(where, folder, env)
    assert all(path.startswith(str(folder / "my-env")) for path in shown.split()), shown


# ---------------------------------------------------------------------------- tutorial


def wait_for_port(port, process, log, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"the service ended at start:\n{log.read_text()}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return
        time.sleep(0.2)
    pytest.fail(f"the service did not listen on port {port} within {seconds} seconds")


def test_getting_started_runs_as_shown(tmp_path, monkeypatch):
    """Every block of the tutorial in order: shell commands in a shell, the service started in the
    background, the Python blocks in one namespace; each prints exactly the output shown under it.
    The service listens on a free port in place of the page's, so that test runs side by side do not meet."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    (tmp_path / "examples").symlink_to(TREE / "examples")
    monkeypatch.chdir(tmp_path)
    env = {**os.environ, "PATH": f"{BIN}:{os.environ['PATH']}"}
    namespace: dict = {"__name__": "__main__"}
    services = []
    try:
        for block in blocks(TUTORIAL):
            where = f"getting-started.md, block at line {block.line}"
            code = block.code.replace(f":{TUTORIAL_PORT}", f":{port}").replace(
                f"--port {TUTORIAL_PORT}", f"--port {port}"
            )
            if block.lang == "sh":
                code = code.strip()
                if code == ". .venv/bin/activate":
                    continue  # the test runs in that environment already
                if code.startswith("quelt-local serve"):
                    args = code.split("#")[0].split()
                    args[0] = shutil.which("quelt-local", path=env["PATH"])
                    with open(tmp_path / "service.log", "w") as log:
                        services.append(subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT))
                    wait_for_port(port, services[-1], tmp_path / "service.log")
                    continue
                printed = shell(code, tmp_path, env)
            elif block.lang == "python":
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    exec(compile(code, where, "exec"), namespace)
                printed = out.getvalue()
            else:
                continue
            assert printed == (block.output or ""), f"{where} printed:\n{printed}"
    finally:
        for service in services:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=60)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
    assert services, "the tutorial starts the service"
