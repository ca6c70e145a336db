"""The exact-entry check over the held Skills root: names compared as bytes
where they are ASCII, through the host's NFKC otherwise, and the cancel
event's flag read from a plain threading.Event."""

import os
import random
import threading
import unicodedata

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.skill_trees import locator, write_skill

# (directory name as stored, ref): ASCII names and refs, names that only
# match after NFKC (full-width letters, ligatures, superscripts, the Kelvin
# sign, decomposed accents) and names that are not UTF-8.
TABLE = [
    (b"demo", "demo"), (b"demo", "Demo"), (b"Demo", "demo"), (b"demo", "demo "), (b"demo-1", "demo"),
    ("\uff44\uff45\uff4d\uff4f".encode(), "demo"), (b"demo", "\uff44\uff45\uff4d\uff4f"),
    ("\ufb01le".encode(), "file"), (b"file", "\ufb01le"), ("x\u00b2".encode(), "x2"), (b"x2", "x\u00b2"),
    ("\u212aelvin".encode(), "Kelvin"), ("cafe\u0301".encode(), "caf\u00e9"), ("caf\u00e9".encode(), "cafe\u0301"),
    ("caf\u00e9".encode(), "cafe"), (b"caf\xff", "caf\udcff"), (b"caf\xff", "caf"), (b"\xc3(", "\udcc3("),
    ("\u2460".encode(), "1"), (b"1", "\u2460"), ("A\u030a".encode(), "\u212b"),
]

ALPHABET = ["a", "b", "A", "1", "-", "_", ".", "\uff41", "\ufb01", "\u00b2", "\u00e9", "e\u0301", "\u212a", "k", "\u2460"]


def _random_cases(count):
    rng = random.Random(2207)
    cases = []
    for _ in range(count):
        name = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 6)))
        if rng.random() < 0.5:
            ref = unicodedata.normalize(rng.choice(["NFKC", "NFC", "NFD", "NFKD"]), name)
        else:
            ref = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 6)))
        if name in (".", ".."):
            name += "a"
        encoded = os.fsencode(name)
        if rng.random() < 0.1:
            encoded += b"\xfe"
        cases.append((encoded, ref))
    return cases


def _host_matches(stored, ref):
    return unicodedata.normalize("NFKC", os.fsdecode(stored)) == unicodedata.normalize("NFKC", ref)


@pytest.mark.parametrize("cases", [TABLE, _random_cases(300)], ids=["table", "seeded"])
def test_names_match_as_the_host_normalizes_them(tmp_path, cases):
    for index, (stored, ref) in enumerate(cases):
        root = tmp_path / str(index)
        root.mkdir()
        for filler in range(3):
            (root / f"filler-{filler}").mkdir()
        os.mkdir(os.path.join(os.fsencode(root), stored))
        # A file of a matching name never counts.
        with open(os.path.join(os.fsencode(root), b"file-" + stored), "wb"):
            pass
        descriptor = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            local._require_exact_directory_identity(descriptor, ref, LoadLimits(), None)
            matched = True
        except LoadError as error:
            assert error.code == "invalid_ref" and error._raise_site == "skill_entry"
            matched = False
        finally:
            os.close(descriptor)
        assert matched == _host_matches(stored, ref), (stored, ref)
        if matched:
            continue
        # The same names through the host's own iterable agree.
        entries = [(os.fsdecode(stored), True), ("file-" + os.fsdecode(stored), False)]
        with pytest.raises(LoadError):
            local._require_exact_directory_entry(entries, ref, max_entries=10)


def _root_with_others(root, count):
    """A Skill demo with one resource, among `count` other directories."""
    write_skill(root, "demo", files={"a.txt": "a"})
    for index in range(count):
        (root / f"other-{index:04}").mkdir()


class _CountingMethod:
    def __init__(self, event):
        self.event, self.calls = event, 0

    def __call__(self):
        self.calls += 1
        return threading.Event.is_set(self.event)


class _OwnEvent(threading.Event):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def is_set(self):
        self.calls += 1
        return super().is_set()


def test_an_event_with_its_own_is_set_is_asked_at_every_test(tmp_path):
    _root_with_others(tmp_path, 40)
    provider = LocalSkillProvider()
    subclassed = _OwnEvent()
    provider.load_sync(locator(tmp_path, "demo"), cancel_event=subclassed)
    overridden = threading.Event()
    overridden.is_set = _CountingMethod(overridden)
    provider.load_sync(locator(tmp_path, "demo"), cancel_event=overridden)
    # Both listings test once per entry (41 each), besides the other tests.
    assert subclassed.calls == overridden.is_set.calls > 2 * 41
    overridden.set()
    with pytest.raises(LoadError) as caught:
        provider.load_sync(locator(tmp_path, "demo"), cancel_event=overridden)
    assert caught.value.code == "cancelled" and overridden.is_set.calls == subclassed.calls + 1


class _TrueFrom:
    """A flag whose truth turns on at its nth reading."""

    def __init__(self, n):
        self.n, self.reads = n, 0

    def __bool__(self):
        self.reads += 1
        return self.reads >= self.n


@pytest.mark.parametrize("n", [1, 2, 700, 1501, 1502, 10**9])
def test_a_plain_event_is_read_at_every_test_and_seen_at_the_next_entry(tmp_path, n):
    _root_with_others(tmp_path, 1500)
    provider = LocalSkillProvider()
    counting = _OwnEvent()
    provider.load_sync(locator(tmp_path, "demo"), cancel_event=counting)
    # The flag of a plain event is read where is_set() would be called.
    event = threading.Event()
    event._flag = flag = _TrueFrom(n)
    try:
        provider.load_sync(locator(tmp_path, "demo"), cancel_event=event)
        assert flag.reads == counting.calls < n
    except LoadError as error:
        assert error.code == "cancelled" and flag.reads == n
