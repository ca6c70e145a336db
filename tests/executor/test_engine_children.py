"""Child operations on their own: the race against time and token, abandoned
children, the remaining-time budget and model replies that are not awaited."""

import asyncio
import gc
import time

import pytest

from dovrik_skill.executor import SkillExecutor
from dovrik_skill.executor import engine

from dovrik_skill.executor import RunLimits

from support.scripted_runtimes import (
    ScriptedModel,
    ScriptedTools,
    capability,
    collect,
    reply,
    run_request,
    terminal_of,
    tool_call,
)


@pytest.fixture
async def loop_errors():
    """Exceptions the loop reports as never retrieved."""
    loop = asyncio.get_running_loop()
    errors = []
    previous = loop.get_exception_handler()
    loop.set_exception_handler(lambda loop, context: errors.append(context))
    yield errors
    loop.set_exception_handler(previous)


async def stubborn_child(release):
    """A child that, once cancelled, waits for `release` and then fails."""
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        await release.wait()
        raise ValueError("late failure")


async def settle_abandoned():
    """A few loop passes and a collection, so an abandoned task that finished
    with an unretrieved outcome is reported to the loop's handler."""
    for _ in range(5):
        await asyncio.sleep(0)
    gc.collect()
    await asyncio.sleep(0)


async def test_stubborn_child_is_abandoned_after_one_pass(loop_errors):
    release = asyncio.Event()
    loop = asyncio.get_running_loop()
    began = loop.time()
    with pytest.raises(engine._OperationDeadline):
        await engine._await_operation(stubborn_child(release), 0.02, None)
    assert loop.time() - began < 0.5

    release.set()
    await settle_abandoned()
    assert loop_errors == []


async def test_finished_child_wins_over_a_set_token():
    token = asyncio.Event()

    async def finishes_and_sets():
        token.set()
        return "done"

    assert await engine._await_operation(finishes_and_sets(), 1.0, token) == "done"


class UnanswerableToken:
    def is_set(self):
        raise LookupError("no answer")

    async def wait(self):
        await asyncio.sleep(10)


def set_token():
    token = asyncio.Event()
    token.set()
    return token


@pytest.mark.parametrize("token, raised", [
    (set_token(), engine._RunCancelled),
    (UnanswerableToken(), LookupError),
])
async def test_operation_is_closed_unrun_when_nothing_starts(token, raised):
    ran = []

    async def body():
        ran.append(True)

    operation = body()
    with pytest.raises(raised) as caught:
        await engine._await_operation(operation, 1.0, token)
    if raised is engine._RunCancelled:
        assert caught.value.scheduled is False
    assert ran == []
    assert operation.cr_frame is None  # closed


async def test_child_is_consumed_when_its_drain_is_interrupted(loop_errors):
    release = asyncio.Event()
    waiting = asyncio.ensure_future(engine._await_operation(stubborn_child(release), 10.0, None))
    await asyncio.sleep(0.01)
    waiting.cancel()
    await asyncio.sleep(0)  # the cancellation reaches the wait; the child's drain begins
    waiting.cancel()        # and is interrupted in its turn
    with pytest.raises(asyncio.CancelledError):
        await waiting

    release.set()
    await settle_abandoned()
    assert loop_errors == []


@pytest.mark.parametrize("cut_by, terminal", [
    ("token", ("dovrik_skill.cancelled", "cancelled", "run_cancelled")),
    ("deadline", ("dovrik_skill.error", "timeout", "run_timeout")),
    ("consumer", None),
])
@pytest.mark.parametrize("child", ["model", "tool"])
async def test_child_failing_as_it_is_cancelled_has_its_failure_consumed(
        loop_errors, child, cut_by, terminal):
    started = asyncio.Event()

    async def fails_when_cancelled(*args, **kwargs):
        started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            raise ValueError("failed while cancelled")  # within its one pass

    model = ScriptedModel(fails_when_cancelled if child == "model" else
                          reply(None, tool_call("c1")), reply("done"))
    tools = ScriptedTools(capability(handler=fails_when_cancelled))
    token = asyncio.Event()
    limits = RunLimits(timeout_seconds=0.1 if cut_by == "deadline" else 30)
    consumer = asyncio.ensure_future(collect(
        SkillExecutor(model, tools).run(run_request(limits=limits), cancellation_token=token)))
    await started.wait()
    if cut_by == "token":
        token.set()
    elif cut_by == "consumer":
        consumer.cancel()
    if terminal is None:
        with pytest.raises(asyncio.CancelledError):
            await consumer
    else:
        assert terminal_of(await consumer) == terminal
    del consumer
    await settle_abandoned()
    assert loop_errors == []


