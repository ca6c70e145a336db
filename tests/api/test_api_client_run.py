"""Whole runs through DovrikSkillClient: the hand-off to the executor, caller
tools, the workspace runtime built from a backend or injected, and the
default model path over the stand-in model library."""

import asyncio
import logging

import pytest

from api_fakes import (FakeWorkspace, RecordingSink, ScriptedModel, call_reply, collect, request, spec,
                       text_reply)
from dovrik_skill import api
from dovrik_skill.executor import RunLimits
from dovrik_skill.workspace import SandboxedWorkspaceRuntime, WorkspacePolicy, WorkspaceToolRuntime
from support.sandbox_backend import TempDirBackend
from support.skill_trees import write_skill


def types_of(items):
    return [getattr(item, "type", "result") for item in items]


async def test_a_run_with_a_caller_tool(skills_root):
    model = ScriptedModel(call_reply(text="hello"), text_reply("All done."))
    sink = RecordingSink()
    deps = api.PublicDependencies(model=model, caller_tools=(spec(),), event_sink=sink)
    items = await collect(api.DovrikSkillClient(deps).run(
        request(skills_root, allowed_tools={"demo.echo@1"})))
    assert types_of(items) == ["dovrik_skill.run_started", "dovrik_skill.tool_call",
                               "dovrik_skill.tool_result", "dovrik_skill.final_response", "result"]
    result = items[-1]
    assert result.succeeded and result.output_text == "All done."
    [receipt] = result.tool_receipts
    assert receipt.success and receipt.output == {"echo": "hello"}
    assert receipt.provenance["skill_ref"] == "demo-skill"
    assert [wire["sequence"] for wire in sink.seen] == [1, 2, 3, 4]
    assert sink.seen[-1]["value"]["result"] == result.to_wire()
    # The model saw the document's instructions, the query and the tool.
    first = model.turns[0]
    assert first["messages"][0] == {"role": "system", "content": "Follow the steps."}
    assert first["messages"][1] == {"role": "user", "content": "What now?"}
    assert [tool["name"] for tool in first["tools"]] == ["echo"]
    assert first["model_id"] == "openai/test-model"
    assert items[0].to_wire()["metadata"] == {"correlation_id": "corr-1", "caller_kind": "direct",
                                              "skill_ref": "demo-skill"}


async def test_request_instructions_replace_the_documents(skills_root):
    model = ScriptedModel(text_reply())
    deps = api.PublicDependencies(model=model)
    await collect(api.DovrikSkillClient(deps).run(request(skills_root, instructions="Be terse.")))
    assert model.turns[0]["messages"][0]["content"] == "Be terse."


async def test_the_executor_request_is_built_from_the_request_and_the_document(skills_root, monkeypatch):
    seen = []
    real = api.SkillExecutor

    class Spy(real):
        def run(self, run_request, *, cancellation_token=None):
            seen.append(run_request)
            return super().run(run_request, cancellation_token=cancellation_token)

    monkeypatch.setattr(api, "SkillExecutor", Spy)
    limits = RunLimits(max_turns=3)
    policy = WorkspacePolicy(environment_allowlist=("HOME",))
    deps = api.PublicDependencies(model=ScriptedModel(text_reply()))
    await collect(api.DovrikSkillClient(deps).run(
        request(skills_root, limits=limits, workspace_policy=policy, correlation_id="c-9")))
    [run_request] = seen
    assert run_request.skill_ref == "demo-skill" and run_request.limits is limits
    assert run_request.instructions == "Follow the steps."
    assert run_request.allowed_tools == frozenset()
    assert (run_request.metadata.correlation_id, run_request.metadata.caller_kind,
            run_request.metadata.skill_ref) == ("c-9", "direct", "demo-skill")
    assert run_request.workspace_policy["environment_allowlist"] == ("HOME",)


async def test_a_backend_gives_the_run_the_builtin_workspace(tmp_path):
    root = tmp_path / "skills"
    write_skill(root, "demo-skill", files={"notes/readme.md": "# Notes\n"})
    backend = TempDirBackend(base=tmp_path)
    model = ScriptedModel(call_reply("workspace.list@1", "workspace_list", path="."), text_reply("Listed."))
    deps = api.PublicDependencies(model=model, backend=backend)
    items = await collect(api.DovrikSkillClient(deps).run(
        request(root, allowed_tools={"workspace.list@1"})))
    result = items[-1]
    assert result.succeeded, result.to_wire()
    [receipt] = result.tool_receipts
    assert receipt.success and receipt.provenance["source_kind"] == "builtin_workspace"
    assert receipt.provenance["sandbox_backend"] == "tests-tempdir"
    assert "notes/readme.md" in str(receipt.output)
    assert len(backend.created) == 1 and backend.created[0].terminated


