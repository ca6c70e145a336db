"""The package builds with Clang as well as with GCC. A `constinit` table is
the kind of declaration the two compilers (with the same standard library)
judge differently, so every source that declares one is compiled here with
Clang, warnings as errors; the whole Clang build is `CC=clang CXX=clang++
bash scripts/test`."""

import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
CLANG = shutil.which("clang++")

nanobind = pytest.importorskip("nanobind")


def _constinit_sources():
    return sorted(
        path.relative_to(SOURCES).as_posix()
        for path in SOURCES.rglob("*.cpp")
        if "constinit " in path.read_text(encoding="utf-8")
    )


def test_a_constinit_table_is_declared():
    # The check below must have something to compile.
    assert "pyrt/documented.cpp" in _constinit_sources()


@pytest.mark.skipif(CLANG is None, reason="clang++ is not installed")
@pytest.mark.parametrize("source", _constinit_sources())
def test_clang_accepts_the_source(source):
    command = [
        CLANG, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
        f"-I{SOURCES}", f"-I{sysconfig.get_paths()['include']}", f"-I{nanobind.include_dir()}",
        str(SOURCES / source),
    ]
    compiled = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert compiled.returncode == 0, compiled.stderr
