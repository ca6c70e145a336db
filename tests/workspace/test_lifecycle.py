"""Sessions, tombstones, clean-up, and races against deadlines and tokens."""

import asyncio
import logging

import pytest

from dovrik_skill.workspace import SandboxedWorkspaceRuntime, WorkspacePolicy
from dovrik_skill.workspace.contracts import WorkspaceError
from dovrik_skill.workspace.runtime import WorkspaceExecutionError
from support.sandbox_backend import (
    ScriptedPrimitives,
    TempDirBackend,
    call_scope,
    command_result,
    skill_document,
)

GONE = "The workspace session is no longer available."
FINISHING = "The workspace is still finishing a prior run."


@pytest.fixture
def empty_skill(tmp_path):
    return skill_document(tmp_path / "empty-skill", {})


def scripted(**commands):
    return ScriptedPrimitives(commands=commands, write_result={"bytes_written": 0})


def runtime_with(backend, primitives=None, **options):
    primitives = primitives or scripted()
    return SandboxedWorkspaceRuntime(backend, write_primitive=primitives.write,
                                     command_primitive=primitives.run, **options)


async def refused(awaitable):
    with pytest.raises(WorkspaceExecutionError) as caught:
        await awaitable
    return caught.value.code, caught.value.message


# ------------------------------------------------------------ construction

def test_construction_rules(backend):
    with pytest.raises(WorkspaceError) as caught:
        SandboxedWorkspaceRuntime(backend, write_primitive=lambda *a, **k: None)
    assert (caught.value.code, caught.value.message) == (
        "workspace_not_ready", "Workspace primitives must be supplied as a pair.")
    with pytest.raises(WorkspaceError):
        SandboxedWorkspaceRuntime(backend, command_primitive=lambda *a, **k: None)

    made = []
    lazy = SandboxedWorkspaceRuntime(lambda: made.append(1) or backend)
    assert made == [] and lazy.backend_name is None and lazy.policy is None

    class CallableBackend(TempDirBackend):
        def __call__(self):
            raise AssertionError("a backend object is never called")

    direct = SandboxedWorkspaceRuntime(CallableBackend(name="callable"))
    assert direct.backend_name == "callable"
    assert lazy._owner() is lazy._owner() and lazy._owner() is not direct._owner()
    marker = object()
    assert lazy._owner(marker) is marker


def test_primitive_pair_is_resolved_once(backend):
    calls = []

    def factory():
        calls.append(1)
        if len(calls) == 1:
            raise ImportError("no sandbox library")
        return ("write", "run")

    runtime = SandboxedWorkspaceRuntime(backend, primitive_factory=factory)
    with pytest.raises(ImportError):
        runtime._primitives()
    assert runtime._primitives() == ("write", "run") == runtime._primitives()
    assert len(calls) == 2
    given = SandboxedWorkspaceRuntime(backend, write_primitive="w", command_primitive="c",
                                      primitive_factory=lambda: pytest.fail("not called"))
    assert given._primitives() == ("w", "c")
    bad = SandboxedWorkspaceRuntime(backend, primitive_factory=lambda: ("only",))
    with pytest.raises(ValueError):
        bad._primitives()


def test_default_primitives_cap_max_bytes(monkeypatch):
    from dovrik_sandbox.code_interpreter import primitives as library

    from dovrik_skill.workspace import public_dovrik_sandbox_primitives

    seen = []

    async def fake_write(transport, request):
        seen.append(request.max_bytes)
        return {"bytes_written": 0}

    async def fake_run(transport, argv, **kwargs):
        seen.append((argv, kwargs))
        return "ran"

    monkeypatch.setattr(library, "write_workspace_file", fake_write)
    monkeypatch.setattr(library, "run_workspace_command", fake_run)
    write, run = public_dovrik_sandbox_primitives()

    async def drive():
        for value in (1000000, 20000000, 16777216):
            await write(None, relative_path="a", data=b"", overwrite=True, max_bytes=value)
        argv = ["python3"]
        assert await run(None, argv, cwd_components=("a",)) == "ran"
        return argv

    argv = asyncio.run(drive())
    assert seen[:3] == [1000000, 16777216, 16777216]
    assert seen[3][0] is argv and seen[3][1] == {"cwd_components": ("a",)}


