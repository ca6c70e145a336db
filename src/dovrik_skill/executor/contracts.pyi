"""Typed data contracts for the bounded async Skill executor."""

from asyncio import Task
from collections.abc import Mapping, Sequence, Set as AbstractSet
from contextvars import ContextVar
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Final, Protocol, runtime_checkable

class ModelCallOwnership:
    __slots__ = ("task", "active")
    task: Task[Any] | None
    active: bool
    def __init__(self, task: Task[Any] | None) -> None: ...
    def revoke(self) -> None: ...

MODEL_CALL_OWNER: Final[ContextVar[ModelCallOwnership | None]]

class TerminalStatus(str, Enum):
    SUCCEEDED = "succeeded"
    POLICY_DENIED = "policy_denied"
    MODEL_ERROR = "model_error"
    TOOL_ERROR = "tool_error"
    TIMEOUT = "timeout"
    CANCELLED = "cancelled"
    FAILED = "failed"

@dataclass(frozen=True, slots=True)
class EventMetadata:
    correlation_id: str
    caller_kind: str
    skill_ref: str

@dataclass(frozen=True, slots=True)
class RunLimits:
    max_turns: int = 8
    max_tool_calls: int = 16
    timeout_seconds: float = 120.0
    max_output_bytes: int = 100000
    cleanup_seconds: float = 2.0

@dataclass(frozen=True, slots=True)
class SkillError:
    code: str
    message: str
    retryable: bool = False
    details: Mapping[str, Any] = field(default_factory=dict)
    def to_wire(self) -> dict[str, Any]: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class SkillRunRequestData:
    request_id: str
    query: str
    skill_ref: str
    allowed_tools: frozenset[str]
    instructions: str = ""
    model_id: str = ""
    limits: RunLimits = field(default_factory=RunLimits)
    metadata: EventMetadata | None = None
    # A fresh default workspace policy (its seven-key mapping) when omitted.
    workspace_policy: Mapping[str, Any] = ...
    # A mutable set given as the allow-list is stored as a frozen set.
    def __init__(
        self,
        request_id: str,
        query: str,
        skill_ref: str,
        allowed_tools: AbstractSet[str],
        instructions: str = "",
        model_id: str = "",
        limits: RunLimits = ...,
        metadata: EventMetadata | None = None,
        workspace_policy: Mapping[str, Any] = ...,
    ) -> None: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class ToolCallData:
    call_id: str
    capability_id: str
    name: str
    arguments: Mapping[str, Any] = field(default_factory=dict)
    request_id: str = ""
    turn: int = 0
    def to_wire(self) -> dict[str, Any]: ...
    def __post_init__(self) -> None: ...

@runtime_checkable
class CancellationTokenProtocol(Protocol):
    def is_set(self) -> bool: ...
    async def wait(self) -> bool: ...

class CancellationTokenView:
    __slots__ = ("_token",)
    def __init__(self, token: CancellationTokenProtocol) -> None: ...
    def is_set(self) -> bool: ...
    async def wait(self) -> bool: ...

@dataclass(frozen=True, slots=True)
class ToolContext:
    request_id: str
    workspace_policy: Mapping[str, Any]
    remaining_timeout: float
    # The token given is stored as a read-only view over it.
    cancellation_token: CancellationTokenView | None = None
    run_owner: object | None = None
    def __init__(
        self,
        request_id: str,
        workspace_policy: Mapping[str, Any],
        remaining_timeout: float,
        cancellation_token: CancellationTokenProtocol | None = None,
        run_owner: object | None = None,
    ) -> None: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class ToolReceiptData:
    request_id: str
    call_id: str
    capability_id: str
    name: str
    success: bool
    output: Any = None
    error: SkillError | None = None
    duration_ms: float = 0.0
    output_truncated: bool = False
    provenance: Mapping[str, Any] = field(default_factory=dict)
    def to_wire(self) -> dict[str, Any]: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class ModelReplyData:
    text: str | None = None
    tool_calls: tuple[ToolCallData, ...] = ()
    # A list of calls given here is stored as a tuple.
    def __init__(self, text: str | None = None, tool_calls: Sequence[ToolCallData] = ()) -> None: ...
    @property
    def is_empty(self) -> bool: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class SkillRunEvent:
    request_id: str
    sequence: int
    type: str
    terminal: bool
    value: Any
    timestamp: float
    metadata: EventMetadata | None = None
    @property
    def event_id(self) -> str: ...
    def to_wire(self) -> dict[str, Any]: ...
    def __post_init__(self) -> None: ...

SkillEventData = SkillRunEvent

@dataclass(frozen=True, slots=True)
class EvidenceData:
    kind: str
    value: str

@dataclass(frozen=True, slots=True)
class SkillRunResult:
    request_id: str
    status: TerminalStatus
    output_text: str | None
    tool_receipts: tuple[ToolReceiptData, ...] = ()
    artifacts: tuple[Mapping[str, Any], ...] = ()
    evidence: tuple[EvidenceData, ...] = ()
    turns_used: int = 0
    tool_calls_made: int = 0
    elapsed_ms: float = 0.0
    error: SkillError | None = None
    # Receipts and evidence given as lists are stored as tuples.
    def __init__(
        self,
        request_id: str,
        status: TerminalStatus,
        output_text: str | None,
        tool_receipts: Sequence[ToolReceiptData] = (),
        artifacts: Sequence[Mapping[str, Any]] = (),
        evidence: Sequence[EvidenceData] = (),
        turns_used: int = 0,
        tool_calls_made: int = 0,
        elapsed_ms: float = 0.0,
        error: SkillError | None = None,
    ) -> None: ...
    @property
    def succeeded(self) -> bool: ...
    def to_wire(self) -> dict[str, Any]: ...
    def __post_init__(self) -> None: ...

SkillRunResultData = SkillRunResult

@runtime_checkable
class ModelRuntimeProtocol(Protocol):
    async def complete(
        self,
        messages: list[dict[str, Any]],
        *,
        model_id: str,
        timeout: float,
        tools: list[dict[str, Any]] | None = None,
    ) -> ModelReplyData: ...

@runtime_checkable
class ToolRuntimeProtocol(Protocol):
    def capability(self, capability_id: str) -> Mapping[str, Any] | None: ...
    def schemas(self, allowed: frozenset[str]) -> Mapping[str, Mapping[str, Any]]: ...
    def idempotency_identity(self, call: ToolCallData) -> str | None: ...
    async def execute(self, call: ToolCallData, context: ToolContext) -> ToolReceiptData: ...
    async def cleanup(self, request_id: str, run_owner: object | None = None) -> None: ...
