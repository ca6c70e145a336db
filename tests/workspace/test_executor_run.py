"""A whole executor run that uses the four workspace tools in one sandbox."""

import asyncio

from dovrik_skill.executor import SkillExecutor
from dovrik_skill.workspace import lazy_workspace_tool_runtime
from support.scripted_runtimes import ScriptedModel, collect, reply, run_request, tool_call

IDS = ["workspace.list@1", "workspace.read@1", "workspace.write@1",
       "workspace.execute_command@1"]


async def test_run_with_all_four_workspace_tools(backend, skill):
    tools = lazy_workspace_tool_runtime(lambda: backend, skill=skill)
    model = ScriptedModel(
        reply(None,
              tool_call("w1", "workspace.write@1", "workspace_write", path="out.txt",
                        content="from the model"),
              tool_call("x1", "workspace.execute_command@1", "workspace_execute_command",
                        argv=["python3", "scripts/run.py"], cwd="")),
        reply(None,
              tool_call("l1", "workspace.list@1", "workspace_list", path=""),
              tool_call("r1", "workspace.read@1", "workspace_read", path="out.txt")),
        reply("All done."),
    )
    items = await collect(SkillExecutor(model, tools).run(run_request(allowed=IDS)))
    result = items[-1]
    assert result.status.value == "succeeded" and result.output_text == "All done."
    receipts = {r.call_id: r for r in result.tool_receipts}
    assert all(r.success for r in receipts.values()), [r.error for r in receipts.values()]
    assert receipts["w1"].output["bytes_written"] == 14
    assert receipts["x1"].output["stdout"] == "ran\n"
    assert [f["path"] for f in receipts["l1"].output["files"]] == [
        "notes.txt", "out.txt", "scripts/run.py"]
    assert receipts["r1"].output["content"] == "from the model"
    for receipt in receipts.values():
        assert dict(receipt.provenance) == {
            "skill_ref": "demo-skill", "source_kind": "builtin_workspace",
            "source_id": "dovrik-skill.workspace", "workspace_id": "run-1",
            "sandbox_backend": "tests-tempdir"}
    # The model saw the four workspace schemas.
    assert sorted(tool["capability_id"] for tool in model.turns[0].tools) == sorted(IDS)
    # One sandbox for the run, terminated by the run's clean-up.
    assert len(backend.created) == 1 and backend.terminated == backend.created
    assert tools._execution._closing_runs == set() and tools._execution._session is None


async def test_cancelled_run_leaves_no_sandbox(backend, skill):
    tools = lazy_workspace_tool_runtime(lambda: backend, skill=skill)
    token = asyncio.Event()

    def cancel_then_command(messages, **kwargs):
        asyncio.get_running_loop().call_later(0.3, token.set)
        return reply(None, tool_call("x1", "workspace.execute_command@1",
                                     "workspace_execute_command",
                                     argv=["python3", "-c", "import time; time.sleep(10)"],
                                     cwd=""))

    model = ScriptedModel(cancel_then_command, reply("unreachable"))
    items = await collect(SkillExecutor(model, tools).run(run_request(allowed=IDS),
                                                          cancellation_token=token))
    assert items[-1].status.value == "cancelled"
    await asyncio.sleep(0.2)  # the cancelled primitive finishes killing its process
    sandbox = backend.created[0]
    # The started primitive owned the termination of its sandbox.
    assert sandbox.terminated and sandbox.self_terminations == ["cancelled"]
    assert backend.terminated == []
