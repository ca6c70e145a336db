"""Neutral messages, tools and provider calls projected for native and plain invokers."""

import math
import sys
from collections import OrderedDict
from types import SimpleNamespace

import pytest

from dovrik_skill.executor.contracts import ToolCallData
from ostrel_core.schema import Tool
from ostrel_fakes import PlainInvoker, provider_call, schema
from ostrel_inference.lm_invoker import BaseLMInvoker, DatasaurLMInvoker
from ostrel_inference.schema import Message, ToolCall, ToolResult

DATASAUR_MESSAGE = (
    "DatasaurLMInvoker does not support system messages; remove the system message before invoking"
)


# Not the library's class, only its name.
NamedDatasaur = type("DatasaurLMInvoker", (PlainInvoker,), {})

CALLS = [{"id": "c1", "name": "echo", "arguments": {"text": "a"}},
         {"id": "c2", "name": "stat", "arguments": {"path": "."}}]


@pytest.mark.parametrize(
    "message, expected",
    [
        ({"role": "user", "content": "hi"}, {"role": "user", "content": "hi"}),
        ({"role": "user"}, {"role": "user", "content": ""}),
        ({"role": "user", "content": None}, {"role": "user", "content": None}),
        ({"role": "assistant", "content": "x", "tool_calls": []},
         {"role": "assistant", "content": "x"}),
        ({"role": "assistant", "content": "", "tool_calls": CALLS},
         {"role": "assistant", "content": "", "tool_calls": CALLS}),
        ({"role": "tool", "content": "out", "tool_call_id": "c1"},
         {"role": "tool", "content": "out", "name": "", "tool_call_id": "c1"}),
        ({"role": "tool", "content": "out", "tool_call_id": "c1", "name": "echo", "extra": 1},
         {"role": "tool", "content": "out", "name": "echo", "tool_call_id": "c1"}),
    ],
)
def test_project_message_shapes(ostrel, message, expected):
    projected = ostrel._project_message(message)
    assert projected == expected
    assert list(projected) == list(expected)
    if "tool_calls" in expected:
        assert projected["tool_calls"] is message["tool_calls"]


@pytest.mark.parametrize("message", [{"content": "x"}, {"role": "tool", "content": "x"},
                                     {"role": "tool", "tool_call_id": "c"}])
def test_project_message_missing_keys(ostrel, message):
    with pytest.raises(KeyError):
        ostrel._project_message(message)


def test_native_messages_become_library_messages(ostrel):
    intermediate = [
        ostrel._project_message(m)
        for m in [
            {"role": "system", "content": "rules"},
            {"role": "user", "content": "q"},
            {"role": "assistant", "content": "thinking", "tool_calls": []},
            {"role": "assistant", "content": "", "tool_calls": CALLS},
            {"role": "tool", "content": "done", "tool_call_id": "c1"},
        ]
    ]
    native = ostrel._provider_messages(BaseLMInvoker(), intermediate, native=True)
    assert native == [
        Message("system", ["rules"]),
        Message("user", ["q"]),
        Message("assistant", ["thinking"]),
        Message("assistant", [ToolCall(id="c1", name="echo", args={"text": "a"}),
                              ToolCall(id="c2", name="stat", args={"path": "."})]),
        Message("user", [ToolResult(id="c1", output="done")]),
    ]
    # Tool-call arguments are copied, not shared.
    assert native[3].contents[0].args is not CALLS[0]["arguments"]


def test_assistant_text_precedes_its_tool_calls(ostrel):
    message = ostrel._project_message({"role": "assistant", "content": "t", "tool_calls": CALLS[:1]})
    (native,) = ostrel._provider_messages(BaseLMInvoker(), [message])
    assert native.contents == ["t", ToolCall(id="c1", name="echo", args={"text": "a"})]


def test_native_validation_errors_propagate(ostrel):
    with pytest.raises(ValueError, match="unsupported message role"):
        ostrel._provider_messages(BaseLMInvoker(), [{"role": "critic", "content": "x"}])


@pytest.mark.parametrize("native", [None, False])
def test_plain_invoker_gets_the_same_list(ostrel, native):
    messages = [{"role": "system", "content": "s"}]
    assert ostrel._provider_messages(PlainInvoker(), messages, native=native) is messages


@pytest.mark.parametrize(
    "invoker, flags",
    [
        (DatasaurLMInvoker(), {}),
        (NamedDatasaur(), {}),
        (PlainInvoker(), {"datasaur": True, "native": False}),
        (BaseLMInvoker(), {"datasaur": True}),
    ],
)
def test_datasaur_refuses_system_messages(ostrel, invoker, flags):
    messages = [{"role": "user", "content": "a"}, {"role": "system", "content": "b"}]
    with pytest.raises(ValueError) as caught:
        ostrel._provider_messages(invoker, messages, **flags)
    assert str(caught.value) == DATASAUR_MESSAGE
    assert ostrel._provider_messages(invoker, messages[:1], **flags)


def test_invoker_tests(ostrel):
    assert ostrel._is_native_invoker(BaseLMInvoker()) is True
    assert ostrel._is_native_invoker(DatasaurLMInvoker()) is True
    assert ostrel._is_native_invoker(PlainInvoker()) is False
    assert ostrel._is_datasaur_invoker(DatasaurLMInvoker()) is True
    assert ostrel._is_datasaur_invoker(NamedDatasaur()) is True
    assert ostrel._is_datasaur_invoker(BaseLMInvoker()) is False