@pytest.mark.parametrize("module, name", [
    ("dovrik_sandbox.code_interpreter.primitives", "run_workspace_command"),
    ("dovrik_sandbox.code_interpreter.primitives", "write_workspace_file"),
    ("dovrik_sandbox.models", "WorkspaceFileWriteRequest"),
])
@pytest.mark.parametrize("located", [True, False])
def test_incomplete_library_raises_the_import_error_of_a_from_import(monkeypatch, module, name,
                                                                     located):
    import importlib
    import sys
    import types

    from dovrik_skill.workspace import public_dovrik_sandbox_primitives

    library = importlib.import_module(module)
    if located:
        monkeypatch.delattr(library, name)
    else:  # a module made at run time: no spec, no file
        bare = types.ModuleType(module)
        for kept, value in vars(library).items():
            if kept not in (name, "__spec__", "__file__"):
                setattr(bare, kept, value)
        bare.__spec__ = None
        monkeypatch.setitem(sys.modules, module, bare)
    with pytest.raises(ImportError) as host:
        exec(f"from {module} import {name}", {})
    with pytest.raises(ImportError) as ours:
        public_dovrik_sandbox_primitives()
    assert type(ours.value) is type(host.value) is ImportError
    assert (str(ours.value), ours.value.name, ours.value.path, ours.value.name_from) == (
        str(host.value), host.value.name, host.value.path, host.value.name_from)
    assert ours.value.__context__ is None


@pytest.mark.parametrize(
    "changes, allowed",
    [({}, True), ({"max_files": 11}, False), ({"max_total_bytes": 1001}, False),
     ({"max_file_bytes": 101}, False), ({"command_timeout_seconds": 5.5}, False),
     ({"max_command_output_bytes": 1001}, False), ({"environment_allowlist": ["B", "A"]}, True),
     ({"environment_allowlist": ["C"]}, False)],
)
def test_policy_ceiling(backend, changes, allowed):
    limits = dict(max_files=10, max_total_bytes=1000, max_file_bytes=100,
                  command_timeout_seconds=5, max_command_output_bytes=1000)
    ceiling = WorkspacePolicy(**limits, environment_allowlist=("A", "B"))
    runtime = SandboxedWorkspaceRuntime(backend, policy=ceiling)
    policy = WorkspacePolicy(**{**limits, **changes})
    if allowed:
        runtime._check_policy_ceiling(policy)
    else:
        with pytest.raises(WorkspaceExecutionError, match="Workspace policy exceeds composition bounds."):
            runtime._check_policy_ceiling(policy)
    SandboxedWorkspaceRuntime(backend)._check_policy_ceiling(WorkspacePolicy(max_files=10000))


# ------------------------------------------------------------ preparation

async def test_preparation_checks(backend, empty_skill):
    runtime = runtime_with(backend)
    scope = call_scope()
    for bad in ("", None):
        assert await refused(runtime.prepare(empty_skill, bad, scope)) == (
            "workspace_policy_denied", "Workspace request ID is invalid.")
    owner = object()
    session = await runtime.prepare(empty_skill, "run-1", scope, owner)
    assert (session.staged, session.file_sizes) == (True, {})
    assert await runtime.prepare(empty_skill, "run-1", call_scope(), owner) is session
    assert await refused(runtime.prepare(empty_skill, "run-1", scope, object())) == (
        "workspace_busy", "The workspace is already in use by another run.")
    assert await refused(runtime.prepare(empty_skill, "run-2", scope, owner)) == (
        "workspace_busy", "The workspace is already bound to another request.")
    assert await refused(runtime.prepare(empty_skill, "run-1", call_scope(max_files=99), owner)) == (
        "workspace_policy_denied", "Workspace policy changed during a run.")
    assert len(backend.create_calls) == 1

    runtime._invalidated_runs[(owner, "run-1")] = "workspace_command_timeout"
    assert await refused(runtime.prepare(empty_skill, "run-1", scope, owner)) == (
        "workspace_command_timeout", GONE)
    runtime._closing_runs.add((owner, "run-1"))
    assert await refused(runtime.prepare(empty_skill, "run-1", scope, owner)) == (
        "workspace_busy", FINISHING)


