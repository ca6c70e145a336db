"""The executor's synchronous checks: request validation, owned JSON and
digests, descriptors, receipt validation and call admission."""

import math
import types

import pytest

from dovrik_skill.executor import (
    EventMetadata,
    RunLimits,
    SkillError,
    SkillRunRequestData,
    ToolCallData,
)
from dovrik_skill.executor import engine
from dovrik_skill.executor.engine import SkillExecutor

from support.scripted_runtimes import (
    ScriptedTools,
    capability,
    receipt_for,
    run_request,
    schema_digest,
    tool_call,
)


# ------------------------------------------------------------------ vocabulary

def test_vocabulary():
    assert len(engine._ERROR_CODES) == 34
    assert {"workspace_busy", "tool_not_allowed"} <= engine._ERROR_CODES
    assert not {"cancelled", "provider_error"} & engine._ERROR_CODES
    assert engine._CALL_ID_PATTERN.fullmatch("a" * 256)
    assert not engine._CALL_ID_PATTERN.fullmatch("a" * 257)
    assert engine.logger.name == "dovrik_skill.executor.engine"
    failure = engine._TerminalFailure("failed", SkillError("model_empty", "The model returned an empty reply."))
    assert str(failure) == "The model returned an empty reply."
    assert isinstance(engine._PolicyDenied("policy_denied", SkillError("x", "y")),
                      engine._TerminalFailure)
    assert engine._RunCancelled().scheduled is False
    assert engine._RunCancelled(scheduled=True).scheduled is True
    assert str(engine._RunCancelled()) == ""


# ------------------------------------------------------------ request checks

def policy(**changes):
    base = dict(run_request().workspace_policy)
    base["environment_allowlist"] = list(base["environment_allowlist"])
    base.update(changes)
    return base


class RaisingCompare(float):
    def __gt__(self, other):
        raise RuntimeError("no comparison")

    __le__ = __lt__ = __ge__ = __gt__


class RaisingHashName(str):
    def __hash__(self):
        raise RuntimeError("no hash")


REQUEST_CASES = [
    ({"request_id": "", "limits": RunLimits(max_turns=0)}, "The request ID must be a non-empty string."),
    ({"query": " "}, None),
    ({"skill_ref": 3}, "The Skill reference must be a non-empty string."),
    ({"model_id": "a/b/c"}, None),
    ({"model_id": "/b"}, "The model ID must have a provider/name form."),
    ({"model_id": "a/\n"}, "The model ID must have a provider/name form."),
    ({"instructions": None}, "Instructions must be a string."),
    ({"workspace_policy": policy(extra=1)}, "Workspace policy must be an object."),
    ({"workspace_policy": policy(network_access=0)}, "Workspace policy must be an object."),
    ({"workspace_policy": policy(environment_allowlist=["A", "A"])}, "Workspace policy must be an object."),
    ({"workspace_policy": policy(environment_allowlist=["_"], max_files=10000,
                                 max_command_output_bytes=20000000)}, None),
    ({"workspace_policy": policy(max_files=10001)}, "Workspace policy must be an object."),
    ({"workspace_policy": policy(command_timeout_seconds=True)}, "Workspace policy must be an object."),
    ({"allowed_tools": ["demo.echo@1"]}, "Allowed capabilities contain an invalid identifier."),
    ({"allowed_tools": {"demo.echo@1"}}, None),
    ({"allowed_tools": frozenset({"demo.echo@01"})}, "Allowed capabilities contain an invalid identifier."),
    ({"limits": RunLimits(max_turns=33)}, "Run limits contain an invalid integer bound."),
    ({"limits": RunLimits(max_turns=8.0)}, "Run limits contain an invalid integer bound."),
    ({"limits": RunLimits(max_tool_calls=0, max_turns=32, max_output_bytes=10000000)}, None),
    ({"limits": RunLimits(timeout_seconds=3600.5)}, "Run limits contain an invalid time bound."),
    ({"limits": RunLimits(timeout_seconds=math.nan)}, "Run limits contain an invalid time bound."),
    ({"limits": RunLimits(timeout_seconds=True)}, "Run limits contain an invalid time bound."),
    ({"limits": RunLimits(timeout_seconds=60, cleanup_seconds=1e9)}, None),
    ({"limits": RunLimits(cleanup_seconds=-0.5)}, "Run limits contain an invalid time bound."),
    ({"metadata": EventMetadata("c", "Direct", "x")}, "Event metadata is invalid."),
    ({"metadata": EventMetadata("c", "zaro", "another-skill")}, None),
    # Bounds are judged on their numbers: a subclass's comparisons never run.
    ({"limits": RunLimits(timeout_seconds=RaisingCompare(5.0))}, None),
    ({"limits": RunLimits(cleanup_seconds=RaisingCompare(-1.0))}, "Run limits contain an invalid time bound."),
    ({"workspace_policy": policy(command_timeout_seconds=RaisingCompare(3600.5))},
     "Workspace policy must be an object."),
    ({"workspace_policy": policy(environment_allowlist=[RaisingHashName("PATH")])},
     "Workspace policy must be an object."),
]


