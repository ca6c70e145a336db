"""The file steps of a load (the root walk, the Skill directory's open, the
listings, the SKILL.md and resource opens, the closing identity check) stay
exactly the recorded ones on every kind of entry where each step expects a
directory or a file, on entries swapped at each cancellation test, and in
the no-follow layer's own functions; a load short of descriptors shows only
failures it showed before, in the same order, and needs no more of them.

Record again (only when a change of output is intended):
    DOVRIK_RECORD_DOCUMENTS=1 python -m pytest tests/loader/test_file_step_outcomes.py
"""

import errno
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

from dovrik_skill.loader import LoadError, LocalSkillProvider
from dovrik_skill.loader import local
from support.cancel_events import CountingEvent, SwapAtEvent
from support.recordings import RECORD, recorded
from support.skill_trees import locator, open_descriptors, write_skill

EXPECTED = pathlib.Path(__file__).parent / "data" / "file_step_outcomes.json"
FILES = {"a.txt": "top file\n", "sub/b.md": "# B\n", "sub/deep/c.py": "print('c')\n"}


def _can_make_devices():
    probe = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"dovrik-device-probe-{os.getpid()}"
    try:
        os.mknod(probe, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except OSError:
        return False
    probe.unlink()
    return True


DEVICES = _can_make_devices()


def _socket(path):
    # Bound by its name from its own directory: the full path may be longer
    # than a socket address holds.
    server = socket.socket(socket.AF_UNIX)
    saved = os.getcwd()
    try:
        os.chdir(path.parent)
        server.bind(path.name)
    finally:
        os.chdir(saved)
        server.close()


def _mirror(path):
    """A link to the same place in a mirror tree of other contents."""
    path.symlink_to(pathlib.Path(str(path).replace("/tree/", "/mirror/", 1)))


# Each kind of entry a step may meet where it expects a directory or a file.
KINDS = {
    "directory": lambda path: path.mkdir(),
    "file": lambda path: path.write_bytes(b"plain bytes\n"),
    "link_to_directory": lambda path: path.symlink_to(path.parent),
    "link_to_file": lambda path: _mirror(path) if path.name == "SKILL.md" else path.symlink_to(
        path.parent / "SKILL.md"),
    "link_mirrored": _mirror,
    "dangling_link": lambda path: path.symlink_to(path.parent / "nowhere"),
    "fifo": lambda path: os.mkfifo(path),
    "socket": _socket,
    "null_device": lambda path: os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3)),
    "unbound_device": lambda path: os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(240, 0)),
    "block_device": lambda path: os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(240, 0)),
    "missing": lambda path: None,
}
DEVICE_KINDS = {"null_device", "unbound_device", "block_device"}

# Where the entry stands: a component of the Skills root's path, the Skills
# root, the Skill directory, SKILL.md, a resource at the top and deeper, and
# the directories between.
PLACES = ["root_component", "root", "skill", "skill_md", "top_file", "sub", "deep", "deep_file"]
PLACE_PATHS = {
    "root_component": "base", "root": "base/skills", "skill": "base/skills/demo",
    "skill_md": "base/skills/demo/SKILL.md", "top_file": "base/skills/demo/a.txt", "sub": "base/skills/demo/sub",
    "deep": "base/skills/demo/sub/deep", "deep_file": "base/skills/demo/sub/deep/c.py",
}


def _tree(top):
    """tree/base/skills/demo, and mirror/ with the same paths and other bytes."""
    write_skill(top / "mirror" / "base" / "skills", "demo",
                files={name: "mirrored " + name for name in FILES})
    write_skill(top / "tree" / "base" / "skills", "demo", files=FILES)
    return top / "tree" / "base" / "skills"


def _replace(path, kind):
    """`path` taken away and an entry of `kind` put in its place."""
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.exists():
        shutil.rmtree(path)
    KINDS[kind](path)


def _normalized(value, top):
    text = json.dumps(value, ensure_ascii=False, sort_keys=True, default=repr)
    return json.loads(text.replace(top.as_uri(), "file://<top>").replace(str(top), "<top>"))


def _error(error):
    cause = error.__cause__
    return [type(error).__name__, getattr(error, "code", None), str(error), getattr(error, "_raise_site", None),
            type(cause).__name__ if cause is not None else None, str(cause) if cause is not None else None,
            getattr(cause, "errno", None)]


def _load(root, event=None):
    before = open_descriptors()
    try:
        document = LocalSkillProvider().load_sync(locator(root, "demo"), cancel_event=event)
        observed = {"document": [document.name, document.provenance.content_sha256,
                                 [[entry.path, entry.kind, entry.size_bytes, entry.sha256]
                                  for entry in document.resources]]}
    except LoadError as error:
        observed = {"error": _error(error)}
    assert open_descriptors() == before
    return observed


@pytest.fixture(scope="module")
def expected():
    yield from recorded(EXPECTED)