async def test_concurrent_first_calls_share_one_session(backend, tmp_path):
    skill = skill_document(tmp_path / "s", {"a.txt": b"a"})
    digest = skill.resources[0].sha256
    primitives = scripted(**{
        __import__("dovrik_skill.workspace.runtime", fromlist=["x"])._HASH_SCRIPT:
            lambda argv, kw: command_result(digest + "\n")})
    runtime = runtime_with(backend, primitives)
    first, second = await asyncio.gather(runtime.prepare(skill, "run-1", call_scope()),
                                         runtime.prepare(skill, "run-1", call_scope()))
    assert first is second and first.file_sizes == {b"a.txt": 1}
    assert len(backend.create_calls) == 1 and len(primitives.writes) == 1


async def test_failing_creation_is_logged_and_retried(empty_skill, caplog):
    backend = TempDirBackend(create_error=ValueError("no capacity"))
    runtime = runtime_with(backend)
    with caplog.at_level(logging.ERROR, logger="dovrik_skill.workspace.runtime"):
        assert await refused(runtime.prepare(empty_skill, "run-1", call_scope())) == (
            "workspace_unavailable", "The configured workspace backend is unavailable.")
    assert [r.getMessage() for r in caplog.records] == [
        "Workspace backend creation failed for request run-1"]
    assert caplog.records[0].exc_info is not None
    assert runtime._session is None and runtime._invalidated_runs == {}
    backend.create_error = None
    session = await runtime.prepare(empty_skill, "run-1", call_scope())
    assert runtime._next_generation == 2 and session is runtime._session

    failing = SandboxedWorkspaceRuntime(lambda: (_ for _ in ()).throw(OSError("down")))
    assert await refused(failing.prepare(empty_skill, "run-1", call_scope())) == (
        "workspace_unavailable", "The configured workspace backend is unavailable.")


async def test_staging_failure_closes_the_session(backend, tmp_path):
    skill = skill_document(tmp_path / "s", {"a.txt": b"a"})
    primitives = ScriptedPrimitives(write_result=lambda kw: (_ for _ in ()).throw(OSError("disk")))
    runtime = runtime_with(backend, primitives)
    error = await refused(runtime.prepare(skill, "run-1", call_scope()))
    assert error == ("workspace_staging_failed", "Workspace staging failed.")
    assert backend.terminated == backend.created and runtime._session is None
    assert runtime._invalidated_runs == {}


# ------------------------------------------------------------ creation race

async def test_creation_with_token_already_set(empty_skill):
    backend = TempDirBackend()
    token = asyncio.Event()
    token.set()
    runtime = runtime_with(backend)
    with pytest.raises(asyncio.CancelledError):
        await runtime.prepare(empty_skill, "run-1", call_scope(token=token))
    assert backend.create_calls == [] and runtime._invalidated_runs == {}
    assert runtime._late_creates == {}


async def test_creation_past_the_deadline_becomes_a_late_create(empty_skill):
    backend = TempDirBackend(create_delay=0.5)
    runtime = runtime_with(backend)
    owner = object()
    with pytest.raises(TimeoutError):
        await runtime.prepare(empty_skill, "run-1", call_scope(command_timeout_seconds=0.05), owner)
    assert runtime._invalidated_runs == {(owner, "run-1"): "workspace_command_timeout"}
    [(key, records)] = runtime._late_creates.items()
    assert key == (owner, "run-1", 1) and len(records) == 1
    await runtime.cleanup("run-1", owner)
    assert runtime._late_creates == {} and backend.terminated == []
    assert runtime._closing_runs == set() and runtime._invalidated_runs == {}
    assert await runtime.prepare(empty_skill, "run-1", call_scope(), owner)


async def test_late_sandbox_of_a_stubborn_backend_is_terminated(empty_skill):
    backend = TempDirBackend(create_delay=0.3, ignore_cancel=True)
    runtime = runtime_with(backend)
    token = asyncio.Event()
    task = asyncio.ensure_future(runtime.prepare(empty_skill, "run-1", call_scope(token=token)))
    await asyncio.sleep(0.05)
    token.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert runtime._invalidated_runs == {(runtime._owner(), "run-1"): "workspace_operation_failed"}
    # While the abandoned creation still runs, the run cannot start again.
    cleanup = asyncio.ensure_future(runtime.cleanup("run-1"))
    await asyncio.sleep(0.05)
    assert not cleanup.done()
    assert await refused(runtime.prepare(empty_skill, "run-1", call_scope())) == (
        "workspace_busy", FINISHING)
    await cleanup
    assert backend.terminated == backend.created and len(backend.created) == 1
    assert runtime._late_creates == {} and runtime._closing_runs == set()


