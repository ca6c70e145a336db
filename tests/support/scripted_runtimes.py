"""Scripted model and tool runtimes for driving SkillExecutor runs in tests.

The model runtime plays a list of steps, one per turn; the tool runtime serves
capabilities built with `capability()`, each with a handler. Both record what
the executor handed them, so tests can check the exact calls, contexts and
clean-ups of a run.
"""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import json
import math
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

from dovrik_skill.executor.contracts import (
    MODEL_CALL_OWNER,
    EventMetadata,
    ModelReplyData,
    RunLimits,
    SkillError,
    SkillRunRequestData,
    ToolCallData,
    ToolReceiptData,
)

OBJECT_SCHEMA: dict[str, Any] = {"type": "object"}


# ----------------------------------------------------------------- digests

def _canonical(value: Any) -> Any:
    # Written independently of the executor so that tests check its digest.
    if isinstance(value, bool) or value is None or isinstance(value, (str, int)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("non-finite JSON number")
        return int(value) if value == int(value) else value
    if isinstance(value, dict):
        return {key: _canonical(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_canonical(item) for item in value]
    return value


def schema_digest(input_schema: dict, output_schema: dict) -> str:
    text = json.dumps(
        _canonical({"input_schema": dict(input_schema), "output_schema": dict(output_schema)}),
        sort_keys=True,
        separators=(",", ":"),
        ensure_ascii=False,
        allow_nan=False,
    )
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ------------------------------------------------------------- capabilities

Handler = Callable[[ToolCallData, Any], Any]


@dataclass
class Capability:
    """A registered capability: its descriptor and the handler that runs it."""

    descriptor: dict[str, Any]
    handler: Handler | None = None

    @property
    def capability_id(self) -> str:
        return self.descriptor["capability_id"]

    def schema(self) -> dict[str, Any]:
        return {
            key: self.descriptor[key]
            for key in ("capability_id", "name", "input_schema", "output_schema", "schema_sha256")
        }


def capability(
    capability_id: str = "demo.echo@1",
    name: str = "echo",
    *,
    handler: Handler | None = None,
    kind: str = "caller",
    source_id: str = "tests.scripted",
    input_schema: dict | None = None,
    output_schema: dict | None = None,
    side_effect: str = "read",
    idempotency: str = "none",
    retry: str = "never",
    cancellation: str | None = None,
    sandbox: str | None = None,
    network_access: bool = False,
) -> Capability:
    input_schema = dict(OBJECT_SCHEMA if input_schema is None else input_schema)
    output_schema = dict(OBJECT_SCHEMA if output_schema is None else output_schema)
    workspace = kind == "builtin_workspace"
    descriptor = {
        "capability_id": capability_id,
        "name": name,
        "source": {"kind": kind, "id": source_id},
        "input_schema": input_schema,
        "output_schema": output_schema,
        "schema_sha256": schema_digest(input_schema, output_schema),
        "effects": {
            "side_effect": side_effect,
            "idempotency": idempotency,
            "retry": retry,
            "cancellation": cancellation or ("hard_deadline" if workspace else "cooperative"),
            "sandbox": sandbox or ("required" if workspace else "not_applicable"),
            "network_access": network_access,
        },
    }
    return Capability(descriptor, handler)


def provenance_for(cap: Capability, skill_ref: str, *, success: bool = True) -> dict[str, Any]:
    source = cap.descriptor["source"]
    workspace = source["kind"] == "builtin_workspace" and success
    return {
        "skill_ref": skill_ref,
        "source_kind": source["kind"],
        "source_id": source["id"],
        "workspace_id": "ws-1" if workspace else None,
        "sandbox_backend": "tests-backend" if workspace else None,
    }


def receipt_for(
    call: ToolCallData,
    cap: Capability,
    skill_ref: str = "demo-skill",
    *,
    output: Any = None,
    success: bool = True,
    error: SkillError | None = None,
    **changes: Any,
) -> ToolReceiptData:
    fields: dict[str, Any] = dict(
        request_id=call.request_id,
        call_id=call.call_id,
        capability_id=call.capability_id,
        name=call.name,
        success=success,
        output=output,
        error=error,
        duration_ms=1.5,
        provenance=provenance_for(cap, skill_ref, success=success),
    )
    fields.update(changes)
    return ToolReceiptData(**fields)


# ---------------------------------------------------------------- runtimes

class ScriptedTools:
    """A tool runtime over a fixed set of capabilities.

    A handler gets (call, context) and may be synchronous or asynchronous; it
    returns a `ToolReceiptData` (passed on as it is) or any other value, which
    becomes the output of a successful, correctly attributed receipt.
    """

    def __init__(
        self,
        *capabilities: Capability,
        skill_ref: str = "demo-skill",
        identity: Callable[[ToolCallData], Any] | None = None,
        cleanup_behaviour: Callable[[], Awaitable[None] | None] | None = None,
    ) -> None:
        self.capabilities = {cap.capability_id: cap for cap in capabilities}
        self.skill_ref = skill_ref
        self.identity = identity
        self.cleanup_behaviour = cleanup_behaviour
        self.schema_requests: list[frozenset] = []
        self.capability_requests: list[str] = []
        self.executed: list[tuple[ToolCallData, Any]] = []
        self.cleanups: list[tuple[str, Any]] = []
        self.identity_requests: list[ToolCallData] = []

    def capability(self, capability_id: str) -> dict | None:
        self.capability_requests.append(capability_id)
        cap = self.capabilities.get(capability_id)
        return None if cap is None else cap.descriptor

    def schemas(self, allowed: frozenset) -> dict:
        self.schema_requests.append(allowed)
        return {cid: cap.schema() for cid, cap in self.capabilities.items() if cid in allowed}

    def idempotency_identity(self, call: ToolCallData) -> Any:
        self.identity_requests.append(call)
        return None if self.identity is None else self.identity(call)

    async def execute(self, call: ToolCallData, context: Any) -> ToolReceiptData:
        self.executed.append((call, context))
        cap = self.capabilities[call.capability_id]
        outcome = cap.handler(call, context) if cap.handler else {"echo": dict(call.arguments)}
        if inspect.isawaitable(outcome):
            outcome = await outcome
        if isinstance(outcome, ToolReceiptData):
            return outcome
        return receipt_for(call, cap, self.skill_ref, output=outcome)

    async def cleanup(self, request_id: str, run_owner: Any = None) -> None:
        self.cleanups.append((request_id, run_owner))
        if self.cleanup_behaviour is not None:
            outcome = self.cleanup_behaviour()
            if inspect.isawaitable(outcome):
                await outcome


ModelStep = Any  # ModelReplyData | BaseException | callable(messages, **kwargs)


@dataclass
class ModelTurn:
    """What the executor handed the model runtime for one turn."""

    messages: list
    model_id: str
    timeout: float
    tools: list | None
    owner_active: bool
    owner_is_current_task: bool


class ScriptedModel:
    """A model runtime that plays one step per turn.

    A step is a `ModelReplyData` (returned), an exception (raised), or a
    callable taking (messages, model_id=, timeout=, tools=) whose result,
    awaited when awaitable, is returned. When the script runs out, the last
    step repeats.
    """

    def __init__(self, *steps: ModelStep) -> None:
        self.steps = list(steps)
        self.turns: list[ModelTurn] = []

    async def complete(self, messages, *, model_id, timeout, tools=None):
        owner = MODEL_CALL_OWNER.get()
        self.turns.append(
            ModelTurn(
                messages=messages,
                model_id=model_id,
                timeout=timeout,
                tools=tools,
                owner_active=bool(owner is not None and owner.active),
                owner_is_current_task=bool(
                    owner is not None and owner.task is asyncio.current_task()
                ),
            )
        )
        index = min(len(self.turns), len(self.steps)) - 1
        step = self.steps[index]
        if isinstance(step, BaseException):
            raise step
        if callable(step) and not isinstance(step, ModelReplyData):
            outcome = step(messages, model_id=model_id, timeout=timeout, tools=tools)
            if inspect.isawaitable(outcome):
                outcome = await outcome
            return outcome
        return step


# ----------------------------------------------------------------- helpers

def tool_call(call_id: str = "c1", capability_id: str = "demo.echo@1", name: str = "echo",
              **arguments: Any) -> ToolCallData:
    return ToolCallData(call_id, capability_id, name, arguments)


def reply(text: str | None = None, *calls: ToolCallData) -> ModelReplyData:
    return ModelReplyData(text, tuple(calls))


def run_request(*, allowed=("demo.echo@1",), limits: RunLimits | None = None,
                **changes: Any) -> SkillRunRequestData:
    fields: dict[str, Any] = dict(
        request_id="run-1",
        query="What now?",
        skill_ref="demo-skill",
        allowed_tools=frozenset(allowed),
        instructions="Be brief.",
        model_id="openai/test-model",
        limits=limits or RunLimits(),
        metadata=EventMetadata("corr-1", "direct", "demo-skill"),
    )
    fields.update(changes)
    return SkillRunRequestData(**fields)


async def collect(stream) -> list:
    return [item async for item in stream]


def terminal_of(items: list) -> tuple[str, str | None, str | None]:
    """(event type, result status, error code) of a finished run."""
    result = items[-1]
    code = result.error.code if result.error is not None else None
    return items[-2].type, str(result.status.value), code
