"""Threads that make their first use of the package at the same moment. A
host value cached by a guarded C++ static would be made inside the guard:
making it runs host code, the thread can lose the GIL there, and a thread
that then reaches the same static waits for the guard while holding the GIL,
for ever. Each case runs in fresh processes (first use is what matters),
beside a busy thread, with a very short switch interval, bounded by a time
limit so a deadlock fails the test instead of hanging the suite."""

import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
ATTEMPTS = 6  # a deadlock shows in a third to a half of the attempts
TIME_LIMIT = 60  # for all the attempts of a case together

HARNESS = """
import sys, threading
sys.path[:0] = [{support!r}, {tests!r}]
{setup}
sys.setswitchinterval(1e-6)
stop = threading.Event()
def busy():
    while not stop.is_set():
        sum(range(50))
gate = threading.Barrier(8)
answers = []
def worker():
    gate.wait()
    answers.append(first_use())
workers = [threading.Thread(target=worker) for _ in range(8)]
spinner = threading.Thread(target=busy)
spinner.start()
for thread in workers:
    thread.start()
for thread in workers:
    thread.join()
stop.set()
spinner.join()
print(sorted(answers))
"""

SCHEMA_CHECK = """
from dovrik_skill.executor.engine import SkillExecutor
from scripted_runtimes import capability
schema = capability().schema()
def first_use():
    return SkillExecutor._advertised_schema_valid("demo.echo@1", schema)
"""

WHOLE_RUN = """
import asyncio
from dovrik_skill.executor import SkillExecutor
from scripted_runtimes import ScriptedModel, ScriptedTools, capability, collect, reply, run_request, tool_call
def first_use():
    model = ScriptedModel(reply(None, tool_call("c1")), reply("done"))
    items = asyncio.run(collect(SkillExecutor(model, ScriptedTools(capability())).run(run_request())))
    return items[-1].status.value
"""

LOAD = """
import tempfile
from dovrik_skill.loader import LocalSkillProvider
from skill_trees import locator, write_skill
root = tempfile.mkdtemp()
write_skill(root, "demo", files={"scripts/run.py": "print(1)\\n", "notes.md": "# Notes\\n", "logo.png": b"png"})
def first_use():
    document = LocalSkillProvider().load_sync(locator(root, "demo"), None)
    return [entry.kind for entry in document.resources]
"""

CASES = {
    "schema check": (SCHEMA_CHECK, [True] * 8),
    "whole run": (WHOLE_RUN, ["succeeded"] * 8),
    "load": (LOAD, [["asset", "reference", "script"]] * 8),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_first_use_from_eight_threads_at_once(case):
    setup, expected = CASES[case]
    code = HARNESS.format(support=str(TESTS / "support"), tests=str(TESTS), setup=textwrap.dedent(setup))
    attempts = [
        subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(ATTEMPTS)
    ]
    deadline = time.monotonic() + TIME_LIMIT
    outcomes = []
    for attempt in attempts:
        try:
            out, err = attempt.communicate(timeout=max(deadline - time.monotonic(), 0.1))
            outcomes.append((attempt.returncode, out.strip(), err[-2000:]))
        except subprocess.TimeoutExpired:
            attempt.kill()
            attempt.communicate()
            outcomes.append(("deadlocked", "", ""))
    assert outcomes == [(0, repr(sorted(expected)), "")] * ATTEMPTS