@pytest.mark.parametrize("changes, message", REQUEST_CASES)
def test_request_validation(changes, message):
    error = SkillExecutor._validate_request(run_request(**changes))
    if message is None:
        assert error is None
    else:
        assert (error.code, error.message, error.retryable, dict(error.details)) == (
            "invalid_request", message, False, {})


def test_safe_request_of_a_foreign_value_has_every_placeholder():
    safe = SkillExecutor._safe_request(object())
    assert (safe.request_id, safe.query, safe.skill_ref, safe.model_id) == (
        "invalid-request", "invalid request", "unknown", "invalid/model")
    assert safe.allowed_tools == frozenset() and safe.metadata is None
    assert safe.limits == RunLimits() and safe.instructions == ""
    assert SkillExecutor._validate_request(safe) is None


def test_safe_request_keeps_what_is_sound():
    bad_ids = run_request(allowed=("demo.echo@1", "Bad@1"))
    assert SkillExecutor._safe_request(bad_ids).allowed_tools == frozenset()
    bad_limits = run_request(limits=RunLimits(max_turns=0))
    safe = SkillExecutor._safe_request(bad_limits)
    assert safe.limits == RunLimits()
    assert (safe.request_id, safe.metadata, safe.allowed_tools) == (
        bad_limits.request_id, bad_limits.metadata, bad_limits.allowed_tools)
    assert SkillExecutor._safe_request(run_request(workspace_policy=[1])).workspace_policy == {}


# ------------------------------------------------------ owned JSON and digests

def test_canonical_values_and_owned_copies():
    assert engine._canonical_json(True) is True
    assert engine._canonical_json([2.0, -0.0, 1.5, (1,)]) == [2, 0, 1.5, [1]]
    assert type(engine._canonical_json(types.MappingProxyType({"a": 1}))) is dict
    with pytest.raises(ValueError, match="non-finite JSON number"):
        engine._canonical_json(math.inf)
    with pytest.raises(ValueError, match="value is not a JSON object"):
        engine._owned_mapping([1])
    with pytest.raises(ValueError, match="value is not JSON-compatible"):
        engine._owned_mapping({"a": {1}})
    assert engine._json_compatible({1: "x"}) and not engine._json_compatible({1: "x", "a": 1})
    assert engine._wire_size({"b": "é", "a": "\U0001F600"}) == len('{"a":"","b":""}') + 12 + 6


def test_schema_digest_is_canonical():
    input_schema = {"type": "object", "required": ("n",),
                    "properties": {"n": {"type": "integer", "minimum": 1.0, "maximum": 2.5}}}
    output_schema = {"type": "object", "description": "Größe\t-0"}
    digest = engine._schema_digest(input_schema, output_schema)
    assert digest == schema_digest(input_schema, output_schema)
    assert digest == engine._schema_digest({**input_schema, "required": ["n"]}, output_schema)
    assert engine._schema_digest({"x": 1}, {}) == engine._schema_digest({"x": 1.0}, {})
    assert engine._schema_digest({"x": 1}, {}) != engine._schema_digest({"x": True}, {})


# ---------------------------------------------------------------- descriptors

def descriptor(**changes):
    base = capability().descriptor
    base = {**base, "source": dict(base["source"]), "effects": dict(base["effects"])}
    for key, value in changes.items():
        if key in base["effects"]:
            base["effects"][key] = value
        elif key in ("kind", "id"):
            base["source"][key] = value
        else:
            base[key] = value
    return base


