"""Adapt Dovrik Skill's neutral model and event boundaries to current Ostrel APIs."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

from dovrik_skill.executor.contracts import (
    MODEL_CALL_OWNER as MODEL_CALL_OWNER,
    ModelReplyData as ModelReplyData,
    ModelRuntimeProtocol as ModelRuntimeProtocol,
    SkillEventData as SkillEventData,
    ToolCallData as ToolCallData,
)

__all__: list[str] = []

class _EmitterLike(Protocol):
    async def emit(self, event: Any) -> None: ...

@dataclass(frozen=True, slots=True)
class OstrelEventProjector:
    sink: Callable[[dict[str, Any]], object] | _EmitterLike
    def emit(self, event: SkillEventData) -> None: ...
    async def emit_async(self, event: SkillEventData) -> None: ...

class OstrelModelRuntime(ModelRuntimeProtocol):
    # The invoker is a caller-owned object of the Ostrel library.
    def __init__(self, invoker: Any) -> None: ...
    @property
    def invoker(self) -> Any: ...
    async def complete(
        self,
        messages: list[dict[str, Any]],
        *,
        model_id: str = "",
        timeout: float = 120.0,
        tools: list[dict[str, Any]] | None = None,
    ) -> ModelReplyData: ...
