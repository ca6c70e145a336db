"""Whole documents loaded from a table of trees stay exactly the recorded ones.

The expected file holds, for each tree, the document's wire form (or the
load error), the load result's wire form and its model text, and the log
records of the load, recorded from a known-good build. Any change to the
loader's reads, hashing, summaries or entry building must leave them equal.

Record again (only when a change of output is intended):
    DOVRIK_RECORD_DOCUMENTS=1 python -m pytest tests/loader/test_load_documents.py
"""

import hashlib
import json
import logging
import pathlib
import random

import pytest

from dovrik_skill.loader import HermesSkillProvider, LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import result as r
from support import real_shaped_skills
from support.recordings import RECORD, recorded
from support.skill_trees import locator, open_descriptors, skill_md, write_skill

EXPECTED = pathlib.Path(__file__).with_name("expected_documents.json")

_rng = random.Random(11)

MIXED = {
    "scripts/run.py": '"""Runs the demo end to end."""\nimport sys\n',
    "scripts/raw.py": 'r"""Raw \\n docstring"""\n',
    "scripts/escaped.py": '"""Tab\\there \\N{BULLET} \\u00e9 \\x41"""\n',
    "scripts/comment_only.py": "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# Does a thing.\nx = 1\n",
    "scripts/code_first.py": "x = 1\n\"\"\"Not a docstring.\"\"\"\n",
    "scripts/broken.py": '"""unterminated\n',
    "scripts/tool.sh": "#!/bin/sh\n# ----------\n# Deploys the service\necho hi\n",
    "scripts/encoding.rb": "# encoding: utf-8\n# Ruby helper\n",
    "scripts/UPPER.PY": "# Upper-case suffix\n",
    "lib/block.js": "/**\n * ======\n * Block comment summary\n */\n",
    "lib/line.ts": "// Line comment summary\nexport {};\n",
    "lib/code.js": "const x = 1; // not a summary\n",
    "docs/heading.md": "Intro prose\n\n## Second-level heading ##\n",
    "docs/prose.md": "\n\nFirst prose line here.\nSecond line.\n" + "More prose without any heading.\n" * 40,
    "docs/fenced.md": "```\n# not a heading\n```\n~~~~\n# still code\n~~~\n~~~~\n# Real heading\n",
    "docs/rules.md": "---\n***\n#\n#    \n# Title after rules #\n",
    "docs/unicode.MD": "\ufeff#  Überschrift mit Umlauten  \n",
    "docs/crlf.md": "\r\n\r\n   # CRLF heading\r\nbody\r\n",
    "docs/indented.md": "    # four spaces is code\nprose after it\n",
    "docs/empty_heading.md": "# #\n#\tTabbed heading\n",
    "notes.txt": "\n\n   Plain text summary   \n",
    "long.txt": "word " * 80 + "\n",
    "controls.txt": "bell\x07 and esc\x1b[0m and nel\x85 end\n",
    "bom.txt": "\ufeffWith a byte order mark\n",
    "data.json": '{"a": 1}\n',
    "table.csv": "a,b\n1,2\n",
    "config.yaml": "key: value\n",
    "Makefile": "all:\n\techo make\n",
    ".hidden": "a dot file\n",
    "archive.tar.gz": b"\x1f\x8b\x08\x00binary",
    "empty.txt": b"",
    "image.png": bytes(_rng.randrange(256) for _ in range(300)),
    "latin1.txt": "caf\xe9 cr\xe8me\n".encode("latin-1"),
    "latin1.md": "# caf\xe9\n".encode("latin-1"),
    "surrogate.txt": b"lone \xed\xa0\x80 surrogate\n",
    "overlong.txt": b"overlong \xc0\xaf slash\n",
    "zero-byte.txt": b"has a \x00 byte\n",
    "truncated.txt": b"cut \xe2\x82",
    "deep/a/b/c/d/leaf.txt": "deep leaf\n",
    "dir.with.dots/x.y.z.sh": "# dotted names\n",
}

