import json
import math

import pytest

from dovrik_skill.workspace import lazy_workspace_tool_runtime
from dovrik_skill.workspace import runtime as rt
from support.scripted_runtimes import schema_digest

DIGESTS = {
    "workspace.list@1": "98169e139c503381ddd19feae11947baf7637c20a424701e88a0cb3acd3a1b4b",
    "workspace.read@1": "870639626312eb628bc6f1c6034e0fb6c9764d1b02eb979aaba8e2d600b24f64",
    "workspace.write@1": "dbfe388b2335f421fc42c9030a5cf33268a7b75363e7ecbf421aa5385bebeb4c",
    "workspace.execute_command@1": "78d5bf00a64ad62fba122bdd7cdb735d8dd7d69e6279036bbcb7f2cb48107d32",
}


def test_descriptor_table_and_digests():
    assert list(rt._DESCRIPTORS) == list(rt._CAPABILITY_IDS) == list(DIGESTS)
    for capability_id, descriptor in rt._DESCRIPTORS.items():
        assert list(descriptor) == ["capability_id", "name", "source", "input_schema",
                                    "output_schema", "schema_sha256", "effects"]
        assert descriptor["name"] == rt._CAPABILITY_NAMES[capability_id]
        assert descriptor["source"] == rt._SOURCE and descriptor["source"] is not rt._SOURCE
        assert descriptor["schema_sha256"] == DIGESTS[capability_id]
        # The executor's own rule, written independently in the test support.
        assert schema_digest(descriptor["input_schema"], descriptor["output_schema"]) == (
            DIGESTS[capability_id])
    effects = {cid: d["effects"] for cid, d in rt._DESCRIPTORS.items()}
    assert effects["workspace.read@1"] == {
        "side_effect": "read", "idempotency": "intrinsic", "retry": "safe",
        "cancellation": "hard_deadline", "sandbox": "required", "network_access": False}
    assert effects["workspace.write@1"]["idempotency"] == "none"
    assert effects["workspace.execute_command@1"]["retry"] == "never"
    assert rt._DESCRIPTORS["workspace.list@1"]["input_schema"]["required"] == []


def test_canonical_json_and_digest_rule():
    value = rt._canonical_json({"b": 1.0, "a": [2.5, -0.0, "é"], "c": (1, 2.0)})
    assert value == {"b": 1, "a": [2.5, 0, "é"], "c": [1, 2]}
    assert type(value["b"]) is int and type(value["a"][1]) is int
    one = rt._schema_sha256({"b": 1, "a": "é"}, {"type": "object"})
    other = rt._schema_sha256({"a": "é", "b": 1.0}, {"type": "object"})
    assert one == other == schema_digest({"a": "é", "b": 1}, {"type": "object"})
    assert rt._schema_sha256({"x": (1, 2)}, {}) == rt._schema_sha256({"x": [1, 2]}, {})
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match="schema JSON contains a non-finite number"):
            rt._schema_sha256({"x": [bad]}, {})


def test_capability_and_schemas_hand_out_copies_of_the_table():
    runtime = lazy_workspace_tool_runtime(lambda: pytest.fail("no backend may be made"),
                                          primitive_factory=lambda: pytest.fail("no primitives"))
    copy = runtime.capability("workspace.read@1")
    copy["input_schema"]["properties"].clear()
    assert runtime.capability("workspace.read@1") == rt._DESCRIPTORS["workspace.read@1"]
    assert runtime.capability("demo.echo@1") is None
    assert runtime.schemas(set()) == {}
    schemas = runtime.schemas({"workspace.write@1", "demo.echo@1", "workspace.list@1"})
    assert list(schemas) == ["workspace.list@1", "workspace.write@1"]
    assert list(schemas["workspace.list@1"]) == [
        "capability_id", "name", "input_schema", "output_schema", "schema_sha256"]
    recorded = json.dumps(rt._DESCRIPTORS)
    for schema in schemas.values():
        assert schema["input_schema"] == rt._DESCRIPTORS[schema["capability_id"]]["input_schema"]
        schema["input_schema"]["properties"].clear()
        schema["output_schema"].clear()
    assert json.dumps(rt._DESCRIPTORS) == recorded
    other = lazy_workspace_tool_runtime(lambda: None)
    again = other.schemas({"workspace.list@1", "workspace.write@1"})
    assert again["workspace.write@1"]["input_schema"] == (
        rt._DESCRIPTORS["workspace.write@1"]["input_schema"])
    assert runtime.idempotency_identity(object()) is None
    assert runtime._execution.backend_name is None
