"""Executor overhead per model turn and per tool call.

Runs scripted runs of many turns with several tool calls each through
SkillExecutor, and the same model and tool calls through a minimal
pure-Python asyncio loop (each call a task awaited under a time-out, the
history copied per turn, a tool message per call), measured in the same
process. Costs are differences between run shapes, so the per-run set-up of
each loop cancels out:

    per tool call = (9 turns x 4 calls - 9 turns x 1 call) / 24 more calls
    per turn      = (17 turns x 1 call - 5 turns x 4 calls) / 12 more turns
                    (both shapes make 16 tool calls)

A turn's cost includes copying the run's history for the model, which both
loops do.

    PYTHONPATH=<build>/pkg python bench/executor.py
"""

from __future__ import annotations

import asyncio
import copy
import dataclasses
import gc
import hashlib
import json
import time

from dovrik_skill.executor import (
    ModelReplyData,
    RunLimits,
    SkillExecutor,
    SkillRunRequestData,
    ToolCallData,
    ToolContext,
    ToolReceiptData,
)

CAPABILITY_ID = "bench.echo@1"
INPUT_SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}}
OUTPUT_SCHEMA = {"type": "object"}


def digest(input_schema, output_schema):
    text = json.dumps({"input_schema": input_schema, "output_schema": output_schema},
                      sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


DESCRIPTOR = {
    "capability_id": CAPABILITY_ID,
    "name": "echo",
    "source": {"kind": "caller", "id": "bench"},
    "input_schema": INPUT_SCHEMA,
    "output_schema": OUTPUT_SCHEMA,
    "schema_sha256": digest(INPUT_SCHEMA, OUTPUT_SCHEMA),
    "effects": {"side_effect": "read", "idempotency": "none", "retry": "never",
                "cancellation": "cooperative", "sandbox": "not_applicable",
                "network_access": False},
}
SCHEMA = {key: DESCRIPTOR[key] for key in
          ("capability_id", "name", "input_schema", "output_schema", "schema_sha256")}
PROVENANCE = {"skill_ref": "bench-skill", "source_kind": "caller", "source_id": "bench",
              "workspace_id": None, "sandbox_backend": None}


class Model:
    def __init__(self, turns, calls_per_turn):
        self.turns = turns
        self.calls_per_turn = calls_per_turn
        self.turn = 0

    async def complete(self, messages, *, model_id, timeout, tools=None):
        self.turn += 1
        if self.turn >= self.turns:
            return ModelReplyData("done", ())
        calls = tuple(ToolCallData(f"t{self.turn}c{i}", CAPABILITY_ID, "echo", {"n": i})
                      for i in range(self.calls_per_turn))
        return ModelReplyData(None, calls)


class Tools:
    def capability(self, capability_id):
        return DESCRIPTOR if capability_id == CAPABILITY_ID else None

    def schemas(self, allowed):
        return {CAPABILITY_ID: SCHEMA} if CAPABILITY_ID in allowed else {}

    def idempotency_identity(self, call):
        return None

    async def execute(self, call, context):
        return ToolReceiptData(call.request_id, call.call_id, call.capability_id, call.name,
                               True, {"n": call.arguments["n"]}, None, 0.5, False, PROVENANCE)

    async def cleanup(self, request_id, run_owner=None):
        return None


def request():
    return SkillRunRequestData(
        request_id="bench-run", query="go", skill_ref="bench-skill",
        allowed_tools=frozenset({CAPABILITY_ID}), instructions="bench",
        model_id="openai/bench", limits=RunLimits(max_turns=32, max_tool_calls=128))


async def executor_run(turns, calls_per_turn):
    async for _ in SkillExecutor(Model(turns, calls_per_turn), Tools()).run(request()):
        pass


async def baseline_run(turns, calls_per_turn):
    """The same calls in a minimal loop: no checks, no events, no race."""
    model, tools, req = Model(turns, calls_per_turn), Tools(), request()
    messages = [{"role": "system", "content": req.instructions},
                {"role": "user", "content": req.query}]
    tool_list = [dict(schema) for schema in tools.schemas(req.allowed_tools).values()]
    for turn in range(1, req.limits.max_turns + 1):
        task = asyncio.ensure_future(model.complete(
            copy.deepcopy(messages), model_id=req.model_id, timeout=60.0, tools=tool_list))
        await asyncio.wait({task}, timeout=60.0)
        reply = task.result()
        if not reply.tool_calls:
            break
        messages.append({"role": "assistant", "content": reply.text or "",
                         "tool_calls": [{"id": c.call_id, "name": c.name,
                                         "arguments": c.arguments} for c in reply.tool_calls]})
        for raw in reply.tool_calls:
            call = dataclasses.replace(raw, request_id=req.request_id, turn=turn)
            context = ToolContext(req.request_id, req.workspace_policy, 60.0, None, None)
            task = asyncio.ensure_future(tools.execute(call, context))
            await asyncio.wait({task}, timeout=60.0)
            receipt = task.result()
            messages.append({"role": "tool", "name": receipt.name,
                             "tool_call_id": receipt.call_id,
                             "content": json.dumps({"success": receipt.success,
                                                    "output": receipt.output,
                                                    "error": None,
                                                    "output_truncated": False},
                                                   sort_keys=True, separators=(",", ":"))})
    await tools.cleanup(req.request_id)


async def seconds_per_run(run, turns, calls_per_turn, runs, repeats):
    samples = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            began = time.perf_counter()
            for _ in range(runs):
                await run(turns, calls_per_turn)
            samples.append((time.perf_counter() - began) / runs)
        finally:
            gc.enable()
    return min(samples)


async def costs(run, runs, repeats):
    """(seconds per turn, seconds per tool call) of one loop."""
    async def shape(turns, calls_per_turn):
        return await seconds_per_run(run, turns, calls_per_turn, runs, repeats)

    per_call = (await shape(9, 4) - await shape(9, 1)) / 24
    per_turn = (await shape(17, 1) - await shape(5, 4)) / 12
    return per_turn, per_call


async def main():
    runs, repeats = 30, 7
    await executor_run(32, 4)  # warm-up (imports, caches)
    await baseline_run(32, 4)
    executor_turn, executor_call = await costs(executor_run, runs, repeats)
    baseline_turn, baseline_call = await costs(baseline_run, runs, repeats)
    executor_whole = await seconds_per_run(executor_run, 32, 4, runs, repeats)
    baseline_whole = await seconds_per_run(baseline_run, 32, 4, runs, repeats)
    print("executor loop vs minimal pure-Python asyncio loop (same model and tool calls)")
    print(f"  run of 32 turns x 4 calls: executor {executor_whole * 1e3:7.2f} ms   baseline "
          f"{baseline_whole * 1e3:7.2f} ms   ratio {executor_whole / baseline_whole:5.2f}")
    print(f"  per turn:      executor {executor_turn * 1e6:8.1f} us   baseline "
          f"{baseline_turn * 1e6:8.1f} us   ratio {executor_turn / baseline_turn:5.2f}   "
          f"overhead {(executor_turn - baseline_turn) * 1e6:8.1f} us")
    print(f"  per tool call: executor {executor_call * 1e6:8.1f} us   baseline "
          f"{baseline_call * 1e6:8.1f} us   ratio {executor_call / baseline_call:5.2f}   "
          f"overhead {(executor_call - baseline_call) * 1e6:8.1f} us")


if __name__ == "__main__":
    asyncio.run(main())