async def test_creation_that_finishes_with_the_token_is_terminated(empty_skill):
    token = asyncio.Event()

    class TokenSettingBackend(TempDirBackend):
        async def create(self, request_id, policy):
            sandbox = await super().create(request_id, policy)
            token.set()
            return sandbox

    backend = TokenSettingBackend()
    runtime = runtime_with(backend)
    with pytest.raises(asyncio.CancelledError):
        await runtime.prepare(empty_skill, "run-1", call_scope(token=token))
    await runtime.cleanup("run-1")
    assert backend.terminated == backend.created and len(backend.created) == 1


async def test_failed_late_termination_is_restarted_once_by_cleanup(empty_skill):
    backend = TempDirBackend(create_delay=0.05, ignore_cancel=True,
                             terminate_error=RuntimeError("stuck"))
    runtime = runtime_with(backend)
    with pytest.raises(TimeoutError):
        await runtime.prepare(empty_skill, "run-1", call_scope(command_timeout_seconds=0.01))
    await asyncio.sleep(0.2)
    [record] = next(iter(runtime._late_creates.values()))
    assert isinstance(record.failure, RuntimeError) and record.finalizer is None
    with pytest.raises(RuntimeError, match="stuck"):
        await runtime.cleanup("run-1")
    assert len(backend.terminated) == 2  # the first attempt and exactly one restart
    assert (runtime._owner(), "run-1") in runtime._closing_runs


# ------------------------------------------------------------ primitive race

async def prepared(runtime, skill, **scope_options):
    scope = call_scope(**scope_options)
    return await runtime.prepare(skill, "run-1", scope), scope


async def hang(argv, kwargs):
    await asyncio.sleep(30)


async def test_token_set_before_a_primitive(backend, empty_skill):
    primitives = scripted(tool=hang)
    runtime = runtime_with(backend, primitives)
    token = asyncio.Event()
    session, scope = await prepared(runtime, empty_skill, token=token)
    token.set()
    with pytest.raises(asyncio.CancelledError):
        await runtime._command(session, scope, ["tool"])
    assert primitives.runs == []  # the operation was closed unstarted
    assert backend.terminated == [session.transport]
    key = (runtime._owner(), "run-1")
    assert runtime._invalidated_runs == {key: "workspace_operation_failed"}
    assert key in runtime._closing_runs and runtime._session is None


async def test_primitive_past_its_time_out(backend, empty_skill):
    runtime = runtime_with(backend, scripted(tool=hang))
    session, scope = await prepared(runtime, empty_skill, command_timeout_seconds=0.05)
    with pytest.raises(TimeoutError):
        await runtime._command(session, scope, ["tool"])
    assert runtime._session is None and backend.terminated == []
    assert runtime._invalidated_runs == {(runtime._owner(), "run-1"): "workspace_command_timeout"}


@pytest.mark.parametrize("by", ["token", "caller"])
async def test_started_primitive_lost_to_cancellation(backend, empty_skill, by):
    started = asyncio.Event()

    async def waits(argv, kwargs):
        started.set()
        await asyncio.sleep(30)

    runtime = runtime_with(backend, scripted(tool=waits))
    token = asyncio.Event()
    session, scope = await prepared(runtime, empty_skill, token=token)
    task = asyncio.ensure_future(runtime._command(session, scope, ["tool"]))
    await started.wait()
    token.set() if by == "token" else task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert runtime._session is None and backend.terminated == []
    assert runtime._invalidated_runs == {(runtime._owner(), "run-1"): "workspace_operation_failed"}


async def test_primitive_errors_and_results_pass_through(backend, empty_skill):
    async def broken(argv, kwargs):
        raise ValueError("bad argv")

    primitives = scripted(tool=broken, ok=lambda argv, kw: command_result("fine"))
    runtime = runtime_with(backend, primitives)
    token = asyncio.Event()
    session, scope = await prepared(runtime, empty_skill, token=token)
    with pytest.raises(ValueError, match="bad argv"):
        await runtime._command(session, scope, ["tool"])
    assert (await runtime._command(session, scope, ("ok",), max_output_bytes=7))["stdout"] == "fine"
    argv, kwargs = primitives.runs[-1]
    assert argv == ["ok"] and kwargs["max_output_bytes"] == 7 and kwargs["env_allowlist"] == ()
    assert 19 < kwargs["timeout"] <= 20
    assert runtime._session is session and runtime._invalidated_runs == {}


