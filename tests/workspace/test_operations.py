"""The four workspace operations end to end through the temp-dir backend."""

import asyncio
import logging
import os
import signal

import pytest

from dovrik_skill.executor.contracts import ToolReceiptData
from dovrik_skill.workspace import SandboxedWorkspaceRuntime, WorkspaceToolRuntime
from dovrik_skill.workspace import runtime as rt
from support.sandbox_backend import (
    ScriptedPrimitives,
    command_result,
    skill_document,
    tool_context,
    workspace_call,
)

LIST, READ, WRITE, EXEC = ("workspace.list@1", "workspace.read@1", "workspace.write@1",
                           "workspace.execute_command@1")
GONE = "The workspace session is no longer available."


def tools_for(backend, skill, **runtime_options):
    return WorkspaceToolRuntime(SandboxedWorkspaceRuntime(backend, **runtime_options), skill=skill)


async def call(tools, capability, context=None, **arguments) -> ToolReceiptData:
    if capability == LIST:
        arguments.setdefault("path", "")  # an absent path is refused; see below
    return await tools.execute(workspace_call(capability, **arguments), context or tool_context())


def error_of(receipt):
    assert receipt.success is False and receipt.output is None
    return receipt.error.code, receipt.error.message


async def test_first_call_stages_and_lists(backend, skill):
    tools = tools_for(backend, skill)
    receipt = await call(tools, LIST, path="")
    assert receipt.success, receipt.error
    assert receipt.output["path"] == "."
    assert [dict(f) for f in receipt.output["files"]] == [
        {"path": "notes.txt", "size_bytes": 6}, {"path": "scripts/run.py", "size_bytes": 13}]
    assert receipt.output["truncated"] is False and receipt.output_truncated is False
    assert dict(receipt.provenance) == {
        "skill_ref": "demo-skill", "source_kind": "builtin_workspace",
        "source_id": "dovrik-skill.workspace", "workspace_id": "run-1",
        "sandbox_backend": "tests-tempdir"}
    sandbox = backend.created[0]
    assert (sandbox.root / "scripts" / "run.py").read_bytes() == b"print('ran')\n"
    sub = await call(tools, LIST, path="scripts")
    assert [f["path"] for f in sub.output["files"]] == ["scripts/run.py"]
    assert (await call(tools, LIST, path="notes.txt")).output["files"] == ()
    assert len(backend.create_calls) == 1
    await tools.cleanup("run-1")
    assert backend.terminated == [sandbox] and not sandbox.root.exists()


async def test_reading(backend, skill):
    tools = tools_for(backend, skill)
    read = await call(tools, READ, path=" notes.txt\n")
    assert dict(read.output) == {"path": "notes.txt", "content": "hello\n", "byte_count": 6,
                                 "truncated": False}
    assert error_of(await call(tools, READ, path="missing.txt")) == (
        "workspace_not_found", "Workspace file not found: missing.txt")
    assert error_of(await call(tools, READ, path="scripts")) == (
        "workspace_not_found", "Workspace file not found: scripts")
    # A file name that is not valid UTF-8 (a lone surrogate) is quoted as given.
    assert error_of(await call(tools, READ, path="x\udcff")) == (
        "workspace_not_found", "Workspace file not found: x\udcff")
    assert error_of(await call(tools, READ, path="../x")) == (
        "workspace_path_denied", "Absolute and traversal paths are denied.")
    assert error_of(await call(tools, READ)) == (
        "workspace_path_denied", "Workspace path must be a string.")
    # None of these ended the workspace.
    assert (await call(tools, READ, path="notes.txt")).success


async def test_reading_projects_at_most_the_output_limit(backend, tmp_path):
    skill = skill_document(tmp_path / "big", {"big.txt": b"x" * 300})
    tools = tools_for(backend, skill)
    read = await call(tools, READ, tool_context(max_command_output_bytes=100), path="big.txt")
    assert read.output["content"] == "x" * 100
    assert (read.output["byte_count"], read.output["truncated"], read.output_truncated) == (
        300, True, True)


