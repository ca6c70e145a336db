"""Bridged coroutines driven step by step, against recorded outcomes.

Each row drives a fresh coroutine over an awaitable that only the coroutine
holds, and records after every step what came out and whether the awaitable
is still alive: the frame lets go of its locals when it ends, whatever still
holds the coroutine object, and dropping the object lets go of the rest.
"""

import gc
import sys
import weakref

import pytest

from dovrik_skill import _bridge_probe as probe


class Suspend:
    """Yields "step" once, then returns `result`."""

    def __init__(self, result):
        self.result = result

    def __await__(self):
        yield "step"
        return self.result


STEPS = {
    "send": lambda coro: coro.send(None),
    "next": next,
    "throw": lambda coro: coro.throw(KeyError("thrown")),
    "close": lambda coro: coro.close(),
}


def outcome(step, coro):
    try:
        return ("gave", STEPS[step](coro))
    except StopIteration as stop:
        return ("returned", type(stop.value).__name__, str(stop.value))
    except BaseException as error:  # noqa: BLE001 - the outcome is the data
        return ("raised", type(error).__name__, str(error))


def record(make, steps, result):
    awaitable = Suspend(result)
    alive = weakref.ref(awaitable)
    coro = make(awaitable)
    del awaitable
    log = []
    for step in steps:
        if step == "drop":
            del coro
            log.append(("drop", alive() is not None))
            return log
        log.append((step, outcome(step, coro), alive() is not None))
    del coro
    log.append(("drop", alive() is not None))
    return log


GAVE = ("gave", "step")
ROWS = [
    ("await_one", ["send", "send"],
     [("send", GAVE, True), ("send", ("returned", "str", "done"), False), ("drop", False)]),
    ("await_one", ["next", "next"],
     [("next", GAVE, True), ("next", ("returned", "str", "done"), False), ("drop", False)]),
    ("await_one", ["send", "send", "send"],
     [("send", GAVE, True), ("send", ("returned", "str", "done"), False),
      ("send", ("raised", "RuntimeError", "cannot reuse already awaited coroutine"), False),
      ("drop", False)]),
    ("await_one", ["drop"], [("drop", False)]),
    ("await_one", ["close", "send"],
     [("close", ("gave", None), False),
      ("send", ("raised", "RuntimeError", "cannot reuse already awaited coroutine"), False),
      ("drop", False)]),
    ("await_one", ["throw"], [("throw", ("raised", "KeyError", "'thrown'"), False), ("drop", False)]),
    ("await_one", ["send", "throw"],
     [("send", GAVE, True), ("throw", ("raised", "KeyError", "'thrown'"), False), ("drop", False)]),
    ("await_one", ["send", "close"],
     [("send", GAVE, True), ("close", ("gave", None), False), ("drop", False)]),
    ("await_one", ["send", "drop"], [("send", GAVE, True), ("drop", False)]),
    ("catch_exception", ["send", "throw"],
     [("send", GAVE, True), ("throw", ("returned", "KeyError", "'thrown'"), False),
      ("drop", False)]),
    ("catch_exception", ["send", "send"],
     [("send", GAVE, True), ("send", ("returned", "NoneType", "None"), False), ("drop", False)]),
]


@pytest.mark.parametrize("name, steps, expected", ROWS,
                         ids=[f"{name}-{'-'.join(steps)}" for name, steps, _ in ROWS])
def test_steps_give_the_recorded_outcomes(name, steps, expected):
    assert record(getattr(probe, name), steps, "done") == expected


def test_the_recorded_rows_leave_reference_counts_flat():
    result = object()
    for name, steps, _ in ROWS:  # warm caches
        record(getattr(probe, name), steps, result)
    gc.collect()
    before = sys.getrefcount(result)
    for _ in range(100):
        for name, steps, _ in ROWS:
            record(getattr(probe, name), steps, result)
    gc.collect()
    assert sys.getrefcount(result) == before


def test_a_finished_coroutine_outlives_its_frame():
    coro = probe.await_one(Suspend("done"))
    alive = weakref.ref(coro)
    assert coro.send(None) == "step"
    with pytest.raises(StopIteration):
        coro.send(None)
    assert (coro.cr_running, coro.cr_suspended) == (False, False)
    del coro
    assert alive() is None
