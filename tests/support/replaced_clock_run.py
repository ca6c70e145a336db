"""One run under a replaced clock, in a process of its own.

    python replaced_clock_run.py CASE

CASE names how the clocks are replaced before the first run of the process:
"real" (not at all), "monotonic-1000" / "monotonic+1000" (time.monotonic
offset, as fake-clock helpers do), "loop time+1000" (BaseEventLoop.time
replaced) or "monotonic jumps" (time.monotonic moved 1000 s on while the
run's first model turn ends). The run has a 1 s deadline, a model turn of
0.2 s and then a tool call that takes 3 s unless cancelled. Prints one JSON
line: how the run ended and what its children saw.
"""

import asyncio
import asyncio.base_events
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

CASE = sys.argv[1]
REAL_MONOTONIC = time.monotonic
JUMP = [0.0]

if CASE.startswith("monotonic") and CASE != "monotonic jumps":
    OFFSET = float(CASE[len("monotonic"):])
    time.monotonic = lambda: REAL_MONOTONIC() + OFFSET
elif CASE == "monotonic jumps":
    time.monotonic = lambda: REAL_MONOTONIC() + JUMP[0]
elif CASE == "loop time+1000":
    HOST_TIME = asyncio.base_events.BaseEventLoop.time
    asyncio.base_events.BaseEventLoop.time = lambda self: HOST_TIME(self) + 1000
else:
    assert CASE == "real", CASE

from dovrik_skill.executor import RunLimits, SkillExecutor  # noqa: E402

from scripted_runtimes import (  # noqa: E402
    ScriptedModel, ScriptedTools, capability, collect, reply, run_request, terminal_of,
    tool_call)

seen = {"model_turn_ended": False, "tool": "not called"}


async def model_turn(messages, **kwargs):
    await asyncio.sleep(0.2)
    seen["model_turn_ended"] = True
    JUMP[0] = 1000.0
    return reply(None, tool_call("c1", n=1))


async def slow_tool(call, context):
    seen["tool"] = "running"
    try:
        await asyncio.sleep(3)
    except asyncio.CancelledError:
        seen["tool"] = "cancelled"
        raise
    seen["tool"] = "finished"
    return {"n": 1}


async def main():
    began = REAL_MONOTONIC()
    items = await collect(SkillExecutor(
        ScriptedModel(model_turn, reply("never")), ScriptedTools(capability(handler=slow_tool)),
    ).run(run_request(limits=RunLimits(timeout_seconds=1))))
    print(json.dumps({"terminal": terminal_of(items), "seconds": REAL_MONOTONIC() - began,
                      **seen}))


asyncio.run(main())
