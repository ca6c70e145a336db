"""Write and command primitives over a temporary-directory sandbox.

The sandbox object needs a `root` (a directory path) and a `terminated` flag;
`support.sandbox_backend.TempDirSandbox` is one. As the real library does, a
primitive cancelled after it started terminates its own sandbox.
"""

from __future__ import annotations

import asyncio
import os
import sys
import time
from pathlib import Path
from typing import Any, Sequence

from dovrik_sandbox.models import (
    WorkspaceCommandResult,
    WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult,
)


class SandboxError(RuntimeError):
    """A refused or failed sandbox operation."""


def _inside(root: Path, parts: Sequence[str]) -> Path:
    for part in parts:
        if part in ("", ".", "..") or "/" in part or "\0" in part:
            raise SandboxError(f"invalid path component: {part!r}")
    return root.joinpath(*parts)


def _check_open(sandbox: Any) -> Path:
    if getattr(sandbox, "terminated", False):
        raise SandboxError("sandbox is terminated")
    return Path(sandbox.root)


def _terminate_on_cancel(sandbox: Any) -> None:
    sandbox.terminated = True
    terminations = getattr(sandbox, "self_terminations", None)
    if terminations is not None:
        terminations.append("cancelled")


async def write_workspace_file(sandbox: Any, request: WorkspaceFileWriteRequest) -> WorkspaceFileWriteResult:
    root = _check_open(sandbox)
    try:
        await asyncio.sleep(getattr(sandbox, "write_delay", 0))
    except asyncio.CancelledError:
        _terminate_on_cancel(sandbox)
        raise
    if len(request.data) > request.max_bytes:
        raise SandboxError("file exceeds max_bytes")
    target = _inside(root, request.relative_path.split("/"))
    existed = target.exists()
    if existed and not request.overwrite:
        raise SandboxError("file exists")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(request.data)
    return WorkspaceFileWriteResult(request.relative_path, len(request.data), existed)


def _capture(data: bytes, limit: int) -> tuple[str, int, bool]:
    captured = data[:limit]
    return captured.decode("utf-8", errors="replace"), len(captured), len(captured) < len(data)


async def run_workspace_command(
    sandbox: Any,
    argv: list[str],
    *,
    timeout: float,
    max_output_bytes: int,
    env_allowlist: Sequence[str] = (),
    cwd_components: Sequence[str] | None = None,
) -> WorkspaceCommandResult:
    root = _check_open(sandbox)
    cwd = _inside(root, cwd_components or ())
    if not cwd.is_dir():
        raise SandboxError("working directory does not exist")
    env = {name: os.environ[name] for name in env_allowlist if name in os.environ}
    program = [sys.executable if argv[0] == "python3" else argv[0], *argv[1:]]
    started = time.monotonic()
    try:
        process = await asyncio.create_subprocess_exec(
            *program,
            cwd=cwd,
            env=env,
            stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
        )
    except OSError as error:
        return _result(None, b"", str(error).encode(), "failed to start: " + str(error),
                       False, started, max_output_bytes)
    try:
        out, err = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        process.kill()
        out, err = await process.communicate()
        return _result(process.returncode, out, err, "", True, started, max_output_bytes)
    except asyncio.CancelledError:
        process.kill()
        await process.wait()
        _terminate_on_cancel(sandbox)
        raise
    return _result(process.returncode, out, err, "", False, started, max_output_bytes)


def _result(exit_code, out: bytes, err: bytes, error: str, timed_out: bool, started: float,
            limit: int) -> WorkspaceCommandResult:
    stdout, stdout_captured, stdout_cut = _capture(out, limit)
    stderr, stderr_captured, stderr_cut = _capture(err, limit)
    return WorkspaceCommandResult(
        exit_code=exit_code,
        stdout=stdout,
        stderr=stderr,
        error=error,
        timed_out=timed_out,
        duration_ms=(time.monotonic() - started) * 1000.0,
        stdout_truncated=stdout_cut,
        stderr_truncated=stderr_cut,
        stdout_byte_count=len(out),
        stdout_captured_byte_count=stdout_captured,
        stdout_byte_count_complete=True,
        stderr_byte_count=len(err),
        stderr_captured_byte_count=stderr_captured,
        stderr_byte_count_complete=True,
    )
