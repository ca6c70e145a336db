"""Cancellation at every point a run waits, and the records it copies.

A run of two turns of two calls, whose model and tools each give the loop a
few passes, is interrupted after 1, 2, 3, ... passes of the event loop until
it ends on its own, once by its cancellation token and once by cancelling
the consuming task. Wherever it is interrupted, it ends as the stream
contract says, with every task it started finished and its clean-up run once.
"""

import asyncio

import pytest

from dovrik_skill.executor import SkillExecutor, ToolCallData
from dovrik_skill.executor.contracts import SkillRunResult

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    reply,
    run_request,
    tool_call,
)


class Token:
    def __init__(self):
        self.event = asyncio.Event()

    def is_set(self):
        return self.event.is_set()

    async def wait(self):
        await self.event.wait()


async def passes(count):
    for _ in range(count):
        await asyncio.sleep(0)


async def two_calls_then_text(messages, **kwargs):
    await passes(2)
    if sum(1 for m in messages if m["role"] == "assistant") >= 2:
        return reply("done")
    return reply(None, tool_call(f"c{len(messages)}a", n=1), tool_call(f"c{len(messages)}b", n=2))


async def slow_echo(call, context):
    await passes(2)
    return {"n": call.arguments["n"]}


def after_passes(count, action):
    loop = asyncio.get_running_loop()

    def tick(left):
        if left == 0:
            action()
        else:
            loop.call_soon(tick, left - 1)

    loop.call_soon(tick, count)


def other_tasks():
    return {task for task in asyncio.all_tasks() if task is not asyncio.current_task()}


async def interrupted_run(count, by_token):
    tools = ScriptedTools(capability(handler=slow_echo))
    token = Token()
    stream = SkillExecutor(ScriptedModel(two_calls_then_text), tools).run(
        run_request(), cancellation_token=token)
    consumer = asyncio.ensure_future(collect(stream))
    after_passes(count, token.event.set if by_token else consumer.cancel)
    try:
        items = await consumer
    except asyncio.CancelledError:
        items = None
    return items, tools, other_tasks()


@pytest.mark.parametrize("by_token", [True, False], ids=["token", "task cancelled"])
async def test_interruption_at_every_pass_ends_cleanly(by_token):
    ended_on_its_own = False
    for count in range(1, 200):
        items, tools, left_over = await interrupted_run(count, by_token)
        assert left_over == set(), count
        assert len(tools.cleanups) == 1, count
        if items is None:
            assert not by_token, count
            continue
        results = [item for item in items if isinstance(item, SkillRunResult)]
        assert len(results) == 1 and items[-1] is results[0], count
        status = results[0].status.value
        if status == "succeeded":
            ended_on_its_own = True
            break
        assert by_token and status == "cancelled", (count, status)
    assert ended_on_its_own


class TaggedCall(ToolCallData):
    pass


async def test_a_record_subclass_survives_admission_and_dispatch():
    model = ScriptedModel(reply(None, TaggedCall("c1", "demo.echo@1", "echo", {"n": 1})),
                          reply("done"))
    tools = ScriptedTools(capability())
    items = await collect(SkillExecutor(model, tools).run(run_request()))
    assert items[-1].status.value == "succeeded"
    (call, _), = tools.executed
    assert type(call) is TaggedCall
    assert (call.request_id, call.turn, dict(call.arguments)) == ("run-1", 1, {"n": 1})