async def test_reading_awkward_bytes_keeps_the_workspace(backend, tmp_path):
    files = {
        "bin.dat": b"\xff\xfeA",
        "ends-mid-character.txt": b"a" * 99999 + b"\xc3",  # the file itself, not the limit
        "cut-two.txt": b"a" * 99999 + "é".encode(),
        "cut-four.txt": b"a" * 99998 + "😀".encode(),
        "whole.txt": b"a" * 99998 + "é".encode(),
    }
    tools = tools_for(backend, skill_document(tmp_path / "odd", files))
    not_text = "workspace_input_invalid", "Workspace file is not UTF-8 text: "
    for path in ("bin.dat", "ends-mid-character.txt"):
        assert error_of(await call(tools, READ, path=path)) == (not_text[0], not_text[1] + path)
    for path, kept, size in (("cut-two.txt", 99999, 100001), ("cut-four.txt", 99998, 100002)):
        read = await call(tools, READ, path=path)
        assert read.success, read.error
        assert (read.output["content"], read.output["byte_count"], read.output["truncated"]) == (
            "a" * kept, size, True)
    whole = await call(tools, READ, path="whole.txt")
    assert whole.output["content"] == "a" * 99998 + "é" and whole.output["truncated"] is False
    assert len(backend.created) == 1 and backend.terminated == []


@pytest.mark.parametrize("program", [rt._STAT_SCRIPT, rt._READ_SCRIPT])
async def test_reading_with_a_timed_out_program_ends_the_workspace(backend, skill, program):
    from dovrik_sandbox.code_interpreter import primitives as library

    primitives = ScriptedPrimitives(
        commands={program: command_result("", timed_out=True, exit_code=None)},
        fallback_run=library.run_workspace_command,
        fallback_write=lambda t, **kw: library.write_workspace_file(t, _request(kw)))
    tools = tools_for(backend, skill, write_primitive=primitives.write,
                      command_primitive=primitives.run)
    assert error_of(await call(tools, READ, path="notes.txt")) == (
        "workspace_command_timeout", "The workspace command timed out.")
    assert error_of(await call(tools, LIST)) == ("workspace_command_timeout", GONE)


async def test_writing(backend, skill):
    tools = tools_for(backend, skill)
    first = await call(tools, WRITE, path="out/a.txt", content="héllo")
    assert dict(first.output) == {"path": "out/a.txt", "bytes_written": 6, "overwritten": False}
    assert first.output_truncated is False
    again = await call(tools, WRITE, path="out/a.txt", content="")
    assert dict(again.output) == {"path": "out/a.txt", "bytes_written": 0, "overwritten": True}
    assert (backend.created[0].root / "out" / "a.txt").read_bytes() == b""


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({"path": "a.txt"}, ("workspace_input_invalid", "Workspace write content must be text.")),
        ({"path": "a.txt", "content": 5},
         ("workspace_input_invalid", "Workspace write content must be text.")),
        ({"path": "a.txt", "content": "\ud800"},
         ("workspace_input_invalid", "Workspace write content must be valid UTF-8.")),
        ({"path": "a.txt", "content": "x" * 14},
         ("workspace_limit_exceeded", "Workspace write exceeds file limit.")),
        ({"path": "a/", "content": "x"}, ("workspace_path_denied", "Malformed workspace path.")),
        ({"path": ".", "content": "x"}, ("workspace_path_denied", "Malformed workspace path.")),
    ],
)
async def test_write_refusals_keep_the_workspace(backend, skill, arguments, expected):
    tools = tools_for(backend, skill)
    context = tool_context(max_file_bytes=13)
    assert error_of(await call(tools, WRITE, context, **arguments)) == expected
    assert (await call(tools, WRITE, context, path="a.txt", content="x" * 13)).success


async def test_writes_above_the_sandbox_ceiling_are_refused_alone(backend, skill, monkeypatch):
    from dovrik_sandbox.code_interpreter import primitives as library

    sent = []
    for name in ("write_workspace_file", "run_workspace_command"):
        real = getattr(library, name)

        async def spy(*args, _real=real, **kwargs):
            sent.append(args[1])
            return await _real(*args, **kwargs)

        monkeypatch.setattr(library, name, spy)
    tools = tools_for(backend, skill)
    context = tool_context(max_file_bytes=20_000_000, max_total_bytes=40_000_000)
    assert (await call(tools, LIST, context)).success
    before = len(sent)
    ceiling = 16 * 1024 * 1024
    assert error_of(await call(tools, WRITE, context, path="big.txt", content="x" * (ceiling + 1))) == (
        "workspace_limit_exceeded", "Workspace write exceeds the sandbox write limit.")
    assert len(sent) == before  # refused before any primitive ran
    written = await call(tools, WRITE, context, path="big.txt", content="x" * ceiling)
    assert written.success, written.error
    assert (backend.created[0].root / "big.txt").stat().st_size == ceiling


