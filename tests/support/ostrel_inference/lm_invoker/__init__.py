"""Invokers of the stand-in library."""

from ostrel_inference.lm_invoker.datasaur_lm_invoker import DatasaurLMInvoker
from ostrel_inference.lm_invoker.lm_invoker import BaseLMInvoker
from ostrel_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker

__all__ = ["BaseLMInvoker", "DatasaurLMInvoker", "OpenAILMInvoker"]
