"""Whole runs through SkillExecutor with scripted runtimes: terminal paths,
the stream contract, batches, limits, deadlines, cancellation and clean-up."""

import asyncio
import json
import logging

import jsonschema
import pytest

from dovrik_skill.executor import SkillExecutor, RunLimits, SkillError, TerminalStatus
from dovrik_skill.executor.contracts import MODEL_CALL_OWNER, SkillRunResult, SkillRunEvent

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    receipt_for,
    reply,
    run_request,
    terminal_of,
    tool_call,
)

ENGINE_LOGGER = "dovrik_skill.executor.engine"


def failing_handler(call, context):
    raise RuntimeError("handler broke")


def failed_receipt_handler(call, context):
    cap = capability()
    return receipt_for(call, cap, success=False, error=SkillError("tool_failed", "no luck"))


def wrong_identity_handler(call, context):
    return receipt_for(call, capability(), output={}, call_id="other")


class BrokenSchemas(ScriptedTools):
    def schemas(self, allowed):
        raise RuntimeError("registry down")


class MissingSchemas(ScriptedTools):
    def schemas(self, allowed):
        return {}


async def slow_model(messages, **kwargs):
    await asyncio.sleep(1)


def always_call(messages, **kwargs):
    turn = sum(1 for m in messages if m["role"] == "assistant") + 1
    return reply(None, tool_call(f"c{turn}", n=turn))


TERMINAL_CASES = {
    # name: (model steps, handler, tools class, request changes, expected)
    "text at once": ([reply("hello")], None, ScriptedTools, {},
                     ("dovrik_skill.final_response", "succeeded", None)),
    "empty reply": ([reply("")], None, ScriptedTools, {},
                    ("dovrik_skill.error", "model_error", "model_empty")),
    "model raises": ([RuntimeError("boom")], None, ScriptedTools, {},
                     ("dovrik_skill.error", "model_error", "model_failed")),
    "reply of wrong type": ([lambda *a, **k: {"text": "x"}], None, ScriptedTools, {},
                            ("dovrik_skill.error", "model_error", "model_failed")),
    "reply text too long": ([reply("é" * 6)], None, ScriptedTools,
                            {"limits": RunLimits(max_output_bytes=11)},
                            ("dovrik_skill.error", "model_error", "model_failed")),
    "turns exhausted": ([always_call], None, ScriptedTools, {"limits": RunLimits(max_turns=2)},
                        ("dovrik_skill.error", "failed", "max_turns_exceeded")),
    "turns exhausted after a failed receipt": (
        [always_call], failed_receipt_handler, ScriptedTools, {"limits": RunLimits(max_turns=2)},
        ("dovrik_skill.error", "tool_error", "tool_failed")),
    "no tool-call budget": ([always_call], None, ScriptedTools,
                            {"limits": RunLimits(max_tool_calls=0)},
                            ("dovrik_skill.error", "failed", "max_tool_calls_exceeded")),
    "call outside the allow-list": (
        [reply(None, tool_call(capability_id="demo.other@1"))], None, ScriptedTools, {},
        ("dovrik_skill.error", "policy_denied", "capability_not_allowed")),
    "handler raises, model recovers": (
        [always_call, reply("recovered")], failing_handler, ScriptedTools, {},
        ("dovrik_skill.final_response", "succeeded", None)),
    "receipt names another call": ([always_call], wrong_identity_handler, ScriptedTools, {},
                                   ("dovrik_skill.error", "tool_error",
                                    "capability_output_invalid")),
    "invalid request": ([reply("never")], None, ScriptedTools, {"query": ""},
                        ("dovrik_skill.error", "failed", "invalid_request")),
    "registry leaves a capability out": ([reply("never")], None, MissingSchemas, {},
                                         ("dovrik_skill.error", "policy_denied",
                                          "capability_not_found")),
    "registry raises": ([reply("never")], None, BrokenSchemas, {},
                        ("dovrik_skill.error", "failed", "internal_error")),
    "model outlasts the run deadline": (
        [slow_model], None, ScriptedTools, {"limits": RunLimits(timeout_seconds=0.05)},
        ("dovrik_skill.error", "timeout", "run_timeout")),
}


