"""Edges where the executor keeps a sound outcome: clean-ups that cannot be
awaited, request bounds the host cannot test, receipt budgets, non-JSON
output, unusual cancellation tokens and descriptors without a digest."""

import asyncio
import logging
import math

import pytest

from dovrik_skill.executor import SkillExecutor, RunLimits, SkillError, EventMetadata
from dovrik_skill.executor import engine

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


def one_call_then(text):
    return [reply(None, tool_call("c1")), reply(text)]


# ------------------------------------------------ clean-up that is not a coroutine

class RaisingCleanup(ScriptedTools):
    def cleanup(self, request_id, run_owner=None):
        self.cleanups.append((request_id, run_owner))
        raise RuntimeError("cleanup refused")


class PlainCleanup(ScriptedTools):
    def cleanup(self, request_id, run_owner=None):
        self.cleanups.append((request_id, run_owner))
        return 42


@pytest.mark.parametrize("tools_class", [RaisingCleanup, PlainCleanup])
@pytest.mark.parametrize("request_changes, expected_status", [
    ({}, "succeeded"),
    ({"query": ""}, "failed"),
])
async def test_cleanup_that_cannot_be_awaited_is_a_failed_cleanup(
        caplog, tools_class, request_changes, expected_status):
    tools = tools_class(capability())
    items = await collect(SkillExecutor(ScriptedModel(reply("hi")), tools)
                          .run(run_request(**request_changes)))

    assert items[-1].status == expected_status
    assert items[-2].terminal is True
    assert len(tools.cleanups) == 1
    records = [r for r in caplog.records if r.name == ENGINE_LOGGER]
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.ERROR, "Cleanup failed for Dovrik Skill run %s", ("run-1",))]
    assert records[0].exc_info is not None


# ----------------------------------------------------- bounds the host cannot test

HUGE = 10 ** 400


class RaisingHash:
    def __hash__(self):
        raise RuntimeError("no hash")


@pytest.mark.parametrize("changes, message", [
    ({"limits": RunLimits(timeout_seconds=HUGE)}, "Run limits contain an invalid time bound."),
    ({"limits": RunLimits(cleanup_seconds=HUGE)}, "Run limits contain an invalid time bound."),
    ({"metadata": EventMetadata("corr-1", ["direct"], "demo-skill")},
     "Event metadata is invalid."),
    ({"metadata": EventMetadata("corr-1", {"kind": "direct"}, "demo-skill")},
     "Event metadata is invalid."),
    ({"metadata": EventMetadata("corr-1", RaisingHash(), "demo-skill")},
     "Event metadata is invalid."),
])
async def test_unusual_bounds_end_as_invalid_requests(changes, message):
    tools = ScriptedTools(capability())
    items = await collect(SkillExecutor(ScriptedModel(reply("never")), tools)
                          .run(run_request(**changes)))

    assert items[0].type == "dovrik_skill.run_started"
    assert terminal_of(items) == ("dovrik_skill.error", "failed", "invalid_request")
    assert items[-1].error.message == message
    # The sanitized request reports with default metadata and limits.
    assert items[0].metadata.caller_kind == "direct"
    assert len(tools.cleanups) == 1


def test_huge_workspace_timeout_is_an_invalid_policy():
    policy = dict(run_request().workspace_policy)
    policy["command_timeout_seconds"] = HUGE
    assert engine.SkillExecutor._valid_workspace_policy(policy) is False
    error = engine.SkillExecutor._validate_request(run_request(workspace_policy=policy))
    assert error.message == "Workspace policy must be an object."


# ------------------------------------------------------------ receipt budgets

async def test_small_budget_keeps_a_tool_reported_error():
    def failed(call, context):
        return receipt_for(call, capability(), success=False,
                           error=SkillError("tool_failed", "x"))

    tools = ScriptedTools(capability(handler=failed))
    items = await collect(SkillExecutor(ScriptedModel(*one_call_then("ok")), tools)
                          .run(run_request(limits=RunLimits(max_output_bytes=2))))

    receipt = items[-1].tool_receipts[0]
    # The error's own wire form is over budget, so it is replaced by the
    # error-size error, but never by the output byte-budget error.
    assert receipt.error.message == "The tool error details are invalid or too large."
    assert receipt.output_truncated is False


