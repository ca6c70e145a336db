"""Loads whose outcome turns on the listing of the Skills root stay exactly the
recorded ones: big roots of mixed entries, the entry limit at and past its
value, names that only match after NFKC, names that are not UTF-8, and a root
that changes between the two exact-entry checks. Each case also records how
many cancellation tests a whole load makes, and which outcome a cancellation
at selected tests gives.

Record again (only when a change of output is intended):
    DOVRIK_RECORD_DOCUMENTS=1 python -m pytest tests/loader/test_root_listing_outcomes.py
"""

import json
import os
import pathlib
import shutil
import threading
import unicodedata

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.cancel_events import CountingEvent, SetFromEvent
from support.recordings import RECORD, recorded
from support.skill_trees import locator, open_descriptors, skill_md, write_skill

EXPECTED = pathlib.Path(__file__).parent / "data" / "root_listing_outcomes.json"
BIG = 1_900
FILES = {"scripts/run.py": "print('run')\n", "references/guide.md": "# Guide\n\nRead me.\n"}


def _fill(root, count, *, start=0):
    """`count` entries of every kind a root may list: directories, files,
    links to each, a dangling link and a FIFO."""
    for index in range(start, start + count):
        path = root / f"entry-{index:04}"
        kind = index % 8
        if kind in (0, 1, 2):
            path.mkdir()
        elif kind in (3, 4):
            path.write_bytes(b"x\n")
        elif kind == 5:
            path.symlink_to(root / "entry-0000")
        elif kind == 6:
            path.symlink_to(root / "entry-0003")
        elif index % 16 == 7:
            path.symlink_to(root / "nowhere")
        else:
            os.mkfifo(path)


def _renaming_parser(action):
    """The lenient parser, with `action` run once inside it (between the two
    exact-entry checks)."""
    done = []

    def parser(text):
        if not done:
            done.append(True)
            action()
        return local._lenient_parse_frontmatter(text)

    return parser


def _case_big(tmp):
    root = tmp / "skills"
    write_skill(root, "demo", files=FILES)
    _fill(root, BIG - 1)
    return root, "demo", None, None


def _case_limit(extra):
    def build(tmp):
        root = tmp / "skills"
        write_skill(root, "demo", files=FILES)
        _fill(root, BIG - 1)
        return root, "demo", LoadLimits(max_skill_root_scan_entries=BIG - extra), None
    return build


def _case_named(dir_name, ref, siblings=()):
    def build(tmp):
        root = tmp / "skills"
        write_skill(root, dir_name, text=skill_md("demo"), files=FILES)
        for sibling in siblings:
            target = os.path.join(os.fsencode(root), sibling)
            if sibling.endswith(b"-file"):
                with open(target, "wb") as handle:
                    handle.write(b"x")
            else:
                os.mkdir(target)
        _fill(root, 300)
        return root, ref, None, None
    return build


def _case_changed(change, limits=None):
    def build(tmp):
        root = tmp / "skills"
        write_skill(root, "demo", files=FILES)
        _fill(root, 200)
        return root, "demo", limits, _renaming_parser(lambda: change(root))
    build.changes_tree = True
    return build


def _moved_away(root):
    (root / "demo").rename(root / "moved")


def _replaced_by_file(root):
    (root / "demo").rename(root / "moved")
    (root / "demo").write_bytes(b"not a directory\n")


def _replaced_by_copy(root):
    shutil.copytree(root / "demo", root / "copy")
    (root / "demo").rename(root / "moved")
    (root / "copy").rename(root / "demo")


def _grown(root):
    _fill(root, 40, start=1000)


def _resource_added(root):
    (root / "demo" / "late.txt").write_bytes(b"written by the parser\n")


CASES = {
    "big_root_mixed_entries": _case_big,
    "entry_limit_at_count": _case_limit(0),
    "entry_limit_one_short": _case_limit(1),
    "entry_limit_far_short": _case_limit(900),
    "fullwidth_ref": _case_named("\uff44\uff45\uff4d\uff4f", "\uff44\uff45\uff4d\uff4f", [b"demo-file"]),
    "decomposed_ref": _case_named(unicodedata.normalize("NFD", "caf\u00e9"), unicodedata.normalize("NFD", "caf\u00e9"),
                                  ["caf\u00e9-file".encode()]),
    "composed_ref_among_variants": _case_named("caf\u00e9", "caf\u00e9",
                                               [unicodedata.normalize("NFD", "caf\u00e9x").encode(), b"CAF\xc3\x89"]),
    "names_not_utf8": _case_named("demo", "demo", [b"\xff\xfe-dir", b"\xff\xfe-file", b"bad\xc3(-dir"]),
    "moved_between_checks": _case_changed(_moved_away),
    "replaced_by_file_between_checks": _case_changed(_replaced_by_file),
    "replaced_by_copy_between_checks": _case_changed(_replaced_by_copy),
    "grown_past_limit_between_checks": _case_changed(_grown, LoadLimits(max_skill_root_scan_entries=230)),
    "resource_added_during_parse": _case_changed(_resource_added),
}


def _normalized(value, root):
    text = json.dumps(value, ensure_ascii=False, sort_keys=True, default=repr)
    return json.loads(text.replace(root.as_uri(), "file://<root>").replace(str(root), "<root>"))


def _outcome(provider, root, ref, limits, event=None):
    before = open_descriptors()
    try:
        document = provider.load_sync(locator(root, ref), limits, cancel_event=event)
        observed = {"document": {
            "name": document.name,
            "source": [document.source.uri, str(document.source.root), str(document.source.skill_path)],
            "content_sha256": document.provenance.content_sha256,
            "resources": [[entry.path, entry.kind, entry.size_bytes, entry.sha256] for entry in document.resources],
        }}
    except LoadError as error:
        observed = {"error": [type(error).__name__, error.code, str(error), error._raise_site,
                              type(error.__cause__).__name__ if error.__cause__ is not None else None]}
    assert open_descriptors() == before
    return observed


@pytest.fixture(scope="module")
def expected():
    yield from recorded(EXPECTED)


@pytest.mark.parametrize("case", CASES)
def test_root_listing_outcomes_equal_the_recorded_ones(tmp_path, expected, case):
    build = CASES[case]
    fresh = getattr(build, "changes_tree", False)
    built = {}

    def tree(label):
        """The case's tree: built afresh for each load when the load changes it."""
        if fresh or not built:
            base = tmp_path / label
            base.mkdir()
            built["tree"] = (base, *build(base))
        return built["tree"]

    observed = {}
    for mode in ("no_event", "counting", "plain_event"):
        base, root, ref, limits, parser = tree(mode)
        provider = LocalSkillProvider(metadata_parser=parser)
        event = {"no_event": None, "counting": CountingEvent(), "plain_event": threading.Event()}[mode]
        outcome = _outcome(provider, root, ref, limits, event)
        if mode == "counting":
            outcome["tests"] = event.calls
        observed[mode] = _normalized(outcome, base)
    # A cancellation at the first test, at a test inside each listing, and
    # at the last test of the load.
    total = observed["counting"]["tests"]
    for n in sorted({1, 2, 3, total // 3, total // 2, total - 1, total}):
        base, root, ref, limits, parser = tree(f"cancel-{n}")
        event = SetFromEvent(n)
        outcome = _outcome(LocalSkillProvider(metadata_parser=parser), root, ref, limits, event)
        observed[f"cancel_at_{n}"] = [_normalized(outcome, base), event.calls]
    if RECORD:
        expected[case] = observed
    assert observed == expected[case]
