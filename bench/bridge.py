"""Cost of the coroutine bridge against the host's own coroutines.

Awaits a bridged C++ coroutine (and iterates a bridged asynchronous
generator) and the equivalent `async def` (and async generator) in the same
run, and prints the ratio of their times per operation.

"await a coroutine" completes without suspending: there the interpreter runs
an `async def` inline, while any awaitable implemented in C (the bridge, like
asyncio's own futures) ends through a StopIteration object. "await,
suspending once" goes through the event loop as real work does.

    python bench/bridge.py [rounds]
"""

import asyncio
import sys
import time

from dovrik_skill import _bridge_probe as probe


async def value(item):
    return item


async def await_one(awaitable):
    return await awaitable


async def nothing():
    pass


async def counter(count, step, cleanup, seen):
    try:
        for i in range(count):
            await step()
            yield i
        seen.append("exhausted")
    except BaseException as error:
        seen.append(error)
        await cleanup()
        raise


async def time_awaits(factory, rounds):
    started = time.perf_counter()
    for i in range(rounds):
        await factory(value(i))
    return time.perf_counter() - started


async def time_suspending_awaits(factory, rounds):
    # Each await suspends once through the event loop, as real work does.
    started = time.perf_counter()
    for _ in range(rounds):
        await factory(asyncio.sleep(0))
    return time.perf_counter() - started


async def time_generator(factory, rounds, items=10):
    seen = []
    started = time.perf_counter()
    for _ in range(rounds // items):
        async for _ in factory(items, nothing, nothing, seen):
            pass
    return time.perf_counter() - started


def best_of(repeats, measure):
    return min(asyncio.run(measure()) for _ in range(repeats))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rows = [
        ("await a coroutine", lambda: time_awaits(probe.await_one, rounds),
         lambda: time_awaits(await_one, rounds), rounds),
        ("await, suspending once", lambda: time_suspending_awaits(probe.await_one, rounds // 4),
         lambda: time_suspending_awaits(await_one, rounds // 4), rounds // 4),
        ("iterate an async generator", lambda: time_generator(probe.counter, rounds),
         lambda: time_generator(counter, rounds), rounds),
    ]
    print(f"{'operation':<28} {'bridge ns/op':>13} {'async def ns/op':>16} {'ratio':>7}")
    for name, bridged, native, count in rows:
        bridged_time = best_of(5, bridged)
        native_time = best_of(5, native)
        print(f"{name:<28} {bridged_time / count * 1e9:>13.1f} "
              f"{native_time / count * 1e9:>16.1f} {bridged_time / native_time:>7.2f}")


if __name__ == "__main__":
    main()
