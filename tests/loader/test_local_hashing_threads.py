"""The loader's hashing threads: loads that cannot start them, threads that
end when idle, and a forked child's view of them. Each case runs in a fresh
process, bounded by a timeout, since what it shows is process-wide."""

import hashlib
import os
import pathlib
import subprocess
import sys
import textwrap

from support.sanitizers import caps_address_space
from support.skill_trees import write_skill

_PRELUDE = """
import os, pathlib, sys
from dovrik_skill.loader import LocalSkillProvider, SkillLocatorData
from dovrik_skill.loader import local
from support.skill_trees import settles

ROOT, DIGESTS = sys.argv[1], eval(sys.argv[2])
provider = LocalSkillProvider()

def load(ref="big"):
    document = provider.load_sync(SkillLocatorData(pathlib.Path(ROOT).as_uri(), ref))
    digests = {entry.path: entry.sha256 for entry in document.resources}
    assert digests == DIGESTS[ref], (digests, DIGESTS[ref])

def threads():
    return len(os.listdir("/proc/self/task"))
"""


def _skills(root):
    """A Skill whose four files, of 20 KiB to 310 KiB, go to the hashing
    threads, and one whose only file is hashed inline."""
    trees = {
        "big": {"a.bin": os.urandom(300 << 10), "b.bin": os.urandom(310 << 10),
                "c.txt": b"c" * (20 << 10), "d.txt": b"d" * (40 << 10)},
        "small": {"s.txt": b"small"},
    }
    for ref, files in trees.items():
        write_skill(root, ref, files=files)
    return {ref: {path: hashlib.sha256(data).hexdigest() for path, data in files.items()}
            for ref, files in trees.items()}


def _run(tmp_path, body, timeout=120, preexec_fn=None):
    digests = _skills(tmp_path / "root")
    code = _PRELUDE + textwrap.dedent(body)
    tests = pathlib.Path(__file__).resolve().parents[1]
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(tests), os.environ.get("PYTHONPATH")]))}
    completed = subprocess.run([sys.executable, "-c", code, str(tmp_path / "root"), repr(digests)],
                               capture_output=True, text=True, timeout=timeout, env=environment,
                               preexec_fn=preexec_fn)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout


def _eight_mebibyte_thread_stacks():
    # A new thread's stack is sized from this limit when the process starts.
    import resource

    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@caps_address_space
def test_loads_hash_on_the_threads_that_start_or_else_on_the_caller(tmp_path):
    _run(tmp_path, """
        import resource

        def vm_size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) << 10

        load("small")  # everything but the hashing threads is in place
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        # Room for the load itself, then for no thread stack, then for one.
        for stacks in (0, 1):
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (4 << 20) + stacks * (9 << 20), hard))
            for _ in range(3):
                load()
            assert local._hashing_pool_state() == (stacks, 0), local._hashing_pool_state()
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        load()
        # Every thread besides this one is a thread of the pool in use.
        assert settles(lambda: threads() == 1 + local._hashing_pool_state()[0]), (
            threads(), local._hashing_pool_state())
    """, preexec_fn=_eight_mebibyte_thread_stacks)


def test_idle_hashing_threads_end_and_start_again_with_new_work(tmp_path):
    _run(tmp_path, """
        import warnings

        load()
        assert local._hashing_pool_state()[0] >= 1
        assert settles(lambda: threads() == 1 and local._hashing_pool_state() == (0, 0)), (
            threads(), local._hashing_pool_state())
        # Nothing of ours is left for a fork to warn about.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            pid = os.fork()
            if pid == 0:
                os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        load()
        assert local._hashing_pool_state()[0] >= 1
    """)


def test_a_forked_child_reports_its_own_hashing_pool(tmp_path):
    # The parent's threads hash all along, so some children are forked while
    # one of them holds the pool's lock; none may wait on it.
    _run(tmp_path, """
        import signal, threading, warnings

        warnings.simplefilter("ignore", DeprecationWarning)  # forking beside threads
        load()
        stop = threading.Event()

        def keep_loading():
            while not stop.is_set():
                load()

        def exit_code(pid):
            ended = []
            if settles(lambda: ended.append(os.waitpid(pid, os.WNOHANG)) or ended[-1][0] == pid, timeout=10):
                return os.waitstatus_to_exitcode(ended[-1][1])
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"

        loader = threading.Thread(target=keep_loading)
        loader.start()
        outcomes = []
        try:
            for index in range(150):
                pid = os.fork()
                if pid == 0:
                    status = 0 if local._hashing_pool_state() == (0, 0) else 3
                    if index == 0 and status == 0:
                        load()  # the child's own pool serves it
                        jobs_done = local._hashing_pool_state()[1] == 0
                        status = 0 if jobs_done and 1 <= local._hashing_pool_state()[0] < threads() else 4
                    os._exit(status)
                outcomes.append(exit_code(pid))
        finally:
            stop.set()
            loader.join()
        assert outcomes == [0] * 150, outcomes
    """)