async def test_an_injected_workspace_runtime_wins_over_a_backend(skills_root):
    workspace = FakeWorkspace()
    backend = TempDirBackend()
    model = ScriptedModel(call_reply("workspace.list@1", "workspace_list"), text_reply())
    deps = api.PublicDependencies(model=model, backend=backend, workspace_runtime=workspace)
    items = await collect(api.DovrikSkillClient(deps).run(
        request(skills_root, allowed_tools={"workspace.list@1"})))
    assert items[-1].succeeded
    assert len(workspace.bound) == 1 and len(workspace.executed) == 1
    assert backend.created == [] and len(workspace.cleanups) == 1


async def test_an_injected_workspace_runtime_serves_one_document_only(skills_root, tmp_path):
    workspace = WorkspaceToolRuntime(SandboxedWorkspaceRuntime(TempDirBackend(base=tmp_path)))
    deps = api.PublicDependencies(model=ScriptedModel(text_reply()), workspace_runtime=workspace)
    client = api.DovrikSkillClient(deps)
    first = await collect(client.run(request(skills_root)))
    assert first[-1].succeeded
    second = await collect(client.run(request(skills_root, request_id="run-2")))
    assert second[-1].error.code == "internal_error" and len(second) == 3


async def test_one_client_serves_interleaved_runs(skills_root):
    deps = api.PublicDependencies(model=ScriptedModel(text_reply()))
    client = api.DovrikSkillClient(deps)
    runs = await asyncio.gather(*(collect(client.run(request(skills_root, request_id=f"run-{n}")))
                                  for n in range(3)))
    assert [run[-1].request_id for run in runs] == ["run-0", "run-1", "run-2"]
    assert all(run[-1].succeeded for run in runs)


async def test_the_default_model_path_over_the_model_library(skills_root, api_key, monkeypatch, caplog):
    import ostrel_inference.lm_invoker as invokers

    caplog.set_level(logging.DEBUG)

    built = []

    class Recording(invokers.OpenAILMInvoker):
        def __init__(self, model_name, api_key=None, **options):
            built.append((model_name, api_key))
            super().__init__(model_name, api_key=api_key, **options)

    monkeypatch.setattr(invokers, "OpenAILMInvoker", Recording)
    items = await collect(api.DovrikSkillClient(api.PublicDependencies()).run(request(skills_root)))
    result = items[-1]
    assert result.succeeded and result.output_text == "ok"
    # The provider prefix is split off for the invoker; the key goes to it alone.
    assert built == [("test-model", api_key)]
    assert items[0].value["model_id"] == "openai/test-model"
    assert api_key not in repr(items) and api_key not in str(result.to_wire())
    assert all(api_key not in record.getMessage() for record in caplog.records)


async def test_an_injected_model_needs_no_key_and_any_provider(skills_root, no_api_key):
    deps = api.PublicDependencies(model=ScriptedModel(text_reply()))
    items = await collect(api.DovrikSkillClient(deps).run(request(skills_root, model_id="local/tiny")))
    assert items[-1].succeeded


async def test_a_caller_tool_run_through_the_default_model_runtime(skills_root, api_key, monkeypatch):
    import ostrel_inference.lm_invoker as invokers
    from ostrel_inference.schema import LMOutput, ToolCall

    monkeypatch.setattr(invokers.OpenAILMInvoker, "script", [
        LMOutput(text="", tool_calls=[ToolCall(id="call-1", name="echo", args={"text": "hey"})]),
        LMOutput(text="Echoed."),
    ])
    deps = api.PublicDependencies(caller_tools=(spec(),))
    items = await collect(api.DovrikSkillClient(deps).run(
        request(skills_root, allowed_tools={"demo.echo@1"})))
    result = items[-1]
    assert result.succeeded and result.output_text == "Echoed.", result.to_wire()
    assert [r.output for r in result.tool_receipts] == [{"echo": "hey"}]
