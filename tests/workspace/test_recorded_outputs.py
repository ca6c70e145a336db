"""Recorded outputs of the read operation and of the size recount.

Both run on every read and every write or command; the tables below were
recorded from the runtime and pin what it returns for ordinary inputs.
"""

import os

import pytest

from dovrik_skill.workspace import SandboxedWorkspaceRuntime
from dovrik_skill.workspace import runtime as rt
from support.sandbox_backend import ScriptedPrimitives, call_scope, command_result, skill_document


class Dumped:
    """A result record read through its model_dump()."""

    def __init__(self, mapping):
        self.mapping = mapping

    def model_dump(self):
        return dict(self.mapping)


class _NoSandbox:
    backend_name = "none"

    async def create(self, request_id, policy):
        return object()

    async def terminate(self, sandbox):
        pass


@pytest.mark.parametrize(
    "size_out, read_result, output_limit, expected",
    [
        ("6\n", command_result("hello\n"), 100000, ("hello\n", 6, False)),
        ("6\n", command_result("héllo"), 100000, ("héllo", 6, False)),
        ("0\n", command_result(""), 100000, ("", 0, False)),
        (" 12 \n", command_result("twelve bytes"), 100000, ("twelve bytes", 12, False)),
        ("300\n", command_result("x" * 100), 100, ("x" * 100, 300, True)),
        ("150\n", command_result("x" * 150), 100, ("x" * 100, 150, True)),
        ("5\n", command_result("héllo", stdout_truncated=True), 100000, ("héllo", 5, True)),
        ("3\n", command_result("hello"), 100000, ("hello", 3, False)),
        ("7\n", command_result("aé€", stdout_captured_byte_count=6, stdout_byte_count=6), 4,
         ("aé", 7, True)),
        ("2\n", Dumped(command_result("ok")), 100000, ("ok", 2, False)),
    ],
)
async def test_read_outputs(tmp_path, size_out, read_result, output_limit, expected):
    primitives = ScriptedPrimitives(commands={rt._STAT_SCRIPT: command_result(size_out),
                                              rt._READ_SCRIPT: read_result},
                                    write_result={"bytes_written": 0})
    runtime = SandboxedWorkspaceRuntime(lambda: _NoSandbox(), write_primitive=primitives.write,
                                        command_primitive=primitives.run)
    scope = call_scope(max_command_output_bytes=output_limit)
    await runtime.prepare(skill_document(tmp_path / "empty", {}), "run-1", scope)
    read = await runtime.read_file("f.txt", scope)
    assert dict(read) == {"path": "f.txt", "content": expected[0], "byte_count": expected[1],
                          "truncated": expected[2]}
    assert primitives.runs[-1][0][3:] == ["f.txt", str(min(100000, output_limit))]


async def test_recount_outputs(backend, tmp_path):
    runtime = SandboxedWorkspaceRuntime(backend)
    scope = call_scope()
    session = await runtime.prepare(skill_document(tmp_path / "empty", {}), "run-1", scope)
    root = backend.created[0].root
    (root / "a" / "b").mkdir(parents=True)
    (root / "empty-dir").mkdir()
    (root / "top.txt").write_bytes(b"12345")
    (root / "a" / "with space.txt").write_bytes(b"")
    (root / "a" / "b" / "deep.bin").write_bytes(b"\0" * 300)
    (root / os.fsdecode(b"odd-\xff")).write_bytes(b"xy")
    (root / "link-to-file").symlink_to("top.txt")
    (root / "link-to-dir").symlink_to("a")
    (root / "dangling").symlink_to("nowhere")
    await runtime._refresh_file_sizes(session, scope)
    assert session.file_sizes == {
        b"top.txt": 5, b"a/with space.txt": 0, b"a/b/deep.bin": 300, b"odd-\xff": 2,
        b"link-to-file": 5}
    (root / "top.txt").unlink()
    (root / "link-to-file").unlink()
    await runtime._refresh_file_sizes(session, scope)
    assert session.file_sizes == {b"a/with space.txt": 0, b"a/b/deep.bin": 300, b"odd-\xff": 2}
    await runtime.cleanup("run-1")
