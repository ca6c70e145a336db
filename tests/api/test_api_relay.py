"""The relay: order checks on the executor's stream, the terminal pairing,
event-sink delivery and its deadline, early close and cancellation."""

import asyncio
import threading

import pytest

from api_fakes import FakeWorkspace, RecordingSink, ScriptedModel, collect, request, text_reply
from dovrik_skill import api
from dovrik_skill.executor import RunLimits, SkillEventData, SkillRunResultData, TerminalStatus

Client = api.DovrikSkillClient


def result(status="succeeded", text="Done."):
    return SkillRunResultData(request_id="run-1", status=TerminalStatus(status), output_text=text)


def event(sequence, type_="dovrik_skill.tool_call", terminal=False, value=None):
    return SkillEventData(request_id="run-1", sequence=sequence, type=type_, terminal=terminal,
                          value={} if value is None else value, timestamp=1.0)


def terminal(sequence=2, type_="dovrik_skill.final_response", of=None):
    of = result() if of is None else of
    return event(sequence, type_, True, {"result": of.to_wire()})


def good_stream():
    final = result()
    return [event(1, "dovrik_skill.run_started"), terminal(2, of=final), final]


def check(items):
    terminal_seen = result_seen = False
    for item in items:
        terminal_seen, result_seen = Client._validate_run_item(item, terminal_seen, result_seen)
    return terminal_seen, result_seen


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([result(), result()], RuntimeError, "The Dovrik Skill stream emitted more than one terminal result."),
        ([result(), terminal()], RuntimeError, "The Dovrik Skill stream emitted an item after its terminal result."),
        ([terminal(), terminal(3)], RuntimeError, "The Dovrik Skill stream emitted more than one terminal event."),
        ([terminal(), event(3)], RuntimeError, "The Dovrik Skill stream emitted an event after its terminal event."),
        ([terminal(of=result("failed"))], AssertionError, "Executor emitted an invalid terminal type/status pair."),
        ([terminal(type_="dovrik_skill.tool_call")], AssertionError, "Executor emitted an invalid terminal type/status pair."),
        ([event(2, "dovrik_skill.error", True, {})], AssertionError, "Executor emitted an invalid terminal type/status pair."),
    ],
)
def test_order_and_pairing_violations(items, error, message):
    with pytest.raises(error) as info:
        check(items)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "type_, status",
    [("dovrik_skill.final_response", "succeeded"), ("dovrik_skill.cancelled", "cancelled")]
    + [("dovrik_skill.error", s) for s in ("timeout", "tool_error", "failed", "model_error", "policy_denied")],
)
def test_legal_terminal_pairs(type_, status):
    assert Client._validate_terminal(terminal(type_=type_, of=result(status))) is None


def test_a_result_before_any_terminal_event_is_accepted_and_foreign_items_leave_the_flags():
    assert check([result()]) == (False, True)
    assert check([object()]) == (False, False)


def test_validated_result():
    final = result()
    assert Client._validated_result(terminal(of=final), final) is final
    for pair in [(None, final), (terminal(of=final), None)]:
        with pytest.raises(RuntimeError, match="ended without one terminal event and result"):
            Client._validated_result(*pair)
    with pytest.raises(AssertionError, match="^Executor terminal event and result do not match.$"):
        Client._validated_result(terminal(of=result(text="other")), final)


# ------------------------------------------------- relaying an executor stream

class FakeExecutor:
    """Plays a fixed list of items as the executor's stream and records its use."""

    items: list = []
    instances: list = []

    def __init__(self, model, tools):
        self.model, self.tools = model, tools
        self.closed = False
        self.requests = []
        FakeExecutor.instances.append(self)

    def run(self, request, *, cancellation_token=None):
        self.requests.append((request, cancellation_token))
        return self._stream()

    async def _stream(self):
        try:
            for item in type(self).items:
                yield item
        finally:
            self.closed = True


@pytest.fixture
def fake_executor(monkeypatch):
    FakeExecutor.instances = []
    monkeypatch.setattr(api, "SkillExecutor", FakeExecutor)
    return FakeExecutor


