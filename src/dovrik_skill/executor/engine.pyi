"""Bounded, provider-neutral asynchronous model/tool loop."""

from collections.abc import AsyncGenerator
from logging import Logger
from typing import Final

from dovrik_skill.executor.contracts import (
    MODEL_CALL_OWNER as MODEL_CALL_OWNER,
    CancellationTokenProtocol,
    ModelRuntimeProtocol,
    SkillEventData,
    SkillRunRequestData,
    SkillRunResultData,
    ToolRuntimeProtocol,
)

logger: Final[Logger]

class SkillExecutor:
    def __init__(self, model_runtime: ModelRuntimeProtocol, tool_runtime: ToolRuntimeProtocol) -> None: ...
    def run(
        self,
        request: SkillRunRequestData,
        *,
        cancellation_token: CancellationTokenProtocol | None = None,
    ) -> AsyncGenerator[SkillEventData | SkillRunResultData, None]: ...
