"""The run's registry snapshot: every registry defect ends the run
"policy_denied" before any model call."""

import math

import pytest

from dovrik_skill.executor import SkillExecutor

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    reply,
    run_request,
    schema_digest,
    terminal_of,
    tool_call,
)

ECHO = capability()
OTHER = capability("demo.other@1", "other")


class Registry(ScriptedTools):
    """A registry whose answers are replaced case by case."""

    def __init__(self, *caps, schemas=None, descriptor=None):
        super().__init__(*caps)
        self._schemas = schemas
        self._descriptor = descriptor

    def schemas(self, allowed):
        self.schema_requests.append(allowed)
        if self._schemas is not None:
            return self._schemas(super().schemas(frozenset(self.capabilities)))
        return super().schemas(allowed)

    def capability(self, capability_id):
        found = super().capability(capability_id)
        return found if self._descriptor is None else self._descriptor(found)


class ItemsAs(dict):
    """A mapping whose items() hands back the given entries as they are."""

    def __init__(self, entries):
        super().__init__()
        self._entries = entries

    def items(self):
        return self._entries


def raising(_):
    raise LookupError("no descriptor")


def with_schema(**changes):
    return lambda schemas: {**schemas, ECHO.capability_id: {**schemas[ECHO.capability_id], **changes}}


SAME_NAME = capability("demo.twin@1", "other")
BAD_TWIN = capability("demo.twin@1", "other", output_schema={"type": 5})

DENIALS = {
    "list instead of a mapping": (
        Registry(ECHO, schemas=lambda s: list(s.values())),
        "capability_not_found", "The capability registry returned an invalid schema map."),
    "entry with a non-string key": (
        Registry(ECHO, schemas=lambda s: {1: s[ECHO.capability_id]}),
        "capability_not_found", "The capability registry returned incomplete schemas."),
    "schema map whose items are not pairs": (
        Registry(ECHO, schemas=lambda s: ItemsAs([(ECHO.capability_id, s[ECHO.capability_id], 3)])),
        "capability_not_found", "The capability registry returned malformed schemas."),
    "schema map whose items hold one value": (
        Registry(ECHO, schemas=lambda s: ItemsAs([(ECHO.capability_id,)])),
        "capability_not_found", "The capability registry returned malformed schemas."),
    "allowed schema holding a set": (
        Registry(ECHO, schemas=with_schema(extra={1})),
        "capability_not_found", "The capability registry returned malformed schemas."),
    "allowed schema holding infinity": (
        Registry(ECHO, schemas=with_schema(extra=math.inf)),
        "capability_not_found", "The capability registry returned malformed schemas."),
    "upper-case digest": (
        Registry(ECHO, schemas=with_schema(schema_sha256=ECHO.descriptor["schema_sha256"].upper())),
        "capability_not_found", "The capability registry returned incomplete schemas."),
    "names shared by two capabilities that are not allowed": (
        Registry(ECHO, OTHER, SAME_NAME, schemas=lambda s: s),
        "capability_name_mismatch", "Capability names must be unique in the registry."),
    "descriptor missing": (
        Registry(ECHO, descriptor=lambda d: None),
        "capability_not_found", "The capability registry returned an invalid descriptor."),
    "descriptor not a mapping": (
        Registry(ECHO, descriptor=lambda d: [d]),
        "capability_not_found", "The capability registry returned an invalid descriptor."),
    "descriptor lookup raises": (
        Registry(ECHO, descriptor=raising),
        "capability_not_found", "The capability registry returned an invalid descriptor."),
    "descriptor holding a set": (
        Registry(ECHO, descriptor=lambda d: {**d, "effects": {**d["effects"], "x": {1}}}),
        "capability_not_found", "The capability registry returned malformed descriptors."),
    "descriptor with other schemas": (
        Registry(ECHO, descriptor=lambda d: capability(
            input_schema={"type": "object", "required": ["x"]}).descriptor),
        "capability_not_found", "Model and registry capability schemas differ."),
}


