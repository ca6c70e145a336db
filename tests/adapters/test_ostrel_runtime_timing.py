"""One call at a time per runtime, executor-owned versus direct calls, time-outs and cancellation."""

import asyncio

import pytest

from dovrik_skill.executor.contracts import MODEL_CALL_OWNER, ModelCallOwnership
from ostrel_fakes import USER, PlainInvoker, output, schema


def gated_invoker(*gates: asyncio.Event, **options) -> PlainInvoker:
    """An invoker whose n-th provider call waits for the n-th gate."""
    steps = []
    for index, gate in enumerate(gates):
        async def wait(messages, gate=gate, index=index):
            await gate.wait()
            return output(text=f"reply {index}")
        steps.append(wait)
    return PlainInvoker(*steps, **options)


def hanging_invoker(**options) -> PlainInvoker:
    """An invoker whose provider call never finishes; it notes its cancellation."""
    invoker = PlainInvoker(**options)

    async def hang(messages):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            invoker.log.append("cancelled")
            raise

    invoker.script = [hang]
    return invoker


def marked(runtime, *, revoke=False, **options):
    """A task that runs `complete` as the executor does: marked as the model call's owner."""
    async def body():
        owner = ModelCallOwnership(asyncio.current_task())
        if revoke:
            owner.revoke()
        MODEL_CALL_OWNER.set(owner)
        return await runtime.complete(USER, **options)
    return asyncio.create_task(body())


async def test_second_call_starts_after_the_first_restored(ostrel):
    first, second = asyncio.Event(), asyncio.Event()
    invoker = gated_invoker(first, second, tools=["caller"])
    runtime = ostrel.OstrelModelRuntime(invoker)
    calls = [asyncio.create_task(runtime.complete(USER, tools=[schema()], timeout=5))
             for _ in range(2)]
    await asyncio.sleep(0.01)
    assert invoker.log == ["set_tools:1", "invoke"]
    second.set()
    await asyncio.sleep(0.01)
    assert invoker.log == ["set_tools:1", "invoke"]  # the second call still waits for the lock
    first.set()
    replies = await asyncio.gather(*calls)
    assert [reply.text for reply in replies] == ["reply 0", "reply 1"]
    assert invoker.log == ["set_tools:1", "invoke", "set_tools:2",
                           "set_tools:3", "invoke", "set_tools:4"]
    assert invoker.tools == ["caller"]


async def test_direct_call_times_out_waiting_for_the_lock(ostrel):
    gate = asyncio.Event()
    invoker = gated_invoker(gate, gate)
    runtime = ostrel.OstrelModelRuntime(invoker)
    holder = asyncio.create_task(runtime.complete(USER, timeout=5))
    await asyncio.sleep(0.01)
    with pytest.raises(TimeoutError):
        await runtime.complete(USER, timeout=0.02)
    assert invoker.log == ["set_tools:1", "invoke"]
    gate.set()
    assert (await holder).text == "reply 0"
    assert invoker.log == ["set_tools:1", "invoke", "set_tools:2"]


@pytest.mark.parametrize("owned", [False, True])
async def test_no_time_left_refuses_the_provider_call(ostrel, owned):
    invoker = PlainInvoker(tools=["caller"])
    runtime = ostrel.OstrelModelRuntime(invoker)
    call = marked(runtime, timeout=0) if owned else runtime.complete(USER, timeout=0)
    with pytest.raises(TimeoutError):
        await call
    assert invoker.invoked == []
    assert invoker.set_tools_calls == [[], ["caller"]] and invoker.tools == ["caller"]


async def test_direct_call_times_out_in_the_provider_and_restores(ostrel):
    invoker = hanging_invoker(tools=["caller"])
    runtime = ostrel.OstrelModelRuntime(invoker)
    with pytest.raises(TimeoutError):
        await runtime.complete(USER, tools=[schema()], timeout=0.02)
    assert invoker.log == ["set_tools:1", "invoke", "cancelled", "set_tools:2"]
    assert invoker.tools == ["caller"]
    assert runtime._invoke_lock.locked() is False


async def test_executor_owned_call_sets_no_limit_of_its_own(ostrel):
    gate = asyncio.Event()
    invoker = gated_invoker(gate)
    runtime = ostrel.OstrelModelRuntime(invoker)
    task = marked(runtime, timeout=0.01)
    asyncio.get_running_loop().call_later(0.05, gate.set)
    assert (await task).text == "reply 0"


@pytest.mark.parametrize("how", ["revoked", "inherited"])
async def test_calls_that_are_not_the_marked_task_apply_their_timeout(ostrel, how):
    invoker = hanging_invoker()
    runtime = ostrel.OstrelModelRuntime(invoker)
    if how == "revoked":
        call = marked(runtime, revoke=True, timeout=0.02)
    else:
        async def body():
            MODEL_CALL_OWNER.set(ModelCallOwnership(asyncio.current_task()))
            # A task started inside the model call inherits the marker, not the ownership.
            return await asyncio.create_task(runtime.complete(USER, timeout=0.02))
        call = asyncio.create_task(body())
    with pytest.raises(TimeoutError):
        await call
    assert "cancelled" in invoker.log


async def test_executor_revokes_and_cancels_an_owned_call(ostrel):
    invoker = hanging_invoker(tools=["caller"])
    runtime = ostrel.OstrelModelRuntime(invoker)
    owner_box = []

    async def body():
        owner = ModelCallOwnership(asyncio.current_task())
        owner_box.append(owner)
        MODEL_CALL_OWNER.set(owner)
        return await runtime.complete(USER, tools=[schema()], timeout=0.01)

    task = asyncio.create_task(body())
    await asyncio.sleep(0.03)  # past its own timeout: still running
    assert not task.done()
    owner_box[0].revoke()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert invoker.log == ["set_tools:1", "invoke", "cancelled", "set_tools:2"]
    assert invoker.tools == ["caller"]
    # The lock was released: the runtime serves the next call.
    invoker.script = [output(text="next")]
    assert (await runtime.complete(USER, timeout=1)).text == "next"


async def test_cancelled_while_waiting_for_the_lock(ostrel):
    gate = asyncio.Event()
    invoker = gated_invoker(gate, gate)
    runtime = ostrel.OstrelModelRuntime(invoker)
    holder = asyncio.create_task(runtime.complete(USER, timeout=5))
    waiter = asyncio.create_task(runtime.complete(USER, timeout=5))
    await asyncio.sleep(0.01)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    gate.set()
    await holder
    assert invoker.log == ["set_tools:1", "invoke", "set_tools:2"]


class Untouchable:
    """An invoker that fails any attribute read once it is armed."""

    armed = False

    def __getattribute__(self, name):
        if name not in ("__class__",) and object.__getattribute__(self, "armed"):
            raise AssertionError(f"invoker read: {name}")
        return object.__getattribute__(self, name)


def test_outside_a_task_fails_before_reading_the_invoker(ostrel):
    invoker = Untouchable()
    runtime = ostrel.OstrelModelRuntime(invoker)
    invoker.armed = True
    coroutine = runtime.complete(USER, model_id="openai/x", tools=[schema()])
    with pytest.raises(RuntimeError):
        coroutine.send(None)
    coroutine.close()
    assert runtime._invoke_lock.locked() is False
