"""The values of tool-call and tool-result events against their records.

Each event's value (the terminal one: {"result": result.to_wire()}) must be
exactly what the event record's construction step makes of the wire form: the same keys in the same order,
frozen mappings and tuples where the wire form has dicts and lists. A record
class whose methods were replaced is served by the replacements.
"""

import json

from dovrik_skill.executor import SkillExecutor, ToolCallData, ToolReceiptData
from dovrik_skill.executor.contracts import SkillRunEvent, SkillRunResult, _freeze_json

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    reply,
    run_request,
    tool_call,
)


def typed(value):
    """The value with every container's exact type and key order spelled out."""
    if isinstance(value, dict):
        return (type(value).__name__, [(key, typed(item)) for key, item in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(item) for item in value])
    return (type(value).__name__, value)


def nested_output(call, context):
    return {"rows": [{"x": 1.0, "y": [2, (3, 4.5)]}, None], "text": "snow \u2603",
            "whole": 2.0, "big": 2 ** 70, "flag": False, "empty": {}}


async def run_with(handler, *arguments):
    calls = [tool_call(f"c{i}", **args) for i, args in enumerate(arguments)]
    model = ScriptedModel(reply("go", *calls), reply("done"))
    items = await collect(SkillExecutor(model, ScriptedTools(capability(handler=handler)))
                          .run(run_request()))
    return items[:-1], items[-1]


async def test_event_values_are_the_frozen_wire_forms_of_their_records():
    events, result = await run_with(
        nested_output, {"n": 1}, {"tree": {"a": [1, [2.5, None]], "b": ()}, "t": (1, "x")})
    calls = [e for e in events if e.type == "dovrik_skill.tool_call"]
    results = [e for e in events if e.type == "dovrik_skill.tool_result"]
    assert len(calls) == len(results) == len(result.tool_receipts) == 2
    for event in calls:
        wire = event.to_wire()["value"]
        call = ToolCallData(wire["call_id"], wire["capability_id"], wire["name"],
                            wire["arguments"], wire["request_id"], wire["turn"])
        assert typed(event.value) == typed(_freeze_json(call.to_wire()))
    for event, receipt in zip(results, result.tool_receipts):
        assert typed(event.value) == typed(_freeze_json(receipt.to_wire()))
    terminal = events[-1]
    assert terminal.terminal
    assert typed(terminal.value) == typed(_freeze_json({"result": result.to_wire()}))


async def test_a_replaced_event_step_is_given_the_plain_wire_forms(monkeypatch):
    seen = []
    original_step = SkillRunEvent.__post_init__

    def recording_step(self):
        seen.append((self.type, typed(self.value)))
        original_step(self)

    monkeypatch.setattr(SkillRunEvent, "__post_init__", recording_step)
    events, result = await run_with(nested_output, {"n": 1, "tree": {"a": [1, 2]}})
    call_value = next(value for kind, value in seen if kind == "dovrik_skill.tool_call")
    result_value = next(value for kind, value in seen if kind == "dovrik_skill.tool_result")
    assert call_value == typed(events[1].to_wire()["value"])
    assert result_value == typed(result.tool_receipts[0].to_wire())


async def test_replaced_record_methods_are_used(monkeypatch):
    steps = []
    original_step = SkillRunEvent.__post_init__
    original_wire = ToolReceiptData.to_wire

    def counted_step(self):
        steps.append(self.type)
        original_step(self)

    def marked_wire(self):
        return {**original_wire(self), "marked": [1, 2]}

    def marked_result_wire(self):
        return {**original_result_wire(self), "marked": True}

    original_result_wire = SkillRunResult.to_wire
    monkeypatch.setattr(SkillRunEvent, "__post_init__", counted_step)
    monkeypatch.setattr(ToolReceiptData, "to_wire", marked_wire)
    monkeypatch.setattr(SkillRunResult, "to_wire", marked_result_wire)
    events, result = await run_with(nested_output, {"n": 1})
    assert events[-1].value["result"]["marked"] is True
    assert steps == [event.type for event in events]
    (tool_result,) = [e for e in events if e.type == "dovrik_skill.tool_result"]
    assert tool_result.value["marked"] == (1, 2)
    assert typed(tool_result.value) == typed(_freeze_json(marked_wire(result.tool_receipts[0])))


async def test_a_replaced_record_field_is_read_through_the_class(monkeypatch):
    slot = ToolReceiptData.__dict__["output_truncated"]

    class ReadsTrue:
        def __get__(self, record, owner=None):
            return self if record is None else True

        def __set__(self, record, value):
            slot.__set__(record, value)

    monkeypatch.setattr(ToolReceiptData, "output_truncated", ReadsTrue())
    model = ScriptedModel(reply("go", tool_call("c1", n=1)), reply("done"))
    items = await collect(SkillExecutor(model, ScriptedTools(capability())).run(run_request()))
    (tool_result,) = [i for i in items if getattr(i, "type", "") == "dovrik_skill.tool_result"]
    assert tool_result.value["output_truncated"] is True
    (tool_message,) = [m for m in model.turns[1].messages if m["role"] == "tool"]
    assert json.loads(tool_message["content"])["output_truncated"] is True