DESCRIPTOR_CASES = [
    ({}, True),
    ({"name": "a" * 65}, False),
    ({"name": "1tool"}, False),
    ({"capability_id": "demo.other@1"}, False),
    ({"schema_sha256": capability().descriptor["schema_sha256"].upper()}, False),
    ({"id": ""}, False),
    ({"network_access": 0}, False),
    ({"retry": "idempotency_key"}, False),
    ({"retry": "idempotency_key", "idempotency": "key_required"}, True),
    ({"sandbox": "required"}, False),
    ({"cancellation": "hard_deadline"}, False),
    ({"kind": "builtin_workspace", "cancellation": "cooperative", "sandbox": "required"}, False),
    ({"kind": "mcp", "sandbox": "required", "network_access": True}, True),
    ({"input_schema": {"type": 12}}, False),
]


@pytest.mark.parametrize("changes, valid", DESCRIPTOR_CASES)
def test_descriptor_validity(changes, valid):
    assert SkillExecutor._descriptor_valid(descriptor(**changes), "demo.echo@1") is valid


def test_advertised_schema_checks():
    schema = capability().schema()
    assert SkillExecutor._advertised_schema_valid("demo.echo@1", schema)
    assert not SkillExecutor._advertised_schema_valid("demo.echo@2", schema)
    assert not SkillExecutor._advertised_schema_valid("demo.echo@1", {**schema, "extra": 1})
    assert not SkillExecutor._advertised_schema_valid("demo.echo@1", {**schema, "name": "bad-name"})
    assert SkillExecutor._schema_matches_descriptor(schema, descriptor(effects="ignored"))


def test_descriptor_fetch_is_defensive():
    class Registry:
        def capability(self, capability_id):
            if capability_id == "raise@1":
                raise KeyError(capability_id)
            return [] if capability_id == "list@1" else {"ok": True}

    executor = SkillExecutor(None, Registry())
    assert executor._descriptor_for("raise@1") is None
    assert executor._descriptor_for("list@1") is None
    assert executor._descriptor_for("any@1") == {"ok": True}


# ---------------------------------------------------------- receipt validation

CAP = capability()
WORKSPACE = capability("workspace.read@1", "workspace_read", kind="builtin_workspace",
                       source_id="dovrik-skill.workspace")
CALL = ToolCallData("c1", "demo.echo@1", "echo", {}, "run-1", 1)
WORKSPACE_CALL = ToolCallData("c1", "workspace.read@1", "workspace_read", {}, "run-1", 1)
GOOD_ERROR = SkillError("tool_failed", "no")

RECEIPT_DOWNGRADES = [
    ({"success": 1}, "The tool receipt scalar fields are invalid."),
    ({"output_truncated": 0}, "The tool receipt scalar fields are invalid."),
    ({"duration_ms": -1}, "The tool receipt duration is invalid."),
    ({"duration_ms": "5"}, "The tool receipt duration is invalid."),
    ({"duration_ms": math.nan, "error": SkillError("nope", "x"), "success": False},
     "The tool receipt duration is invalid."),
    ({"error": SkillError("cancelled", "x"), "success": False}, "The tool receipt error is invalid."),
    ({"error": SkillError("tool_failed", "x", 0), "success": False}, "The tool receipt error is invalid."),
    ({"error": SkillError("tool_failed", "x", False, {"v": math.nan}), "success": False},
     "The tool receipt error is invalid."),
    ({"error": GOOD_ERROR}, "A successful receipt cannot contain an error."),
]


@pytest.mark.parametrize("changes, message", RECEIPT_DOWNGRADES)
def test_receipt_downgrades(changes, message):
    received = receipt_for(CALL, CAP, output={"ok": 1}, **changes)
    kept = SkillExecutor(None, None)._validate_receipt(received, CALL, "demo-skill", 1000,
                                                        CAP.descriptor)
    assert kept.success is False and kept.output is None
    assert (kept.error.code, kept.error.message) == ("capability_output_invalid", message)
    if "duration_ms" in changes:
        assert kept.duration_ms == 0.0


RECEIPT_TERMINALS = [
    ("not a receipt", "The tool receipt has an invalid type."),
    ({"call_id": "c2"}, "The tool receipt identity is invalid."),
    ({"success": False}, "A failed receipt must contain an error."),
    ({"provenance": {"skill_ref": "demo-skill"}}, "The tool receipt provenance is invalid."),
    ({"provenance": {**receipt_for(CALL, CAP).provenance, "skill_ref": "other"}},
     "The tool receipt provenance is invalid."),
    ({"provenance": {**receipt_for(CALL, CAP).provenance, "workspace_id": "ws"}},
     "The tool receipt provenance is invalid."),
    ({"output": {"s": {1}}}, "The tool output is not JSON-compatible."),
]


