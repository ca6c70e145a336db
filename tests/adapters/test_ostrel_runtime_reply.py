"""Replies built from provider outputs: text sources in order of precedence, and tool calls."""

from types import SimpleNamespace

import pytest

from ostrel_fakes import USER, PlainInvoker, output, provider_call


class Dumped:
    def model_dump(self):
        return {"b": 2, "a": 1}


class Exploding:
    """An attribute that must not be read."""

    def __get__(self, instance, owner):
        raise AssertionError("read an attribute that should stay unread")


class TextAndCall:
    texts = None
    text = "hi"
    tool_calls = [provider_call()]
    structured_output = Exploding()
    outputs = Exploding()


@pytest.mark.parametrize(
    "provider_output, text, calls",
    [
        (output(texts=["a", "", 7, "b"], text="ignored"), "a\nb", 0),
        (output(texts=("x",)), "x", 0),
        (output(texts=[], text="x"), None, 0),
        (output(texts=[], text="x", structured_output={"k": 1}), '{"k":1}', 0),
        (output(text="plain"), "plain", 0),
        (output(text=""), None, 0),
        (output(text=5), None, 0),
        (output(structured_output=Dumped()), '{"a":1,"b":2}', 0),
        (output(outputs=[SimpleNamespace(output="p"), SimpleNamespace(output=None),
                         SimpleNamespace(), SimpleNamespace(output="q")]), "p\nq", 0),
        (output(outputs=[SimpleNamespace(output="")]), None, 0),
        (output(), None, 0),
        (output(tool_calls=[provider_call("c1"), provider_call("c2")],
                structured_output={"unused": True}), None, 2),
        (TextAndCall(), "hi", 1),
    ],
)
async def test_reply_text_and_calls(ostrel, provider_output, text, calls):
    reply = await ostrel.OstrelModelRuntime(PlainInvoker(provider_output)).complete(USER)
    assert reply.text == text
    assert len(reply.tool_calls) == calls
    assert isinstance(reply.tool_calls, tuple)


async def test_an_empty_output_is_an_empty_reply(ostrel):
    reply = await ostrel.OstrelModelRuntime(PlainInvoker(output())).complete(USER)
    assert reply.is_empty


@pytest.mark.parametrize(
    "provider_output, error",
    [
        (output(tool_calls=None), TypeError),
        (output(outputs=3), TypeError),
        (output(tool_calls=[SimpleNamespace(id="c", name="n")]), AttributeError),
    ],
)
async def test_unreadable_outputs_fail_after_the_restore(ostrel, provider_output, error):
    invoker = PlainInvoker(provider_output, tools=["caller"])
    with pytest.raises(error):
        await ostrel.OstrelModelRuntime(invoker).complete(USER)
    assert invoker.tools == ["caller"] and len(invoker.set_tools_calls) == 2


async def test_provider_sees_projected_messages_and_one_call(ostrel):
    invoker = PlainInvoker()
    messages = [
        {"role": "system", "content": "s"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "c1", "name": "echo", "arguments": {"a": 1}}]},
        {"role": "tool", "name": "echo", "tool_call_id": "c1", "content": "{}"},
    ]
    await ostrel.OstrelModelRuntime(invoker).complete(messages)
    ((seen, max_calls),) = invoker.invoked
    assert max_calls == 1
    assert seen == [ostrel._project_message(message) for message in messages]
    assert messages[2] == {"role": "tool", "name": "echo", "tool_call_id": "c1", "content": "{}"}
