"""Run records: fields, defaults, value semantics, immutability and the status enumeration."""

import dataclasses
import typing

import pytest

from dovrik_skill.executor import contracts as c

# record name, fields in order, number of required leading fields, documentation
RECORDS = [
    ("EventMetadata", ("correlation_id", "caller_kind", "skill_ref"), 3,
     "Caller correlation metadata attached to events."),
    ("RunLimits", ("max_turns", "max_tool_calls", "timeout_seconds", "max_output_bytes",
                   "cleanup_seconds"), 0,
     "Bounded resource and time budgets enforced by the engine."),
    ("SkillError", ("code", "message", "retryable", "details"), 2,
     "Normalized, safe error details."),
    ("SkillRunRequestData", ("request_id", "query", "skill_ref", "allowed_tools", "instructions",
                             "model_id", "limits", "metadata", "workspace_policy"), 4,
     "The normalized run request consumed by the executor."),
    ("ToolCallData", ("call_id", "capability_id", "name", "arguments", "request_id", "turn"), 3,
     "A normalized model-selected tool call."),
    ("ToolContext", ("request_id", "workspace_policy", "remaining_timeout", "cancellation_token",
                     "run_owner"), 3,
     "Immutable execution authority supplied to one admitted tool call."),
    ("ToolReceiptData", ("request_id", "call_id", "capability_id", "name", "success", "output",
                         "error", "duration_ms", "output_truncated", "provenance"), 5,
     "A typed receipt produced by one admitted tool invocation."),
    ("ModelReplyData", ("text", "tool_calls"), 0,
     "A provider-neutral reply containing text or tool calls."),
    ("SkillRunEvent", ("request_id", "sequence", "type", "terminal", "value", "timestamp",
                       "metadata"), 6, None),
    ("EvidenceData", ("kind", "value"), 2, "Typed evidence retained with a terminal result."),
    ("SkillRunResult", ("request_id", "status", "output_text", "tool_receipts", "artifacts",
                        "evidence", "turns_used", "tool_calls_made", "elapsed_ms", "error"), 3,
     "The public complete terminal result of one bounded run."),
]

REQUIRED_ARGS = {
    "EventMetadata": ("corr-1", "direct", "demo"),
    "RunLimits": (),
    "SkillError": ("tool_failed", "Tool failed."),
    "SkillRunRequestData": ("r-1", "hello", "demo", frozenset({"workspace.read@1"})),
    "ToolCallData": ("call-1", "workspace.read@1", "workspace_read"),
    "ToolContext": ("r-1", {}, 1.0),
    "ToolReceiptData": ("r-1", "call-1", "workspace.read@1", "workspace_read", True),
    "ModelReplyData": (),
    "SkillRunEvent": ("r-1", 1, "dovrik_skill.run_started", False, {"model_id": "m/x"}, 0.0),
    "EvidenceData": ("skill_ref", "demo"),
    "SkillRunResult": ("r-1", c.TerminalStatus.SUCCEEDED, "done"),
}


def build(name, **changes):
    return getattr(c, name)(*REQUIRED_ARGS[name], **changes)