async def test_no_time_left_starts_nothing(backend, empty_skill):
    runtime = runtime_with(backend, scripted())
    session, _ = await prepared(runtime, empty_skill)
    spent = call_scope(remaining=0.0)
    assert await refused(runtime._command(session, spent, ["tool"])) == (
        "workspace_command_timeout", "The workspace operation timed out.")
    assert await refused(runtime._write(session, spent, relative_path="a", data=b"",
                                        overwrite=True, max_bytes=1)) == (
        "workspace_command_timeout", "The workspace operation timed out.")
    assert runtime._session is session


def test_call_scope_remaining_and_timeout():
    from dovrik_skill.workspace.runtime import SandboxedWorkspaceRuntime as Runtime
    from dovrik_skill.workspace.runtime import _CallScope

    scope = call_scope(remaining=5.0)
    assert 4.9 < scope.remaining() <= 5.0
    assert 4.9 < Runtime._timeout(scope) <= 5.0
    assert Runtime._timeout(call_scope(remaining=30.0)) == 20.0
    spent = _CallScope(scope.policy, scope.started - 6.0, 5.0, None)
    assert spent.remaining() == 0.0
    assert spent == _CallScope(scope.policy, scope.started - 6.0, 5.0, None)


# ------------------------------------------------------------ closing and clean-up

def gate_termination(backend):
    """Holds every termination of `backend` until the returned event is set."""
    gate = asyncio.Event()
    original = backend.terminate

    async def slow_terminate(sandbox):
        await gate.wait()
        await original(sandbox)

    backend.terminate = slow_terminate
    return gate


async def test_shared_termination_and_failed_termination(empty_skill):
    backend = TempDirBackend()
    gate = gate_termination(backend)
    runtime = runtime_with(backend)
    session, _ = await prepared(runtime, empty_skill)
    first = asyncio.ensure_future(runtime._close_locked(session))
    await asyncio.sleep(0)
    first.cancel()
    second = asyncio.ensure_future(runtime._close_locked(session))
    await asyncio.sleep(0)
    gate.set()
    await second
    with pytest.raises(asyncio.CancelledError):
        await first
    assert backend.terminated == [session.transport] and runtime._session is None
    await runtime._close_locked(session)  # no longer current: nothing happens
    assert backend.terminated == [session.transport]



async def test_failed_termination_releases_the_session(empty_skill):
    failing = TempDirBackend(terminate_error=RuntimeError("cannot"))
    runtime = runtime_with(failing)
    session, _ = await prepared(runtime, empty_skill)
    with pytest.raises(RuntimeError, match="cannot"):
        await runtime.cleanup("run-1")
    assert failing.terminated == [session.transport] and runtime._session is None
    assert await refused(runtime.prepare(empty_skill, "run-1", call_scope())) == (
        "workspace_busy", FINISHING)  # the failed run itself stays closing
    failing.terminate_error = None
    for owner in (object(), None):
        later = await runtime.prepare(empty_skill, "run-2", call_scope(), owner)
        assert later is runtime._session and later is not session
        await runtime.cleanup("run-2", owner)


@pytest.mark.parametrize("terminate_error", [None, RuntimeError("cannot")])
async def test_termination_outliving_a_cancelled_cleanup_settles_the_session(
        empty_skill, terminate_error, caplog):
    backend = TempDirBackend(terminate_error=terminate_error)
    gate = gate_termination(backend)
    runtime = runtime_with(backend)
    unhandled = []
    asyncio.get_running_loop().set_exception_handler(lambda _loop, c: unhandled.append(c))
    session, _ = await prepared(runtime, empty_skill)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(runtime.cleanup("run-1"), 0.05)
    assert runtime._session is session  # still terminating
    with caplog.at_level(logging.ERROR, logger="dovrik_skill.workspace.runtime"):
        gate.set()
        for _ in range(3):
            await asyncio.sleep(0)
    asyncio.get_running_loop().set_exception_handler(None)
    assert unhandled == []  # the termination's outcome was retrieved
    assert (runtime._owner(), "run-1") in runtime._closing_runs  # that run stays closing
    # Either way the finished run no longer holds the workspace against other runs.
    assert runtime._session is None and len(backend.terminated) == 1
    if terminate_error is None:
        assert caplog.records == []
    else:
        assert [r.getMessage() for r in caplog.records] == [
            "Workspace sandbox termination failed for request run-1"]
        assert caplog.records[0].exc_info[1] is terminate_error
    assert await runtime.prepare(empty_skill, "run-2", call_scope(), object())