@pytest.mark.parametrize("write_result", [None, 5, "written"])
async def test_unreadable_write_result_ends_the_workspace(backend, skill, write_result):
    from dovrik_sandbox.code_interpreter import primitives as library

    def answer(kwargs):
        if kwargs["relative_path"] == "w.txt":
            return write_result
        return library.write_workspace_file(backend.created[-1], _request(kwargs))

    primitives = ScriptedPrimitives(write_result=answer, fallback_run=library.run_workspace_command)
    tools = tools_for(backend, skill, write_primitive=primitives.write,
                      command_primitive=primitives.run)
    assert error_of(await call(tools, WRITE, path="w.txt", content="x")) == (
        "workspace_operation_failed", "The workspace primitive returned an invalid result.")
    assert error_of(await call(tools, LIST)) == ("workspace_operation_failed", GONE)
    assert backend.terminated == backend.created


async def test_write_over_the_aggregate_limits_ends_the_workspace(backend, skill):
    tools = tools_for(backend, skill)
    context = tool_context(max_files=3)
    assert (await call(tools, WRITE, context, path="third.txt", content="3")).success
    rewrite = await call(tools, WRITE, context, path="notes.txt", content="shorter")
    assert rewrite.output["overwritten"] is True
    assert error_of(await call(tools, WRITE, context, path="fourth.txt", content="4")) == (
        "workspace_limit_exceeded", "Workspace aggregate limits would be exceeded.")
    assert backend.terminated == backend.created
    assert error_of(await call(tools, LIST, context)) == ("workspace_limit_exceeded", GONE)


async def test_commands(backend, skill):
    tools = tools_for(backend, skill)
    ran = await call(tools, EXEC, argv=["python3", "scripts/run.py"], cwd="")
    assert ran.success, ran.error
    assert (ran.output["exit_code"], ran.output["stdout"], ran.output["timed_out"]) == (
        0, "ran\n", False)
    assert list(ran.output) == ["exit_code", "stdout", "stderr", "duration_ms", "timed_out",
                                "stdout_truncated", "stderr_truncated"]
    failed = await call(tools, EXEC, argv=("python3", "-c", "import sys; sys.exit(1)"), cwd="")
    assert failed.success and failed.output["exit_code"] == 1
    here = await call(tools, EXEC, argv=["python3", "-c", "import os; print(os.listdir())"],
                      cwd="scripts")
    assert here.output["stdout"] == "['run.py']\n"
    made = await call(tools, EXEC, argv=["python3", "-c", "open('new.txt','w').write('abc')"],
                      cwd="")
    assert made.success
    assert (await call(tools, READ, path="new.txt")).output["content"] == "abc"


async def test_command_output_is_cut_to_the_limit(backend, tmp_path):
    # Without resources: the in-sandbox hash and listing output must fit the limit too.
    tools = tools_for(backend, skill_document(tmp_path / "empty", {}))
    context = tool_context(max_command_output_bytes=10)
    ran = await call(tools, EXEC, context,
                     argv=["python3", "-c", "import sys; print('é'*20); print('x', file=sys.stderr)"],
                     cwd="")
    assert len(ran.output["stdout"].encode()) <= 10 and ran.output["stdout_truncated"] is True
    assert ran.output["stderr"] == "x\n" and ran.output["stderr_truncated"] is False
    assert ran.output_truncated is True


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({"argv": "python3", "cwd": ""},
         ("workspace_input_invalid", "Command argv must be a non-empty string sequence.")),
        ({"argv": [], "cwd": ""},
         ("workspace_input_invalid", "Command argv must be a non-empty string sequence.")),
        ({"argv": ["python3", 1], "cwd": ""},
         ("workspace_input_invalid", "Command argv must be a non-empty string sequence.")),
        ({"argv": ["python3"]}, ("workspace_path_denied", "Workspace path must be a string.")),
        ({"argv": ["python3"], "cwd": "../.."},
         ("workspace_path_denied", "Absolute and traversal paths are denied.")),
    ],
)
async def test_command_refusals_keep_the_workspace(backend, skill, arguments, expected):
    tools = tools_for(backend, skill)
    assert error_of(await call(tools, EXEC, **arguments)) == expected
    assert (await call(tools, LIST)).success