@pytest.mark.parametrize("name, fields, required, doc", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_shape(name, fields, required, doc):
    record_type = getattr(c, name)
    assert dataclasses.is_dataclass(record_type)
    assert record_type.__dataclass_params__.frozen
    assert record_type.__module__ == "dovrik_skill.executor.contracts"
    assert record_type.__qualname__ == name
    assert tuple(f.name for f in dataclasses.fields(record_type)) == fields
    assert record_type.__slots__ == fields
    missing = dataclasses.MISSING
    assert [f.name for f in dataclasses.fields(record_type)
            if f.default is missing and f.default_factory is missing] == list(fields[:required])
    if doc is not None:
        assert record_type.__doc__ == doc
    instance = build(name)
    assert not hasattr(instance, "__dict__")
    typing.get_type_hints(record_type)  # declared types resolve without the module's globals


def test_declared_types():
    def types(record_type):
        return {f.name: f.type for f in dataclasses.fields(record_type)}

    assert types(c.RunLimits) == {"max_turns": int, "max_tool_calls": int,
                                  "timeout_seconds": float, "max_output_bytes": int,
                                  "cleanup_seconds": float}
    request = types(c.SkillRunRequestData)
    assert request["allowed_tools"] == frozenset[str]
    assert request["limits"] is c.RunLimits
    assert request["metadata"] == c.EventMetadata | None
    assert request["workspace_policy"] == dict[str, typing.Any]
    result = types(c.SkillRunResult)
    assert result["status"] is c.TerminalStatus
    assert result["output_text"] == str | None
    assert result["tool_receipts"] == tuple[c.ToolReceiptData, ...]
    assert result["error"] == c.SkillError | None
    assert types(c.ModelReplyData)["tool_calls"] == tuple[c.ToolCallData, ...]
    assert types(c.ToolContext)["cancellation_token"] == c.CancellationTokenProtocol | None


DEFAULTS = [
    ("RunLimits", {"max_turns": 8, "max_tool_calls": 16, "timeout_seconds": 120.0,
                   "max_output_bytes": 100000, "cleanup_seconds": 2.0}),
    ("SkillError", {"retryable": False, "details": {}}),
    ("SkillRunRequestData", {"instructions": "", "model_id": "", "limits": c.RunLimits(),
                             "metadata": None,
                             "workspace_policy": {
                                 "max_files": 100, "max_total_bytes": 10000000,
                                 "max_file_bytes": 1000000, "command_timeout_seconds": 20.0,
                                 "max_command_output_bytes": 100000,
                                 "environment_allowlist": (), "network_access": False}}),
    ("ToolCallData", {"arguments": {}, "request_id": "", "turn": 0}),
    ("ToolContext", {"cancellation_token": None, "run_owner": None}),
    ("ToolReceiptData", {"output": None, "error": None, "duration_ms": 0.0,
                         "output_truncated": False, "provenance": {}}),
    ("ModelReplyData", {"text": None, "tool_calls": ()}),
    ("SkillRunEvent", {"metadata": None}),
    ("SkillRunResult", {"tool_receipts": (), "artifacts": (), "evidence": (), "turns_used": 0,
                        "tool_calls_made": 0, "elapsed_ms": 0.0, "error": None}),
]


@pytest.mark.parametrize("name, expected", DEFAULTS, ids=[d[0] for d in DEFAULTS])
def test_defaults(name, expected):
    record = build(name)
    for field, value in expected.items():
        assert getattr(record, field) == value, field
        if isinstance(value, (int, float, str)):
            assert type(getattr(record, field)) is type(value), field


@pytest.mark.parametrize("name, field", [
    ("SkillError", "details"),
    ("SkillRunRequestData", "limits"),
    ("SkillRunRequestData", "workspace_policy"),
    ("ToolCallData", "arguments"),
    ("ToolReceiptData", "provenance"),
])
def test_mutable_defaults_are_made_per_record(name, field):
    first, second = build(name), build(name)
    assert getattr(first, field) == getattr(second, field)
    assert getattr(first, field) is not getattr(second, field)


def test_positional_construction_follows_field_order():
    call = c.ToolCallData("call-1", "cap@1", "tool", {"a": 1}, "r-1", 3)
    assert call.arguments == {"a": 1} and call.request_id == "r-1" and call.turn == 3
    assert c.RunLimits() == c.RunLimits(8, 16, 120.0, 100000, 2.0)
    assert hash(c.RunLimits()) == hash(c.RunLimits(8, 16, 120.0, 100000, 2.0))


@pytest.mark.parametrize("make", [
    lambda: c.SkillRunResult("r-1", c.TerminalStatus.FAILED),  # output_text is required
    lambda: c.EvidenceData("a", "b", "c"),  # one positional too many
    lambda: c.EvidenceData("a", "b", kind="c"),  # field given twice
    lambda: c.RunLimits(max_steps=3),  # names no field
    lambda: c.ToolCallData(call_id="x", name="n"),
], ids=["missing", "surplus", "repeated", "unknown", "missing-keyword"])
def test_bad_construction_raises_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("name", [r[0] for r in RECORDS])
def test_fields_cannot_be_assigned_or_deleted(name):
    record = build(name)
    fields = [f.name for f in dataclasses.fields(record)]
    before = [getattr(record, f) for f in fields]
    for field in fields:
        with pytest.raises(dataclasses.FrozenInstanceError, match=repr(field)):
            setattr(record, field, 1)
        with pytest.raises(dataclasses.FrozenInstanceError, match=repr(field)):
            delattr(record, field)
    # The host's frozen slotted dataclasses refuse other names with an
    # AttributeError or, on some 3.13 releases, a TypeError.
    with pytest.raises((AttributeError, TypeError)):
        record.extra = 1
    assert [getattr(record, f) for f in fields] == before


def test_equality_is_by_type_and_value():
    assert c.EvidenceData("skill_ref", "x") == c.EvidenceData("skill_ref", "x")
    assert hash(c.EvidenceData("skill_ref", "x")) == hash(c.EvidenceData("skill_ref", "x"))
    assert c.EvidenceData("skill_ref", "x") != ("skill_ref", "x")
    assert c.EvidenceData("skill_ref", "x") != {"kind": "skill_ref", "value": "x"}
    assert c.EvidenceData("skill_ref", "x") != c.EvidenceData("skill_ref", "y")
    # Frozen data equals plain data holding the same items.
    assert c.SkillError("c", "m", False, {"a": [1]}) == c.SkillError("c", "m", False, {"a": (1,)})
    assert build("SkillRunRequestData") == c.SkillRunRequestData(
        "r-1", "hello", "demo", {"workspace.read@1"})


def test_records_have_no_ordering():
    with pytest.raises(TypeError):
        c.RunLimits() < c.RunLimits()  # noqa: B015
    with pytest.raises(TypeError):
        c.EvidenceData("a", "b") >= c.EvidenceData("a", "b")  # noqa: B015


@pytest.mark.parametrize("name, hashable", [
    ("EventMetadata", True), ("RunLimits", True), ("EvidenceData", True),
    ("ModelReplyData", True), ("SkillRunResult", True),
    ("SkillError", False), ("SkillRunRequestData", False), ("ToolCallData", False),
    ("ToolContext", False), ("ToolReceiptData", False), ("SkillRunEvent", False),
])
def test_hash_is_defined_only_without_frozen_mappings(name, hashable):
    record = build(name)
    if hashable:
        assert hash(record) == hash(build(name))
    else:
        with pytest.raises(TypeError):
            hash(record)


def test_hash_fails_through_nested_records():
    receipt = build("ToolReceiptData")
    with pytest.raises(TypeError):
        hash(c.SkillRunResult("r-1", c.TerminalStatus.SUCCEEDED, "ok", (receipt,)))


def test_text_form_names_the_primary_type():
    assert repr(c.EvidenceData("skill_ref", "x")) == "EvidenceData(kind='skill_ref', value='x')"
    assert repr(c.RunLimits()) == (
        "RunLimits(max_turns=8, max_tool_calls=16, timeout_seconds=120.0, "
        "max_output_bytes=100000, cleanup_seconds=2.0)")
    event = c.SkillEventData("r", 1, "t", True, None, 0.0)
    assert repr(event).startswith("SkillRunEvent(request_id='r', sequence=1,")
    result = c.SkillRunResultData("r", c.TerminalStatus.FAILED, None)
    assert repr(result).startswith("SkillRunResult(request_id='r', status=")


def test_second_names_are_the_same_types():
    assert c.SkillEventData is c.SkillRunEvent
    assert c.SkillRunResultData is c.SkillRunResult
    assert c.SkillEventData("r", 1, "t", False, 1, 0.0) == c.SkillRunEvent("r", 1, "t", False, 1, 0.0)


def test_replace_builds_a_new_record_and_refreezes():
    call = c.ToolCallData("call-1", "cap@1", "tool", {"path": "a"})
    stamped = dataclasses.replace(call, request_id="r-9", turn=2, arguments={"path": ["b"]})
    assert (stamped.call_id, stamped.capability_id, stamped.name) == ("call-1", "cap@1", "tool")
    assert (stamped.request_id, stamped.turn) == ("r-9", 2)
    assert type(stamped.arguments) is c._FrozenDict
    assert stamped.arguments == {"path": ("b",)}
    assert (call.request_id, call.turn, call.arguments) == ("", 0, {"path": "a"})


def test_terminal_status():
    assert [(m.name, m.value) for m in c.TerminalStatus] == [
        ("SUCCEEDED", "succeeded"), ("POLICY_DENIED", "policy_denied"),
        ("MODEL_ERROR", "model_error"), ("TOOL_ERROR", "tool_error"), ("TIMEOUT", "timeout"),
        ("CANCELLED", "cancelled"), ("FAILED", "failed")]
    assert c.TerminalStatus("timeout") is c.TerminalStatus.TIMEOUT
    assert c.TerminalStatus["CANCELLED"] is c.TerminalStatus.CANCELLED
    assert c.TerminalStatus.SUCCEEDED == "succeeded"
    assert hash(c.TerminalStatus.SUCCEEDED) == hash("succeeded")
    assert isinstance(c.TerminalStatus.FAILED, str)
    assert {"failed": 1}[c.TerminalStatus.FAILED] == 1
    assert c.TerminalStatus.__doc__ == "Terminal outcomes frozen by the architecture contract."
    with pytest.raises(ValueError):
        c.TerminalStatus("finished")


def test_default_workspace_policy_copies():
    assert list(c._DEFAULT_WORKSPACE_POLICY.items()) == [
        ("max_files", 100), ("max_total_bytes", 10000000), ("max_file_bytes", 1000000),
        ("command_timeout_seconds", 20.0), ("max_command_output_bytes", 100000),
        ("environment_allowlist", []), ("network_access", False)]
    first = c._default_workspace_policy()
    assert type(first) is dict and first == c._DEFAULT_WORKSPACE_POLICY
    first["environment_allowlist"].append("HOME")
    first["max_files"] = 1
    assert c._default_workspace_policy()["environment_allowlist"] == []
    assert c._DEFAULT_WORKSPACE_POLICY["environment_allowlist"] == []
    assert c._DEFAULT_WORKSPACE_POLICY["max_files"] == 100
    assert c._default_workspace_policy.__doc__.endswith(
        "Return the complete schema-compatible low-code workspace policy.")
    a, b = build("SkillRunRequestData"), build("SkillRunRequestData")
    assert a.workspace_policy == b.workspace_policy
    assert a.workspace_policy is not b.workspace_policy
