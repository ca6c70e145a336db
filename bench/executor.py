"""Executor cost against the same run written carefully in plain Python.

A scripted model makes T turns of C calls to one caller tool (input schema
with a required integer, output schema an object), then answers with text.
The same run goes through SkillExecutor and through two plain-Python asyncio
loops measured in the same process, rounds interleaved:

- the careful loop does what a careful implementer writes for such a run:
  every `complete` and `execute` call a task awaited under a time-out with
  `asyncio.wait`, the history deep-copied for each turn, the allow-list
  checked, both schemas checked and their validators built once per run,
  arguments and output validated with jsonschema, the arguments copied into
  the call, a compact sorted JSON tool message per receipt, and the
  package's own records;
- the minimal loop makes the same calls with no checks at all.

Runs are timed in the thread's CPU time, which a busy machine disturbs far
less than the wall clock, and within a round the loops and run shapes take
turns run by run. Printed per run shape: the min and median of the per-round ratios
executor / loop. "one more call" is the cost of the extra calls of an
8 x 8 run over an 8 x 4 run, per call.

    taskset -c 2,3 python bench/executor.py [rounds]
"""

from __future__ import annotations

import asyncio
import copy
import dataclasses
import gc
import hashlib
import json
import statistics
import sys
import time

import jsonschema

from dovrik_skill.executor import (
    ModelReplyData,
    RunLimits,
    SkillExecutor,
    SkillRunRequestData,
    ToolCallData,
    ToolContext,
    ToolReceiptData,
)

CAPABILITY_ID = "bench.count@1"
INPUT_SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
OUTPUT_SCHEMA = {"type": "object"}
TIMEOUT = 60.0


