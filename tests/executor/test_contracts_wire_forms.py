"""Wire projections of the run records, duration rounding, timestamps and derived properties."""

import json
import math
import random
import struct

import pytest

from dovrik_skill.executor import contracts as c

TS = c.TerminalStatus


@pytest.fixture
def receipt():
    return c.ToolReceiptData(
        "r-1", "call-1", "workspace.read@1", "workspace_read", False,
        output={"text": "x", "lines": [1, 2], "odd": {1, 2}, "nan": math.nan},
        error=c.SkillError("tool_failed", "Tool failed.", True, {"why": ["a"]}),
        duration_ms=12.3456, output_truncated=True,
        provenance={"skill_ref": "demo", "source_kind": "caller", "source_id": "x",
                    "workspace_id": None, "sandbox_backend": None})


def test_error_and_call_wire_forms():
    error = c.SkillError("tool_failed", "Tool failed.", details={"k": (1, b"x")})
    assert error.to_wire() == {"code": "tool_failed", "message": "Tool failed.",
                               "retryable": False, "details": {"k": [1, None]}}
    call = c.ToolCallData("call-1", "cap@1", "tool", {"a": [1]}, "r-1", 2)
    wire = call.to_wire()
    assert list(wire) == ["request_id", "turn", "call_id", "capability_id", "name", "arguments"]
    assert wire == {"request_id": "r-1", "turn": 2, "call_id": "call-1", "capability_id": "cap@1",
                    "name": "tool", "arguments": {"a": [1]}}


def test_receipt_wire_form(receipt):
    wire = receipt.to_wire()
    assert list(wire) == ["request_id", "call_id", "capability_id", "name", "success", "output",
                          "error", "duration_ms", "output_truncated", "provenance"]
    assert wire["output"] == {"text": "x", "lines": [1, 2], "odd": None, "nan": None}
    assert wire["error"] == {"code": "tool_failed", "message": "Tool failed.", "retryable": True,
                             "details": {"why": ["a"]}}
    assert wire["duration_ms"] == 12.346 and wire["output_truncated"] is True
    assert type(wire["provenance"]) is dict and wire["provenance"]["workspace_id"] is None
    assert c.ToolReceiptData("r", "c", "x", "n", True).to_wire()["error"] is None
    json.dumps(wire, allow_nan=False)


@pytest.mark.parametrize("duration, written", [
    (12.3456, 12.346),
    (1.0005, 1.0),  # stored slightly below the decimal halfway point
    (0.0625, 0.062),  # exact halfway: to the even digit
    (0.1875, 0.188),
    (7, 7),
    (0.0, 0.0),
])
def test_durations_round_to_three_decimals(duration, written):
    receipt_wire = c.ToolReceiptData("r", "c", "x", "n", True, duration_ms=duration).to_wire()
    result_wire = c.SkillRunResult("r", TS.FAILED, None, elapsed_ms=duration).to_wire()
    for value in (receipt_wire["duration_ms"], result_wire["usage"]["elapsed_ms"]):
        assert value == written and type(value) is type(written)


def test_non_finite_durations_are_not_nulled():
    wire = c.ToolReceiptData("r", "c", "x", "n", True, duration_ms=math.inf).to_wire()
    assert wire["duration_ms"] == math.inf
    assert math.isnan(c.SkillRunResult("r", TS.FAILED, None, elapsed_ms=math.nan)
                      .to_wire()["usage"]["elapsed_ms"])


@pytest.mark.parametrize("epoch, text", [
    (0, "1970-01-01T00:00:00Z"),
    (0.0, "1970-01-01T00:00:00Z"),
    (1.5, "1970-01-01T00:00:01.500000Z"),
    (0.0000006, "1970-01-01T00:00:00.000001Z"),
    (0.0000005, "1970-01-01T00:00:00Z"),  # half a microsecond rounds to even
    (0.0000015, "1970-01-01T00:00:00.000002Z"),
    (0.9999996, "1970-01-01T00:00:01Z"),
    (1700000000.25, "2023-11-14T22:13:20.250000Z"),
])
def test_timestamps(epoch, text):
    assert c._iso_utc(epoch) == text
    assert c.SkillRunEvent("r", 1, "t", False, None, epoch).to_wire()["timestamp"] == text