@pytest.mark.parametrize("changes, message", RECEIPT_TERMINALS)
def test_receipt_defects_that_end_the_run(changes, message):
    received = changes if isinstance(changes, str) else receipt_for(CALL, CAP, **{"output": {}, **changes})
    with pytest.raises(engine._TerminalFailure) as caught:
        SkillExecutor(None, None)._validate_receipt(received, CALL, "demo-skill", 1000,
                                                     CAP.descriptor)
    assert str(caught.value.status.value) == "tool_error"
    assert caught.value.error.message == message


def test_receipt_output_budget_and_schema():
    executor = SkillExecutor(None, None)
    output = {"k": "v" * 10}
    size = engine._wire_size(output)
    exact = receipt_for(CALL, CAP, output=output)
    assert executor._validate_receipt(exact, CALL, "demo-skill", size, CAP.descriptor) is exact
    over = executor._validate_receipt(exact, CALL, "demo-skill", size - 1, CAP.descriptor)
    assert over.output_truncated is True and dict(over.error.details) == {"limit_bytes": size - 1}

    strict = capability(output_schema={"type": "object", "required": ["x"]})
    mismatch = executor._validate_receipt(receipt_for(CALL, strict, output={}), CALL,
                                          "demo-skill", 1000, strict.descriptor)
    assert mismatch.error.message == "The tool output does not match its registered output schema."

    failed = receipt_for(CALL, CAP, success=False, error=GOOD_ERROR, output={"x": 1})
    kept = executor._validate_receipt(failed, CALL, "demo-skill", 1000, CAP.descriptor)
    assert kept.output is None and kept.error == GOOD_ERROR


def test_workspace_provenance_rules():
    executor = SkillExecutor(None, None)
    ok = receipt_for(WORKSPACE_CALL, WORKSPACE, output={})
    assert executor._validate_receipt(ok, WORKSPACE_CALL, "demo-skill", 1000,
                                      WORKSPACE.descriptor) is ok
    empty_ws = receipt_for(WORKSPACE_CALL, WORKSPACE, output={},
                           provenance={**ok.provenance, "workspace_id": ""})
    with pytest.raises(engine._TerminalFailure):
        executor._validate_receipt(empty_ws, WORKSPACE_CALL, "demo-skill", 1000,
                                   WORKSPACE.descriptor)
    failed = receipt_for(WORKSPACE_CALL, WORKSPACE, success=False, error=GOOD_ERROR,
                         provenance={**ok.provenance, "workspace_id": None})
    assert executor._validate_receipt(failed, WORKSPACE_CALL, "demo-skill", 1000,
                                      WORKSPACE.descriptor) is failed
    with pytest.raises(engine._TerminalFailure):
        executor._validate_receipt(ok, WORKSPACE_CALL, "demo-skill", 1000, None)


def test_failure_receipt_falls_back_for_unknown_sources():
    request = run_request()
    receipt = SkillExecutor(None, None)._failure_receipt(
        CALL, request, {"source": {"kind": "elsewhere", "id": ""}}, GOOD_ERROR)
    assert dict(receipt.provenance) == {"skill_ref": "demo-skill", "source_kind": "caller",
                                        "source_id": "demo.echo@1", "workspace_id": None,
                                        "sandbox_backend": None}
    assert receipt.success is False and receipt.duration_ms == 0.0


# ------------------------------------------------------------------ admission

def snapshot(*caps):
    return ({c.capability_id: c.schema() for c in caps},
            {c.capability_id: c.descriptor for c in caps})


def admit(calls, caps, *, allowed=None, identity=None, seen=None, admitted=None):
    tools = ScriptedTools(*caps, identity=identity)
    schemas, descriptors = snapshot(*caps)
    request = run_request(allowed=allowed or [c.capability_id for c in caps])
    seen = set() if seen is None else seen
    admitted = set() if admitted is None else admitted
    return SkillExecutor(None, tools)._preflight_batch(
        calls, request, 1, schemas, descriptors, seen, admitted)


WRITE = capability("demo.write@1", "write", side_effect="write",
                   input_schema={"type": "object",
                                 "properties": {"p": {"type": "string"},
                                                "opt": {"default": None}}})

