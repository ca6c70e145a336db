"""Request and result records of the stand-in sandbox library."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class WorkspaceFileWriteRequest:
    relative_path: str
    data: bytes
    max_bytes: int
    overwrite: bool


@dataclass(frozen=True)
class WorkspaceFileWriteResult:
    relative_path: str
    bytes_written: int
    overwritten: bool

    def model_dump(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


@dataclass(frozen=True)
class WorkspaceCommandResult:
    exit_code: int | None
    stdout: str
    stderr: str
    error: str
    timed_out: bool
    duration_ms: float
    stdout_truncated: bool
    stderr_truncated: bool
    stdout_byte_count: int
    stdout_captured_byte_count: int
    stdout_byte_count_complete: bool
    stderr_byte_count: int
    stderr_captured_byte_count: int
    stderr_byte_count_complete: bool

    def model_dump(self) -> dict[str, Any]:
        return dataclasses.asdict(self)