@pytest.mark.parametrize("name", DENIALS)
async def test_registry_defects_deny_the_run_before_any_model_call(name):
    tools, code, message = DENIALS[name]
    model = ScriptedModel(reply("never"))
    items = await collect(SkillExecutor(model, tools).run(run_request()))

    assert items[0].type == "dovrik_skill.run_started"
    assert terminal_of(items) == ("dovrik_skill.error", "policy_denied", code)
    assert items[-1].error.message == message
    assert model.turns == [] and len(tools.cleanups) == 1


async def test_an_invalid_twin_does_not_clash_by_name():
    tools = Registry(ECHO, OTHER, BAD_TWIN, schemas=lambda s: s)
    items = await collect(SkillExecutor(ScriptedModel(reply("ok")), tools).run(run_request()))
    assert terminal_of(items) == ("dovrik_skill.final_response", "succeeded", None)


async def test_empty_allow_list_offers_no_tools_and_asks_for_no_descriptor():
    tools = ScriptedTools(ECHO, OTHER)
    model = ScriptedModel(reply("ok"))
    items = await collect(SkillExecutor(model, tools).run(run_request(allowed=())))
    assert items[-1].status == "succeeded"
    assert model.turns[0].tools == []
    assert tools.capability_requests == []


async def test_snapshot_is_taken_once_per_run():
    from support.scripted_runtimes import tool_call

    tools = ScriptedTools(ECHO, OTHER)
    model = ScriptedModel(reply(None, tool_call("c1")), reply(None, tool_call("c2")), reply("ok"))
    await collect(SkillExecutor(model, tools).run(
        run_request(allowed=("demo.echo@1", "demo.other@1"))))
    assert len(tools.schema_requests) == 1
    assert sorted(tools.capability_requests) == ["demo.echo@1", "demo.other@1"]
    assert [len(turn.tools) for turn in model.turns] == [2, 2, 2]


def counter_output(call, context):
    return {"n": 1}


# How a capability's schemas change in place between two runs, and what the
# second run then ends with; the first run always succeeds.
SCHEMA_CHANGES = {
    "output schema tightened": (
        lambda schemas: schemas["output"].update(required=["m"]),
        ("dovrik_skill.final_response", "succeeded", None), False),
    "output property retyped": (
        lambda schemas: schemas["output"]["properties"]["n"].update(type="string"),
        ("dovrik_skill.final_response", "succeeded", None), False),
    "input schema no longer a valid schema": (
        lambda schemas: schemas["input"].update(type=5),
        ("dovrik_skill.error", "policy_denied", "capability_not_found"), None),
    "input schema requires another argument": (
        lambda schemas: schemas["input"].update(required=["m"]),
        ("dovrik_skill.error", "policy_denied", "capability_input_invalid"), None),
}


@pytest.mark.parametrize("name", SCHEMA_CHANGES)
async def test_a_schema_changed_between_runs_is_checked_afresh(name):
    change, expected, second_success = SCHEMA_CHANGES[name]
    schemas = {"input": {"type": "object", "required": ["n"]},
               "output": {"type": "object", "required": ["n"],
                          "properties": {"n": {"type": "integer"}}}}
    cap = capability(handler=counter_output)
    cap.descriptor["input_schema"] = schemas["input"]
    cap.descriptor["output_schema"] = schemas["output"]
    cap.descriptor["schema_sha256"] = schema_digest(schemas["input"], schemas["output"])

    async def run():
        model = ScriptedModel(reply(None, tool_call("c1", n=1)), reply("done"))
        return await collect(SkillExecutor(model, ScriptedTools(cap)).run(run_request()))

    first = await run()
    assert terminal_of(first) == ("dovrik_skill.final_response", "succeeded", None)
    assert [r.success for r in first[-1].tool_receipts] == [True]
    change(schemas)
    cap.descriptor["schema_sha256"] = schema_digest(schemas["input"], schemas["output"])
    second = await run()
    assert terminal_of(second) == expected
    if second_success is not None:
        assert [r.success for r in second[-1].tool_receipts] == [second_success]