def client(**deps):
    deps.setdefault("model", ScriptedModel(text_reply()))
    return Client(api.PublicDependencies(**deps))


@pytest.mark.parametrize(
    "items, message, yielded",
    [
        ([event(1, "dovrik_skill.run_started")], "ended without one terminal event and result", 1),
        ([], "ended without one terminal event and result", 0),
        ([event(1, "dovrik_skill.run_started"), result(), terminal(2)], "an item after its terminal result", 1),
    ],
)
async def test_violations_end_the_stream_after_the_events_already_yielded(
        skills_root, fake_executor, items, message, yielded):
    fake_executor.items = items
    sink = RecordingSink()
    got = []
    with pytest.raises(RuntimeError, match=message):
        async for item in client(event_sink=sink).run(request(skills_root)):
            got.append(item)
    assert len(got) == yielded and len(sink.seen) == yielded
    assert fake_executor.instances[0].closed


async def test_a_mismatched_result_is_detected_after_the_sink_saw_the_terminal_event(
        skills_root, fake_executor):
    fake_executor.items = [event(1, "dovrik_skill.run_started"), terminal(2), result(text="other")]
    sink = RecordingSink()
    with pytest.raises(AssertionError, match="do not match"):
        await collect(client(event_sink=sink).run(request(skills_root)))
    assert [wire["sequence"] for wire in sink.seen] == [1, 2]


async def test_a_well_formed_stream_passes_unchanged(skills_root, fake_executor):
    fake_executor.items = good_stream()
    token = asyncio.Event()
    items = await collect(client().run(request(skills_root), cancellation_token=token))
    assert items == fake_executor.items
    assert items[-1] is fake_executor.items[-1]
    run_request, passed_token = fake_executor.instances[0].requests[0]
    assert passed_token is token


async def test_sink_kinds_and_threads(skills_root, fake_executor):
    fake_executor.items = good_stream()
    seen = {}

    def sync_sink(wire):
        seen.setdefault("sync", []).append(threading.current_thread() is threading.main_thread())

    async def async_sink(wire):
        seen.setdefault("async", []).append(threading.current_thread() is threading.main_thread())

    def returns_coroutine(wire):
        async def later():
            seen.setdefault("later", []).append(threading.current_thread() is threading.main_thread())
        return later()

    for sink in (sync_sink, async_sink, returns_coroutine, lambda wire: 42):
        items = await collect(client(event_sink=sink).run(request(skills_root)))
        assert items[-1] is fake_executor.items[-1]
    assert seen == {"sync": [False, False], "async": [True, True], "later": [True, True]}


async def test_each_delivery_gets_a_fresh_mapping(skills_root, fake_executor):
    fake_executor.items = good_stream()

    def vandal(wire):
        wire["type"] = "changed"
        wire["value"].clear()

    items = await collect(client(event_sink=vandal).run(request(skills_root)))
    assert items[0].type == "dovrik_skill.run_started"
    assert "result" in items[1].value


async def test_failing_and_slow_sinks_are_ignored(skills_root, fake_executor, caplog):
    fake_executor.items = good_stream()
    calls = []

    def failing(wire):
        calls.append(wire["sequence"])
        raise RuntimeError("sink down")

    items = await collect(client(event_sink=failing).run(request(skills_root)))
    assert len(items) == 3 and calls == [1, 2] and caplog.records == []

    finished = []

    async def slow(wire):
        await asyncio.sleep(30)
        finished.append(wire["sequence"])

    limits = RunLimits(timeout_seconds=0.05)
    items = await collect(client(event_sink=slow).run(request(skills_root, limits=limits)))
    assert len(items) == 3 and finished == []


