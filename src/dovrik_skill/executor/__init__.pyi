"""Bounded async Skill execution engine."""

from dovrik_skill.executor import contracts as contracts, engine as engine
from dovrik_skill.executor.contracts import (
    CancellationTokenProtocol as CancellationTokenProtocol,
    CancellationTokenView as CancellationTokenView,
    EventMetadata as EventMetadata,
    EvidenceData as EvidenceData,
    ModelReplyData as ModelReplyData,
    ModelRuntimeProtocol as ModelRuntimeProtocol,
    RunLimits as RunLimits,
    SkillError as SkillError,
    SkillEventData as SkillEventData,
    SkillRunRequestData as SkillRunRequestData,
    SkillRunResultData as SkillRunResultData,
    TerminalStatus as TerminalStatus,
    ToolCallData as ToolCallData,
    ToolContext as ToolContext,
    ToolReceiptData as ToolReceiptData,
    ToolRuntimeProtocol as ToolRuntimeProtocol,
)
from dovrik_skill.executor.engine import SkillExecutor as SkillExecutor

__all__ = [
    "CancellationTokenProtocol",
    "CancellationTokenView",
    "EventMetadata",
    "EvidenceData",
    "ModelRuntimeProtocol",
    "ModelReplyData",
    "RunLimits",
    "SkillExecutor",
    "SkillError",
    "SkillRunRequestData",
    "SkillRunResultData",
    "TerminalStatus",
    "ToolCallData",
    "ToolContext",
    "ToolRuntimeProtocol",
    "ToolReceiptData",
    "SkillEventData",
]
