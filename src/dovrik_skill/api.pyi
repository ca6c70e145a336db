"""Public, explicitly composed async API for Dovrik Skill runs."""

from collections.abc import AsyncGenerator, Callable, Iterable, Mapping
from dataclasses import dataclass, field
from logging import Logger
from os import PathLike
from typing import Any, ClassVar, Final, Protocol, TypeAlias, runtime_checkable

from dovrik_skill.executor.contracts import (
    CancellationTokenProtocol,
    ModelRuntimeProtocol,
    RunLimits,
    SkillRunEvent as SkillRunEvent,
    SkillRunResult as SkillRunResult,
    ToolRuntimeProtocol,
)
from dovrik_skill.executor.engine import SkillExecutor as SkillExecutor
from dovrik_skill.loader.contracts import (
    LoadLimits,
    SkillDocumentData,
    SkillLocatorData,
    SkillProvider as AsyncSkillProvider,
    SkillProvider as SkillProvider,
)
from dovrik_skill.workspace.contracts import SandboxBackend, WorkspacePolicy

logger: Final[Logger]

@runtime_checkable
class SyncSkillProvider(Protocol):
    def load(self, locator: SkillLocatorData, limits: LoadLimits | None = None) -> SkillDocumentData: ...

SkillProviderLike: TypeAlias = AsyncSkillProvider | SyncSkillProvider
RunItem: TypeAlias = SkillRunEvent | SkillRunResult

class WorkspaceUnavailableError(RuntimeError):
    def __init__(self) -> None: ...

class UnregisteredCapabilitiesError(LookupError):
    missing: tuple[str, ...]
    def __init__(self, missing: tuple[str, ...]) -> None: ...

class SkillLoadError(RuntimeError):
    code: str
    loader_code: str
    line: int | None
    column: int | None
    def __init__(
        self, *, code: str, loader_code: str, line: int | None = None, column: int | None = None
    ) -> None: ...

class MissingModelError(RuntimeError):
    def __init__(self) -> None: ...

class UnsupportedModelProviderError(RuntimeError): ...

@dataclass(frozen=True, slots=True)
class PublicRunRequest:
    request_id: str
    query: str
    skill_source: str
    skill_ref: str
    caller_kind: str
    correlation_id: str
    model_id: str
    allowed_tools: frozenset[str]
    instructions: str = ""
    limits: RunLimits = ...
    workspace_policy: WorkspacePolicy = ...
    # Any iterable of capability IDs is stored as a frozen set.
    def __init__(
        self,
        request_id: str,
        query: str,
        skill_source: str,
        skill_ref: str,
        caller_kind: str,
        correlation_id: str,
        model_id: str,
        allowed_tools: Iterable[str],
        instructions: str = "",
        limits: RunLimits = ...,
        workspace_policy: WorkspacePolicy = ...,
    ) -> None: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class CallerToolSpec:
    capability_id: str
    name: str
    description: str
    input_schema: Mapping[str, Any]
    output_schema: Mapping[str, Any]
    effects: Mapping[str, Any]
    # Called with the arguments mapping, and with the ToolContext as well when
    # it declares two positional parameters; it may be a coroutine function.
    handler: Callable[..., Any]
    _schema_sha256: str = field(init=False, repr=False, compare=False)
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class PublicDependencies:
    provider: SkillProviderLike | None = None
    model: ModelRuntimeProtocol | None = None
    backend: SandboxBackend | None = None
    caller_tools: tuple[CallerToolSpec, ...] = ()
    event_sink: Callable[[dict[str, Any]], object] | None = None
    workspace_runtime: ToolRuntimeProtocol | None = None

class DovrikSkillClient:
    def __init__(self, dependencies: PublicDependencies) -> None: ...
    def run(
        self,
        request: PublicRunRequest,
        *,
        cancellation_token: CancellationTokenProtocol | None = None,
    ) -> AsyncGenerator[RunItem, None]: ...

class DovrikSkill:
    default_model_id: ClassVar[str]
    @classmethod
    def run(cls, *, skill: str | PathLike[str], query: str) -> AsyncGenerator[RunItem, None]: ...