def _check(expected, key, observed):
    if RECORD:
        expected[key] = observed
    assert observed == expected[key]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_of_entry_at_each_step(tmp_path, expected, place, kind):
    if kind in DEVICE_KINDS and not DEVICES:
        pytest.skip("device nodes cannot be made here")
    observed = {}
    for mode in ("no_event", "counting", "plain_event"):
        top = tmp_path / mode
        root = _tree(top)
        _replace(top / "tree" / PLACE_PATHS[place], kind)
        event = {"no_event": None, "counting": CountingEvent(), "plain_event": threading.Event()}[mode]
        outcome = _load(root, event)
        if mode == "counting":
            outcome["tests"] = event.calls
        observed[mode] = _normalized(outcome, top)
    _check(expected, f"entry/{place}/{kind}", observed)


SWAPS = {
    "link_mirrored": "link_mirrored",
    "fifo": "fifo",
    "file_or_directory": None,  # a file for a directory, a directory for a file
    "removed": "missing",
}


@pytest.mark.parametrize("place", PLACES[1:])
@pytest.mark.parametrize("swap", SWAPS)
def test_an_entry_swapped_at_each_test(tmp_path, expected, place, swap):
    observed = []
    n = 1
    while True:
        top = tmp_path / str(n)
        root = _tree(top)
        target = top / "tree" / PLACE_PATHS[place]
        kind = SWAPS[swap] or ("file" if target.is_dir() else "directory")

        def replace():
            target.rename(target.with_name(target.name + ".moved"))
            KINDS[kind](target)

        event = SwapAtEvent(n, replace)
        outcome = _normalized(_load(root, event), top)
        # Kept as runs: the first test of each run and the outcome of a swap
        # at any test of it.
        if not observed or observed[-1][1] != outcome:
            observed.append([n, outcome])
        if event.calls < n:
            break
        n += 1
    observed.append([n, "tests"])
    _check(expected, f"swapped/{place}/{swap}", observed)


def _without_descriptor_numbers(text):
    return re.sub(r"descriptor \d+(: '\d+')?", "descriptor <n>", text)


def _filename(error):
    name = getattr(error, "filename", None)
    return "<n>" if isinstance(name, str) and name.isdigit() else name


def _layer_outcome(call):
    try:
        value = call()
    except (OSError, ValueError) as error:
        return [type(error).__name__, _without_descriptor_numbers(str(error)), getattr(error, "errno", None),
                _filename(error)]
    if isinstance(value, int):
        mode = os.fstat(value).st_mode
        os.close(value)
        return ["descriptor", stat.S_IFMT(mode)]
    return ["value", value]


def test_the_layer_functions_on_each_kind_of_entry(tmp_path, expected):
    observed = {}
    for kind in KINDS:
        if kind in DEVICE_KINDS and not DEVICES:
            continue
        top = tmp_path / kind
        root = _tree(top)
        entry = root / "demo" / "entry"
        KINDS[kind](entry)
        parent = os.open(root / "demo", os.O_RDONLY)
        try:
            observed[kind] = _normalized({
                "open_child_directory": _layer_outcome(lambda: local._open_child_directory(parent, "entry")),
                "open_relative_file": _layer_outcome(lambda: local._open_relative_file(parent, ("entry",))),
                "open_relative_file_below": _layer_outcome(
                    lambda: local._open_relative_file(parent, ("entry", "a.txt"))),
                "open_directory_path": _layer_outcome(lambda: local._open_directory_path(entry)),
                "open_directory_path_below": _layer_outcome(lambda: local._open_directory_path(entry / "x")),
                "resolve_skill_dir": _layer_outcome(lambda: _resolved(root / "demo", "entry")),
            }, top)
        finally:
            os.close(parent)
    if not RECORD and not DEVICES:
        expected = {"layer_functions": {kind: value for kind, value in expected["layer_functions"].items()
                                        if kind not in DEVICE_KINDS}}
    _check(expected, "layer_functions", observed)


def _resolved(root, ref):
    try:
        _, root_fd, skill_fd = local._resolve_skill_dir(root, ref)
    except LoadError as error:
        return _error(error)
    os.close(root_fd)
    os.close(skill_fd)
    return "resolved"


def _listing(fd):
    before = open_descriptors()
    try:
        outcome = ["entries", sorted(local._directory_entries(fd))]
    except OSError as error:
        outcome = [type(error).__name__, _without_descriptor_numbers(str(error)), error.errno, _filename(error)]
    assert open_descriptors() == before
    return outcome