class PosingAsDatasaur:
    """A proxy whose `__class__` reports a class named DatasaurLMInvoker."""

    @property
    def __class__(self):
        return NamedDatasaur


def test_library_absent(ostrel, library_absent):
    invoker = BaseLMInvoker()
    assert ostrel._is_native_invoker(invoker) is False
    assert ostrel._is_datasaur_invoker(NamedDatasaur()) is True
    assert ostrel._is_datasaur_invoker(PosingAsDatasaur()) is True
    assert ostrel._is_datasaur_invoker(DatasaurLMInvoker()) is True  # by its class name
    assert ostrel._is_datasaur_invoker(invoker) is False
    messages = [{"role": "user", "content": "q"}]
    assert ostrel._provider_messages(invoker, messages, native=True) is messages
    with pytest.raises(ImportError):
        ostrel._project_tool(schema(), native=True)


class RaisingFinder:
    """A module finder for which importing the given modules fails with an error."""

    def __init__(self, names, error):
        self.names, self.error = names, error

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise self.error
        return None


@pytest.mark.parametrize("error", [ImportError("broken"), AttributeError("broken")])
def test_invoker_tests_when_importing_the_invoker_modules_fails(ostrel, monkeypatch, error):
    names = {"ostrel_inference.lm_invoker.lm_invoker",
             "ostrel_inference.lm_invoker.datasaur_lm_invoker"}
    invoker, datasaur = BaseLMInvoker(), DatasaurLMInvoker()
    for name in names:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [RaisingFinder(names, error), *sys.meta_path])
    assert ostrel._is_native_invoker(invoker) is False
    assert ostrel._is_datasaur_invoker(invoker) is False
    assert ostrel._is_datasaur_invoker(datasaur) is True  # by its class name
    runtime = ostrel.OstrelModelRuntime(datasaur)
    assert (runtime._native, runtime._datasaur) == (False, True)


def test_project_tool(ostrel):
    given = schema(name=7)
    native = ostrel._project_tool(given, native=True)
    assert native == Tool(name="7", description="", input_schema=given["input_schema"])
    assert native.input_schema is not given["input_schema"]

    plain = ostrel._project_tool(schema(description="d"), native=False)
    assert list(plain) == ["name", "description", "input_schema"]
    assert plain["description"] == "d"
    assert ostrel._project_tool(given, native=False)["input_schema"] is given["input_schema"]
    for broken in ({"input_schema": {}}, {"name": "x"}):
        with pytest.raises(KeyError):
            ostrel._project_tool(broken, native=False)


@pytest.mark.parametrize(
    "by_name, capability_id",
    [
        ({}, "echo"),
        ({"echo": {"capability_id": ""}}, "echo"),
        ({"echo": {"capability_id": "demo.echo@1"}}, "demo.echo@1"),
    ],
)
def test_resolve_call(ostrel, by_name, capability_id):
    call = ostrel._resolve_call(provider_call(args=[("a", 1), ("b", [2])]), by_name)
    assert isinstance(call, ToolCallData)
    assert (call.call_id, call.capability_id, call.name) == ("c1", capability_id, "echo")
    assert dict(call.arguments) == {"a": 1, "b": (2,)}
    assert (call.request_id, call.turn) == ("", 0)


def test_resolve_call_needs_id_name_and_args(ostrel):
    for missing in ("id", "name", "args"):
        fields = {"id": "c", "name": "n", "args": {}}
        del fields[missing]
        with pytest.raises(AttributeError):
            ostrel._resolve_call(SimpleNamespace(**fields), {})


class Dumped:
    def model_dump(self):
        return {"b": 1, "a": "é"}


@pytest.mark.parametrize(
    "structured, expected",
    [
        (None, None),
        (Dumped(), '{"a":"\\u00e9","b":1}'),
        ("abc", '"abc"'),
        ({3}, "{3}"),
        ([1, math.nan], "[1,NaN]"),
    ],
)
def test_structured_text(ostrel, structured, expected):
    assert ostrel._structured_text(SimpleNamespace(structured_output=structured)) == expected


def test_structured_text_edges(ostrel):
    assert ostrel._structured_text(object()) is None
    circular = []
    circular.append(circular)
    assert ostrel._structured_text(SimpleNamespace(structured_output=circular)) == "[[...]]"
    with pytest.raises(TypeError):
        ostrel._structured_text(SimpleNamespace(structured_output={"k": object()}))


def test_copy_restore_value(ostrel):
    class Holder:
        def method(self):
            pass

    holder = Holder()
    ordered = OrderedDict(a=[1])
    value = {"list": [1, {"x": [2]}], "tuple": (3, [4]), "method": holder.method,
             "ordered": ordered}
    copied = ostrel._copy_restore_value(value)
    assert copied == value and copied is not value
    assert copied["list"] is not value["list"] and copied["list"][1] is not value["list"][1]
    assert copied["tuple"] is not value["tuple"] and copied["tuple"][1] is not value["tuple"][1]
    assert type(copied["tuple"]) is tuple
    assert copied["method"] == holder.method
    assert copied["ordered"] is ordered
    assert ostrel._copy_restore_value(ordered) is ordered


def test_copy_restore_value_refuses_self_containing_containers(ostrel):
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        ostrel._copy_restore_value(looped)