async def test_command_that_breaks_the_quota_ends_the_workspace(backend, skill):
    tools = tools_for(backend, skill)
    context = tool_context(max_files=4)
    made = await call(tools, EXEC, context, cwd="",
                      argv=["python3", "-c", "[open(f'f{i}', 'w') for i in range(5)]"])
    assert error_of(made) == ("workspace_limit_exceeded", "Workspace aggregate limits are exceeded.")
    assert error_of(await call(tools, LIST, context)) == ("workspace_limit_exceeded", GONE)


DEEP = ("import os\nfor _ in range(25):\n    os.mkdir('d' * 200)\n    os.chdir('d' * 200)\n"
        "[open(f'f{i}', 'w').write('x') for i in range(5)]")
SEALED = "import os; os.mkdir('sealed'); [open(f'sealed/f{i}', 'w') for i in range(5)]; os.chmod('sealed', 0)"


@pytest.mark.parametrize("program", [
    DEEP,
    pytest.param(SEALED, marks=pytest.mark.skipif(os.geteuid() == 0,
                                                  reason="root reads a mode-0 directory")),
])
async def test_files_the_recount_cannot_see_end_the_workspace(backend, skill, program):
    tools = tools_for(backend, skill)
    context = tool_context(max_files=3)
    hidden = await call(tools, EXEC, context, cwd="", argv=["python3", "-c", program])
    assert error_of(hidden) == ("workspace_operation_failed", "Workspace accounting refresh failed.")
    assert error_of(await call(tools, LIST, context)) == ("workspace_operation_failed", GONE)


async def test_recount_is_not_bound_by_the_command_output_limit(backend, tmp_path):
    names = {f"resource-with-a-rather-long-name-{i:02}.txt": b"x" for i in range(4)}
    tools = tools_for(backend, skill_document(tmp_path / "long", names))
    context = tool_context(max_command_output_bytes=80, max_files=5)
    written = await call(tools, WRITE, context, path="out.txt", content="y")
    assert written.success, written.error
    assert error_of(await call(tools, WRITE, context, path="more.txt", content="z")) == (
        "workspace_limit_exceeded", "Workspace aggregate limits would be exceeded.")


@pytest.mark.parametrize("reported", [True, False])
async def test_command_time_out_ends_the_workspace(backend, skill, reported):
    """Reported by the primitive, or lost to the race: the session is gone either
    way, so neither that call nor any later call of the run is retryable."""
    from dovrik_sandbox.code_interpreter import primitives as library

    async def stalled(argv, kwargs):
        await asyncio.sleep(5)

    answer = command_result(timed_out=True, exit_code=None) if reported else stalled
    primitives = ScriptedPrimitives(
        commands={"tool": answer}, fallback_run=library.run_workspace_command,
        fallback_write=lambda t, **kw: library.write_workspace_file(t, _request(kw)))
    tools = tools_for(backend, skill, write_primitive=primitives.write,
                      command_primitive=primitives.run)
    context = tool_context(command_timeout_seconds=0.2)
    slow = await call(tools, EXEC, context, cwd="", argv=["tool"])
    assert (slow.error.code, slow.error.retryable) == ("workspace_command_timeout", False)
    for later in (context, tool_context(command_timeout_seconds=0.2, remaining=0)):
        receipt = await call(tools, LIST, later)
        assert receipt.error.code == "workspace_command_timeout" and receipt.error.retryable is False
    assert error_of(await call(tools, LIST, context)) == ("workspace_command_timeout", GONE)
    await tools.cleanup("run-1")
    assert (await call(tools, LIST, tool_context(remaining=0))).error.retryable is True


async def test_real_command_past_its_time_bound(backend, skill):
    tools = tools_for(backend, skill)
    context = tool_context(command_timeout_seconds=0.5)
    slow = await call(tools, EXEC, context, cwd="",
                      argv=["python3", "-c", "import time; time.sleep(5)"])
    assert (slow.error.code, slow.error.retryable) == ("workspace_command_timeout", False)
    assert error_of(await call(tools, LIST, context)) == ("workspace_command_timeout", GONE)
    await asyncio.sleep(0.2)  # the abandoned primitive kills its process and finishes