def test_event_wire_form_with_and_without_metadata():
    event = c.SkillRunEvent("r-1", 3, "dovrik_skill.tool_call", False,
                            {"call": {"arguments": (1,)}}, 1.5)
    wire = event.to_wire()
    assert event.event_id == "r-1:3"
    assert list(wire) == ["contract_version", "event_id", "request_id", "sequence", "timestamp",
                          "type", "terminal", "value"]
    assert wire == {"contract_version": "1.0", "event_id": "r-1:3", "request_id": "r-1",
                    "sequence": 3, "timestamp": "1970-01-01T00:00:01.500000Z",
                    "type": "dovrik_skill.tool_call", "terminal": False,
                    "value": {"call": {"arguments": [1]}}}
    with_metadata = c.SkillRunEvent("r-1", 1, "t", True, None, 0.0,
                                    c.EventMetadata("corr", "direct", "demo"))
    wire = with_metadata.to_wire()
    assert list(wire)[-1] == "metadata"
    assert wire["metadata"] == {"correlation_id": "corr", "caller_kind": "direct",
                                "skill_ref": "demo"}
    assert list(wire["metadata"]) == ["correlation_id", "caller_kind", "skill_ref"]
    assert c.SkillRunEvent(7, 2.5, "t", False, None, 0).event_id == "7:2.5"


def test_result_wire_form(receipt):
    result = c.SkillRunResult(
        "r-1", TS.TOOL_ERROR, None, [receipt], [{"path": "a", "tags": ("x",)}],
        [c.EvidenceData("skill_ref", "demo")], 2, 1, 1234.56789,
        c.SkillError("tool_failed", "Tool failed."))
    wire = result.to_wire()
    assert list(wire) == ["contract_version", "request_id", "status", "output_text",
                          "tool_receipts", "artifacts", "evidence", "usage", "error"]
    assert wire["contract_version"] == "1.0"
    assert wire["status"] == "tool_error" and type(wire["status"]) is str
    assert wire["tool_receipts"] == [receipt.to_wire()]
    assert wire["artifacts"] == [{"path": "a", "tags": ["x"]}]
    assert wire["evidence"] == [{"kind": "skill_ref", "value": "demo"}]
    assert wire["usage"] == {"turns": 2, "tool_calls": 1, "elapsed_ms": 1234.568}
    assert list(wire["usage"]) == ["turns", "tool_calls", "elapsed_ms"]
    assert wire["error"]["code"] == "tool_failed"
    json.loads(json.dumps(wire, allow_nan=False))
    empty = c.SkillRunResult("r-2", TS.SUCCEEDED, "done").to_wire()
    assert (empty["output_text"], empty["tool_receipts"], empty["error"]) == ("done", [], None)


def test_wire_forms_are_detached(receipt):
    result = c.SkillRunResult("r-1", TS.SUCCEEDED, "ok", [receipt], [{"a": [1]}])
    wire = result.to_wire()
    wire["tool_receipts"][0]["output"]["lines"].append(3)
    wire["artifacts"][0]["a"].append(2)
    wire["usage"]["turns"] = 99
    again = result.to_wire()
    assert again["tool_receipts"][0]["output"]["lines"] == [1, 2]
    assert again["artifacts"][0]["a"] == [1]
    assert again["usage"]["turns"] == 0
    assert result.artifacts[0]["a"] == (1,)
    assert receipt.output["lines"] == (1, 2)


class _Plain:
    """An object without the attributes a projection reads."""