@pytest.mark.parametrize("name", TERMINAL_CASES)
async def test_every_terminal_path_keeps_the_stream_contract(name):
    steps, handler, tools_class, changes, expected = TERMINAL_CASES[name]
    tools = tools_class(capability(handler=handler))
    request = run_request(**changes)
    items = await collect(SkillExecutor(ScriptedModel(*steps), tools).run(request))

    assert terminal_of(items) == expected
    events, result = items[:-1], items[-1]
    assert isinstance(result, SkillRunResult)
    assert all(isinstance(event, SkillRunEvent) for event in events)
    assert events[0].type == "dovrik_skill.run_started"
    assert [event.sequence for event in events] == list(range(1, len(events) + 1))
    assert [event.terminal for event in events] == [False] * (len(events) - 1) + [True]
    assert events[-1].to_wire()["value"] == {"result": result.to_wire()}
    assert result.tool_calls_made == len(result.tool_receipts)
    assert result.evidence[0].kind == "skill_ref"
    assert tools.cleanups == [(result.request_id, tools.cleanups[0][1])]
    assert (result.output_text is not None) == (result.status == TerminalStatus.SUCCEEDED)


async def test_invalid_request_yields_three_items_and_touches_only_cleanup():
    tools = ScriptedTools(capability())
    model = ScriptedModel(reply("never"))
    items = await collect(SkillExecutor(model, tools).run("not a request"))

    assert len(items) == 3
    started, error, result = items
    assert started.request_id == "invalid-request"
    assert started.value == {"model_id": "invalid/model"}
    assert result.error.message == "The run request has an invalid type."
    assert tools.schema_requests == [] and model.turns == []
    assert len(tools.cleanups) == 1


async def test_success_result_and_history_sent_to_the_model():
    cap = capability()
    tools = ScriptedTools(cap)
    model = ScriptedModel(reply(None, tool_call("c1", b=1, a="é", c=[1, 2])), reply("done"))
    request = run_request(instructions="", metadata=None)
    items = await collect(SkillExecutor(model, tools).run(request))

    result = items[-1]
    assert result.output_text == "done" and result.turns_used == 2
    assert result.to_wire()["evidence"] == [{"kind": "skill_ref", "value": "demo-skill"}]
    for event in items[:-1]:
        assert event.to_wire()["metadata"] == {
            "correlation_id": "run-1", "caller_kind": "direct", "skill_ref": "demo-skill"}

    history = model.turns[1].messages
    assert history[0] == {"role": "system", "content": ""}
    assert history[2] == {"role": "assistant", "content": "",
                          "tool_calls": [{"id": "c1", "name": "echo",
                                          "arguments": {"b": 1, "a": "é", "c": (1, 2)}}]}
    content = history[3]["content"]
    assert content == ('{"error":null,"output":{"echo":{"a":"\\u00e9","b":1,"c":[1,2]}},'
                       '"output_truncated":false,"success":true}')
    assert history[3]["name"] == "echo" and history[3]["tool_call_id"] == "c1"
    # The model gets copies: the turn-2 history is not the run's own list.
    assert model.turns[0].messages is not model.turns[1].messages
    assert model.turns[0].tools == [cap.schema()]
    assert model.turns[0].model_id == "openai/test-model"
    assert 0 < model.turns[0].timeout <= 120.0


async def test_denied_batch_is_announced_whole_and_nothing_runs():
    tools = ScriptedTools(capability())
    calls = [tool_call("c1"), tool_call("c1"), tool_call("bad id")]
    items = await collect(SkillExecutor(ScriptedModel(reply(None, *calls)), tools)
                          .run(run_request()))

    types = [item.type for item in items[:-1]]
    assert types == ["dovrik_skill.run_started"] + ["dovrik_skill.tool_call"] * 3 + [
        "dovrik_skill.error"]
    assert [item.value["call_id"] for item in items[1:4]] == ["c1", "denied-2", "denied"]
    result = items[-1]
    assert result.status == TerminalStatus.POLICY_DENIED
    assert result.error.message == "The tool-call batch contains a duplicate call ID."
    assert dict(result.error.details) == {"call_id": "c1"}
    assert tools.executed == [] and result.tool_calls_made == 0


