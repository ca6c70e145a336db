"""The fixed in-sandbox programs, run as the sandbox runs them."""

import base64
import hashlib
import os
import subprocess
import sys

import pytest

from dovrik_skill.workspace import runtime as rt


def run(tmp_path, script, *arguments):
    return subprocess.run([sys.executable, "-c", script, *arguments], cwd=tmp_path,
                          capture_output=True)


def test_listing_program(tmp_path):
    assert run(tmp_path, rt._LIST_SCRIPT, ".").stdout == b""
    assert run(tmp_path, rt._LIST_SCRIPT, "missing").returncode == 0
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "b.txt").write_bytes(b"12345")
    os.mkdir(os.path.join(os.fsencode(tmp_path), b"\xff"))
    with open(os.path.join(os.fsencode(tmp_path), b"\xff", b"\xfe"), "wb") as handle:
        handle.write(b"x")
    out = run(tmp_path, rt._LIST_SCRIPT, ".").stdout.decode("ascii")
    records = sorted(rt.SandboxedWorkspaceRuntime._parse_size_records(out))
    assert records == [(1, b"\xff/\xfe"), (5, b"a/b.txt")]
    assert f"5 {base64.b64encode(b'a/b.txt').decode()}\n" in out


@pytest.mark.parametrize("script", [rt._HASH_SCRIPT, rt._STAT_SCRIPT])
def test_programs_fail_on_missing_files(tmp_path, script):
    done = run(tmp_path, script, "missing.txt")
    assert done.returncode != 0 and done.stdout == b""


def test_hash_stat_and_read_programs(tmp_path):
    (tmp_path / "f.bin").write_bytes(b"\x00\x01abc")
    assert run(tmp_path, rt._HASH_SCRIPT, "f.bin").stdout == (
        hashlib.sha256(b"\x00\x01abc").hexdigest() + "\n").encode()
    assert run(tmp_path, rt._STAT_SCRIPT, "f.bin").stdout == b"5\n"
    assert run(tmp_path, rt._READ_SCRIPT, "f.bin", "100").stdout == b"\x00\x01abc"
    assert run(tmp_path, rt._READ_SCRIPT, "f.bin", "2").stdout == b"\x00\x01"
