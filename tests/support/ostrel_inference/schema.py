"""Messages, tool calls, tool results, native tools and provider outputs."""

from __future__ import annotations

from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any

_ROLES = ("system", "user", "assistant")


@dataclass(kw_only=True)
class ToolCall:
    id: str
    name: str
    args: dict[str, Any]

    def __post_init__(self) -> None:
        if not isinstance(self.id, str) or not isinstance(self.name, str):
            raise ValueError("ToolCall.id and ToolCall.name must be str")
        if type(self.args) is not dict:
            raise ValueError("ToolCall.args must be a dict")


@dataclass(kw_only=True)
class ToolResult:
    id: str
    output: Any


@dataclass
class Message:
    role: str
    contents: list[Any] = field(default_factory=list)

    def __post_init__(self) -> None:
        if self.role not in _ROLES:
            raise ValueError(f"unsupported message role: {self.role!r}")
        if not isinstance(self.contents, list):
            raise ValueError("Message.contents must be a list")

    @classmethod
    def user(cls, contents: Any) -> "Message":
        return cls("user", contents if isinstance(contents, list) else [contents])

    @classmethod
    def assistant(cls, contents: Any) -> "Message":
        return cls("assistant", contents if isinstance(contents, list) else [contents])

    @classmethod
    def model_validate(cls, data: Any) -> "Message":
        if not isinstance(data, dict) or set(data) != {"role", "contents"}:
            raise ValueError("a message needs exactly 'role' and 'contents'")
        return cls(data["role"], list(data["contents"]))


@dataclass(frozen=True)
class NativeTool:
    """A provider-native tool (for example web search), kept apart from function tools."""

    kind: str
    config: tuple = ()


class LMOutput(SimpleNamespace):
    """A provider output: only the attributes it was built with exist."""
