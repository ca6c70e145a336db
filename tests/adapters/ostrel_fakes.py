"""Invokers and provider outputs for the Ostrel adapter tests."""

from __future__ import annotations

import asyncio
import copy
from types import SimpleNamespace
from typing import Any

from ostrel_inference.schema import NativeTool


def schema(name: Any = "echo", capability_id: str = "demo.echo@1", **extra: Any) -> dict:
    """A model-visible schema as the executor advertises it."""
    entry = {
        "capability_id": capability_id,
        "name": name,
        "input_schema": {"type": "object", "properties": {"text": {"type": "string"}}},
        "output_schema": {"type": "object"},
        "schema_sha256": "0" * 64,
    }
    entry.update(extra)
    return entry


def output(**attributes: Any) -> SimpleNamespace:
    """A provider output carrying only the given attributes."""
    return SimpleNamespace(**attributes)


def provider_call(call_id: str = "c1", name: str = "echo", args: Any = None) -> SimpleNamespace:
    return SimpleNamespace(id=call_id, name=name, args={} if args is None else args)


USER = [{"role": "user", "content": "hello"}]


class PlainInvoker:
    """A non-native invoker: lists of tools, a recording `set_tools`, scripted outputs.

    `during` holds a snapshot of the tool configuration seen by each `invoke`.
    A step of `script` is an output, an exception to raise, or an async
    callable taking the messages.
    """

    def __init__(self, *script: Any, model_id: Any = None, tools=None, native_tools=None,
                 set_tools_error: BaseException | None = None,
                 restore_error: BaseException | None = None, **extra: Any) -> None:
        if model_id is not None:
            self.model_id = model_id
        self.tools = list(tools or [])
        self.native_tools = list(native_tools or [])
        for key, value in extra.items():
            setattr(self, key, value)
        self.script = list(script) or [output(text="ok")]
        self.set_tools_error = set_tools_error
        self.restore_error = restore_error
        self.set_tools_calls: list[list] = []
        self.invoked: list[tuple[list, int]] = []
        self.during: list[dict] = []
        self.log: list[str] = []

    def set_tools(self, tools: list) -> None:
        self.set_tools_calls.append(list(tools))
        self.log.append(f"set_tools:{len(self.set_tools_calls)}")
        if len(self.set_tools_calls) == 1 and self.set_tools_error is not None:
            raise self.set_tools_error
        if len(self.set_tools_calls) > 1 and self.restore_error is not None:
            raise self.restore_error
        # Provider-native tools are told apart by their type, as the library does.
        self.tools = [tool for tool in tools if not isinstance(tool, NativeTool)]
        if hasattr(self, "native_tools"):
            self.native_tools = [tool for tool in tools if isinstance(tool, NativeTool)]

    def snapshot(self) -> dict:
        return {
            name: copy.copy(getattr(self, name))
            for name in ("tools", "native_tools", "data_stores", "image_generation")
            if hasattr(self, name)
        }

    async def invoke(self, messages: list, max_calls: int = 1) -> Any:
        self.invoked.append((messages, max_calls))
        self.log.append("invoke")
        self.during.append(self.snapshot())
        step = self.script[min(len(self.invoked), len(self.script)) - 1]
        if isinstance(step, BaseException):
            raise step
        if callable(step):
            return await step(messages)
        await asyncio.sleep(0)
        return step
