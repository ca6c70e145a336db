"""Cost of the coroutine bridge against the host's own coroutines.

Awaits a bridged C++ coroutine (and iterates a bridged asynchronous
generator) and the equivalent `async def` (and async generator) in the same
run, rounds interleaved, and prints the min and median of the per-round
ratios of their times (thread CPU time, which a busy machine disturbs less).

"await a coroutine" completes without suspending: there the interpreter runs
an `async def` inline, while any awaitable implemented in C (the bridge, like
asyncio's own futures) ends through a StopIteration object, except the
bridge when the result is None ("await, returning None"). "await,
suspending once" goes through the event loop as real work does.

    taskset -c 2,3 python bench/bridge.py [rounds] [operations per round]
"""

import asyncio
import statistics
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
    started = time.thread_time()
    for i in range(rounds):
        await factory(value(i))
    return time.thread_time() - started


async def time_none_awaits(factory, rounds):
    started = time.thread_time()
    for _ in range(rounds):
        await factory(value(None))
    return time.thread_time() - started


async def time_suspending_awaits(factory, rounds):
    # Each await suspends once through the event loop, as real work does.
    started = time.thread_time()
    for _ in range(rounds):
        await factory(asyncio.sleep(0))
    return time.thread_time() - started


async def time_generator(factory, rounds, items=10):
    seen = []
    started = time.thread_time()
    for _ in range(rounds // items):
        async for _ in factory(items, nothing, nothing, seen):
            pass
    return time.thread_time() - started


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rows = [
        ("await a coroutine", lambda: time_awaits(probe.await_one, count),
         lambda: time_awaits(await_one, count), count),
        ("await, returning None", lambda: time_none_awaits(probe.await_one, count),
         lambda: time_none_awaits(await_one, count), count),
        ("await, suspending once", lambda: time_suspending_awaits(probe.await_one, count // 4),
         lambda: time_suspending_awaits(await_one, count // 4), count // 4),
        ("iterate an async generator", lambda: time_generator(probe.counter, count),
         lambda: time_generator(counter, count), count),
    ]
    samples = {name: ([], []) for name, *_ in rows}
    for _ in range(rounds):  # rounds interleaved: bridge, async def, next row
        for name, bridged, native, _ in rows:
            samples[name][0].append(asyncio.run(bridged()))
            samples[name][1].append(asyncio.run(native()))
    print(f"{rounds} interleaved rounds; ratio = bridge / async def per round")
    print(f"{'operation':<28} {'bridge ns/op':>13} {'async def ns/op':>16} {'ratio min':>10}"
          f" {'median':>7}")
    for name, _, _, per in rows:
        bridged, native = samples[name]
        ratios = [b / n for b, n in zip(bridged, native)]
        print(f"{name:<28} {statistics.median(bridged) / per * 1e9:>13.1f} "
              f"{statistics.median(native) / per * 1e9:>16.1f} {min(ratios):>10.2f}"
              f" {statistics.median(ratios):>7.2f}")


if __name__ == "__main__":
    main()