async def test_staging_refuses_changed_and_oversized_resources(backend, tmp_path):
    skill = skill_document(tmp_path / "s", {"a.txt": b"one", "b.txt": b"two"})
    (tmp_path / "s" / "b.txt").write_bytes(b"twO")
    tools = tools_for(backend, skill)
    assert error_of(await call(tools, LIST)) == (
        "workspace_hash_mismatch", "Staged content changed: b.txt")
    # The session was closed, not tombstoned: fixing the file lets the next call stage anew.
    assert backend.terminated == backend.created
    (tmp_path / "s" / "b.txt").write_bytes(b"two")
    assert (await call(tools, LIST)).success and len(backend.created) == 2
    await tools.cleanup("run-1")

    grown = skill_document(tmp_path / "g", {"a.txt": b"one"})
    (tmp_path / "g" / "a.txt").write_bytes(b"one!")
    assert error_of(await call(tools_for(backend, grown), LIST)) == (
        "workspace_hash_mismatch", "Staged content changed: a.txt")
    assert error_of(await call(tools_for(backend, skill), LIST, tool_context(max_files=1))) == (
        "workspace_limit_exceeded", "Skill resources exceed workspace policy.")
    assert error_of(await call(tools_for(backend, skill), LIST, tool_context(max_total_bytes=5))) == (
        "workspace_limit_exceeded", "Skill resources exceed workspace policy.")
    assert error_of(await call(tools_for(backend, skill), LIST, tool_context(max_file_bytes=2))) == (
        "workspace_limit_exceeded", "Staged file exceeds policy: a.txt")
    exact = await call(tools_for(backend, skill), LIST,
                       tool_context(max_files=2, max_total_bytes=6, max_file_bytes=3))
    assert exact.success


async def test_staging_refuses_links_out_and_unsafe_paths(backend, tmp_path):
    outside = tmp_path / "secret.txt"
    outside.write_bytes(b"one")
    skill = skill_document(tmp_path / "s", {"a.txt": b"one", "b.txt": b"one"})
    (tmp_path / "s" / "a.txt").unlink()
    os.symlink(outside, tmp_path / "s" / "a.txt")
    assert error_of(await call(tools_for(backend, skill), LIST)) == (
        "workspace_path_denied", "Invalid staged path: a.txt")
    (tmp_path / "s" / "a.txt").unlink()
    os.symlink(tmp_path / "s" / "b.txt", tmp_path / "s" / "a.txt")  # inside: followed
    assert (await call(tools_for(backend, skill), LIST)).success
    (tmp_path / "s" / "a.txt").unlink()
    (tmp_path / "s" / "a.txt").mkdir()
    assert error_of(await call(tools_for(backend, skill), LIST)) == (
        "workspace_path_denied", "Invalid staged path: a.txt")

    # A resource path that resolves inside the Skill directory locally but
    # would climb out of the workspace in the sandbox is refused.
    sneaky = skill_document(tmp_path / "t", {"x/y.txt": b"y"})
    entry = sneaky.resources[0]
    climbing = type(entry)(path="x/../../t/x/y.txt", kind=entry.kind,
                           size_bytes=entry.size_bytes, sha256=entry.sha256)
    forged = type(sneaky)(**{**{f: getattr(sneaky, f) for f in (
        "contract_version", "ref", "name", "instructions", "source", "frontmatter",
        "provenance", "omitted_resources")}, "resources": (climbing,)})
    assert error_of(await call(tools_for(backend, forged), LIST)) == (
        "workspace_path_denied", "Invalid staged path: x/../../t/x/y.txt")


async def test_staging_never_blocks_on_a_fifo_swapped_in_after_the_type_check(
        backend, tmp_path, monkeypatch):
    skill = skill_document(tmp_path / "s", {"a.txt": b"one"})
    (tmp_path / "s" / "a.txt").unlink()
    os.mkfifo(tmp_path / "s" / "a.txt")
    # The swap lands between the path check and the open.
    monkeypatch.setattr(os.path, "isfile", lambda path: True)

    def hung(signum, frame):
        raise TimeoutError("staging blocked on a FIFO")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(5)
    try:
        receipt = await call(tools_for(backend, skill), LIST)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    assert error_of(receipt) == ("workspace_path_denied", "Invalid staged path: a.txt")


