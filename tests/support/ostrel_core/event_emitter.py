"""An asynchronous event emitter that keeps what it was given."""

from __future__ import annotations

from ostrel_core.schema import Event


class EventEmitter:
    def __init__(self) -> None:
        self.events: list[Event] = []

    async def emit(self, event: Event) -> None:
        if not isinstance(event, Event):
            raise TypeError("EventEmitter.emit takes an Event")
        self.events.append(event)