@pytest.mark.parametrize("project, error", [
    (lambda: c.SkillRunResult("r", "succeeded", "ok").to_wire(), AttributeError),
    (lambda: c.SkillRunResult("r", TS.FAILED, None, error=_Plain()).to_wire(), AttributeError),
    (lambda: c.SkillRunResult("r", TS.FAILED, None, (_Plain(),)).to_wire(), AttributeError),
    (lambda: c.SkillRunResult("r", TS.FAILED, None, evidence=(_Plain(),)).to_wire(),
     AttributeError),
    (lambda: c.SkillRunResult("r", TS.FAILED, None, elapsed_ms="1").to_wire(), TypeError),
    (lambda: c.ToolReceiptData("r", "c", "x", "n", True, duration_ms=None).to_wire(), TypeError),
    (lambda: c.SkillRunEvent("r", 1, "t", False, None, 0.0, _Plain()).to_wire(), AttributeError),
    (lambda: c.SkillRunEvent("r", 1, "t", False, None, "soon").to_wire(), TypeError),
], ids=["plain-status", "error", "receipt", "evidence", "elapsed", "duration", "metadata",
        "timestamp"])
def test_projection_fails_on_unsuitable_fields(project, error):
    with pytest.raises(error):
        project()


def test_duck_typed_nested_records_are_projected():
    class Receipt:
        def to_wire(self):
            return {"custom": True}

    result = c.SkillRunResult("r", TS.FAILED, None, (Receipt(),))
    assert result.to_wire()["tool_receipts"] == [{"custom": True}]


@pytest.mark.parametrize("status, succeeded", [
    (TS.SUCCEEDED, True), ("succeeded", True), (TS.FAILED, False), ("failed", False),
    (None, False)])
def test_succeeded(status, succeeded):
    assert c.SkillRunResult("r", status, None).succeeded is succeeded


@pytest.mark.parametrize("text, calls, empty", [
    (None, (), True), ("", (), True), (" ", (), False), ("answer", (), False),
    (None, (c.ToolCallData("c", "cap@1", "n"),), False), (None, [], True)])
def test_is_empty(text, calls, empty):
    assert c.ModelReplyData(text, calls).is_empty is empty


def test_derived_properties_are_read_only():
    # Refused with AttributeError or, by the host's frozen slotted dataclasses
    # of some 3.13 releases, TypeError.
    reply = c.ModelReplyData()
    with pytest.raises((AttributeError, TypeError)):
        reply.is_empty = False
    event = c.SkillRunEvent("r", 1, "t", False, None, 0.0)
    with pytest.raises((AttributeError, TypeError)):
        event.event_id = "x"
    assert reply.is_empty is True and event.event_id == "r:1"
    assert "is_empty" not in [f for f in c.ModelReplyData.__dataclass_fields__]
    assert c.SkillRunEvent.event_id.__doc__ == "Stable event identity derived from run and sequence."
    assert c.SkillRunResult.succeeded.__doc__ == "Whether execution reached an approved final response."
    assert c.ModelReplyData.is_empty.__doc__ == "Whether the adapter returned neither text nor calls."


def test_durations_round_as_the_host_rounds_them():
    rng = random.Random(1313)
    durations = [0.0005, 0.0015, 2.675, 1e-320, -0.0004, -0.0625, 123456.78951, 1e22,
                 1.7976931348623157e308, 5e-324, 0.1 + 0.2, 999.9995, 0.9995]
    durations += [k / 16 for k in range(1, 64, 2)]  # exact halfway points
    durations += [rng.uniform(0, 10_000) for _ in range(400)]
    durations += [rng.uniform(-1, 1) * 10 ** rng.randint(-12, 30) for _ in range(400)]
    durations += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
                  for _ in range(400)]
    for duration in durations:
        written = c.ToolReceiptData("r", "c", "x", "n", True,
                                    duration_ms=duration).to_wire()["duration_ms"]
        expected = round(duration, 3)
        assert (written == expected and math.copysign(1, written) == math.copysign(1, expected)
                or math.isnan(written) and math.isnan(expected)), duration
