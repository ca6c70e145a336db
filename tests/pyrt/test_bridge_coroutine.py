"""The coroutine bridge: C++ coroutines driven as Python coroutines."""

import asyncio
import collections.abc
import contextlib

import pytest

from dovrik_skill import _bridge_probe as probe


async def value_later(value, delay=0):
    await asyncio.sleep(delay)
    return value


async def raise_later(exception):
    await asyncio.sleep(0)
    raise exception


class Suspend:
    """An awaitable that suspends once, yielding `value` to the driver."""

    def __init__(self, value=None, result=None, started=None):
        self.value, self.result, self.started = value, result, started

    def __await__(self):
        if self.started is not None:
            self.started.append(True)
        yield self.value
        return self.result


def test_is_a_coroutine_and_runs_nothing_until_sent():
    started = []
    coro = probe.await_one(Suspend(started=started))
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert started == []
    coro.close()
    assert started == []


@pytest.mark.parametrize(
    "awaitable_factory, expected",
    [
        (lambda: value_later("native"), "native"),
        (lambda: asyncio.sleep(0, ("a", "tuple")), ("a", "tuple")),
        (lambda: probe.await_one(value_later(7)), 7),  # nested C++ coroutines
        (lambda: asyncio.ensure_future(value_later(None)), None),  # a future
    ],
)
async def test_await_returns_the_result(awaitable_factory, expected):
    assert await probe.await_one(awaitable_factory()) == expected


async def test_await_each_in_order():
    assert await probe.await_each([value_later(1, 0.01), value_later(2)]) == [1, 2]


@pytest.mark.parametrize(
    "exception",
    [ValueError("bad"), KeyError("k"), StopAsyncIteration(), SystemExit(3)],
)
async def test_exceptions_reach_cpp_and_come_back(exception):
    caught = await probe.catch_exception(raise_later(exception))
    assert caught is exception
    with pytest.raises(type(exception)) as info:
        await probe.await_one(raise_later(exception))
    assert info.value is exception


async def test_cpp_exception_becomes_python_error():
    with pytest.raises(ValueError, match="^boom$"):
        await probe.fail_after(value_later(None), "boom")


async def test_awaiting_a_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="^object int can.t be used in .await. expression$"):
        await probe.await_one(42)


async def test_stop_iteration_inside_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        await probe.await_one(raise_later(StopIteration(1)))


@pytest.mark.parametrize("where", ["first", "second"])
async def test_cancellation_seen_by_cpp_which_cleans_up(where):
    seen = []
    gate = asyncio.Event()

    async def body():
        if where == "second":
            await asyncio.sleep(0)
        await gate.wait()

    async def cleanup():
        await asyncio.sleep(0)
        seen.append("cleaned")

    task = asyncio.create_task(probe.await_with_cleanup(body(), cleanup, seen))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert isinstance(seen[0], asyncio.CancelledError)
    assert seen[1:] == ["cleaned"]


async def test_asyncio_services_over_bridged_coroutines():
    assert await asyncio.wait_for(probe.await_one(value_later(1)), 1) == 1
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(probe.await_one(asyncio.sleep(10)), 0.01)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.01):
            await probe.await_one(asyncio.sleep(10))
    results = await asyncio.gather(*(probe.await_one(value_later(i)) for i in range(5)))
    assert results == [0, 1, 2, 3, 4]
    assert await asyncio.shield(probe.await_one(value_later("s"))) == "s"
    future = asyncio.ensure_future(probe.await_one(value_later("f")))
    assert await future == "f"


def test_protocol_errors():
    coro = probe.await_one(Suspend())
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))  # before the first send: nothing runs
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_at_a_suspension_point_runs_cleanup():
    seen = []

    async def cleanup():
        seen.append("cleanup ran")

    coro = probe.await_with_cleanup(Suspend("suspended"), cleanup, seen)
    assert coro.send(None) == "suspended"
    coro.close()
    assert isinstance(seen[0], GeneratorExit)
    assert seen[1] == "cleanup ran"


def test_unfinished_coroutine_is_closed_when_dropped():
    seen = []

    async def cleanup():
        seen.append("cleanup ran")

    coro = probe.await_with_cleanup(Suspend(), cleanup, seen)
    coro.send(None)
    del coro
    assert seen[1:] == ["cleanup ran"]


def test_plain_next_drives_the_coroutine():
    coro = probe.await_one(Suspend("x", "done"))
    assert next(coro) == "x"
    with pytest.raises(StopIteration) as stop:
        next(coro)
    assert stop.value.value == "done"
    with contextlib.suppress(RuntimeError):
        coro.close()


async def returns(item):
    return item


async def native_await_one(awaitable):
    return await awaitable


DRIVERS = {
    "send": lambda coro: coro.send(None),
    "next": next,
    "__next__": lambda coro: coro.__next__(),
    "for": lambda coro: [*coro],
}


def stop_of(make_coroutine, item, handling, drive="send"):
    """The StopIteration that ends a coroutine driven by hand, seen as data."""
    coro = make_coroutine(returns(item))
    step = DRIVERS[drive]
    if drive == "for":  # a loop swallows the end: the result is what it saw
        return step(coro)
    try:
        if handling:
            raise KeyError("being handled")
        step(coro)
    except KeyError:
        try:
            step(coro)
        except StopIteration as stop:
            error = stop
    except StopIteration as stop:
        error = stop
    context = error.__context__
    return (type(error), error.value, error.args, type(context),
            None if context is None else context.args, error.__cause__)


@pytest.mark.parametrize("item", [None, 1, ("a", "tuple"), (), ValueError("kept")],
                         ids=["none", "int", "tuple", "empty tuple", "exception"])
@pytest.mark.parametrize("handling", [False, True], ids=["plain", "inside except"])
def test_the_ending_stop_iteration_is_the_one_an_async_def_raises(item, handling):
    assert stop_of(probe.await_one, item, handling) == stop_of(native_await_one, item, handling)


@pytest.mark.parametrize("item", [None, 1, ()], ids=["none", "int", "empty tuple"])
@pytest.mark.parametrize("handling", [False, True], ids=["plain", "inside except"])
@pytest.mark.parametrize("drive", ["next", "__next__"])
def test_iterating_by_hand_ends_as_send_does(item, handling, drive):
    # A host coroutine has no __next__; its send(None) is the reference.
    assert stop_of(probe.await_one, item, handling, drive) == stop_of(
        native_await_one, item, handling)


@pytest.mark.parametrize("item", [None, 1])
def test_a_for_loop_over_a_bridged_coroutine_ends_quietly(item):
    assert stop_of(probe.await_one, item, False, "for") == []