async def test_sandbox_side_verification(backend, skill):
    from dovrik_sandbox.code_interpreter import primitives as library

    primitives = ScriptedPrimitives(
        commands={rt._HASH_SCRIPT: lambda argv, kw: command_result("0" * 64 + "\n")},
        fallback_write=lambda t, **kw: library.write_workspace_file(t, _request(kw)))
    tools = tools_for(backend, skill, write_primitive=primitives.write,
                      command_primitive=primitives.run)
    assert error_of(await call(tools, LIST)) == (
        "workspace_hash_mismatch", "Staged content changed: notes.txt")
    assert [w["relative_path"] for w in primitives.writes] == ["notes.txt", "scripts/run.py"]
    assert primitives.writes[0]["max_bytes"] == 1000000 and primitives.writes[0]["overwrite"] is True


def _request(kwargs):
    from dovrik_sandbox.models import WorkspaceFileWriteRequest

    return WorkspaceFileWriteRequest(**kwargs)


async def test_receipts_for_refused_contexts(backend, skill):
    tools = tools_for(backend, skill)
    absent = await tools.execute(workspace_call(LIST), tool_context())
    assert error_of(absent) == ("workspace_path_denied", "Workspace path must be a string.")
    assert absent.provenance["sandbox_backend"] == "tests-tempdir"
    bad = await tools.execute(workspace_call(LIST), object())
    assert bad.request_id == "" and error_of(bad) == (
        "workspace_policy_denied", "Workspace tool context is invalid.")
    assert bad.provenance["workspace_id"] is None
    assert bad.provenance["sandbox_backend"] == "tests-tempdir"
    for remaining in (True, 0, -1.0, float("nan"), float("inf")):
        receipt = await call(tools, LIST, tool_context(remaining=remaining))
        assert error_of(receipt) == ("workspace_command_timeout",
                                     "The workspace operation timed out.")
        assert receipt.error.retryable is True
    receipt = await call(tools, LIST, tool_context(extra=1))
    assert error_of(receipt) == ("workspace_policy_denied",
                                 "Workspace policy must contain exactly the supported fields.")
    assert len(backend.create_calls) == 1  # only the absent-path call reached preparation
    assert (await call(tools, LIST, tool_context(remaining=5))).success


async def test_unbound_runtime_and_unknown_capability(backend, skill, tmp_path):
    unbound = WorkspaceToolRuntime(SandboxedWorkspaceRuntime(lambda: backend))
    receipt = await call(unbound, LIST)
    assert error_of(receipt) == ("workspace_not_ready", "No Skill document is bound to the runtime.")
    assert receipt.provenance["skill_ref"] == "dovrik-skill"
    assert receipt.provenance["sandbox_backend"] is None  # the factory was not called yet
    unbound.bind_skill(skill)
    unbound.bind_skill(skill)
    with pytest.raises(rt.WorkspaceExecutionError) as caught:
        unbound.bind_skill(skill_document(tmp_path / "other", {}))
    assert caught.value.code == "workspace_busy"
    other = await call(unbound, "workspace.other@1")
    assert error_of(other) == ("capability_input_invalid", "Unsupported workspace tool arguments.")
    assert len(backend.created) == 1  # the session was prepared first


