"""Worker-thread loading with cooperative cancellation."""

import asyncio
import os
import threading

import pytest

from dovrik_skill.loader import LoadError, LocalSkillProvider, SkillLocatorData
from dovrik_skill.loader import local
from support.cancel_events import SetFromEvent
from support.skill_trees import locator, open_descriptors, settles, threads_besides_hashing, write_skill


def test_check_cancelled():
    event = threading.Event()
    assert local._check_cancelled(None) is None
    assert local._check_cancelled(event) is None
    event.set()
    with pytest.raises(LoadError) as caught:
        local._check_cancelled(event)
    assert (str(caught.value), caught.value.code, caught.value._raise_site) == (
        "Skill loading cancelled", "cancelled", None
    )


def test_a_set_event_fails_the_load_before_anything_else():
    event = threading.Event()
    event.set()
    with pytest.raises(LoadError) as caught:
        LocalSkillProvider().load_sync(SkillLocatorData("ftp://x", "../bad"), cancel_event=event)
    assert caught.value.code == "cancelled"


async def test_runner_passes_results_and_errors_through():
    marker = object()
    seen = {}

    def worker(a, b, *, cancel_event):
        seen["event"] = cancel_event
        return marker if (a, b) == (1, 2) else None

    assert await local._run_in_thread_cancellable(worker, 1, 2) is marker
    assert isinstance(seen["event"], threading.Event) and not seen["event"].is_set()
    error = LoadError("gone", code="missing_file")

    def failing(*, cancel_event):
        raise error

    with pytest.raises(LoadError) as caught:
        await local._run_in_thread_cancellable(failing)
    assert caught.value is error


class _BlockedWorker:
    """A worker that blocks until released, then reports cancellation if asked."""

    def __init__(self, result=None):
        self.started = threading.Event()
        self.release = threading.Event()
        self.finished = threading.Event()
        self.event = None
        self.result = result

    def __call__(self, *, cancel_event):
        self.event = cancel_event
        self.started.set()
        self.release.wait()
        try:
            if self.result is None:
                local._check_cancelled(cancel_event)
            return self.result
        finally:
            self.finished.set()


async def _started(worker):
    while not worker.started.is_set():
        await asyncio.sleep(0.001)


@pytest.mark.parametrize("cancellations", [1, 3])
@pytest.mark.parametrize("result", [None, "ignored"])
async def test_cancellation_sets_the_event_and_joins_the_worker(cancellations, result):
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, context: reported.append(context))
    worker = _BlockedWorker(result)
    task = asyncio.ensure_future(local._run_in_thread_cancellable(worker))
    await _started(worker)
    for _ in range(cancellations):
        task.cancel()
        await asyncio.sleep(0.01)
    assert worker.event.is_set()
    assert not task.done() and not worker.finished.is_set()
    worker.release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert worker.finished.is_set()
    await asyncio.sleep(0)
    assert reported == []


async def test_only_the_cancelled_call_sees_its_event():
    first, second = _BlockedWorker(), _BlockedWorker("done")
    cancelled = asyncio.ensure_future(local._run_in_thread_cancellable(first))
    kept = asyncio.ensure_future(local._run_in_thread_cancellable(second))
    await _started(first)
    await _started(second)
    cancelled.cancel()
    await asyncio.sleep(0.01)
    assert first.event.is_set() and not second.event.is_set()
    first.release.set()
    second.release.set()
    assert await kept == "done"
    with pytest.raises(asyncio.CancelledError):
        await cancelled


async def test_cancelling_a_load_stops_its_worker_and_closes_descriptors(tmp_path):
    write_skill(tmp_path, "demo", files={"a.txt": "a"})
    started, release = threading.Event(), threading.Event()
    lenient = local._lenient_parse_frontmatter

    def parser(text):
        started.set()
        release.wait()
        return lenient(text)

    provider = LocalSkillProvider(metadata_parser=parser)
    before = open_descriptors()
    task = asyncio.ensure_future(provider.load(locator(tmp_path, "demo")))
    while not started.is_set():
        await asyncio.sleep(0.001)
    task.cancel()
    await asyncio.sleep(0.01)
    assert not task.done()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert open_descriptors() == before


@pytest.mark.parametrize("operation", ["load", "inventory"])
def test_cancellation_at_every_check_ends_cleanly(tmp_path, caplog, operation):
    write_skill(tmp_path, "My_Skill", text="---\nname: my-skill\ndescription: d\nextra: 1\n---\n\nBody.\n",
                files={"a.bin": b"x" * 200_000, "big.bin": b"y" * 300_000, "sub/b.py": "b", "sub/deep/c.json": "{}"})
    write_skill(tmp_path, "beta")
    provider = LocalSkillProvider()
    run = {
        "load": lambda event: provider.load_sync(locator(tmp_path, "My_Skill"), cancel_event=event),
        "inventory": lambda event: provider._scan_available_skills(tmp_path.as_uri(), "x", cancel_event=event),
    }[operation]
    run(None)
    caplog.clear()
    others = threads_besides_hashing()  # no cancelled load may leave a thread besides the hashing ones
    n = 0
    with caplog.at_level("WARNING", logger="dovrik_skill.loader.local"):
        while True:
            event = SetFromEvent(n + 1)
            before = open_descriptors()
            try:
                run(event)
            except LoadError as error:
                assert (str(error), error.code, error._raise_site) == ("Skill loading cancelled", "cancelled", None)
                assert open_descriptors() == before
                assert local._hashing_pool_state()[1] == 0
                assert settles(lambda: threads_besides_hashing() <= others)
                assert caplog.records == []
                n += 1
                continue
            break
    assert n > 10 and event.calls == n


async def test_cancelled_loads_stop_inside_their_native_stretches(tmp_path):
    # The event of a load() call is tested through its native flag while the
    # listing, the reads and the resource files run without the GIL: loads
    # cancelled at any moment end with the cancellation, leaving nothing open
    # and no hashing job behind, and their siblings load as usual.
    write_skill(tmp_path, "demo", files={f"sub/f{index:03}.bin": b"z" * (index * 997) for index in range(60)})
    for index in range(4000):
        (tmp_path / f"other-{index:04}").mkdir()
    provider = LocalSkillProvider()
    expected = provider.load_sync(locator(tmp_path, "demo"))
    before = open_descriptors()
    outcomes = set()
    for delay in [0, 0.0005, 0.001, 0.002, 0.004, 0.008]:
        tasks = [asyncio.ensure_future(provider.load(locator(tmp_path, "demo"))) for _ in range(4)]
        await asyncio.sleep(delay)
        requested = [task.cancel() for task in tasks[:3]]
        for task, cancelling in zip(tasks[:3], requested):
            if cancelling:
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:  # it had finished already
                assert await task == expected
            outcomes.add(cancelling)
        assert await tasks[3] == expected
    assert True in outcomes
    assert open_descriptors() == before and local._hashing_pool_state()[1] == 0
