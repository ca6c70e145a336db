"""Whole runs checked against recorded outputs.

Each run of the table is played through SkillExecutor; what it produced (the
wire form of every event, the result, the history each model turn was given
and the arguments each tool call carried) is compared with the recording in
recorded/run_streams.json. Times and durations are left out, as they vary.

To re-record after a deliberate change of behaviour:

    RECORD_RUN_STREAMS=1 python -m pytest tests/executor/test_run_recorded_streams.py
"""

import asyncio
import json
import os
import pathlib

import pytest

from dovrik_skill.executor import SkillExecutor, RunLimits, SkillError, ToolReceiptData

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    receipt_for,
    reply,
    run_request,
    tool_call,
)

RECORDING = pathlib.Path(__file__).parent / "recorded" / "run_streams.json"
VARYING_KEYS = {"timestamp", "elapsed_ms", "duration_ms"}

COUNTER_INPUT = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
COUNTER_OUTPUT = {"type": "object", "properties": {"n": {"type": "integer"}},
                  "required": ["n"]}


def counter(call, context):
    return {"n": call.arguments["n"]}


def calls_per_turn(turns, calls, capability_id="demo.echo@1", name="echo"):
    def step(messages, **kwargs):
        turn = sum(1 for m in messages if m["role"] == "assistant") + 1
        if turn > turns:
            return reply(f"done after {turns} turns")
        return reply(f"turn {turn}", *(tool_call(f"t{turn}c{i}", capability_id, name, n=i)
                                       for i in range(calls)))
    return step


def nested_arguments(messages, **kwargs):
    if any(m["role"] == "tool" for m in messages):
        return reply("seen")
    shared = {"deep": [1, 2.5, "é", None, True]}
    return reply(None, tool_call("c1", tree={"left": shared, "right": shared,
                                             "list": [shared, [shared]]},
                                 text="snow ☃ \u2028", big=2 ** 70, neg=-0.0))


def failed_receipt(call, context):
    return receipt_for(call, capability(), success=False,
                       error=SkillError("tool_failed", "no luck", True, {"why": ["a", 1]}))


def failed_with_output(call, context):
    return receipt_for(call, capability(), success=False, output={"kept": False},
                       error=SkillError("tool_failed", "no luck"))


def broken_scalars(call, context):
    return receipt_for(call, capability(), output={}, success=1)


def success_with_error(call, context):
    return receipt_for(call, capability(), output={}, error=SkillError("tool_failed", "odd"))


def bad_duration(call, context):
    return receipt_for(call, capability(), output={}, duration_ms=-1)


def wrong_identity(call, context):
    return receipt_for(call, capability(), output={}, call_id="other")


def not_a_receipt(call, context):
    async def give():
        return ToolReceiptData
    return give()


def raising(call, context):
    raise RuntimeError("handler broke")


def set_output(call, context):
    return receipt_for(call, capability(), output={"x": {1, 2}})


def nan_output(call, context):
    return {"x": float("nan")}


def big_output(call, context):
    return {"text": "x" * 200}


def tuple_output(call, context):
    return {"pair": (1, [2, (3,)]), "float": 2.0}


def wrong_output_shape(call, context):
    return {"n": "not an integer"}


async def slow_model(messages, **kwargs):
    await asyncio.sleep(1)


async def slow_tool(call, context):
    await asyncio.sleep(1)


async def token_setting_tool(call, context):
    Token.latest.event.set()
    await asyncio.sleep(1)


class Token:
    latest = None

    def __init__(self):
        self.event = asyncio.Event()
        Token.latest = self

    def is_set(self):
        return self.event.is_set()

    async def wait(self):
        await self.event.wait()


class SetToken(Token):
    def __init__(self):
        super().__init__()
        self.event.set()


def one_call(**arguments):
    return [reply(None, tool_call("c1", **arguments)), reply("after the call")]