async def test_overdue_cleanup_failing_as_it_is_cancelled_has_its_failure_consumed(loop_errors):
    async def fails_when_cancelled():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            raise ValueError("failed while cancelled")

    tools = ScriptedTools(capability(), cleanup_behaviour=fails_when_cancelled)
    items = await collect(SkillExecutor(ScriptedModel(reply("hi")), tools).run(
        run_request(limits=RunLimits(cleanup_seconds=0.05))))
    assert terminal_of(items) == ("dovrik_skill.final_response", "succeeded", None)
    await settle_abandoned()
    assert loop_errors == []


async def test_token_waiter_that_raises_counts_as_fired(loop_errors):
    class Token:
        def is_set(self):
            return False

        async def wait(self):
            raise RuntimeError("broken waiter")

    with pytest.raises(engine._RunCancelled) as caught:
        await engine._await_operation(asyncio.sleep(1), 1.0, Token())
    assert caught.value.scheduled is True
    gc.collect()
    await asyncio.sleep(0)
    assert loop_errors == []  # the waiter's failure was consumed


async def test_token_whose_wait_ignores_cancellation_cannot_hold_the_run(loop_errors):
    release = asyncio.Event()

    class Token:
        def is_set(self):
            return False

        async def wait(self):
            while True:
                try:
                    await release.wait()
                    raise ValueError("late failure")
                except asyncio.CancelledError:
                    pass

    async def quick():
        return "done"

    racing = asyncio.ensure_future(engine._await_operation(quick(), 1.0, Token()))
    done, _ = await asyncio.wait({racing}, timeout=0.5)
    release.set()
    assert racing in done and racing.result() == "done"

    await settle_abandoned()
    assert loop_errors == []


def test_remaining_time_is_clamped():
    executor = SkillExecutor(None, None)
    now = time.monotonic()
    assert executor._remaining(now + 100, 5.0) == 5.0
    assert executor._remaining(now - 100, 5.0) == 0.001
    with pytest.raises(engine._DeadlineExpired) as caught:
        executor._check_deadline(now - 5.0, 5.0)
    assert (caught.value.error.code, caught.value.error.retryable) == ("run_timeout", True)
    executor._check_deadline(now, 5.0)


@pytest.mark.parametrize("text, max_bytes, message", [
    ("é" * 5, 10, None),
    ("é" * 5 + "x", 10, "The model output exceeds its byte budget."),
    ("\ud800", 10, "The model adapter returned invalid response text."),
    (5, 10, "The model adapter returned invalid response text."),
])
def test_model_text_checks(text, max_bytes, message):
    if message is None:
        engine._validate_model_text(text, max_bytes)
        return
    with pytest.raises(engine._TerminalFailure) as caught:
        engine._validate_model_text(text, max_bytes)
    assert caught.value.error.message == message


async def test_model_that_does_not_return_an_awaitable_fails_retryably():
    class PlainModel:
        def complete(self, messages, *, model_id, timeout, tools=None):
            return reply("not awaited")

    items = await collect(SkillExecutor(PlainModel(), ScriptedTools(capability()))
                          .run(run_request()))
    assert terminal_of(items) == ("dovrik_skill.error", "model_error", "model_failed")
    assert items[-1].error.message == "The model adapter failed."
    assert items[-1].error.retryable is True
