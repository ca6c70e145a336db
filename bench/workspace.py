"""Cost of the workspace runtime's checks against the sandbox work itself.

Runs N rounds of one workspace call (a read of a staged file) through
WorkspaceToolRuntime over the temp-directory stand-in, and the same two
in-sandbox programs (size, then read) called straight on the stand-in's
command primitive, in the same run, and prints the time per call and their
ratio. Staging (one create, writes and hash checks) is measured once apart.

    PYTHONPATH=<build>/pkg python bench/workspace.py [rounds]
"""

import asyncio
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

from dovrik_sandbox.code_interpreter.primitives import run_workspace_command  # noqa: E402

from dovrik_skill.workspace import SandboxedWorkspaceRuntime, WorkspaceToolRuntime  # noqa: E402
from dovrik_skill.workspace import runtime as rt  # noqa: E402
from support.sandbox_backend import (  # noqa: E402
    TempDirBackend,
    skill_document,
    tool_context,
    workspace_call,
)


async def main(rounds: int) -> None:
    base = pathlib.Path(tempfile.mkdtemp())
    skill = skill_document(base / "skill", {f"file{i}.txt": b"x" * 1000 for i in range(10)})
    backend = TempDirBackend()
    tools = WorkspaceToolRuntime(SandboxedWorkspaceRuntime(backend), skill=skill)

    started = time.perf_counter()
    first = await tools.execute(workspace_call("workspace.read@1", path="file0.txt"), tool_context())
    staging = time.perf_counter() - started
    assert first.success, first.error

    started = time.perf_counter()
    for _ in range(rounds):
        receipt = await tools.execute(workspace_call("workspace.read@1", path="file1.txt"),
                                      tool_context())
        assert receipt.success
    through_runtime = (time.perf_counter() - started) / rounds

    sandbox = backend.created[0]
    started = time.perf_counter()
    for _ in range(rounds):
        for argv in (["python3", "-c", rt._STAT_SCRIPT, "file1.txt"],
                     ["python3", "-c", rt._READ_SCRIPT, "file1.txt", "100000"]):
            await run_workspace_command(sandbox, argv, timeout=20.0, max_output_bytes=100000)
    baseline = (time.perf_counter() - started) / rounds
    await tools.cleanup("run-1")

    print(f"first call (create, stage 10 files, read): {staging * 1000:.1f} ms")
    print(f"read through the runtime: {through_runtime * 1000:.2f} ms per call")
    print(f"same programs on the primitive: {baseline * 1000:.2f} ms per call")
    print(f"ratio runtime / primitive: {through_runtime / baseline:.3f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20))
