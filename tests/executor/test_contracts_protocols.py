"""The cancellation view, the model-call ownership marker and the runtime protocols."""

import asyncio
import contextvars

import pytest

from dovrik_skill.executor import contracts as c


async def test_view_observes_the_token_without_mutating_it():
    event = asyncio.Event()
    view = c.CancellationTokenView(event)
    assert view.is_set() is False
    assert not hasattr(view, "set") and not hasattr(view, "clear")
    event.set()
    assert view.is_set() is True
    assert await view.wait() is True
    assert isinstance(view, c.CancellationTokenProtocol)
    assert c.CancellationTokenView.__slots__ == ("_token",)
    with pytest.raises(AttributeError):
        view.other = 1
    assert c.CancellationTokenView.__doc__ == (
        "Read-only view that prevents handlers mutating the executor token.")


async def test_cancelling_a_view_wait_cancels_the_wrapped_wait():
    event = asyncio.Event()
    waiter = asyncio.ensure_future(c.CancellationTokenView(event).wait())
    await asyncio.sleep(0)
    assert not waiter.done()
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert not event.is_set()
    assert not event._waiters  # the wrapped wait was cancelled with it


async def test_view_passes_results_and_errors_through():
    class Token:
        def is_set(self):
            return "maybe"

        async def wait(self):
            raise LookupError("gone")

    view = c.CancellationTokenView(Token())
    assert view.is_set() == "maybe"
    with pytest.raises(LookupError, match="gone"):
        await view.wait()
    unchecked = c.CancellationTokenView(object())  # not checked when built
    with pytest.raises(AttributeError):
        unchecked.is_set()
    with pytest.raises(AttributeError):
        await unchecked.wait()


def test_ownership_marker():
    marker = c.ModelCallOwnership(None)
    assert (marker.task, marker.active) == (None, True)
    marker.revoke()
    assert (marker.task, marker.active) == (None, False)
    marker.revoke()
    assert marker.active is False
    owner = object()
    bound = c.ModelCallOwnership(owner)
    assert bound.task is owner and bound.active is True
    bound.task = "rebound"
    bound.revoke()
    assert bound.task == "rebound"
    with pytest.raises(AttributeError):
        bound.other = 1
    assert c.ModelCallOwnership.__slots__ == ("task", "active")
    twin = c.ModelCallOwnership(owner)
    assert twin != c.ModelCallOwnership(owner) and twin == twin
    assert len({twin, c.ModelCallOwnership(owner)}) == 2
    assert c.ModelCallOwnership.__doc__ == (
        "Revocable ownership marker shared by a model operation's task tree.")


async def test_model_call_owner_slot_is_task_local():
    slot = c.MODEL_CALL_OWNER
    assert isinstance(slot, contextvars.ContextVar)
    assert slot.name == "dovrik_skill_model_call_owner"
    assert slot.get() is None
    marker = c.ModelCallOwnership(None)
    seen = []

    async def model_call():
        marker.task = asyncio.current_task()
        token = slot.set(marker)
        try:
            seen.append(slot.get())
            inner = asyncio.create_task(asyncio.sleep(0, result=slot.get()))
            seen.append(await inner)
        finally:
            slot.reset(token)
        seen.append(slot.get())

    await asyncio.create_task(model_call())
    assert seen == [marker, marker, None]
    assert slot.get() is None


class _Event:
    def is_set(self):
        return False

    async def wait(self):
        return True


class _OnlyIsSet:
    def is_set(self):
        return False


class _WaitIsNone:
    wait = None

    def is_set(self):
        return False


class _DynamicOnly:
    def __getattr__(self, name):
        return lambda *args: None


class _ToolRuntime:
    def capability(self, capability_id):
        return None

    def schemas(self, allowed):
        return {}

    def idempotency_identity(self, call):
        return None

    def execute(self, call, context):  # synchronous still passes
        return None

    async def cleanup(self, request_id, run_owner=None):
        return None


class _NoIdentity:
    capability = schemas = execute = cleanup = staticmethod(lambda *a: None)


class _Model:
    async def complete(self, messages, *, model_id, timeout, tools=None):
        return c.ModelReplyData("ok")


class _ModelAttribute:
    def __init__(self):
        self.complete = lambda *a, **k: None


@pytest.mark.parametrize("protocol, candidate, passes", [
    (c.CancellationTokenProtocol, asyncio.Event(), True),
    (c.CancellationTokenProtocol, _Event(), True),
    (c.CancellationTokenProtocol, _OnlyIsSet(), False),
    (c.CancellationTokenProtocol, _WaitIsNone(), False),
    (c.CancellationTokenProtocol, _DynamicOnly(), False),
    (c.ToolRuntimeProtocol, _ToolRuntime(), True),
    (c.ToolRuntimeProtocol, _NoIdentity(), False),
    (c.ToolRuntimeProtocol, object(), False),
    (c.ModelRuntimeProtocol, _Model(), True),
    (c.ModelRuntimeProtocol, _ModelAttribute(), True),
    (c.ModelRuntimeProtocol, _ToolRuntime(), False),
], ids=["asyncio-event", "token", "only-is-set", "wait-none", "dynamic-hook", "tool-runtime",
        "no-identity", "object", "model", "model-attribute", "tool-as-model"])
def test_instance_checks(protocol, candidate, passes):
    assert isinstance(candidate, protocol) is passes


@pytest.mark.parametrize("protocol", [
    c.CancellationTokenProtocol, c.ModelRuntimeProtocol, c.ToolRuntimeProtocol])
def test_protocols_cannot_be_instantiated(protocol):
    with pytest.raises(TypeError):
        protocol()


async def test_subclasses_inherit_empty_operations():
    class Partial(c.ToolRuntimeProtocol):
        async def execute(self, call, context):
            return "ran"

        async def cleanup(self, request_id, run_owner=None):
            return None

    runtime = Partial()
    assert isinstance(runtime, c.ToolRuntimeProtocol)
    assert runtime.capability("cap@1") is None
    assert runtime.schemas(frozenset()) is None
    assert runtime.idempotency_identity(c.ToolCallData("c", "cap@1", "n")) is None
    assert await runtime.execute(None, None) == "ran"

    class Bare(c.ToolRuntimeProtocol, c.ModelRuntimeProtocol, c.CancellationTokenProtocol):
        pass

    bare = Bare()
    assert await bare.cleanup("r-1") is None
    assert await bare.cleanup("r-1", object()) is None
    assert await bare.execute("call", "context") is None
    assert await bare.complete([], model_id="m/x", timeout=1.0) is None
    assert await bare.complete([], model_id="m/x", timeout=1.0, tools=[]) is None
    assert await bare.complete(None, model_id=None, timeout=None, tools=None) is None
    assert bare.capability(None) is None and bare.schemas(None) is None
    assert bare.idempotency_identity(None) is None
    assert await bare.execute(None, None) is None and await bare.cleanup(None, None) is None
    assert bare.is_set() is None
    assert await bare.wait() is None
    with pytest.raises(TypeError):
        bare.complete([], "m/x", 1.0)  # model_id and timeout are keyword-only


def test_protocol_documentation():
    assert c.ModelRuntimeProtocol.__doc__ == "Provider-neutral model turn boundary."
    assert c.ToolRuntimeProtocol.__doc__ == "Policy/dispatch boundary for admitted capabilities."
    assert c.CancellationTokenProtocol.__doc__ == (
        "Read-only cooperative cancellation interface exposed to handlers.")
    assert list(k for k in vars(c.ToolRuntimeProtocol) if not k.startswith("_")) == [
        "capability", "schemas", "idempotency_identity", "execute", "cleanup"]
