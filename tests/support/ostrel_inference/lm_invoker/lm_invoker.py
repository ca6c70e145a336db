"""The base invoker: tool configuration, native settings and a scripted provider."""

from __future__ import annotations

import asyncio
import copy
import inspect
from collections import deque
from dataclasses import dataclass
from typing import Any

from ostrel_core.schema import Tool
from ostrel_inference.schema import LMOutput, NativeTool


@dataclass
class InvocationRecord:
    """What one `invoke` call saw."""

    messages: list
    max_calls: int
    tools: list
    native_tools: list
    tool_names: list
    data_stores: Any
    image_generation: Any


class BaseLMInvoker:
    """Invoker over a script of provider outputs.

    A script step is an output object (returned), an exception (raised) or a
    callable taking (messages, invoker) whose result, awaited when it is
    awaitable, is the output. An exhausted script answers with the text "ok".
    """

    def __init__(self, model_id: str | None = None, *, tools: list | None = None,
                 data_stores: list | None = None, image_generation: bool = False,
                 script: list | None = None) -> None:
        self.model_id = model_id
        self.data_stores = list(data_stores or [])
        self.image_generation = image_generation
        self.script: deque = deque(script or [])
        self.invocations: list[InvocationRecord] = []
        self.set_tools_calls: list[list] = []
        self.set_tools(list(tools or []))
        self.set_tools_calls.clear()

    # -- tool configuration -------------------------------------------------

    def set_tools(self, tools: list) -> None:
        regular, native = [], []
        for tool in tools:
            if isinstance(tool, NativeTool):
                native.append(tool)
            elif isinstance(tool, Tool):
                regular.append(tool)
            else:
                raise TypeError(f"unsupported tool: {tool!r}")
        self.set_tools_calls.append(list(tools))
        self.tools = regular
        self.native_tools = native
        self._tool_dict = {tool.name: tool for tool in regular}
        self._builtin_config = {"native": [tool.kind for tool in native]}
        self._image_generation = {"enabled": bool(native and self.image_generation)}

    # -- provider -----------------------------------------------------------

    async def invoke(self, messages: list, max_calls: int = 1) -> Any:
        self.invocations.append(InvocationRecord(
            messages=list(messages),
            max_calls=max_calls,
            tools=list(self.tools),
            native_tools=list(self.native_tools),
            tool_names=sorted(self._tool_dict),
            data_stores=copy.copy(self.data_stores),
            image_generation=self.image_generation,
        ))
        step = self.script.popleft() if self.script else LMOutput(text="ok")
        if isinstance(step, BaseException):
            raise step
        if callable(step):
            step = step(messages, self)
            if inspect.isawaitable(step):
                step = await step
        await asyncio.sleep(0)
        return step