async def test_cleanup_and_invalidation(backend, empty_skill):
    runtime = runtime_with(backend)
    await runtime.cleanup("never-prepared")
    assert backend.terminated == [] and runtime._closing_runs == set()

    a, b = object(), object()
    session_b = await runtime.prepare(empty_skill, "run-b", call_scope(), b)
    runtime._invalidated_runs[(a, "run-a")] = "workspace_operation_failed"
    await runtime.cleanup("run-a", a)
    assert runtime._session is session_b and runtime._invalidated_runs == {}

    await runtime._invalidate_session(session_b, "workspace_limit_exceeded")
    assert runtime._session is None and backend.terminated == [session_b.transport]
    await runtime._invalidate_session(session_b)  # only rewrites the code
    assert runtime._invalidated_runs == {(b, "run-b"): "workspace_operation_failed"}
    assert await refused(runtime.prepare(empty_skill, "run-b", call_scope(), b)) == (
        "workspace_operation_failed", GONE)
    await runtime.cleanup("run-b", b)
    await runtime.cleanup("run-b", b)
    fresh = await runtime.prepare(empty_skill, "run-b", call_scope(), b)
    assert fresh is not session_b and len(backend.created) == 2
    await runtime.cleanup("run-b", b)
    assert backend.terminated == backend.created


async def test_creation_with_no_time_left_starts_nothing(empty_skill):
    backend = TempDirBackend()
    runtime = runtime_with(backend)
    assert await refused(runtime.prepare(empty_skill, "run-1", call_scope(remaining=0.0))) == (
        "workspace_command_timeout", "The workspace operation timed out.")
    assert backend.create_calls == [] and runtime._late_creates == {}
    assert await runtime.prepare(empty_skill, "run-1", call_scope())


async def test_tool_calls_report_deadlines_and_pass_cancellation(empty_skill):
    from dovrik_skill.workspace import WorkspaceToolRuntime
    from support.sandbox_backend import tool_context, workspace_call

    slow = TempDirBackend(create_delay=2.0)
    tools = WorkspaceToolRuntime(runtime_with(slow), skill=empty_skill)
    receipt = await tools.execute(workspace_call("workspace.list@1", path=""),
                                  tool_context(remaining=0.1))
    # The abandoned creation tombstoned the run: no retry of it can succeed.
    assert (receipt.success, receipt.error.code, receipt.error.message, receipt.error.retryable) == (
        False, "workspace_command_timeout", "The workspace operation timed out.", False)
    await tools.cleanup("run-1")

    token = asyncio.Event()
    tools = WorkspaceToolRuntime(runtime_with(TempDirBackend(create_delay=2.0)), skill=empty_skill)
    asyncio.get_running_loop().call_later(0.05, token.set)
    with pytest.raises(asyncio.CancelledError):
        await tools.execute(workspace_call("workspace.list@1", path=""), tool_context(token=token))
    await tools.cleanup("run-1")


def test_sandbox_handle_is_a_runtime_checkable_protocol(tmp_path):
    from dovrik_skill.workspace.contracts import WorkspaceSandbox
    from support.sandbox_backend import TempDirSandbox

    assert isinstance(TempDirSandbox(tmp_path, "run-1"), WorkspaceSandbox)
    assert not isinstance(object(), WorkspaceSandbox)


