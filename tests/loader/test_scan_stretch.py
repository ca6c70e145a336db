"""The resource scan without the GIL: ASCII names are checked natively where
the load has no event (or load()'s own), and with the host's component rules
where the event is tested through the host. Both ways give the same outcome."""

import random
import string

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.skill_trees import locator, write_skill


class _Counting:
    """A cancel event that is never set: the scan takes the host's way."""

    def is_set(self):
        return False


NAMES = [
    "con", "CON", "Con.txt", "con.", "cons", "conx.txt", "aux", "nul.tar.gz", "prn", "prn_", "com1", "COM9.log",
    "com0", "com10", "comx", "lpt1", "LPT5.txt", "lpt", "lpt0.md", "co", "c", "a.", "a ", " a", "a b", "x%y",
    "a<b", "a>b", "a:b", "a|b", "a?b", "a*b", 'a"b', "a\\b", "tab\there", "bell\x07", "del\x7f", "nl\nx",
    "...", ".a", "a..b", "readme.md", "run.py", "Makefile", "-dash", "~tilde", "a'b", "a;b", "a=b", "[x]", "{y}",
]


def _random_names(count):
    rng = random.Random(2210)
    alphabet = string.ascii_letters + string.digits + " ._-%:\\*?<>|\"'~!@#$^&()[]{}=+,;\t\x01\x7f"
    stems = ["con", "prn", "aux", "nul", "com", "lpt", "CoM", "lPt", "NUL"]
    names = []
    for _ in range(count):
        name = rng.choice(stems) if rng.random() < 0.4 else ""
        name += "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 5)))
        if name in ("", ".", ".."):
            name = "x" + name
        names.append(name)
    return names


def _outcome(provider, skills, event, limits=None):
    try:
        document = provider.load_sync(locator(skills, "demo"), limits, cancel_event=event)
        return [(entry.path, entry.kind, entry.size_bytes, entry.sha256) for entry in document.resources]
    except LoadError as error:
        return [error.code, str(error), error._raise_site]


@pytest.mark.parametrize("names", [NAMES, _random_names(300)], ids=["table", "seeded"])
def test_ascii_names_are_judged_as_the_host_judges_them(tmp_path, names):
    provider = LocalSkillProvider()
    for index, name in enumerate(names):
        skills = tmp_path / str(index)
        # The name as a file, and as a directory holding a file.
        write_skill(skills, "demo", files={"ok.txt": "ok\n", name: "named\n", f"sub-{index}/{name}/inner.txt": "in\n"})
        native = _outcome(provider, skills, None)
        assert native == _outcome(provider, skills, _Counting()), name
        valid = local._is_valid_relative_path((name,))
        assert (native[0] != "path_traversal") == valid, name


def test_files_read_in_a_stretch_are_taken_in_listing_order_up_to_a_failure(tmp_path):
    files = {f"docs/page-{index:03}.md": f"# Page {index}\n" + "text " * index for index in range(150)}
    files.update({f"blobs/blob-{index}.bin": bytes([index]) * 900_000 for index in range(6)})
    files["docs/caf\u00e9.md"] = "# Non-ASCII name\n"
    write_skill(tmp_path, "demo", files=files)
    provider = LocalSkillProvider()
    native = _outcome(provider, tmp_path, None)
    assert native == _outcome(provider, tmp_path, _Counting()) and len(native) == len(files)
    for limits in [LoadLimits(max_resource_count=100), LoadLimits(max_total_resources_bytes=3_000_000),
                   LoadLimits(max_resource_scan_entries=120), LoadLimits(max_resource_bytes=800_000)]:
        failed = _outcome(provider, tmp_path, None, limits)
        assert failed == _outcome(provider, tmp_path, _Counting(), limits) and failed[0] == "oversize"


def test_a_summary_that_raises_comes_before_a_later_file_failure(tmp_path, monkeypatch):
    from dovrik_skill.loader import summaries

    def boom(text):
        raise RuntimeError("extractor failed")

    monkeypatch.setitem(summaries._DISPATCH, ".boom", boom)
    provider = LocalSkillProvider()
    seen = set()
    for index in range(12):
        # Listing order is the file system's: each tree puts the raising
        # file and the refused one in some order, and both ways agree on it.
        skills = tmp_path / str(index)
        write_skill(skills, "demo", files={f"f{index}-{n}.boom": "x\n" for n in range(3)} | {f"bad:{index}.txt": "b"})
        outcomes = []
        for event in (None, _Counting()):
            try:
                outcomes.append(_outcome(provider, skills, event))
            except RuntimeError as error:
                outcomes.append(["RuntimeError", str(error)])
        assert outcomes[0] == outcomes[1]
        seen.add(outcomes[0][0])
    assert seen == {"RuntimeError", "path_traversal"}
