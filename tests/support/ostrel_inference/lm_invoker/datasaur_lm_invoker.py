"""The Datasaur invoker, which takes no system messages."""

from ostrel_inference.lm_invoker.lm_invoker import BaseLMInvoker


class DatasaurLMInvoker(BaseLMInvoker):
    pass
