"""Model checks and the borrowing of the invoker's tool configuration around one turn."""

import logging

import pytest

from dovrik_skill.executor.contracts import ModelReplyData, ModelRuntimeProtocol
from ostrel_core.schema import Tool
from ostrel_fakes import USER, PlainInvoker, output, provider_call, schema
from ostrel_inference.lm_invoker import BaseLMInvoker, DatasaurLMInvoker, OpenAILMInvoker
from ostrel_inference.schema import LMOutput, NativeTool

RESTORE_FAILED = "failed to restore caller-owned invoker tools"
LOGGER = "dovrik_skill.adapters.ostrel"


def test_runtime_shape(ostrel):
    invoker = BaseLMInvoker()
    runtime = ostrel.OstrelModelRuntime(invoker)
    assert ostrel.OstrelModelRuntime.__bases__ == (ModelRuntimeProtocol,)
    assert isinstance(runtime, ModelRuntimeProtocol)
    assert runtime.invoker is invoker
    assert (runtime._native, runtime._datasaur) == (True, False)
    assert ostrel.OstrelModelRuntime(DatasaurLMInvoker())._datasaur is True
    plain = ostrel.OstrelModelRuntime(PlainInvoker())
    assert (plain._native, plain._datasaur) == (False, False)
    with pytest.raises(AttributeError):
        runtime.invoker = None


class ModelName:
    """A reported model ID whose `==` and `!=` answer independently."""

    def __init__(self, *, eq: bool, ne: bool) -> None:
        self.eq, self.ne = eq, ne

    def __eq__(self, other):
        return self.eq

    def __ne__(self, other):
        return self.ne

    __hash__ = None

    def __repr__(self):
        return f"ModelName(ne={self.ne})"


@pytest.mark.parametrize(
    "requested, reported",
    [("", "openai/b"), ("openai/a", None), ("openai/a", "openai/a"), ("", None),
     ("openai/a", ModelName(eq=False, ne=False))],
)
async def test_model_check_accepts(ostrel, requested, reported):
    invoker = PlainInvoker(model_id=reported)
    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER, model_id=requested)
    assert reply == ModelReplyData(text="ok", tool_calls=())


@pytest.mark.parametrize(
    "reported, shown",
    [("openai/b", "'openai/b'"), (ModelName(eq=True, ne=True), "ModelName(ne=True)")],
)
async def test_model_check_refuses_a_different_model(ostrel, reported, shown):
    invoker = PlainInvoker(model_id=reported)
    with pytest.raises(ValueError) as caught:
        await ostrel.OstrelModelRuntime(invoker).complete(USER, model_id="openai/a")
    assert str(caught.value) == (
        f"requested model_id 'openai/a' does not match invoker model_id {shown}"
    )
    assert invoker.set_tools_calls == [] and invoker.invoked == []


async def test_openai_invoker_reports_the_full_model_id(ostrel):
    invoker = OpenAILMInvoker("gpt-x", api_key="sk-test-not-shown")
    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER, model_id="openai/gpt-x")
    assert reply.text == "ok"
    assert invoker.has_api_key
    shown = repr(invoker) + str(vars(invoker)) + repr(reply)
    assert "sk-test-not-shown" not in shown


@pytest.mark.parametrize(
    "tools, error",
    [
        ([schema("a"), schema("a", "x@1")], ValueError),
        ([{"input_schema": {}}, {"input_schema": {}}], ValueError),
        ([{"input_schema": {}}], KeyError),
        ([schema("a"), {"name": "b"}], KeyError),
    ],
)
async def test_tool_checks_come_before_any_change(ostrel, tools, error):
    invoker = PlainInvoker(tools=["caller-tool"])
    with pytest.raises(error) as caught:
        await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=tools)
    if error is ValueError:
        assert str(caught.value) == (
            "tool names must be unique across the model-visible capability set"
        )
    assert invoker.set_tools_calls == [] and invoker.tools == ["caller-tool"]


async def test_plain_invoker_tools_installed_then_restored(ostrel):
    web = NativeTool("web")
    invoker = PlainInvoker(tools=["t1"], native_tools=[web])
    runtime = ostrel.OstrelModelRuntime(invoker)
    await runtime.complete(USER, tools=[schema("echo")])
    installed = {"name": "echo", "description": "", "input_schema": schema()["input_schema"]}
    assert invoker.set_tools_calls == [[installed], ["t1", web]]
    assert invoker.during[0]["tools"] == [installed] and invoker.during[0]["native_tools"] == []
    assert (invoker.tools, invoker.native_tools) == (["t1"], [web])

    await runtime.complete(USER, tools=None)
    assert invoker.set_tools_calls[2:] == [[], ["t1", web]]


async def test_native_invoker_state_borrowed_and_given_back(ostrel):
    store = object()
    caller_tool = Tool(name="caller", description="", input_schema={})
    web = NativeTool("web_search")
    invoker = BaseLMInvoker(tools=[caller_tool, web], data_stores=[store], image_generation=True)
    stores = invoker.data_stores
    builtin, tool_dict = invoker._builtin_config, invoker._tool_dict
    invoker.script.append(LMOutput(text="done"))

    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema("echo")])

    assert reply.text == "done"
    (seen,) = invoker.invocations
    assert seen.data_stores == [] and seen.image_generation is False
    assert [tool.name for tool in seen.tools] == ["echo"] and seen.native_tools == []
    assert seen.max_calls == 1
    assert invoker.data_stores is stores and invoker.image_generation is True
    assert invoker.tools == [caller_tool] and invoker.native_tools == [web]
    assert invoker._builtin_config == builtin and invoker._tool_dict == tool_dict


