"""The coroutine bridge: C++ coroutines driven as asynchronous generators."""

import asyncio
import collections.abc
import contextlib

import pytest

from dovrik_skill import _bridge_probe as probe


def make_counter(count=3, step_delay=0):
    seen = []

    async def step():
        await asyncio.sleep(step_delay)
        seen.append("step")

    async def cleanup():
        await asyncio.sleep(0)
        seen.append("cleanup")

    return probe.counter(count, step, cleanup, seen), seen


def test_is_an_async_generator():
    gen, _ = make_counter()
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert gen.__aiter__() is gen


async def test_async_for_runs_to_the_end():
    gen, seen = make_counter()
    assert [item async for item in gen] == [0, 1, 2]
    assert seen == ["step"] * 3 + ["exhausted"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_asend_delivers_values_at_the_yield():
    gen = probe.echo("first")
    assert await gen.asend(None) == "first"
    assert await gen.asend("a") == "a"
    assert await gen.asend(("t", 1)) == ("t", 1)
    with pytest.raises(StopAsyncIteration):
        await gen.asend(None)


async def test_asend_non_none_before_start_is_refused():
    gen = probe.echo("first")
    with pytest.raises(TypeError, match="just-started"):
        await gen.asend("early")


async def test_aclose_before_first_item_runs_nothing():
    gen, seen = make_counter()
    await gen.aclose()
    assert seen == []
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_aclose_at_a_yield_raises_generator_exit_inside():
    gen, seen = make_counter()
    assert await gen.__anext__() == 0
    await gen.aclose()
    assert seen[0] == "step"
    assert isinstance(seen[1], GeneratorExit)
    assert seen[2] == "cleanup"  # the C++ frame awaited its clean-up
    await gen.aclose()  # closing again is a no-op


async def test_athrow_at_a_yield():
    gen, seen = make_counter()
    await gen.__anext__()
    error = ValueError("thrown in")
    with pytest.raises(ValueError) as info:
        await gen.athrow(error)
    assert info.value is error
    assert seen[1] is error and seen[2] == "cleanup"


async def test_athrow_before_start_raises_without_running():
    gen, seen = make_counter()
    with pytest.raises(KeyError):
        await gen.athrow(KeyError("k"))
    assert seen == []


async def test_generator_ignoring_close_is_an_error():
    gen = probe.ignores_close()
    assert await gen.__anext__() == 1
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        await gen.aclose()


async def test_concurrent_anext_is_refused():
    gen, _ = make_counter(step_delay=0.05)
    first = asyncio.ensure_future(gen.__anext__())
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="already running"):
        await gen.__anext__()
    assert await first == 0
    await gen.aclose()


async def test_contextlib_aclosing():
    gen, seen = make_counter()
    async with contextlib.aclosing(gen) as items:
        async for item in items:
            break
    assert item == 0
    assert seen[-1] == "cleanup"


async def test_cancelling_the_consumer_reaches_the_generator():
    gen, seen = make_counter(step_delay=10)

    async def consume():
        async for _ in gen:
            pass

    task = asyncio.create_task(consume())
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert isinstance(seen[0], asyncio.CancelledError)
    assert seen[1] == "cleanup"


async def test_event_loop_finalises_an_unclosed_generator():
    gen, seen = make_counter()
    await gen.__anext__()
    del gen  # dropped while suspended at a yield: the loop's finaliser closes it
    for _ in range(10):
        await asyncio.sleep(0)
    assert isinstance(seen[1], GeneratorExit)
    assert seen[2] == "cleanup"
