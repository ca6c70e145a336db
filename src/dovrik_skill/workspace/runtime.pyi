from asyncio import Task
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from logging import Logger
from typing import Any, Final, TypeAlias

from dovrik_skill.executor.contracts import (
    CancellationTokenView,
    ToolCallData,
    ToolContext,
    ToolReceiptData,
)
from dovrik_skill.loader.contracts import SkillDocumentData
from dovrik_skill.workspace.contracts import SandboxBackend, WorkspacePolicy

logger: Final[Logger]

# write(transport, *, relative_path, data, overwrite, max_bytes) and
# run(transport, argv, **options): coroutines over the sandbox library.
_WritePrimitive: TypeAlias = Callable[..., Awaitable[Any]]
_CommandPrimitive: TypeAlias = Callable[..., Awaitable[Any]]
_PrimitiveFactory: TypeAlias = Callable[[], tuple[_WritePrimitive, _CommandPrimitive]]

class WorkspaceExecutionError(Exception):
    code: str
    message: str
    def __init__(self, code: str, message: str) -> None: ...

@dataclass(frozen=True, slots=True)
class _CallScope:
    policy: WorkspacePolicy
    started: float
    remaining_timeout: float
    cancellation_token: CancellationTokenView | None
    def remaining(self) -> float: ...

@dataclass(slots=True)
class _Session:
    request_id: str
    owner: object
    transport: Any
    skill: SkillDocumentData
    policy: WorkspacePolicy
    staged: bool = False
    file_sizes: dict[bytes, int] | None = None
    termination_task: Task[None] | None = None

def public_dovrik_sandbox_primitives() -> tuple[_WritePrimitive, _CommandPrimitive]: ...

class SandboxedWorkspaceRuntime:
    def __init__(
        self,
        backend: SandboxBackend | Callable[[], SandboxBackend],
        *,
        policy: WorkspacePolicy | None = None,
        write_primitive: _WritePrimitive | None = None,
        command_primitive: _CommandPrimitive | None = None,
        primitive_factory: _PrimitiveFactory = ...,
    ) -> None: ...
    @property
    def policy(self) -> WorkspacePolicy | None: ...
    @property
    def backend_name(self) -> str: ...
    async def prepare(
        self, skill: SkillDocumentData, request_id: str, scope: _CallScope, owner: object | None = None
    ) -> _Session: ...
    async def cleanup(self, request_id: str, owner: object | None = None) -> None: ...
    @staticmethod
    def normalize_relative_path(raw_path: object, *, allow_missing: bool = False) -> str: ...
    async def list_files(self, raw_path: object, scope: _CallScope) -> dict[str, Any]: ...
    async def read_file(self, raw_path: object, scope: _CallScope) -> dict[str, Any]: ...
    async def write_file(self, raw_path: object, raw_content: object, scope: _CallScope) -> dict[str, Any]: ...
    async def execute_command(self, arguments: object, scope: _CallScope) -> dict[str, Any]: ...

class WorkspaceToolRuntime:
    def __init__(
        self, execution: SandboxedWorkspaceRuntime, *, skill: SkillDocumentData | None = None
    ) -> None: ...
    def bind_skill(self, skill: SkillDocumentData) -> None: ...
    def capability(self, capability_id: str) -> dict[str, Any] | None: ...
    def schemas(self, allowed: frozenset[str]) -> dict[str, dict[str, Any]]: ...
    def idempotency_identity(self, call: ToolCallData) -> None: ...
    async def execute(self, call: ToolCallData, context: ToolContext) -> ToolReceiptData: ...
    async def cleanup(self, request_id: str, run_owner: object | None = None) -> None: ...

def lazy_workspace_tool_runtime(
    backend_factory: SandboxBackend | Callable[[], SandboxBackend],
    *,
    skill: SkillDocumentData | None = None,
    primitive_factory: _PrimitiveFactory = ...,
) -> WorkspaceToolRuntime: ...
