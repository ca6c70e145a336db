"""Event enumerations of the stand-in library."""

from enum import Enum


class EventValueType(Enum):
    TEXT = "text"
    JSON = "json"


class EventLevel(Enum):
    DEBUG = "debug"
    INFO = "info"
    ERROR = "error"
