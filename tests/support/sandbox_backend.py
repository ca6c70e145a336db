"""A temporary-directory sandbox backend for workspace tests (no isolation).

Each `create` makes a fresh directory; `terminate` removes it. The backend
records every call, and its knobs let tests delay, fail or stall creation
and fail termination.
"""

from __future__ import annotations

import asyncio
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any


@dataclass(eq=False)
class TempDirSandbox:
    root: Path
    request_id: str
    terminated: bool = False
    write_delay: float = 0.0
    self_terminations: list = field(default_factory=list)

    async def execute_code(self, code: str, *, timeout: float | None = None) -> Any:
        raise NotImplementedError("the stand-in sandbox runs no bootstrap code")


class TempDirBackend:
    """Creates one temporary directory per sandbox."""

    def __init__(
        self,
        *,
        name: str = "tests-tempdir",
        create_delay: float = 0.0,
        create_error: BaseException | None = None,
        ignore_cancel: bool = False,
        terminate_error: BaseException | None = None,
        base: Path | None = None,
    ) -> None:
        self.name = name
        self.create_delay = create_delay
        self.create_error = create_error
        self.ignore_cancel = ignore_cancel
        self.terminate_error = terminate_error
        self.base = base
        self.created: list[TempDirSandbox] = []
        self.create_calls: list[tuple[str, Any]] = []
        self.terminated: list[Any] = []

    @property
    def backend_name(self) -> str:
        return self.name

    async def create(self, request_id: str, policy: Any) -> TempDirSandbox:
        self.create_calls.append((request_id, policy))
        if self.create_delay:
            if self.ignore_cancel:
                loop = asyncio.get_running_loop()
                done = loop.create_future()
                loop.call_later(self.create_delay, lambda: done.done() or done.set_result(None))
                while not done.done():
                    try:
                        await asyncio.shield(done)
                    except asyncio.CancelledError:
                        continue
            else:
                await asyncio.sleep(self.create_delay)
        if self.create_error is not None:
            raise self.create_error
        root = Path(tempfile.mkdtemp(prefix="ws-", dir=self.base))
        sandbox = TempDirSandbox(root, request_id)
        self.created.append(sandbox)
        return sandbox

    async def terminate(self, sandbox: Any) -> None:
        self.terminated.append(sandbox)
        if self.terminate_error is not None:
            raise self.terminate_error
        if isinstance(sandbox, TempDirSandbox):
            sandbox.terminated = True
            shutil.rmtree(sandbox.root, ignore_errors=True)


# ------------------------------------------------------------ test helpers

def skill_document(skill_dir: Path, files: dict[str, bytes] | None = None, *, ref: str = "demo-skill"):
    """Writes `files` below `skill_dir` and returns a document describing them."""
    import hashlib

    from dovrik_skill.loader.contracts import (
        ProvenanceInfo,
        ResourceEntry,
        SkillDocumentData,
        SourceInfo,
    )

    skill_dir.mkdir(parents=True, exist_ok=True)
    resources = []
    for path, data in (files or {}).items():
        target = skill_dir / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        resources.append(ResourceEntry(path=path, kind="reference", size_bytes=len(data),
                                       sha256=hashlib.sha256(data).hexdigest()))
    return SkillDocumentData(
        contract_version="1.0",
        ref=ref,
        name=ref,
        instructions="Use the workspace.",
        source=SourceInfo(uri=skill_dir.parent.as_uri(), root=str(skill_dir.parent),
                          skill_path=str(skill_dir)),
        frontmatter={"name": ref},
        resources=tuple(resources),
        provenance=ProvenanceInfo(provider="tests", provider_version="1", content_sha256="0" * 64),
        omitted_resources=(),
    )


def policy_mapping(**changes: Any) -> dict[str, Any]:
    policy = {
        "max_files": 100,
        "max_total_bytes": 10000000,
        "max_file_bytes": 1000000,
        "command_timeout_seconds": 20.0,
        "max_command_output_bytes": 100000,
        "environment_allowlist": [],
        "network_access": False,
    }
    policy.update(changes)
    return policy


def tool_context(*, request_id: str = "run-1", remaining: Any = 30.0, token: Any = None,
                 owner: Any = None, **policy: Any):
    from dovrik_skill.executor.contracts import CancellationTokenView, ToolContext

    view = None if token is None else CancellationTokenView(token)
    return ToolContext(request_id, policy_mapping(**policy), remaining, view, owner)


def call_scope(*, remaining: float = 30.0, token: Any = None, **policy: Any):
    import time

    from dovrik_skill.executor.contracts import CancellationTokenView
    from dovrik_skill.workspace.contracts import WorkspacePolicy
    from dovrik_skill.workspace.runtime import _CallScope

    view = None if token is None else CancellationTokenView(token)
    return _CallScope(WorkspacePolicy.from_mapping(policy_mapping(**policy)), time.monotonic(),
                      float(remaining), view)


def workspace_call(capability: str, call_id: str = "c1", **arguments: Any):
    from dovrik_skill.executor.contracts import ToolCallData

    names = {"workspace.list@1": "workspace_list", "workspace.read@1": "workspace_read",
             "workspace.write@1": "workspace_write",
             "workspace.execute_command@1": "workspace_execute_command"}
    return ToolCallData(call_id, capability, names.get(capability, "workspace_other"), arguments,
                        "run-1")


def command_result(stdout: str = "", stderr: str = "", **changes: Any) -> dict[str, Any]:
    """A well-formed command result mapping; `changes` override fields."""
    out = len(stdout.encode("utf-8", "surrogatepass"))
    err = len(stderr.encode("utf-8", "surrogatepass"))
    result = {
        "exit_code": 0, "stdout": stdout, "stderr": stderr, "error": "", "timed_out": False,
        "duration_ms": 1.0, "stdout_truncated": False, "stderr_truncated": False,
        "stdout_byte_count": out, "stdout_captured_byte_count": out,
        "stdout_byte_count_complete": True, "stderr_byte_count": err,
        "stderr_captured_byte_count": err, "stderr_byte_count_complete": True,
    }
    result.update(changes)
    return result


class ScriptedPrimitives:
    """A write/command primitive pair answering from scripts, recording calls.

    `commands` maps a program marker (the in-sandbox script text, or the first
    argv item of a model command) to a result or a callable(argv, kwargs).
    Unscripted commands fall through to `fallback` (a real primitive) when
    one is given.
    """

    def __init__(self, *, commands: dict | None = None, write_result: Any = None,
                 fallback_run: Any = None, fallback_write: Any = None) -> None:
        self.commands = dict(commands or {})
        self.write_result = write_result
        self.fallback_run = fallback_run
        self.fallback_write = fallback_write
        self.writes: list[dict] = []
        self.runs: list[tuple[list, dict]] = []

    async def write(self, transport, **kwargs):
        self.writes.append(kwargs)
        if self.write_result is not None:
            outcome = self.write_result(kwargs) if callable(self.write_result) else self.write_result
            if asyncio.iscoroutine(outcome):
                outcome = await outcome
            return outcome
        return await self.fallback_write(transport, **kwargs)

    async def run(self, transport, argv, **kwargs):
        self.runs.append((argv, kwargs))
        key = argv[2] if len(argv) > 2 and argv[:2] == ["python3", "-c"] else argv[0]
        if key in self.commands:
            outcome = self.commands[key]
            if callable(outcome):
                outcome = outcome(argv, kwargs)
            if asyncio.iscoroutine(outcome):
                outcome = await outcome
            return outcome
        return await self.fallback_run(transport, argv, **kwargs)