@pytest.mark.parametrize("max_tool_calls, expected", [(2, "succeeded"), (1, "failed")])
async def test_batch_budget_is_all_or_nothing(max_tool_calls, expected):
    tools = ScriptedTools(capability())
    model = ScriptedModel(reply(None, tool_call("c1", n=1), tool_call("c2", n=2)), reply("ok"))
    items = await collect(SkillExecutor(model, tools).run(
        run_request(limits=RunLimits(max_tool_calls=max_tool_calls))))

    assert items[-1].status == expected
    assert len(tools.executed) == (2 if expected == "succeeded" else 0)
    if expected == "failed":
        assert dict(items[-1].error.details) == {"limit": 1}
        assert "dovrik_skill.tool_call" not in [item.type for item in items[:-1]]


async def test_tool_context_carries_run_authority():
    tools = ScriptedTools(capability())
    token = asyncio.Event()
    request = run_request()
    await collect(SkillExecutor(ScriptedModel(always_call, reply("ok")), tools)
                  .run(request, cancellation_token=token))

    (call, context), = tools.executed
    assert call.request_id == "run-1" and call.turn == 1
    assert context.request_id == "run-1"
    assert context.workspace_policy == request.workspace_policy
    assert 0.001 <= context.remaining_timeout <= 120.0
    assert context.cancellation_token.is_set() is False
    assert not hasattr(context.cancellation_token, "set")
    assert context.run_owner is tools.cleanups[0][1]


# ------------------------------------------------------------------ deadlines

async def test_tool_call_outlasting_the_deadline_records_a_failure_then_times_out():
    async def slow_tool(call, context):
        await asyncio.sleep(1)

    tools = ScriptedTools(capability(handler=slow_tool))
    items = await collect(SkillExecutor(ScriptedModel(always_call), tools).run(
        run_request(limits=RunLimits(timeout_seconds=0.05))))

    tool_result = items[-3]
    assert tool_result.type == "dovrik_skill.tool_result"
    assert tool_result.value["error"]["message"] == (
        "The tool call did not complete before the run deadline.")
    assert terminal_of(items) == ("dovrik_skill.error", "timeout", "run_timeout")
    assert items[-1].tool_calls_made == 1


# --------------------------------------------------------------- cancellation

async def test_token_set_before_the_run_cancels_before_any_model_call():
    token = asyncio.Event()
    token.set()
    tools = ScriptedTools(capability())
    model = ScriptedModel(reply("never"))
    items = await collect(SkillExecutor(model, tools).run(run_request(), cancellation_token=token))

    assert terminal_of(items) == ("dovrik_skill.cancelled", "cancelled", "run_cancelled")
    assert items[-1].error.retryable is True and items[-1].turns_used == 0
    assert model.turns == [] and len(tools.schema_requests) == 1 and len(tools.cleanups) == 1


async def test_token_fired_during_a_tool_call_records_the_cancelled_call():
    token = asyncio.Event()

    async def tool_sets_token(call, context):
        token.set()
        await asyncio.sleep(1)

    tools = ScriptedTools(capability(handler=tool_sets_token))
    items = await collect(SkillExecutor(ScriptedModel(always_call), tools)
                          .run(run_request(), cancellation_token=token))

    assert items[-3].value["error"]["message"] == "The capability call was cancelled."
    assert terminal_of(items) == ("dovrik_skill.cancelled", "cancelled", "run_cancelled")
    assert items[-1].tool_calls_made == 1


async def test_token_fired_during_a_model_turn_revokes_the_marker_first():
    token = asyncio.Event()
    seen = {}

    async def model_sets_token(messages, **kwargs):
        owner = MODEL_CALL_OWNER.get()
        token.set()
        try:
            await asyncio.sleep(1)
        except asyncio.CancelledError:
            seen["active_at_cancel"] = owner.active
            raise

    items = await collect(SkillExecutor(ScriptedModel(model_sets_token), ScriptedTools(capability()))
                          .run(run_request(), cancellation_token=token))

    assert terminal_of(items) == ("dovrik_skill.cancelled", "cancelled", "run_cancelled")
    assert seen == {"active_at_cancel": False}
    assert MODEL_CALL_OWNER.get() is None


