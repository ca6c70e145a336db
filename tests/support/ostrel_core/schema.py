"""Validated schema types of the stand-in library: function tools and events."""

from __future__ import annotations

import datetime
from dataclasses import dataclass, field
from typing import Any

from ostrel_core.constants import EventLevel, EventValueType


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


@dataclass(kw_only=True)
class Tool:
    """A function tool offered to the model."""

    name: str
    description: str
    input_schema: dict[str, Any]

    def __post_init__(self) -> None:
        _require(isinstance(self.name, str) and bool(self.name), "Tool.name must be a non-empty str")
        _require(isinstance(self.description, str), "Tool.description must be a str")
        _require(type(self.input_schema) is dict, "Tool.input_schema must be a dict")


@dataclass(kw_only=True)
class Event:
    """One event of the library's event system."""

    id: str
    value: Any
    value_type: EventValueType
    level: EventLevel
    type: str
    timestamp: datetime.datetime
    metadata: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        _require(isinstance(self.id, str), "Event.id must be a str")
        _require(isinstance(self.value_type, EventValueType),
                 "Event.value_type must be an EventValueType member")
        _require(isinstance(self.level, EventLevel), "Event.level must be an EventLevel member")
        _require(isinstance(self.type, str), "Event.type must be a str")
        _require(isinstance(self.timestamp, datetime.datetime)
                 and self.timestamp.tzinfo is not None,
                 "Event.timestamp must be a timezone-aware datetime")
        _require(type(self.metadata) is dict, "Event.metadata must be a dict")
