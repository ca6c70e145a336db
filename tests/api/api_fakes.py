"""Helpers of the public API tests: caller tool specs, requests, a scripted model,
a fake workspace runtime and a recording event sink."""

from __future__ import annotations

import asyncio
import pathlib
from typing import Any

from dovrik_skill.api import CallerToolSpec, PublicDependencies, PublicRunRequest
from dovrik_skill.executor import ModelReplyData, ToolCallData, ToolReceiptData

EFFECTS = {
    "side_effect": "read",
    "idempotency": "none",
    "retry": "never",
    "cancellation": "cooperative",
    "sandbox": "not_applicable",
    "network_access": False,
}

ECHO_INPUT = {"type": "object", "properties": {"text": {"type": "string"}}}
OBJECT = {"type": "object"}


def echo_handler(arguments):
    return {"echo": arguments.get("text", "")}


def spec(capability_id="demo.echo@1", name="echo", handler=echo_handler, *,
         input_schema=None, output_schema=None, effects=None, description="Echo text."):
    return CallerToolSpec(
        capability_id,
        name,
        description,
        ECHO_INPUT if input_schema is None else input_schema,
        OBJECT if output_schema is None else output_schema,
        EFFECTS if effects is None else effects,
        handler,
    )


def request(skills_root: pathlib.Path, ref: str = "demo-skill", **changes: Any) -> PublicRunRequest:
    fields: dict[str, Any] = dict(
        request_id="run-1",
        query="What now?",
        skill_source=skills_root.as_uri(),
        skill_ref=ref,
        caller_kind="direct",
        correlation_id="corr-1",
        model_id="openai/test-model",
        allowed_tools=frozenset(),
    )
    fields.update(changes)
    return PublicRunRequest(**fields)


class ScriptedModel:
    """Plays one reply per turn (the last one repeats) and records each turn."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.turns: list[dict] = []

    async def complete(self, messages, *, model_id, timeout, tools=None):
        self.turns.append({"messages": messages, "model_id": model_id, "tools": tools})
        step = self.replies[min(len(self.turns), len(self.replies)) - 1]
        if isinstance(step, BaseException):
            raise step
        if callable(step):
            step = step()
            if asyncio.iscoroutine(step):
                step = await step
        return step


def text_reply(text="Done."):
    return ModelReplyData(text=text, tool_calls=())


def call_reply(capability_id="demo.echo@1", name="echo", call_id="c1", **arguments):
    return ModelReplyData(
        text=None,
        tool_calls=(ToolCallData(call_id=call_id, capability_id=capability_id, name=name,
                                 arguments=arguments),),
    )


class FakeWorkspace:
    """A workspace tool runtime with one capability, recording its use."""

    CAPABILITY = "workspace.list@1"

    def __init__(self, *, bind_error: Exception | None = None):
        from support.scripted_runtimes import capability

        self.cap = capability(self.CAPABILITY, "workspace_list", kind="builtin_workspace",
                              source_id="dovrik-skill.workspace", side_effect="read")
        self.bound: list[Any] = []
        self.bind_error = bind_error
        self.executed: list[ToolCallData] = []
        self.cleanups: list[tuple] = []

    def bind_skill(self, skill):
        if self.bind_error is not None:
            raise self.bind_error
        self.bound.append(skill)

    def capability(self, capability_id):
        return self.cap.descriptor if capability_id == self.CAPABILITY else None

    def schemas(self, allowed):
        return {self.CAPABILITY: self.cap.schema()} if self.CAPABILITY in allowed else {}

    def idempotency_identity(self, call):
        return None

    async def execute(self, call, context):
        self.executed.append(call)
        return ToolReceiptData(
            request_id=context.request_id, call_id=call.call_id,
            capability_id=call.capability_id, name=call.name, success=True,
            output={"files": []},
            provenance={"skill_ref": self.bound[-1].ref, "source_kind": "builtin_workspace",
                        "source_id": "dovrik-skill.workspace", "workspace_id": context.request_id,
                        "sandbox_backend": "fake"},
        )

    async def cleanup(self, request_id, run_owner=None):
        self.cleanups.append((request_id, run_owner))


class RecordingSink:
    def __init__(self):
        self.seen: list[dict] = []

    def __call__(self, wire):
        self.seen.append(wire)


def dependencies(**fields) -> PublicDependencies:
    return PublicDependencies(**fields)


async def collect(stream) -> list:
    return [item async for item in stream]