RUNS = {
    # name: (model steps, capabilities, request changes, token)
    "text at once": ([reply("hello")], [capability()], {}, None),
    "three turns of two calls": ([calls_per_turn(3, 2)], [capability()], {}, None),
    "counter with schemas": (
        [calls_per_turn(2, 3, "demo.count@1", "count")],
        [capability("demo.count@1", "count", handler=counter, input_schema=COUNTER_INPUT,
                    output_schema=COUNTER_OUTPUT)],
        {"allowed": ("demo.count@1",)}, None),
    "output refused by its schema": (
        one_call(n=1),
        [capability(handler=wrong_output_shape, output_schema=COUNTER_OUTPUT)], {}, None),
    "arguments refused by their schema": (
        one_call(n="one"), [capability(input_schema=COUNTER_INPUT)], {}, None),
    "nested and shared arguments": ([nested_arguments], [capability()], {}, None),
    "failed receipt with details": (one_call(n=1), [capability(handler=failed_receipt)], {},
                                    None),
    "failed receipt keeps no output": (
        one_call(n=1), [capability(handler=failed_with_output)], {}, None),
    "scalar fields downgraded": (one_call(n=1), [capability(handler=broken_scalars)], {}, None),
    "success with an error downgraded": (
        one_call(n=1), [capability(handler=success_with_error)], {}, None),
    "negative duration downgraded": (one_call(n=1), [capability(handler=bad_duration)], {},
                                     None),
    "receipt names another call": (one_call(n=1), [capability(handler=wrong_identity)], {},
                                   None),
    "handler returns no receipt": (one_call(n=1), [capability(handler=not_a_receipt)], {}, None),
    "handler raises": (one_call(n=1), [capability(handler=raising)], {}, None),
    "output holds a set": (one_call(n=1), [capability(handler=set_output)], {}, None),
    "output holds NaN": (one_call(n=1), [capability(handler=nan_output)], {}, None),
    "output over its byte budget": (
        one_call(n=1), [capability(handler=big_output)],
        {"limits": RunLimits(max_output_bytes=100)}, None),
    "output with tuples and whole floats": (
        one_call(n=1), [capability(handler=tuple_output)], {}, None),
    "call outside the allow-list": (
        [reply(None, tool_call(capability_id="demo.other@1"))], [capability()], {}, None),
    "duplicate call ids": (
        [reply(None, tool_call("same", n=1), tool_call("same", n=2))], [capability()], {}, None),
    "turns exhausted": ([calls_per_turn(5, 1)], [capability()],
                        {"limits": RunLimits(max_turns=2)}, None),
    "tool-call budget exceeded": ([calls_per_turn(3, 2)], [capability()],
                                  {"limits": RunLimits(max_tool_calls=3)}, None),
    "empty reply": ([reply("")], [capability()], {}, None),
    "model raises": ([RuntimeError("boom")], [capability()], {}, None),
    "invalid request": ([reply("never")], [capability()], {"query": ""}, None),
    "registry leaves a capability out": ([reply("never")], [], {}, None),
    "model outlasts the run deadline": (
        [slow_model], [capability()], {"limits": RunLimits(timeout_seconds=0.05)}, None),
    "token set before the run": ([reply("never")], [capability()], {}, SetToken),
    "tool outlasts the run deadline": (
        one_call(n=1), [capability(handler=slow_tool)],
        {"limits": RunLimits(timeout_seconds=0.05)}, None),
    "token set during a tool call": (
        one_call(n=1), [capability(handler=token_setting_tool)], {}, Token),
}


def without_varying(value):
    if isinstance(value, dict):
        return {key: without_varying(item) for key, item in value.items()
                if key not in VARYING_KEYS}
    if isinstance(value, (list, tuple)):
        return [without_varying(item) for item in value]
    return value


def wire(value):
    """A JSON-ready form that keeps the distinction of int and float."""
    if isinstance(value, float):
        return {"float": repr(value)}
    if isinstance(value, bool) or value is None or isinstance(value, (str, int)):
        return value
    if isinstance(value, dict):
        return {key: wire(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [wire(item) for item in value]
    return {"repr": repr(value)}


async def play(name):
    steps, capabilities, changes, token_type = RUNS[name]
    model = ScriptedModel(*steps)
    tools = ScriptedTools(*capabilities)
    token = None if token_type is None else token_type()
    items = [item async for item in SkillExecutor(model, tools).run(run_request(**changes),
                                                               cancellation_token=token)]
    return {
        "events": [without_varying(event.to_wire()) for event in items[:-1]],
        "result": without_varying(items[-1].to_wire()),
        "model_histories": [turn.messages for turn in model.turns],
        "executed_arguments": [call.arguments for call, _ in tools.executed],
    }


def recorded():
    if not RECORDING.exists():
        return {}
    return json.loads(RECORDING.read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", RUNS)
async def test_run_matches_its_recording(name):
    observed = wire(await play(name))
    if os.environ.get("RECORD_RUN_STREAMS"):
        recording = recorded()
        recording[name] = observed
        RECORDING.parent.mkdir(exist_ok=True)
        RECORDING.write_text(json.dumps(recording, indent=1, sort_keys=True,
                                        ensure_ascii=False) + "\n", encoding="utf-8")
        return
    assert observed == recorded()[name]