async def test_model_runtime_sees_its_own_active_marker():
    model = ScriptedModel(reply("hi"))
    await collect(SkillExecutor(model, ScriptedTools(capability())).run(run_request()))
    assert model.turns[0].owner_active and model.turns[0].owner_is_current_task
    assert MODEL_CALL_OWNER.get() is None


def hanging_runtimes(phase, started):
    async def hang(*args, **kwargs):
        started.set()
        await asyncio.sleep(10)

    if phase == "model turn":
        return ScriptedModel(hang), ScriptedTools(capability())
    if phase == "tool call":
        return ScriptedModel(always_call), ScriptedTools(capability(handler=hang))
    return ScriptedModel(reply("hi")), ScriptedTools(capability(), cleanup_behaviour=hang)


@pytest.mark.parametrize("phase", ["model turn", "tool call", "success clean-up"])
async def test_cancelling_the_consumer_cleans_up_once_and_raises(caplog, phase):
    started = asyncio.Event()
    model, tools = hanging_runtimes(phase, started)
    items = []

    async def consume():
        async for item in SkillExecutor(model, tools).run(run_request()):
            items.append(item)

    caplog.set_level(logging.DEBUG, logger=ENGINE_LOGGER)
    task = asyncio.ensure_future(consume())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert not [item for item in items if getattr(item, "terminal", False)]
    assert not [item for item in items if isinstance(item, SkillRunResult)]
    assert len(tools.cleanups) == 1
    records = [r for r in caplog.records if r.name == ENGINE_LOGGER]
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.DEBUG, "Dovrik Skill run %s was directly cancelled after cleanup", ("run-1",))]


async def test_operation_ending_in_its_own_cancellation_leaves_as_cancellation():
    tools = ScriptedTools(capability())
    with pytest.raises(asyncio.CancelledError):
        await collect(SkillExecutor(ScriptedModel(asyncio.CancelledError()), tools)
                      .run(run_request()))
    assert len(tools.cleanups) == 1


# ---------------------------------------------------------------- early close

@pytest.mark.parametrize("items_before_close, cleanups", [(0, 0), (1, 1), (2, 1), (3, 1)])
async def test_closing_the_stream_early_cleans_up_at_most_once(items_before_close, cleanups):
    tools = ScriptedTools(capability())
    model = ScriptedModel(reply("hi"))
    stream = SkillExecutor(model, tools).run(run_request())
    for _ in range(items_before_close):
        await stream.__anext__()
    await stream.aclose()
    assert len(tools.cleanups) == cleanups
    if items_before_close == 0:
        assert tools.schema_requests == []


# -------------------------------------------------------------------- clean-up

async def test_overdue_cleanup_is_abandoned_after_its_bound(caplog):
    release = asyncio.Event()

    async def stubborn_cleanup():
        while True:
            try:
                await release.wait()
                return
            except asyncio.CancelledError:
                continue  # ignores cancellation until released

    tools = ScriptedTools(capability(), cleanup_behaviour=stubborn_cleanup)
    loop = asyncio.get_running_loop()
    began = loop.time()
    items = await collect(SkillExecutor(ScriptedModel(reply("hi")), tools).run(
        run_request(limits=RunLimits(cleanup_seconds=0.05))))
    took = loop.time() - began

    assert items[-1].status == TerminalStatus.SUCCEEDED
    assert 0.05 <= took < 1.0
    assert not [r for r in caplog.records if r.name == ENGINE_LOGGER]
    release.set()
    await asyncio.sleep(0)


