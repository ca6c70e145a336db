"""The coroutine bridge leaks no references and no memory."""

import asyncio
import gc
import sys
import tracemalloc

from dovrik_skill import _bridge_probe as probe


async def value(item):
    return item


async def nothing():
    pass


async def exercise(rounds, payload):
    for _ in range(rounds):
        await probe.await_one(value(payload))
        await probe.catch_exception(probe.fail_after(value(None), "x"))
        seen = []
        gen = probe.counter(2, nothing, nothing, seen)
        async for _ in gen:
            pass
        gen = probe.counter(2, nothing, nothing, seen)
        await gen.__anext__()
        await gen.aclose()


def test_ten_thousand_rounds_leave_counts_and_memory_flat():
    payload = object()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(exercise(200, payload))  # warm caches
        gc.collect()
        refs_before = sys.getrefcount(payload)
        tracemalloc.start()
        loop.run_until_complete(exercise(100, payload))
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        loop.run_until_complete(exercise(10_000, payload))
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    finally:
        loop.close()
    assert sys.getrefcount(payload) == refs_before
    # A leak of even one small object per round would add hundreds of KiB.
    assert second - first < 64 * 1024