async def test_a_sink_that_ignores_its_cancellation_is_left_behind_at_the_deadline(
        skills_root, fake_executor):
    fake_executor.items = good_stream()
    release = asyncio.Event()
    cancelled = []

    async def deaf(wire):
        while not release.is_set():
            try:
                await release.wait()
            except asyncio.CancelledError:
                cancelled.append(wire["sequence"])

    limits = RunLimits(timeout_seconds=0.05)
    stream = client(event_sink=deaf).run(request(skills_root, limits=limits))
    items = await asyncio.wait_for(collect(stream), 5)
    assert len(items) == 3 and items[-1] is fake_executor.items[-1]
    release.set()
    await asyncio.sleep(0.01)
    assert sorted(cancelled) == [1, 2]


async def test_a_cut_delivery_finishes_handling_its_cancellation_before_its_event_is_yielded(
        skills_root, fake_executor):
    fake_executor.items = good_stream()
    log = []

    async def sink(wire):
        log.append(("delivered", wire["sequence"]))
        try:
            await asyncio.sleep(0.3)
        except asyncio.CancelledError:
            await asyncio.sleep(0)  # the handler itself suspends once
            log.append(("cancelled", wire["sequence"]))
            raise

    limits = RunLimits(timeout_seconds=0.05)
    async for item in client(event_sink=sink).run(request(skills_root, limits=limits)):
        log.append(("yielded", getattr(item, "sequence", "result")))
    assert log == [("delivered", 1), ("cancelled", 1), ("yielded", 1),
                   ("delivered", 2), ("cancelled", 2), ("yielded", 2), ("yielded", "result")]


async def test_deliveries_after_the_deadline_still_get_a_moment(skills_root, fake_executor):
    fake_executor.items = good_stream()
    delivered = []

    async def sink(wire):
        if wire["sequence"] == 1:
            await asyncio.sleep(30)  # outlasts the whole sink deadline
        delivered.append(wire["sequence"])  # no suspension: fits in 1 ms

    limits = RunLimits(timeout_seconds=0.05)
    await collect(client(event_sink=sink).run(request(skills_root, limits=limits)))
    assert delivered == [2]


async def test_a_sink_raising_cancellation_ends_the_stream(skills_root, fake_executor):
    fake_executor.items = good_stream()

    async def cancelling(wire):
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        await collect(client(event_sink=cancelling).run(request(skills_root)))
    assert fake_executor.instances[-1].closed


# --------------------------------------------------- closing and cancelling

async def test_closing_early_closes_the_executor_stream_and_cleans_up_once(skills_root):
    workspace = FakeWorkspace()
    deps = dict(workspace_runtime=workspace)
    stream = client(**deps).run(request(skills_root))
    first = await stream.__anext__()
    assert first.type == "dovrik_skill.run_started"
    await stream.aclose()
    assert len(workspace.cleanups) == 1 and workspace.cleanups[0][0] == "run-1"
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_cancelling_the_consumer_during_a_model_turn(skills_root):
    workspace = FakeWorkspace()
    entered = asyncio.Event()

    async def slow():
        entered.set()
        await asyncio.sleep(30)

    stream = client(model=ScriptedModel(slow), workspace_runtime=workspace).run(request(skills_root))
    items = []

    async def consume():
        async for item in stream:
            items.append(item)

    task = asyncio.ensure_future(consume())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [item.type for item in items] == ["dovrik_skill.run_started"]
    assert len(workspace.cleanups) == 1


async def test_a_slow_synchronous_sink_is_abandoned_at_the_deadline(skills_root, fake_executor):
    import time

    fake_executor.items = good_stream()
    calls = []

    def slow(wire):
        calls.append(wire["sequence"])
        time.sleep(0.2)

    items = await collect(client(event_sink=slow).run(request(skills_root,
                                                              limits=RunLimits(timeout_seconds=0.05))))
    assert len(items) == 3 and calls[0] == 1


async def test_cancelling_the_consumer_during_a_delivery(skills_root, fake_executor):
    fake_executor.items = good_stream()
    entered = asyncio.Event()

    async def sink(wire):
        entered.set()
        await asyncio.sleep(30)

    task = asyncio.ensure_future(collect(client(event_sink=sink).run(request(skills_root))))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fake_executor.instances[0].closed