async def test_failing_cleanup_is_logged_and_the_result_stands(caplog):
    async def broken_cleanup():
        raise OSError("sandbox gone")

    tools = ScriptedTools(capability(), cleanup_behaviour=broken_cleanup)
    items = await collect(SkillExecutor(ScriptedModel(reply("hi")), tools).run(run_request()))

    assert items[-1].status == TerminalStatus.SUCCEEDED
    records = [r for r in caplog.records if r.name == ENGINE_LOGGER]
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.ERROR, "Cleanup failed for Dovrik Skill run %s", ("run-1",))]
    assert isinstance(records[0].exc_info[1], OSError)


async def test_unexpected_failure_is_logged_with_traceback(caplog):
    items = await collect(SkillExecutor(ScriptedModel(reply("x")), BrokenSchemas(capability()))
                          .run(run_request()))
    assert items[-1].error.message == "The Dovrik Skill run failed unexpectedly."
    records = [r for r in caplog.records if r.name == ENGINE_LOGGER]
    assert [(r.msg, r.args) for r in records] == [
        ("Dovrik Skill run %s failed unexpectedly", ("run-1",))]
    assert records[0].exc_info is not None


async def test_failed_receipt_is_shown_to_the_model_and_the_run_goes_on():
    tools = ScriptedTools(capability(handler=failed_receipt_handler))
    model = ScriptedModel(always_call, reply("fine"))
    items = await collect(SkillExecutor(model, tools).run(run_request()))

    assert items[-1].status == TerminalStatus.SUCCEEDED
    content = json.loads(model.turns[1].messages[-1]["content"])
    assert content["success"] is False and content["error"]["code"] == "tool_failed"


# ------------------------------------------- schemas judged as jsonschema.validate

UNRESOLVABLE = {"$ref": "urn:dovrik-tests:nowhere"}
SCHEMA_CASES = [
    # (schema, value): the value is checked twice in each run, so a validator
    # kept for the run must give jsonschema.validate's answer every time.
    ({"type": "object", "properties": {"a": {"type": "integer"}}}, {"a": 1}),
    ({"type": "object", "properties": {"a": {"type": "integer"}}}, {"a": "x"}),
    ({"type": "object", "properties": {"a": {"allOf": [{"type": "string"}, UNRESOLVABLE]}}},
     {"a": 5}),
    ({"type": "object", "properties": {"a": UNRESOLVABLE}}, {"a": 5}),
]


def validate_outcome(schema, value):
    try:
        jsonschema.validate(value, schema)
    except jsonschema.ValidationError:
        return "invalid"
    except Exception:
        return "error"
    return "valid"


@pytest.mark.parametrize("schema, value", SCHEMA_CASES)
async def test_input_schema_judges_arguments_as_jsonschema_validate(schema, value):
    expected = {
        "valid": ("dovrik_skill.final_response", "succeeded", None),
        "invalid": ("dovrik_skill.error", "policy_denied", "capability_input_invalid"),
        "error": ("dovrik_skill.error", "failed", "internal_error"),
    }[validate_outcome(schema, value)]
    tools = ScriptedTools(capability(input_schema=schema, handler=lambda call, context: {}))
    model = ScriptedModel(reply(None, tool_call("c1", **value)),
                          reply(None, tool_call("c2", **value)), reply("done"))
    items = await collect(SkillExecutor(model, tools).run(run_request()))

    assert terminal_of(items) == expected


@pytest.mark.parametrize("schema, value", SCHEMA_CASES)
async def test_output_schema_judges_outputs_as_jsonschema_validate(schema, value):
    outcome = validate_outcome(schema, value)
    tools = ScriptedTools(capability(output_schema=schema, handler=lambda call, context: value))
    model = ScriptedModel(reply(None, tool_call("c1")), reply(None, tool_call("c2")), reply("done"))
    items = await collect(SkillExecutor(model, tools).run(run_request()))

    result = items[-1]
    if outcome == "error":
        assert terminal_of(items) == ("dovrik_skill.error", "tool_error", "capability_output_invalid")
        assert result.error.message == "The tool receipt could not be validated."
        return
    assert terminal_of(items) == ("dovrik_skill.final_response", "succeeded", None)
    assert [r.success for r in result.tool_receipts] == [outcome == "valid"] * 2
    if outcome == "invalid":
        assert result.tool_receipts[0].error.message == (
            "The tool output does not match its registered output schema.")
