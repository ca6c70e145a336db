"""The OpenAI invoker stand-in: a scripted invoker that never opens a connection."""

from __future__ import annotations

from ostrel_inference.lm_invoker.lm_invoker import BaseLMInvoker


class _Credential:
    """Holds an API key without letting it show in a repr, str or vars()."""

    __slots__ = ("_reveal",)

    def __init__(self, key: str | None) -> None:
        self._reveal = lambda: key

    def __bool__(self) -> bool:
        return bool(self._reveal())

    def __repr__(self) -> str:
        return "<hidden>"

    __str__ = __repr__


class OpenAILMInvoker(BaseLMInvoker):
    # Steps handed to every new invoker; tests that only reach the invoker
    # through code that builds it set this list.
    script: list = []

    def __init__(self, model_name: str, api_key: str | None = None, **options) -> None:
        super().__init__(f"openai/{model_name}", script=list(type(self).script), **options)
        self.model_name = model_name
        self._credential = _Credential(api_key)

    @property
    def has_api_key(self) -> bool:
        return bool(self._credential)

    def __repr__(self) -> str:
        return f"OpenAILMInvoker(model_name={self.model_name!r}, api_key=<hidden>)"
