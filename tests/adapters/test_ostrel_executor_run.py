"""A whole SkillExecutor run whose model turns go through OstrelModelRuntime."""

import asyncio

from dovrik_skill.executor import RunLimits, SkillExecutor
from ostrel_core.event_emitter import EventEmitter
from ostrel_inference.lm_invoker import OpenAILMInvoker
from ostrel_inference.schema import LMOutput, Message, NativeTool, ToolCall, ToolResult
from support.scripted_runtimes import ScriptedTools, capability, collect, run_request, terminal_of


def answer_after_tool(messages, invoker):
    # The second turn sees the tool result projected as a native user message.
    assert messages[-1].role == "user"
    (result,) = messages[-1].contents
    assert isinstance(result, ToolResult) and result.id == "call-1"
    return LMOutput(texts=["Echoed", "it"])


def scripted_invoker(*script):
    invoker = OpenAILMInvoker("test-model", api_key="sk-never-shown",
                              tools=[NativeTool("web_search")], data_stores=["kb"],
                              image_generation=True)
    invoker.script.extend(script)
    return invoker


async def test_run_through_the_ostrel_runtime(ostrel):
    invoker = scripted_invoker(
        LMOutput(tool_calls=[ToolCall(id="call-1", name="echo", args={"text": "hi"})]),
        answer_after_tool,
    )
    tools = ScriptedTools(capability())
    items = await collect(SkillExecutor(ostrel.OstrelModelRuntime(invoker), tools).run(
        run_request()))

    assert terminal_of(items) == ("dovrik_skill.final_response", "succeeded", None)
    assert items[-1].output_text == "Echoed\nit"
    (executed_call, _), = tools.executed
    assert executed_call.capability_id == "demo.echo@1" and dict(executed_call.arguments) == {
        "text": "hi"}

    first, second = invoker.invocations
    assert first.messages == [Message("system", ["Be brief."]), Message("user", ["What now?"])]
    assert first.tool_names == ["echo"] and first.native_tools == []
    assert first.data_stores == [] and first.image_generation is False
    assert first.max_calls == 1
    assistant = second.messages[2]
    assert assistant.contents == [ToolCall(id="call-1", name="echo", args={"text": "hi"})]
    # Between and after the turns the caller's own configuration is back.
    assert invoker.tools == [] and invoker.native_tools == [NativeTool("web_search")]
    assert invoker.data_stores == ["kb"] and invoker.image_generation is True

    # The run's events mirror into the library's event system.
    emitter = EventEmitter()
    projector = ostrel.OstrelEventProjector(emitter)
    for item in items[:-1]:
        await projector.emit_async(item)
    assert [event.id for event in emitter.events] == [f"run-1:{n}" for n in range(1, 5)]


async def test_model_mismatch_ends_the_run_as_a_model_failure(ostrel):
    invoker = scripted_invoker()
    tools = ScriptedTools(capability())
    items = await collect(SkillExecutor(ostrel.OstrelModelRuntime(invoker), tools).run(
        run_request(model_id="openai/other-model")))
    assert items[-1].status.value == "model_error"
    assert invoker.invocations == []
    assert "sk-never-shown" not in repr(items) and "sk-never-shown" not in str(
        [item.to_wire() for item in items])


async def test_run_deadline_cancels_the_provider_call_and_restores(ostrel):
    async def hang(messages, invoker):
        await asyncio.Event().wait()

    invoker = scripted_invoker(hang)
    items = await collect(SkillExecutor(ostrel.OstrelModelRuntime(invoker),
                                        ScriptedTools(capability())).run(
        run_request(limits=RunLimits(timeout_seconds=0.05))))
    assert items[-1].status.value == "timeout"
    assert invoker.native_tools == [NativeTool("web_search")] and invoker.data_stores == ["kb"]