def digest(input_schema, output_schema):
    text = json.dumps({"input_schema": input_schema, "output_schema": output_schema},
                      sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


DESCRIPTOR = {
    "capability_id": CAPABILITY_ID,
    "name": "count",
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
    """T turns of C calls each, then a text answer."""

    def __init__(self, turns, calls_per_turn):
        self.turns = turns
        self.calls_per_turn = calls_per_turn
        self.turn = 0

    async def complete(self, messages, *, model_id, timeout, tools=None):
        self.turn += 1
        if self.turn > self.turns:
            return ModelReplyData("done", ())
        calls = tuple(ToolCallData(f"t{self.turn}c{i}", CAPABILITY_ID, "count", {"n": i})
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


async def awaited(operation, timeout):
    task = asyncio.ensure_future(operation)
    done, _ = await asyncio.wait({task}, timeout=timeout)
    if task not in done:
        task.cancel()
        raise TimeoutError
    return task.result()


def tool_message(receipt):
    """A compact sorted JSON tool message, as both plain loops write it."""
    return {"role": "tool", "name": receipt.name, "tool_call_id": receipt.call_id,
            "content": json.dumps({"success": receipt.success, "output": receipt.output,
                                   "error": None, "output_truncated": False},
                                  sort_keys=True, separators=(",", ":"))}


async def careful_run(turns, calls_per_turn):
    """The run as a careful implementer writes it in plain Python."""
    model, tools, req = Model(turns, calls_per_turn), Tools(), request()
    started = time.monotonic()
    advertised = tools.schemas(req.allowed_tools)
    if set(advertised) != set(req.allowed_tools):
        raise LookupError("incomplete registry")
    validators = {}
    for capability_id in req.allowed_tools:
        descriptor = tools.capability(capability_id)
        schemas = []
        for key in ("input_schema", "output_schema"):
            schema = descriptor[key]
            cls = jsonschema.validators.validator_for(schema)
            cls.check_schema(schema)
            schemas.append(cls(schema))
        validators[capability_id] = tuple(schemas)
    tool_list = [copy.deepcopy(schema) for schema in advertised.values()]
    messages = [{"role": "system", "content": req.instructions},
                {"role": "user", "content": req.query}]
    receipts = []
    for turn in range(1, req.limits.max_turns + 1):
        left = req.limits.timeout_seconds - (time.monotonic() - started)
        reply = await awaited(model.complete(copy.deepcopy(messages), model_id=req.model_id,
                                             timeout=left, tools=tool_list), left)
        if not reply.tool_calls:
            break
        for raw in reply.tool_calls:
            if raw.capability_id not in req.allowed_tools:
                raise PermissionError(raw.capability_id)
            validators[raw.capability_id][0].validate(raw.arguments)
        messages.append({"role": "assistant", "content": reply.text or "",
                         "tool_calls": [{"id": c.call_id, "name": c.name,
                                         "arguments": copy.deepcopy(c.arguments)}
                                        for c in reply.tool_calls]})
        for raw in reply.tool_calls:
            call = dataclasses.replace(raw, arguments=copy.deepcopy(raw.arguments),
                                       request_id=req.request_id, turn=turn)
            left = req.limits.timeout_seconds - (time.monotonic() - started)
            context = ToolContext(req.request_id, req.workspace_policy, left, None, None)
            receipt = await awaited(tools.execute(call, context), left)
            if receipt.success:
                validators[call.capability_id][1].validate(receipt.output)
            receipts.append(receipt)
            messages.append(tool_message(receipt))
    await tools.cleanup(req.request_id)


async def minimal_run(turns, calls_per_turn):
    """The same calls with no checks, no events, no race."""
    model, tools, req = Model(turns, calls_per_turn), Tools(), request()
    messages = [{"role": "system", "content": req.instructions},
                {"role": "user", "content": req.query}]
    tool_list = [dict(schema) for schema in tools.schemas(req.allowed_tools).values()]
    for turn in range(1, req.limits.max_turns + 1):
        reply = await awaited(model.complete(copy.deepcopy(messages), model_id=req.model_id,
                                             timeout=TIMEOUT, tools=tool_list), TIMEOUT)
        if not reply.tool_calls:
            break
        messages.append({"role": "assistant", "content": reply.text or "",
                         "tool_calls": [{"id": c.call_id, "name": c.name,
                                         "arguments": c.arguments} for c in reply.tool_calls]})
        for raw in reply.tool_calls:
            call = dataclasses.replace(raw, request_id=req.request_id, turn=turn)
            context = ToolContext(req.request_id, req.workspace_policy, TIMEOUT, None, None)
            receipt = await awaited(tools.execute(call, context), TIMEOUT)
            messages.append(tool_message(receipt))
    await tools.cleanup(req.request_id)


LOOPS = {"executor": executor_run, "careful": careful_run, "minimal": minimal_run}
SHAPES = [(30, 4), (8, 8), (1, 1), (8, 4)]


async def round_of(shapes):
    """One round: seconds per run of every loop on every shape.

    The runs are interleaved one by one, loops and shapes taking turns, so
    whatever slows the machine for a moment falls on all of them alike.
    """
    totals = {(name, shape): 0.0 for name in LOOPS for shape in shapes}
    counts = {shape: runs_for(*shape) for shape in shapes}
    gc.collect()
    gc.disable()
    try:
        for index in range(max(counts.values())):
            for shape in shapes:
                if index >= counts[shape]:
                    continue
                for name, run in LOOPS.items():
                    began = time.thread_time()
                    await run(*shape)
                    totals[name, shape] += time.thread_time() - began
    finally:
        gc.enable()
    return {key: total / counts[key[1]] for key, total in totals.items()}


def runs_for(turns, calls_per_turn):
    return max(5, 1500 // ((turns + 1) * (calls_per_turn + 1)))


async def main(rounds):
    for run in LOOPS.values():  # warm-up (imports, caches)
        for shape in SHAPES:
            await run(*shape)
    times = {(name, shape): [] for name in LOOPS for shape in SHAPES}
    for _ in range(rounds):
        for key, seconds in (await round_of(SHAPES)).items():
            times[key].append(seconds)

    def per_call(name, index):
        return (times[name, (8, 8)][index] - times[name, (8, 4)][index]) / 32

    def ratios(name, baseline, measure):
        return [measure(name, i) / measure(baseline, i) for i in range(rounds)]

    rows = [(f"{t} turn{'s' if t > 1 else ''} x {c} call{'s' if c > 1 else ''}", (t, c))
            for t, c in SHAPES[:3]]
    print(f"executor against plain-Python loops, {rounds} interleaved rounds")
    print("  (per-round ratios executor / loop: min / median; then the ratio of medians)")
    for baseline in ("careful", "minimal"):
        print(f"  against the {baseline} loop:")
        for label, shape in rows:
            ms = statistics.median(times["executor", shape]) * 1e3
            base_ms = statistics.median(times[baseline, shape]) * 1e3
            found = ratios(
                "executor", baseline, lambda name, i, shape=shape: times[name, shape][i])
            print(f"    {label:<20} {min(found):5.2f} / {statistics.median(found):5.2f}"
                  f"   {ms / base_ms:5.2f}   (executor {ms:7.3f} ms, loop {base_ms:7.3f} ms)")
        found = ratios("executor", baseline, per_call)
        us = statistics.median(per_call("executor", i) for i in range(rounds)) * 1e6
        base_us = statistics.median(per_call(baseline, i) for i in range(rounds)) * 1e6
        print(f"    {'one more call':<20} {min(found):5.2f} / {statistics.median(found):5.2f}"
              f"   {us / base_us:5.2f}   (executor {us:7.1f} us, loop {base_us:7.1f} us)")

if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 15))
