"""One deadline timer serves all the children of a run.

Every child wait whose budget is what is left of the run relies on the same
timer on the event loop: it must cut whichever child is running when the
deadline passes, however many children ran before and whatever clock the
loop keeps, and no live timer of the run may be left on the loop once its
result is out, however it ended.
"""

import asyncio
import json
import pathlib
import subprocess
import sys

import pytest

from dovrik_skill.executor import RunLimits, SkillExecutor
from dovrik_skill.executor.contracts import SkillRunResult

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    reply,
    run_request,
    terminal_of,
    tool_call,
)


def live_timers():
    return [h for h in asyncio.get_running_loop()._scheduled if not h.cancelled()]


def calls_then_answer(turns):
    def step(messages, **kwargs):
        turn = sum(1 for m in messages if m["role"] == "assistant") + 1
        if turn > turns:
            return reply("done")
        return reply(None, tool_call(f"c{turn}", n=turn))
    return step


async def test_deadline_cuts_a_later_child_after_earlier_ones_finished():
    async def slow_third(call, context):
        if call.arguments["n"] == 3:
            await asyncio.sleep(5)
        return {"n": call.arguments["n"]}

    tools = ScriptedTools(capability(handler=slow_third))
    items = await collect(SkillExecutor(ScriptedModel(calls_then_answer(5)), tools).run(
        run_request(limits=RunLimits(timeout_seconds=0.3))))

    results = [item for item in items if getattr(item, "type", "") == "dovrik_skill.tool_result"]
    assert [r.value["success"] for r in results] == [True, True, False]
    assert results[-1].value["error"]["message"] == (
        "The tool call did not complete before the run deadline.")
    assert terminal_of(items) == ("dovrik_skill.error", "timeout", "run_timeout")
    assert live_timers() == []


async def test_deadline_passing_between_children_stops_the_next_one():
    model = ScriptedModel(calls_then_answer(3))
    tools = ScriptedTools(capability())
    items = []
    async for item in SkillExecutor(model, tools).run(
            run_request(limits=RunLimits(timeout_seconds=0.2))):
        items.append(item)
        if getattr(item, "type", "") == "dovrik_skill.tool_result":
            await asyncio.sleep(0.3)  # the consumer holds the run past its deadline

    assert terminal_of(items) == ("dovrik_skill.error", "timeout", "run_timeout")
    assert len(model.turns) == 1 and items[-1].tool_calls_made == 1
    assert live_timers() == []


@pytest.mark.parametrize("ending", ["success", "token", "consumer cancelled", "closed early"])
async def test_no_live_timer_is_left_by_a_run(ending):
    token = asyncio.Event()
    started = asyncio.Event()

    async def tool(call, context):
        if ending == "token":
            token.set()
        if ending in ("token", "consumer cancelled"):
            started.set()
            await asyncio.sleep(5)
        return {"n": call.arguments["n"]}

    tools = ScriptedTools(capability(handler=tool))
    stream = SkillExecutor(ScriptedModel(calls_then_answer(2)), tools).run(
        run_request(), cancellation_token=token)
    if ending == "consumer cancelled":
        task = asyncio.ensure_future(collect(stream))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    elif ending == "closed early":
        async for item in stream:
            if getattr(item, "type", "") == "dovrik_skill.tool_call":
                break
        await stream.aclose()
    else:
        items = await collect(stream)
        assert terminal_of(items)[0] == (
            "dovrik_skill.final_response" if ending == "success" else "dovrik_skill.cancelled")
    assert live_timers() == []
    assert len(tools.cleanups) == 1


@pytest.mark.parametrize("stop_at", ["terminal event", "result"])
async def test_nothing_of_a_run_stays_on_the_loop_once_its_result_is_out(stop_at):
    stream = SkillExecutor(ScriptedModel(calls_then_answer(2)), ScriptedTools(capability())).run(
        run_request())
    async for item in stream:
        if isinstance(item, SkillRunResult) or (
                stop_at == "terminal event" and getattr(item, "terminal", False)):
            break
    # The consumer keeps the stream, neither closed nor run to its end.
    assert live_timers() == []
    await stream.aclose()


CLOCK_CASES = ["real", "monotonic-1000", "monotonic+1000", "loop time+1000", "monotonic jumps"]
RUNNER = pathlib.Path(__file__).parents[1] / "support" / "replaced_clock_run.py"


@pytest.fixture(scope="module")
def runs_under_replaced_clocks():
    """Each case in a fresh process of its own, all at once."""
    children = {case: subprocess.Popen([sys.executable, str(RUNNER), case],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for case in CLOCK_CASES}
    outcomes = {}
    for case, child in children.items():
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        outcomes[case] = json.loads(out)
    return outcomes


@pytest.mark.parametrize("case", CLOCK_CASES)
def test_deadline_follows_the_loops_clock(runs_under_replaced_clocks, case):
    # A 1 s deadline, a 0.2 s model turn, then a tool call of 3 s: the turn
    # ends, and the deadline cuts the tool call.
    outcome = runs_under_replaced_clocks[case]
    assert outcome["terminal"] == ["dovrik_skill.error", "timeout", "run_timeout"]
    assert outcome["model_turn_ended"] is True, outcome
    assert outcome["tool"] == "cancelled", outcome
