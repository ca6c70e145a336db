"""The composite tool runtime: registration order, duplicate refusals,
unregistered capabilities, routing and clean-up order."""

import pytest

from api_fakes import FakeWorkspace, spec
from dovrik_skill import api
from dovrik_skill.executor import ToolCallData, ToolContext

ECHO, UPPER = "demo.echo@1", "demo.upper@1"


def composite(workspace=None, *specs):
    return api._CompositeToolRuntime(workspace, tuple(specs), skill_ref="demo-skill")


def context():
    return ToolContext("run-1", {}, 5.0, None, None)


def call(capability_id, name="x"):
    return ToolCallData(call_id="c1", capability_id=capability_id, name=name)


@pytest.mark.parametrize(
    "specs, message",
    [
        ([spec(ECHO, "echo"), spec(ECHO, "echo")], "Duplicate capability ID: demo.echo@1"),
        ([spec(ECHO, "echo"), spec(UPPER, "echo")], "Duplicate model-visible tool name: echo"),
    ],
)
def test_duplicate_caller_tools_are_refused_at_construction(specs, message):
    with pytest.raises(ValueError) as info:
        composite(None, *specs)
    assert str(info.value) == message


def test_nothing_composed():
    tools = composite()
    assert tools.capability(ECHO) is None
    assert tools.schemas(frozenset()) == {}
    with pytest.raises(api.UnregisteredCapabilitiesError) as info:
        tools.schemas(frozenset({"z.tool@1", "a.tool@1"}))
    assert info.value.missing == ("a.tool@1", "z.tool@1")
    assert str(info.value) == "Capabilities are not registered: a.tool@1, z.tool@1"


def test_schemas_list_workspace_entries_first_then_callers_in_spec_order():
    tools = composite(FakeWorkspace(), spec(UPPER, "upper"), spec(ECHO, "echo"))
    merged = tools.schemas(frozenset({ECHO, UPPER, FakeWorkspace.CAPABILITY}))
    assert list(merged) == [FakeWorkspace.CAPABILITY, UPPER, ECHO]
    assert list(tools.schemas(frozenset({ECHO}))) == [ECHO]


def test_a_caller_tool_sharing_a_workspace_id_fails_only_when_that_id_is_allowed():
    workspace = FakeWorkspace()
    tools = composite(workspace, spec(FakeWorkspace.CAPABILITY, "shadow"))
    assert tools.capability(FakeWorkspace.CAPABILITY) is workspace.cap.descriptor
    with pytest.raises(ValueError, match="^Duplicate registration for capability ID: workspace.list@1$"):
        tools.schemas(frozenset({FakeWorkspace.CAPABILITY}))
    assert tools.schemas(frozenset()) == {}


def test_a_caller_name_equal_to_a_workspace_name_fails_only_when_both_are_allowed():
    tools = composite(FakeWorkspace(), spec(ECHO, "workspace_list"))
    with pytest.raises(ValueError, match=r"^Duplicate model-visible tool names after composition\.$"):
        tools.schemas(frozenset({ECHO, FakeWorkspace.CAPABILITY}))
    assert list(tools.schemas(frozenset({ECHO}))) == [ECHO]
    # Unregistered IDs are reported before duplicate names.
    with pytest.raises(api.UnregisteredCapabilitiesError):
        tools.schemas(frozenset({ECHO, FakeWorkspace.CAPABILITY, "missing@1"}))


def test_an_allowed_set_that_is_not_a_set_fails_the_difference():
    with pytest.raises(TypeError):
        composite(None, spec()).schemas([ECHO])


async def test_calls_are_routed_to_the_registering_runtime():
    workspace = FakeWorkspace()
    workspace.bind_skill(type("Doc", (), {"ref": "demo-skill"})())
    tools = composite(workspace, spec(ECHO, "echo"))
    receipt = await tools.execute(call(FakeWorkspace.CAPABILITY, "workspace_list"), context())
    assert receipt.success and workspace.executed
    receipt = await tools.execute(ToolCallData(call_id="c2", capability_id=ECHO, name="echo",
                                               arguments={"text": "yo"}), context())
    assert receipt.success and receipt.output == {"echo": "yo"}
    assert tools.idempotency_identity(call(ECHO)) is None


async def test_a_call_nobody_registers_gets_the_fixed_failed_receipt():
    workspace = FakeWorkspace()
    receipt = await composite(workspace).execute(call("gone.tool@1", "gone"), context())
    assert not receipt.success and workspace.executed == []
    assert receipt.error.code == "capability_not_found"
    assert receipt.error.message == "Capability 'gone.tool@1' is not registered."
    assert receipt.duration_ms == 0.0
    assert dict(receipt.provenance) == {
        "skill_ref": "dovrik-skill", "source_kind": "caller", "source_id": "invalid_runtime_receipt",
        "workspace_id": None, "sandbox_backend": None,
    }


def test_idempotency_identity_comes_from_the_first_registering_runtime_only():
    class Identifying(FakeWorkspace):
        def idempotency_identity(self, call):
            return None

    asked = []
    tools = composite(Identifying(), spec(FakeWorkspace.CAPABILITY, "shadow",
                                          handler=lambda a: asked.append(a) or {}))
    assert tools.idempotency_identity(call(FakeWorkspace.CAPABILITY)) is None
    assert asked == []


async def test_cleanup_visits_the_workspace_first_and_stops_at_its_failure():
    order = []

    class Failing(FakeWorkspace):
        async def cleanup(self, request_id, run_owner=None):
            order.append(("workspace", request_id, run_owner))
            raise RuntimeError("boom")

    owner = object()
    tools = composite(Failing(), spec())
    tools._callers[0].cleanup = None  # would fail if it were reached
    with pytest.raises(RuntimeError, match="boom"):
        await tools.cleanup("run-1", owner)
    assert order == [("workspace", "run-1", owner)]
    assert await composite(None, spec()).cleanup("run-1") is None