@pytest.mark.parametrize("ending", ["token", "deadline"])
async def test_staging_interrupted_gives_the_session_up(backend, tmp_path, ending):
    skill = skill_document(tmp_path / "s", {"a.txt": b"a"})

    async def hanging_write(kwargs):
        await asyncio.sleep(30)

    primitives = ScriptedPrimitives(write_result=hanging_write)
    runtime = runtime_with(backend, primitives)
    token = asyncio.Event()
    if ending == "token":
        asyncio.get_running_loop().call_later(0.05, token.set)
        scope, raised, code = call_scope(token=token), asyncio.CancelledError, "workspace_operation_failed"
    else:
        scope, raised, code = call_scope(command_timeout_seconds=0.05), TimeoutError, "workspace_command_timeout"
    with pytest.raises(raised):
        await runtime.prepare(skill, "run-1", scope)
    assert runtime._session is None and backend.terminated == []  # the primitive owned it
    assert runtime._invalidated_runs == {(runtime._owner(), "run-1"): code}
    assert await refused(runtime.prepare(skill, "run-1", call_scope())) == (code, GONE)


async def test_creation_that_uses_up_the_call_is_late(empty_skill):
    import time

    class BlockingBackend(TempDirBackend):
        async def create(self, request_id, policy):
            time.sleep(0.1)  # finishes in its first step, after the call's time is gone
            return await super().create(request_id, policy)

    backend = BlockingBackend()
    runtime = runtime_with(backend)
    with pytest.raises(TimeoutError):
        await runtime.prepare(empty_skill, "run-1", call_scope(remaining=0.05))
    assert runtime._invalidated_runs == {(runtime._owner(), "run-1"): "workspace_command_timeout"}
    await runtime.cleanup("run-1")
    assert backend.terminated == backend.created and len(backend.created) == 1


@pytest.mark.parametrize("capability, arguments", [
    ("workspace.list@1", {"path": ""}),
    ("workspace.read@1", {"path": "a.txt"}),
    ("workspace.write@1", {"path": "b.txt", "content": "b"}),
    ("workspace.execute_command@1", {"argv": ("tool",), "cwd": ""}),
])
@pytest.mark.parametrize("by", ["caller", "token"])
async def test_cancellation_at_every_step_leaves_nothing_behind(tmp_path, capability, arguments, by):
    """A call cancelled at any loop pass, creation and staging included,
    leaves no held lock, no pending task, no unretrieved outcome, and a clean
    state once the run is cleaned up."""
    import base64
    import hashlib

    from dovrik_skill.workspace import WorkspaceToolRuntime
    from dovrik_skill.workspace import runtime as rt
    from support.sandbox_backend import tool_context, workspace_call

    skill = skill_document(tmp_path / "s", {"a.txt": b"A"})

    async def later(result):
        for _ in range(3):
            await asyncio.sleep(0)
        return result

    listing = command_result(f"1 {base64.b64encode(b'a.txt').decode()}\n")
    commands = {rt._HASH_SCRIPT: command_result(hashlib.sha256(b"A").hexdigest() + "\n"),
                rt._LIST_SCRIPT: listing, rt._RECOUNT_SCRIPT: listing, rt._STAT_SCRIPT: command_result("1\n"),
                rt._READ_SCRIPT: command_result("A"), "tool": command_result("ran")}
    primitives = ScriptedPrimitives(
        commands={key: (lambda argv, kw, r=result: later(r)) for key, result in commands.items()},
        write_result=lambda kw: later({"bytes_written": len(kw["data"])}))
    loop = asyncio.get_running_loop()
    outcomes = set()
    for passes in range(40):
        unhandled = []
        loop.set_exception_handler(lambda _loop, context: unhandled.append(context))
        backend = TempDirBackend(base=tmp_path)
        runtime = runtime_with(backend, primitives)
        tools = WorkspaceToolRuntime(runtime, skill=skill)
        owner, token = object(), asyncio.Event()
        context = tool_context(owner=owner, token=token if by == "token" else None)
        task = asyncio.ensure_future(tools.execute(workspace_call(capability, **arguments), context))
        for _ in range(passes):
            await asyncio.sleep(0)
        token.set() if by == "token" else task.cancel()
        try:
            outcomes.add("success" if (await task).success else "failed")
        except asyncio.CancelledError:
            outcomes.add("cancelled")
        assert not runtime._lock.locked()
        await tools.cleanup("run-1", owner)
        for _ in range(5):
            await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        assert (runtime._session, runtime._invalidated_runs, runtime._late_creates,
                runtime._closing_runs) == (None, {}, {}, set())
        loop.set_exception_handler(None)
        assert unhandled == [], passes
    assert outcomes == {"cancelled", "success"}
