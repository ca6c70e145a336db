"""The OpenAI invoker stand-in: a scripted invoker that never opens a connection."""

from __future__ import annotations

from ostrel_inference.lm_invoker.lm_invoker import BaseLMInvoker


class OpenAILMInvoker(BaseLMInvoker):
    # Steps handed to every new invoker; tests that only reach the invoker
    # through code that builds it set this list.
    script: list = []

    def __init__(self, model_name: str, api_key: str | None = None, **options) -> None:
        super().__init__(f"openai/{model_name}", script=list(type(self).script), **options)
        self.model_name = model_name
        self.__api_key = api_key

    @property
    def has_api_key(self) -> bool:
        return bool(self.__api_key)

    def __repr__(self) -> str:
        # The key is never shown.
        return f"OpenAILMInvoker(model_name={self.model_name!r}, api_key=<hidden>)"