async def test_small_budget_keeps_the_executors_own_failure_receipt():
    def broken(call, context):
        raise RuntimeError("handler broke")

    tools = ScriptedTools(capability(handler=broken))
    items = await collect(SkillExecutor(ScriptedModel(*one_call_then("ok")), tools)
                          .run(run_request(limits=RunLimits(max_output_bytes=2))))

    receipt = items[-1].tool_receipts[0]
    assert (receipt.error.code, receipt.error.message) == (
        "tool_failed", "The capability handler failed.")
    assert receipt.output_truncated is False


# ----------------------------------------------------------- non-JSON output

@pytest.mark.parametrize("output_schema", [
    {"type": "object", "properties": {"v": {"type": "number"}}},   # rejects the null
    {"type": "object"},                                             # accepts it
])
async def test_non_json_output_always_ends_the_run(output_schema):
    tools = ScriptedTools(capability(handler=lambda call, context: {"v": math.nan},
                                     output_schema=output_schema))
    items = await collect(SkillExecutor(ScriptedModel(*one_call_then("ok")), tools)
                          .run(run_request()))

    assert terminal_of(items) == ("dovrik_skill.error", "tool_error", "capability_output_invalid")
    assert items[-1].error.message == "The tool output is not JSON-compatible."


# ------------------------------------------------------------ token waiters

class FutureToken:
    """A token whose wait() hands back a plain future, not a coroutine."""

    def __init__(self):
        self._set = False
        self._waiters = []

    def is_set(self):
        return self._set

    def wait(self):
        future = asyncio.get_running_loop().create_future()
        if self._set:
            future.set_result(True)
        else:
            self._waiters.append(future)
        return future

    def set(self):
        self._set = True
        for future in self._waiters:
            if not future.done():
                future.set_result(True)


class BrokenToken:
    def is_set(self):
        return False

    def wait(self):
        raise RuntimeError("no waiting here")


async def test_token_whose_wait_returns_a_future_serves_the_race():
    token = FutureToken()

    async def tool_sets_token(call, context):
        token.set()
        await asyncio.sleep(1)

    tools = ScriptedTools(capability(handler=tool_sets_token))
    items = await collect(SkillExecutor(ScriptedModel(*one_call_then("never")), tools)
                          .run(run_request(), cancellation_token=token))

    assert terminal_of(items) == ("dovrik_skill.cancelled", "cancelled", "run_cancelled")
    assert items[-3].value["error"]["message"] == "The capability call was cancelled."


async def test_token_whose_wait_fails_never_leaves_the_child_running():
    child_cancelled = asyncio.Event()

    async def operation():
        try:
            await asyncio.sleep(1)
        except asyncio.CancelledError:
            child_cancelled.set()
            raise

    with pytest.raises(engine._RunCancelled) as caught:
        await engine._await_operation(operation(), 1.0, BrokenToken())
    assert caught.value.scheduled is True
    assert child_cancelled.is_set()


# --------------------------------------------------------- descriptors without a digest

async def test_descriptor_whose_schema_cannot_be_encoded_is_denied():
    cap = capability()
    broken = dict(cap.descriptor)
    broken["input_schema"] = {"type": "object", "description": "\ud800"}

    class SurrogateRegistry(ScriptedTools):
        def capability(self, capability_id):
            return broken

    items = await collect(SkillExecutor(ScriptedModel(reply("never")), SurrogateRegistry(cap))
                          .run(run_request()))

    assert terminal_of(items) == ("dovrik_skill.error", "policy_denied", "capability_not_found")
    assert items[-1].error.message == "The capability registry returned an invalid descriptor."
