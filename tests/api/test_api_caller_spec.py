"""CallerToolSpec: identifier checks, private copies, the descriptor and the
canonical schema digest."""

import dataclasses
import hashlib
import json

import jsonschema
import pytest

from api_fakes import EFFECTS, ECHO_INPUT, OBJECT, spec
from dovrik_skill.api import CallerToolSpec
from support.scripted_runtimes import schema_digest


@pytest.mark.parametrize(
    "capability_id, accepted",
    [
        ("demo.echo@1", True),
        ("a@12", True),
        ("a1_b.c-d@907", True),
        ("1demo@1", False),
        ("Demo@1", False),
        ("demo", False),
        ("demo@0", False),
        ("demo@01", False),
        ("demo@1\n", False),
        ("demo @1", False),
    ],
)
def test_capability_ids(capability_id, accepted):
    if accepted:
        assert spec(capability_id).capability_id == capability_id
    else:
        with pytest.raises(ValueError, match=r"^CallerToolSpec capability ID is invalid\.$"):
            spec(capability_id, name="Bad-Name")  # the ID is reported first


@pytest.mark.parametrize(
    "name, accepted",
    [
        ("e", True),
        ("e" + "x" * 63, True),
        ("e" + "x" * 64, False),
        ("1echo", False),
        ("_echo", False),
        ("Echo", False),
        ("echo-tool", False),
        ("echo.tool", False),
        ("echo\n", False),
    ],
)
def test_model_visible_names(name, accepted):
    if accepted:
        assert spec(name=name).name == name
    else:
        with pytest.raises(ValueError, match=r"^CallerToolSpec model-visible name is invalid\.$"):
            spec(name=name)


def test_non_text_identifiers_fail_with_the_matchers_type_error():
    with pytest.raises(TypeError):
        spec(capability_id=5)


def test_the_spec_keeps_private_copies_and_a_read_only_view_of_effects():
    schema = {"type": "object", "properties": {"text": {"type": "string"}}}
    effects = dict(EFFECTS)
    tool = spec(input_schema=schema, effects=effects)
    digest = tool._schema_sha256
    schema["properties"]["text"]["type"] = "integer"
    effects["side_effect"] = "write"
    assert tool.input_schema["properties"]["text"]["type"] == "string"
    assert tool.effects["side_effect"] == "read"
    assert tool._schema_sha256 == digest
    with pytest.raises(TypeError):
        tool.effects["side_effect"] = "write"
    with pytest.raises(dataclasses.FrozenInstanceError):
        tool.name = "other"


def test_descriptor_shape_and_fresh_top_level_copies():
    tool = spec()
    descriptor = tool._descriptor()
    assert list(descriptor) == [
        "capability_id", "name", "source", "input_schema", "output_schema", "schema_sha256", "effects",
    ]
    assert descriptor["source"] == {"kind": "caller", "id": "dovrik_skill.public_api.CallerToolSpec"}
    assert descriptor["schema_sha256"] == schema_digest(ECHO_INPUT, OBJECT)
    assert type(descriptor["effects"]) is dict and descriptor["effects"] == EFFECTS
    descriptor["input_schema"]["type"] = "array"
    assert tool._descriptor()["input_schema"]["type"] == "object"
    assert tool._descriptor() is not descriptor


def test_equality_covers_the_seven_fields_but_not_the_digest_or_description_in_descriptors():
    first, second = spec(description="one"), spec(description="two")
    assert first != second
    assert first._descriptor() == second._descriptor()
    assert spec() == spec()
    assert "_schema_sha256" not in repr(first)
    with pytest.raises(TypeError):
        CallerToolSpec("a@1", "a", "", OBJECT, OBJECT, EFFECTS, print, "digest")


@pytest.mark.parametrize(
    "left, right",
    [
        ({"type": "object", "maxProperties": 1.0}, {"type": "object", "maxProperties": 1}),
        ({"type": "object", "title": "x"}, {"title": "x", "type": "object"}),
        ({"type": "object", "minProperties": -0.0}, {"type": "object", "minProperties": 0}),
        ({"type": "object", "enum": [(1.0, 2)]}, {"type": "object", "enum": [[1, 2]]}),
    ],
)
def test_digest_ignores_number_spelling_and_key_order(left, right):
    assert CallerToolSpec._schema_digest(left, OBJECT) == CallerToolSpec._schema_digest(right, OBJECT)


def test_digest_hashes_non_ascii_text_as_utf8():
    schema = {"type": "object", "title": "Zürich ✓"}
    text = json.dumps({"input_schema": schema, "output_schema": OBJECT}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False)
    assert spec(input_schema=schema)._schema_sha256 == hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize("number", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_numbers_fail_before_the_descriptor_schema_is_read(monkeypatch, number):
    read = []
    monkeypatch.setattr(CallerToolSpec, "_capability_schema",
                        lambda self: read.append(1) or {}, raising=True)
    with pytest.raises(ValueError):
        spec(input_schema={"type": "object", "maximum": number})
    assert read == []


@pytest.mark.parametrize(
    "changes",
    [
        {"input_schema": {"type": 5}},
        {"output_schema": {"type": "object", "properties": []}},
        {"effects": {**EFFECTS, "side_effect": "teleport"}},
        {"effects": {key: value for key, value in EFFECTS.items() if key != "retry"}},
    ],
)
def test_invalid_descriptors_and_schemas_raise_value_errors_with_the_validator_as_cause(changes):
    with pytest.raises(ValueError) as info:
        spec(**changes)
    assert str(info.value).startswith("Invalid caller tool specification: ")
    assert isinstance(info.value.__cause__, (jsonschema.ValidationError, jsonschema.SchemaError))
    assert "$" not in str(info.value)