ADMISSION_DENIALS = [
    ([tool_call("bad id")], [CAP], None, "capability_input_invalid",
     "The tool call has an invalid call ID."),
    ([tool_call("c1", "demo.other@1")], [CAP], None, "capability_not_allowed",
     "Capability 'demo.other@1' is not allowed."),
    ([tool_call("c1", "demo.echo@1", "other")], [CAP], None, "capability_name_mismatch",
     "Capability 'demo.echo@1' does not match name 'other'."),
    ([tool_call("c1", "demo.echo@1", "echo")], [capability(network_access=True, kind="mcp")],
     None, "workspace_policy_denied",
     "Network-enabled capabilities are not admitted by the MVP workspace policy."),
    ([tool_call("c1", "demo.echo@1", "echo")], [capability(sandbox="required", kind="mcp")],
     None, "workspace_policy_denied",
     "Sandbox-required capabilities must be built-in workspace capabilities."),
    ([tool_call("c1", "demo.write@1", "write", p=1)], [WRITE], None, "capability_input_invalid",
     "The tool arguments do not match the capability input schema."),
    ([tool_call("c1", "demo.echo@1", "echo", v=math.inf)], [CAP], None,
     "capability_input_invalid", "The tool arguments are invalid."),
    ([tool_call("c1", "demo.write@1", "write", p="a"), tool_call("c2", "demo.write@1", "write", p="a")],
     [WRITE], None, "capability_input_invalid",
     "The side-effectful capability was already admitted in this run."),
    ([tool_call("c1", "demo.write@1", "write"), tool_call("c2", "demo.write@1", "write", opt=None)],
     [WRITE], None, "capability_input_invalid",
     "The side-effectful capability was already admitted in this run."),
    ([tool_call("c1", "demo.write@1", "write", p="a")], [WRITE], lambda call: "",
     "capability_input_invalid", "The capability idempotency identity is invalid."),
]


@pytest.mark.parametrize("calls, caps, identity, code, message", ADMISSION_DENIALS)
def test_admission_denials(calls, caps, identity, code, message):
    admitted, denial = admit(calls, caps, allowed=["demo.echo@1", "demo.write@1"],
                             identity=identity)
    assert admitted == []
    assert (denial.error.code, denial.error.message, denial.error.retryable) == (
        code, message, False)
    assert str(denial.status.value) == "policy_denied"


def test_admission_admits_repeatable_and_read_calls():
    repeatable = capability("demo.write@1", "write", side_effect="write", retry="safe")
    calls = [tool_call("c1", "demo.write@1", "write", p=2.0),
             tool_call("c2", "demo.write@1", "write", p=2)]
    admitted, denial = admit(calls, [repeatable])
    assert denial is None
    assert [(c.call_id, c.request_id, c.turn) for c in admitted] == [
        ("c1", "run-1", 1), ("c2", "run-1", 1)]
    reads = [tool_call("c1"), tool_call("c2")]
    assert admit(reads, [CAP])[1] is None


def test_side_effect_keys():
    call = tool_call("c1", "demo.write@1", "write", p=2.0)
    assert engine._side_effect_key(call, None) == engine._side_effect_key(
        tool_call("c9", "demo.write@1", "write", p=2), None)
    executor = SkillExecutor(None, ScriptedTools(identity=lambda c: "same"))
    key_a = executor._side_effect_key(call, None)
    key_b = executor._side_effect_key(tool_call("c1", "demo.other@1", "write"), None)
    assert key_a.split(":")[0] == "demo.write@1" and key_a.split(":")[1] == key_b.split(":")[1]
    with pytest.raises(ValueError, match="capability idempotency identity must be a non-empty string"):
        SkillExecutor(None, ScriptedTools(identity=lambda c: 7))._side_effect_key(call, None)


def test_observed_calls_use_placeholders():
    observed = set()
    raw = ToolCallData("bad id", "NoVersion", "Bad Name", {"v": math.nan})
    first = SkillExecutor._observed_call(raw, "run-1", 2, 1, True, observed)
    second = SkillExecutor._observed_call(raw, "run-1", 2, 2, True, observed)
    assert (first.call_id, first.capability_id, first.name, dict(first.arguments)) == (
        "denied", "invalid@1", "invalid_tool", {})
    assert second.call_id == "denied-2" and (second.request_id, second.turn) == ("run-1", 2)