async def test_faulty_primitive_results(backend, skill, caplog):
    """Results the runtime cannot trust end the workspace with their own code."""
    cases = [
        (LIST, {"path": ""}, {rt._LIST_SCRIPT: command_result("5 YQ")},
         ("workspace_operation_failed", "Workspace filesystem metadata was incomplete."), True),
        (LIST, {}, {rt._LIST_SCRIPT: command_result(exit_code=2)},
         ("workspace_operation_failed", "Workspace listing failed."), True),
        (READ, {"path": "notes.txt"}, {rt._STAT_SCRIPT: command_result("x\n")},
         ("workspace_operation_failed", "Invalid file size metadata."), True),
        (READ, {"path": "notes.txt"}, {rt._READ_SCRIPT: command_result("hi", stdout_captured_byte_count=True)},
         ("workspace_operation_failed", "Workspace read metadata was invalid."), True),
        (READ, {"path": "notes.txt"}, {rt._READ_SCRIPT: command_result("hi", stdout_captured_byte_count=3)},
         ("workspace_operation_failed", "Workspace read metadata was ambiguous."), True),
        (EXEC, {"argv": ["tool"], "cwd": ""}, {"tool": command_result(duration_ms=None)},
         ("workspace_command_failed", "The workspace command failed."), True),
        (EXEC, {"argv": ["tool"], "cwd": ""}, {"tool": command_result(exit_code=True)},
         ("workspace_command_failed", "The workspace command failed."), True),
        (EXEC, {"argv": ["tool"], "cwd": ""}, {"tool": command_result(timed_out=True)},
         ("workspace_command_timeout", "The workspace command timed out."), True),
        (EXEC, {"argv": ["tool"], "cwd": ""}, {"tool": 42},
         ("workspace_operation_failed", "The workspace primitive returned an invalid result."), True),
        (EXEC, {"argv": ["tool"], "cwd": ""}, {"tool": command_result("\udc80", stdout_byte_count=1)},
         ("workspace_operation_failed", "Workspace command output was invalid."), True),
    ]
    from dovrik_sandbox.code_interpreter import primitives as library

    for capability, arguments, commands, expected, ends in cases:
        primitives = ScriptedPrimitives(
            commands=commands, fallback_run=library.run_workspace_command,
            fallback_write=lambda t, **kw: library.write_workspace_file(t, _request(kw)))
        tools = tools_for(backend, skill, write_primitive=primitives.write,
                          command_primitive=primitives.run)
        assert error_of(await call(tools, capability, **arguments)) == expected, commands
        after = await call(tools, LIST)
        assert (after.success is False and after.error.message == GONE) is ends
        await tools.cleanup("run-1")

    def broken_write(kwargs):
        if kwargs["relative_path"] == "w.txt":
            return {"bytes_written": True}
        return library.write_workspace_file(backend.created[-1], _request(kwargs))

    primitives = ScriptedPrimitives(write_result=broken_write, fallback_run=library.run_workspace_command)
    tools = tools_for(backend, skill, write_primitive=primitives.write, command_primitive=primitives.run)
    assert error_of(await call(tools, WRITE, path="w.txt", content="x")) == (
        "workspace_operation_failed", "Workspace write metadata was invalid.")
    assert error_of(await call(tools, LIST)) == ("workspace_operation_failed", GONE)
    await tools.cleanup("run-1")

    async def exploding(argv, kwargs):
        raise RuntimeError("primitive exploded")

    primitives = ScriptedPrimitives(commands={"tool": exploding}, fallback_run=library.run_workspace_command,
                                    fallback_write=lambda t, **kw: library.write_workspace_file(t, _request(kw)))
    tools = tools_for(backend, skill, write_primitive=primitives.write, command_primitive=primitives.run)
    with caplog.at_level(logging.ERROR, logger="dovrik_skill.workspace.runtime"):
        receipt = await call(tools, EXEC, argv=["tool"], cwd="")
    assert error_of(receipt) == ("workspace_operation_failed", "The workspace operation failed.")
    assert [r.getMessage() for r in caplog.records] == ["Workspace operation failed for request run-1"]
    assert caplog.records[0].exc_info is not None
    assert (await call(tools, LIST)).success  # an unexpected primitive failure keeps the session


async def test_listing_returns_at_most_500_sorted_entries(backend, tmp_path):
    tools = tools_for(backend, skill_document(tmp_path / "empty", {}))
    context = tool_context(max_files=600)
    made = await call(tools, EXEC, context, cwd="",
                      argv=["python3", "-c", "[open(f'f{i:03}', 'w') for i in range(501)]"])
    assert made.success, made.error
    listing = await call(tools, LIST, context)
    files = [f["path"] for f in listing.output["files"]]
    assert len(files) == 500 and files == sorted(files)
    assert listing.output["truncated"] is True and listing.output_truncated is True
    await tools.cleanup("run-1")
    odd = await call(tools, EXEC, cwd="", argv=["python3", "-c", "open('100% a', 'w').write('x')"])
    assert odd.success
    assert [dict(f) for f in (await call(tools, LIST)).output["files"]] == [
        {"path": "100%25 a", "size_bytes": 1}]