HEADINGS_AND_NONE = {
    f"docs/page-{index:02}.md": (
        f"# Page {index}\n\ntext\n" if index % 3 == 0 else
        f"Intro {index}\n\n```\n# code {index}\n```\n" if index % 3 == 1 else
        "\n" * index
    )
    for index in range(12)
}

AT_LIMIT = {"a.txt": "x" * 100, "b.txt": "y" * 100, "c.txt": "z" * 50}


def _large_files():
    """Files the hashing threads take, two at a time: sizes around the block
    boundaries and the inline, gathering and single-job thresholds, text and
    binary, with one much longer than the rest."""
    rng = random.Random(23)
    sizes = [16_383, 16_384, 16_385, 16_447, 16_448, 16_449, 65_536, 65_599, 100_000, 131_072,
             262_143, 262_144, 262_145, 300_017, 900_001]
    files = {}
    for index, size in enumerate(sizes):
        if index % 2:
            files[f"blobs/blob-{index:02}.bin"] = rng.randbytes(size)
        else:
            line = f"Line of resource {index} for the digest table.\n"
            files[f"text/doc-{index:02}.txt"] = (line * (size // len(line) + 1))[:size]
    files["small.txt"] = "small\n"
    return files


def _many(count):
    return {f"f{index:03}.txt": f"file {index}\n" for index in range(count)}


TREES = [
    ("mixed", MIXED, None),
    ("large_files", _large_files(), None),
    ("headings_and_none", HEADINGS_AND_NONE, None),
    ("resource_bytes_at_limit", AT_LIMIT, {"max_resource_bytes": 100}),
    ("resource_bytes_over_limit", AT_LIMIT, {"max_resource_bytes": 99}),
    ("total_bytes_at_limit", AT_LIMIT, {"max_total_resources_bytes": 250}),
    ("total_bytes_over_limit", AT_LIMIT, {"max_total_resources_bytes": 249}),
    ("count_at_limit", _many(5), {"max_resource_count": 5}),
    ("count_over_limit", _many(5), {"max_resource_count": 4}),
    ("scan_entries_at_limit", _many(6), {"max_resource_scan_entries": 7}),
    ("scan_entries_over_limit", _many(6), {"max_resource_scan_entries": 6}),
    ("skill_md_at_limit", {"a.txt": "a\n"}, {"max_skill_md_bytes": len(skill_md("demo").encode())}),
    ("skill_md_over_limit", {"a.txt": "a\n"}, {"max_skill_md_bytes": len(skill_md("demo").encode()) - 1}),
    ("invalid_component", {"ok.txt": "ok\n", "bad:name.txt": "bad\n"}, None),
    ("skill_md_not_utf8", {"a.txt": "a\n"}, None),
    ("non_ascii_paths", {"\u00e9/\u65e5\u672c/f\U0001f600.txt": "hi\n", "a/\U0001f600/g.md": "# Title\n",
                         "latin/\u00ff/n\u00e9.sh": "# caf\u00e9\n", "plain/\u00ff.txt": "x\n"}, None),
]


def _build(tmp_path, name, files):
    text = b"---\nname: demo\ndescription: caf\xe9\n---\nBody\n" if name == "skill_md_not_utf8" else None
    skills = tmp_path / "skills"
    write_skill(skills, "demo", text=text, files=files)
    return skills


def _normalized(value, root):
    """The value as JSON text with the temporary directory replaced."""
    text = json.dumps(value, ensure_ascii=False, sort_keys=True, default=repr)
    return json.loads(text.replace(root.as_uri(), "file://<root>").replace(str(root), "<root>"))


def _error(error):
    return {
        "type": type(error).__name__,
        "code": getattr(error, "code", None),
        "message": str(error),
        "site": getattr(error, "_raise_site", None),
        "cause": type(error.__cause__).__name__ if error.__cause__ is not None else None,
    }


async def _observe(tmp_path, skills, ref, limit_record=None, provider=None):
    provider = provider or LocalSkillProvider()
    before = open_descriptors()
    observed = {}
    try:
        observed["document"] = provider.load_sync(locator(skills, ref), limit_record).to_wire()
    except LoadError as error:
        observed["error"] = _error(error)
    assert open_descriptors() == before
    result = await r.load_skill_result(provider, locator(skills, ref), limits=limit_record, workspace_root=tmp_path)
    observed["result"] = result.to_wire()
    observed["model_text"] = result.to_model_text()
    return _normalized(observed, tmp_path)


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append([record.name, record.levelname, record.getMessage()])


@pytest.fixture(scope="module")
def expected():
    yield from recorded(EXPECTED)


async def _observe_logged(tmp_path, skills, ref, limit_record=None, provider=None):
    """The observed outcome of the load, with the log records it made."""
    handler = _Records()
    logger = logging.getLogger("dovrik_skill")
    previous = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        observed = await _observe(tmp_path, skills, ref, limit_record, provider)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(previous)
    observed["log"] = _normalized(handler.records, tmp_path)
    return observed


def _check(expected, key, observed):
    if RECORD:
        expected[key] = observed
    assert observed == expected[key]


@pytest.mark.parametrize("name, files, limits", TREES, ids=[tree[0] for tree in TREES])
async def test_loaded_documents_equal_the_recorded_ones(tmp_path, expected, name, files, limits):
    skills = _build(tmp_path, name, files)
    observed = await _observe_logged(tmp_path, skills, "demo", LoadLimits(**limits) if limits else None)
    _check(expected, name, observed)


# Real-shaped Skills: SKILL.md, frontmatter, resource counts and sizes drawn
# from the percentiles of public Skills, some with top-level tags or dates
# (a warning in the lenient profile, a refusal in the strict one and a date
# refusal for the Hermes provider).
REAL_SHAPED = real_shaped_skills.generate(7, 14, prefix="real")
PROVIDERS = {
    "local": LocalSkillProvider,
    "local_strict": lambda: LocalSkillProvider(strict_portability=True),
    "hermes": HermesSkillProvider,
}
BIG_ROOT_ENTRIES = 1_900


def _condensed(value):
    """Long texts (instructions, model texts) recorded by length and digest."""
    if isinstance(value, dict):
        return {key: _condensed(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_condensed(item) for item in value]
    if isinstance(value, str) and len(value) > 240:
        return f"<{len(value)} characters, sha256 {hashlib.sha256(value.encode('utf-8', 'surrogatepass')).hexdigest()}>"
    return value


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("index", range(len(REAL_SHAPED)))
async def test_real_shaped_skills_load_as_recorded(tmp_path, expected, provider, index):
    name, files = REAL_SHAPED[index]
    skills = tmp_path / "skills"
    real_shaped_skills.write(skills, name, files)
    observed = await _observe_logged(tmp_path, skills, name, provider=PROVIDERS[provider]())
    _check(expected, f"real_shaped/{name}/{provider}", _condensed(observed))


@pytest.mark.parametrize("provider", PROVIDERS)
async def test_a_skill_in_a_big_root_loads_as_recorded(tmp_path, expected, provider):
    """A root of about 1,900 entries (directories and files) holding one
    real-shaped Skill."""
    name, files = REAL_SHAPED[3]
    skills = tmp_path / "skills"
    real_shaped_skills.write(skills, name, files)
    for entry in range(BIG_ROOT_ENTRIES - 1):
        if entry % 4:
            (skills / f"other-{entry:04}").mkdir()
        else:
            (skills / f"other-{entry:04}.md").write_bytes(b"x\n")
    observed = await _observe_logged(tmp_path, skills, name, provider=PROVIDERS[provider]())
    _check(expected, f"big_root/{provider}", _condensed(observed))
