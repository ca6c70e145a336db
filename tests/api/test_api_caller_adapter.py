"""The caller tool adapter: the handler calling convention and the receipts it
turns every outcome into."""

import asyncio
import logging
import threading
import types

import pytest

from api_fakes import spec
from dovrik_skill import api
from dovrik_skill.executor import ToolCallData, ToolContext

LOOP_THREAD = "loop"
WORKER_THREAD = "worker"


def context(request_id="run-1"):
    return ToolContext(request_id, {"max_files": 1}, 5.0, None, None)


def call(name="echo", **arguments):
    return ToolCallData(call_id="c1", capability_id="demo.echo@1", name=name,
                        arguments=arguments or {"text": "hi"}, request_id="run-1", turn=1)


def adapter(handler):
    return api._CallerToolAdapter(spec(handler=handler), skill_ref="demo-skill")


class Seen:
    """What a handler received and on which thread it ran."""

    def __init__(self):
        self.args = None
        self.thread = None

    def record(self, *args):
        self.args = args
        self.thread = LOOP_THREAD if threading.current_thread() is threading.main_thread() else WORKER_THREAD
        return {"ok": True}


def handlers(seen):
    def both(arguments, context):
        return seen.record(arguments, context)

    def defaulted(arguments, context=None):
        return seen.record(arguments)

    def keyword_extras(arguments, *, flag=True):
        return seen.record(arguments)

    def variadic(*args):
        return seen.record(*args)

    async def asynchronous(arguments, context):
        return seen.record(arguments, context)

    def returns_coroutine(arguments):
        seen.record(arguments)

        async def later():
            return {"later": threading.current_thread() is threading.main_thread()}

        return later()

    class AsyncCallable:
        async def __call__(self, arguments):
            return seen.record(arguments)

    class BoundContext:
        def handle(self, arguments, context):
            return seen.record(arguments, context)

    return {
        "both": (both, 2, WORKER_THREAD),
        "defaulted": (defaulted, 1, WORKER_THREAD),
        "keyword_extras": (keyword_extras, 1, WORKER_THREAD),
        "variadic": (variadic, 1, WORKER_THREAD),
        "asynchronous": (asynchronous, 2, LOOP_THREAD),
        "returns_coroutine": (returns_coroutine, 1, WORKER_THREAD),
        "async_callable": (AsyncCallable(), 1, LOOP_THREAD),
        "bound_method": (BoundContext().handle, 2, WORKER_THREAD),
    }


@pytest.mark.parametrize("kind", list(handlers(Seen())))
async def test_handler_calling_convention(kind):
    seen = Seen()
    handler, arity, thread = handlers(seen)[kind]
    ctx = context()
    receipt = await adapter(handler).execute(call(), ctx)
    assert receipt.success, receipt.error
    assert len(seen.args) == arity and seen.thread == thread
    assert dict(seen.args[0]) == {"text": "hi"}
    if arity == 2:
        assert seen.args[1] is ctx
    if kind == "returns_coroutine":
        assert receipt.output == {"later": True}  # the coroutine was awaited on the loop


async def test_a_handler_without_an_inspectable_signature_gets_the_arguments_only():
    receipt = await adapter(dict).execute(call(), context())
    assert receipt.success and receipt.output == {"text": "hi"}


def test_recognisers():
    async def coroutine_function():
        pass

    async def agen():
        yield

    assert api._is_async_callable(coroutine_function)
    assert not api._is_async_callable(agen)
    assert not api._is_async_callable(lambda: coroutine_function())
    assert not api._is_async_callable(42)
    assert api._handler_accepts_context(lambda a, b: None)
    assert not api._handler_accepts_context(lambda a, b=1: None)
    assert not api._handler_accepts_context(lambda a, *, b: None)
    assert not api._handler_accepts_context(dict)


@pytest.mark.parametrize(
    "outcome",
    [
        {"value": float("nan")},
        {"value": float("inf")},
        {"value": {1, 2}},
        {"value": b"bytes"},
        {"value": types.MappingProxyType({"a": 1})},
        ["not", "a", "mapping"],
        None,
    ],
    ids=["nan", "inf", "set", "bytes", "nested-proxy", "list", "none"],
)
async def test_outputs_that_are_not_plain_json_mappings_fail_the_call(outcome, caplog):
    caplog.set_level(logging.ERROR, logger="dovrik_skill.api")
    receipt = await adapter(lambda arguments: outcome).execute(call(), context())
    assert not receipt.success and receipt.output is None
    assert receipt.error.code == "tool_failed"
    assert receipt.error.message == "The caller capability failed."
    assert receipt.error.retryable is False and dict(receipt.error.details) == {}
    [record] = caplog.records
    assert record.getMessage() == "Caller capability demo.echo@1 failed for request run-1"
    assert record.exc_info is not None
    if not isinstance(outcome, dict):
        assert str(record.exc_info[1]) == "The caller handler must return a mapping."


async def test_a_top_level_mapping_of_any_type_becomes_a_plain_copy():
    source = types.MappingProxyType({"nested": {"list": [1, 2]}})
    receipt = await adapter(lambda arguments: source).execute(call(), context())
    assert receipt.success
    assert receipt.to_wire()["output"] == {"nested": {"list": [1, 2]}}


@pytest.mark.parametrize(
    "handler",
    [
        lambda arguments: arguments.__setitem__("text", "changed"),
        lambda arguments, *, context: {"never": "called"},
        lambda a, b, c: {"never": "called"},
        lambda arguments: 1 / 0,
    ],
    ids=["mutates-arguments", "keyword-only-context", "three-positional", "raises"],
)
async def test_handler_errors_become_failed_receipts_without_their_text(handler, caplog):
    caplog.set_level(logging.ERROR, logger="dovrik_skill.api")
    receipt = await adapter(handler).execute(call(), context())
    assert not receipt.success and receipt.error.code == "tool_failed"
    wire = receipt.to_wire()
    assert "immutable" not in str(wire) and "division" not in str(wire)
    assert len(caplog.records) == 1


async def test_receipt_fields_come_from_the_spec_and_the_context():
    receipt = await adapter(lambda arguments: {"a": 1}).execute(call(name="other"), context("run-9"))
    assert (receipt.request_id, receipt.call_id, receipt.capability_id, receipt.name) == (
        "run-9", "c1", "demo.echo@1", "echo")
    assert dict(receipt.provenance) == {
        "skill_ref": "demo-skill", "source_kind": "caller",
        "source_id": "dovrik_skill.public_api.CallerToolSpec", "workspace_id": None,
        "sandbox_backend": None,
    }
    assert list(receipt.provenance) == ["skill_ref", "source_kind", "source_id", "workspace_id",
                                        "sandbox_backend"]
    assert receipt.duration_ms > 0 and receipt.output_truncated is False


async def test_cancellation_while_the_handler_is_awaited_passes_through():
    started = asyncio.Event()

    async def slow(arguments):
        started.set()
        await asyncio.sleep(10)

    task = asyncio.ensure_future(adapter(slow).execute(call(), context()))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_registry_surface_of_one_capability():
    tool = adapter(lambda arguments: {})
    assert tool.capability("other@1") is None
    assert tool.capability("demo.echo@1") == spec()._descriptor()
    assert tool.schemas(frozenset({"other@1"})) == {}
    schemas = tool.schemas(frozenset({"demo.echo@1"}))
    assert list(schemas["demo.echo@1"]) == ["capability_id", "name", "input_schema", "output_schema",
                                            "schema_sha256"]
    assert tool.idempotency_identity(call()) is None
    assert await tool.cleanup("run-1") is None