def test_listings_of_each_kind_of_descriptor(tmp_path, expected):
    # The listing of a held directory restarts at its first entry whatever
    # the descriptor's offset, and a descriptor that is not a listable
    # directory fails with the listing's own text.
    root = _tree(tmp_path)
    demo = root / "demo"
    os.mkfifo(demo / "fifo")
    observed = {}
    fd = os.open(demo, os.O_RDONLY)
    try:
        observed["directory"] = _listing(fd)
        os.lseek(fd, 0, os.SEEK_END)
        observed["directory_at_end"] = _listing(fd)
        iterator = local._directory_entries(fd)
        first = next(iterator)
        observed["second_listing_while_first_open"] = [first, _listing(fd), sorted(iterator)]
    finally:
        os.close(fd)
    for label, path, flags in [("file", demo / "a.txt", os.O_RDONLY),
                               ("fifo", demo / "fifo", os.O_RDONLY | os.O_NONBLOCK),
                               ("path_only_directory", demo, os.O_PATH)]:
        fd = os.open(path, flags)
        try:
            observed[label] = _listing(fd)
        finally:
            os.close(fd)
    reader, writer = os.pipe()
    os.close(writer)
    try:
        observed["pipe"] = _listing(reader)
    finally:
        os.close(reader)
    closed = os.open(demo, os.O_RDONLY)
    os.close(closed)
    observed["closed"] = _listing(closed)
    (demo / "gone").mkdir()
    fd = os.open(demo / "gone", os.O_RDONLY)
    try:
        (demo / "gone").rmdir()
        observed["removed_directory"] = _listing(fd)
    finally:
        os.close(fd)
    many = demo / "many"
    many.mkdir()
    for index in range(3000):
        (many / f"entry-with-a-longer-name-{index:05}").mkdir()
    fd = os.open(many, os.O_RDONLY)
    try:
        entries = _listing(fd)
        observed["many"] = [entries[0], len(entries[1]), entries[1][:3], entries[1][-3:]]
    finally:
        os.close(fd)
    _check(expected, "listings", _normalized(observed, tmp_path))


# A child process with the same descriptors open on every run: a load under
# each descriptor limit from no free descriptor to enough for the whole load.
_SHORT_OF_DESCRIPTORS = textwrap.dedent("""
    import json, os, resource, sys
    from dovrik_skill.loader import LoadError, LocalSkillProvider, SkillLocatorData
    locator = SkillLocatorData(sys.argv[1], "demo")
    provider = LocalSkillProvider()
    provider.load_sync(locator)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    first_free = os.dup(0)
    os.close(first_free)
    outcomes = []
    for free in range(24):
        resource.setrlimit(resource.RLIMIT_NOFILE, (first_free + free, hard))
        try:
            document = provider.load_sync(locator)
            outcome = ["document", [entry.path for entry in document.resources]]
        except LoadError as error:
            cause = error.__cause__
            outcome = ["error", error.code, str(error), error._raise_site, type(cause).__name__,
                       getattr(cause, "errno", None)]
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        outcomes.append([free, outcome, first_free])
    print(json.dumps(outcomes))
""")


def test_a_load_short_of_descriptors(tmp_path, expected):
    root = _tree(tmp_path)
    completed = subprocess.run([sys.executable, "-c", _SHORT_OF_DESCRIPTORS, root.as_uri()], capture_output=True,
                               text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    steps = []  # the distinct outcomes in the order of the limits
    for free, outcome, first_free in json.loads(completed.stdout):
        # Descriptor numbers in a text are counted from the first free one.
        outcome = json.loads(re.sub(r"descriptor (\d+): '\d+'", lambda m: f"descriptor <first free + "
                                    f"{int(m.group(1)) - first_free}>", json.dumps(outcome)))
        outcome = _normalized(outcome, tmp_path)
        first = tmp_path.parts[1]
        outcome = json.loads(json.dumps(outcome).replace(f"for {first}: '{first}'", "for <first component>"))
        if not steps or steps[-1][1] != outcome:
            steps.append([free, outcome])
    assert steps[-1][1][0] == "document"
    if RECORD:
        expected["short_of_descriptors"] = steps
        return
    recorded_steps = expected["short_of_descriptors"]
    # Every outcome is one the load gave before, in the same order, and the
    # whole load needs no more descriptors than it did.
    recorded_outcomes = [outcome for _, outcome in recorded_steps]
    position = 0
    for _, outcome in steps:
        assert outcome in recorded_outcomes[position:], outcome
        position = recorded_outcomes.index(outcome, position) + 1
    assert steps[-1][1] == recorded_steps[-1][1]
    assert steps[-1][0] <= recorded_steps[-1][0]


def test_opening_a_directory_refuses_every_other_kind_before_opening_it(tmp_path):
    # What the layer relies on: a no-follow open that asks for a directory
    # fails for a link, a file, a FIFO, a socket or a device (one with no
    # driver would fail otherwise with the driver's error, so it is never
    # opened), and for a missing entry with its own error.
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    for kind, make in KINDS.items():
        if kind in DEVICE_KINDS and not DEVICES:
            continue
        top = tmp_path / kind
        root = _tree(top)
        make(root / "demo" / "entry")
        try:
            os.close(os.open(root / "demo" / "entry", flags))
            outcome = "opened"
        except OSError as error:
            outcome = errno.errorcode[error.errno]
        assert outcome == {"directory": "opened", "missing": "ENOENT"}.get(kind, "ENOTDIR"), kind
