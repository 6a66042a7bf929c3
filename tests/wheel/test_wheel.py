"""Checks of the repaired wheel as installed: what it ships and what the module loads.

scripts/test runs these, with tests/python, in a venv that holds only the wheel and
the test tools; QUELT_WHEEL names the wheel file. Elsewhere they are skipped.
"""

import importlib
import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("QUELT_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="QUELT_WHEEL is not set: run by scripts/test against the wheel")

TREE = Path(__file__).resolve().parents[2]
SITE = Path(sysconfig.get_paths()["platlib"]).resolve()
# The libraries a manylinux wheel may take from the system it is installed on:
# glibc's own, the GCC runtime and zlib (the policies' list, less the X11, GL
# and GLib entries that this module has no business with).
SYSTEM_LIBRARIES = re.compile(
    r"(linux-vdso|ld-linux-x86-64|libc|libm|libmvec|libpthread|libdl|librt|libanl|libnsl|libutil|libresolv"
    r"|libgcc_s|libstdc\+\+|libatomic|libz)\.so\.\d+"
)


def package_files(package):
    """The files of a pure-Python package of the tree, as the wheel must hold them."""
    source = TREE / "src" / package
    return {
        f"{package}/{path.relative_to(source).as_posix()}"
        for path in source.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
    }


def required_members():
    members = {
        "_quelt_rs" + sysconfig.get_config_var("EXT_SUFFIX"),
        "_quelt_rs.pyi",
        "_quelt_rs-stubs/__init__.pyi",
        "_quelt_rs-stubs/py.typed",
    }
    if (TREE / "src" / "quelt_local").is_dir():
        members |= package_files("quelt_local")
    return members


def installed_packages():
    return ["_quelt_rs"] + (["quelt_local"] if (TREE / "src" / "quelt_local").is_dir() else [])


def test_wheel_is_manylinux_and_ships_module_stubs_and_packages():
    assert re.fullmatch(r"py_quelt-[^-]+-cp313-cp313-manylinux_\d+_\d+_x86_64(\.manylinux\w+)*\.whl", Path(WHEEL).name)
    with zipfile.ZipFile(WHEEL) as wheel:
        names = set(wheel.namelist())
    assert required_members() - names == set()


@pytest.mark.parametrize("name", installed_packages())
def test_imports_come_from_the_installed_wheel(name):
    assert str(TREE) not in map(os.path.abspath, filter(None, sys.path))
    module = importlib.import_module(name)
    assert Path(module.__file__).resolve().is_relative_to(SITE)


def test_module_loads_only_what_the_wheel_ships_and_manylinux_allows():
    module = importlib.import_module("_quelt_rs").__file__
    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    outside = []
    for line in ldd.splitlines():
        soname, _, target = re.sub(r" \(0x[0-9a-f]+\)$", "", line.strip()).partition(" => ")
        if target != "not found" and (
            SYSTEM_LIBRARIES.fullmatch(Path(soname).name)
            or Path(target or soname).resolve().is_relative_to(SITE / "py_quelt.libs")
        ):
            continue
        outside.append(line)
    assert outside == [], ldd