async def test_restored_after_a_failed_provider_call(ostrel):
    invoker = BaseLMInvoker(tools=[NativeTool("web")], data_stores=["s"], image_generation=True)
    invoker.script.append(ConnectionError("provider down"))
    with pytest.raises(ConnectionError):
        await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema("echo")])
    assert invoker.native_tools == [NativeTool("web")] and invoker.tools == []
    assert invoker.data_stores == ["s"] and invoker.image_generation is True


async def test_datasaur_system_message_fails_after_install_and_restores(ostrel):
    invoker = DatasaurLMInvoker(tools=[NativeTool("web")])
    messages = [{"role": "system", "content": "s"}, *USER]
    with pytest.raises(ValueError, match="DatasaurLMInvoker does not support system messages"):
        await ostrel.OstrelModelRuntime(invoker).complete(messages, tools=[schema()])
    assert invoker.invocations == []
    assert invoker.native_tools == [NativeTool("web")] and invoker.tools == []


class NoToolsInvoker(BaseLMInvoker):
    """A native invoker whose provider takes no tools at all."""

    def set_tools(self, tools):
        if not getattr(self, "built", False):
            return super().set_tools(tools)
        self.set_tools_calls.append(list(tools))
        raise NotImplementedError


async def test_set_tools_not_implemented_without_tools(ostrel):
    stores = ["store"]
    invoker = NoToolsInvoker(image_generation=True)
    invoker.data_stores = stores
    invoker.built = True
    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER)
    assert reply.text == "ok"
    # Native state given back before the provider call; set_tools not called again.
    (seen,) = invoker.invocations
    assert seen.data_stores == stores and seen.image_generation is True
    assert invoker.data_stores is stores and invoker.image_generation is True
    assert invoker.set_tools_calls == [[]]


async def test_set_tools_not_implemented_plain_invoker(ostrel):
    stores = ["store"]
    invoker = PlainInvoker(set_tools_error=NotImplementedError(), tools=[], data_stores=stores,
                           image_generation=True)
    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER)
    assert reply.text == "ok"
    # A plain invoker keeps its native state throughout.
    assert invoker.during[0]["data_stores"] == stores
    assert invoker.data_stores is stores and invoker.image_generation is True
    assert invoker.log == ["set_tools:1", "invoke"]


@pytest.mark.parametrize("restore_fails", [False, True])
async def test_set_tools_not_implemented_with_tools(ostrel, caplog, restore_fails):
    invoker = PlainInvoker(
        set_tools_error=NotImplementedError("no tools"),
        restore_error=RuntimeError("still no tools") if restore_fails else None,
        _tool_dict={"k": ["v"]},
    )
    with pytest.raises(NotImplementedError, match="no tools"):
        await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema()])
    assert len(invoker.set_tools_calls) == 2 and invoker.invoked == []
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in records] == ([RESTORE_FAILED] if restore_fails else [])
    assert invoker.tools == [] and invoker._tool_dict == {"k": ["v"]}


async def test_failed_restore_fails_a_successful_turn(ostrel, caplog):
    problem = RuntimeError("cannot restore")
    invoker = PlainInvoker(output(text="fine"), tools=["t1"], native_tools=["n1"],
                           restore_error=problem, _builtin_config={"a": [1]},
                           data_stores=["d"], image_generation=False)
    derived = invoker._builtin_config
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(RuntimeError) as caught:
            await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema()])
    assert str(caught.value) == RESTORE_FAILED and caught.value.__cause__ is problem
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.ERROR and record.getMessage() == RESTORE_FAILED
    assert record.exc_info[1] is problem
    # The fallback assigned the saved attributes directly.
    assert invoker.tools == ["t1"] and invoker.native_tools == ["n1"]
    assert invoker._builtin_config == {"a": [1]} and invoker._builtin_config is not derived


async def test_failed_restore_keeps_the_turns_own_error(ostrel, caplog):
    invoker = PlainInvoker(KeyError("provider"), restore_error=RuntimeError("restore"))
    with pytest.raises(KeyError, match="provider"):
        await ostrel.OstrelModelRuntime(invoker).complete(USER)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [RESTORE_FAILED]


class StubbornTools(PlainInvoker):
    """An invoker whose `tools` cannot be assigned and whose set_tools fails on restore."""

    @property
    def tools(self):
        return self._tools

    @tools.setter
    def tools(self, value):
        if getattr(self, "_locked", False):
            raise AttributeError("tools is read-only now")
        self._tools = value


async def test_fallback_restores_every_attribute_it_can(ostrel, caplog):
    invoker = StubbornTools(tools=["t"], native_tools=["n"], restore_error=RuntimeError("x"),
                            _tool_dict={"t": 1}, _image_generation={"on": True})

    async def lock_then_answer(messages):
        invoker._locked = True
        invoker._tool_dict = {}
        invoker.native_tools = []
        invoker._image_generation = None
        return output(text="fine")

    invoker.script = [lock_then_answer]
    with pytest.raises(RuntimeError, match=RESTORE_FAILED):
        await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema()])
    # `tools` could not be put back; everything after it still was.
    assert invoker.native_tools == ["n"]
    assert invoker._tool_dict == {"t": 1} and invoker._image_generation == {"on": True}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [RESTORE_FAILED]


async def test_reply_with_calls_maps_capabilities(ostrel):
    invoker = PlainInvoker(output(text="hi", tool_calls=[provider_call(args={"text": "x"})]))
    reply = await ostrel.OstrelModelRuntime(invoker).complete(USER, tools=[schema()])
    assert reply.text == "hi"
    (call,) = reply.tool_calls
    assert (call.capability_id, call.name, dict(call.arguments)) == ("demo.echo@1", "echo",
                                                                     {"text": "x"})
