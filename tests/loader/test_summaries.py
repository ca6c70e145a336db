"""One-line resource summaries over real-looking files of every kind."""

import concurrent.futures
import random
import re

import pytest

from dovrik_skill.loader import summaries as s

PNG_HEADER = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489")

FILES = [
    # Python: module docstring, else the leading comment.
    ("tools/fetch.py", b'#!/usr/bin/env python3\n"""Fetch data.\n\nLonger text.\n"""\nimport os\n', "Fetch data."),
    ("tools/fetch.py", b"'''  Single quoted docstring.  '''  # trailing comment\nx = 1\n", "Single quoted docstring."),
    ("a.py", b'# -*- coding: utf-8 -*-\n"""Doc after a coding line."""\n', "Doc after a coding line."),
    ("a.py", b'"""\n\n   First real line.\nSecond."""\n', "First real line."),
    ("a.py", b'r"""C:\\new\\table"""\n', "C:\\new\\table"),
    ("a.py", b'"""One\\nTwo"""\n', "One"),
    ("a.py", b'"""Joined \\\nline"""\n', "Joined line"),
    ("a.py", b'"""\\N{BULLET} Point"""\n', "\u2022 Point"),
    ("a.py", b'"""\\N{NOT A REAL NAME} x"""\n', "\\N{NOT A REAL NAME} x"),
    ("a.py", b'"""\\U00110000 \\UFFFFFFFF \\q \\x4"""\n', "\\U00110000 \\UFFFFFFFF \\q \\x4"),
    ("a.py", b'"""\\x41\\u00e9\\101\\t!"""\n', "A\u00e9A !"),
    ("a.py", b'"""\\N{\\N{BULLET} x"""\n', "\\N{\\N{BULLET} x"),
    # A line of names that never close: decoded in one pass.
    ("a.py", b'"""' + b"\\N{" * 300_000 + b'"""\n', "\\N{" * 66 + "\\N"),
    ("a.py", b'U"""Prefixed."""\n', "Prefixed."),
    ("a.py", b'"""Doc.""" + suffix\n', ""),
    ("a.py", b'"""Doc.""" "more"\n', ""),
    ("a.py", b'"""Doc."""; x = 1\n', ""),
    ("a.py", b'b"""Bytes."""\n', ""),
    ("a.py", b'f"""Formatted."""\n', ""),
    ("a.py", b"# Tool.\nimport sys\n", "Tool."),
    ("a.py", b'# Tool.\n"""never closed\n', "Tool."),
    ("a.py", b"# CODING: latin-1\nx = 1\n", "CODING: latin-1"),
    ("a.py", b"# decoding: fast\n# Real comment\n", "Real comment"),
    ("a.py", b"import os\n# later comment\n", ""),
    ("a.py", b"  def broken(:\n", ""),
    ("Tool.PY", b'"""Upper-case suffix."""\n', "Upper-case suffix."),
    # Shell, Bash, Ruby: leading hash comment.
    ("build.sh", b"#!/bin/sh\n# -*- coding: utf-8 -*-\n\n# Build script\nmake\n", "Build script"),
    ("build.sh", b"#!/bin/sh\nset -e\n# Too late\n", ""),
    ("build.bash", b"# ----------\n# Title\n", "Title"),
    ("build.bash", b"## Usage\n", "# Usage"),
    ("build.sh", b"\n#!/bin/sh\n", "!/bin/sh"),
    ("build.sh", b"# CODING: latin-1\n# Next\n", "Next"),
    ("build.sh", b"# decoding: fast\n", "decoding: fast"),
    ("build.sh", b"#!/bin/sh\n\n# coding: utf-8\n", "coding: utf-8"),
    ("task.rb", b"# frozen_string_literal: true\n# Ruby task\n", "frozen_string_literal: true"),
    # JavaScript, TypeScript: leading C-style comment.
    ("lib/util.js", b"/**\n * Utility functions.\n */\nexport {}\n", "Utility functions."),
    ("lib/util.ts", b"// ======\n// Parser\n", "Parser"),
    ("lib/util.js", b"'use strict';\n// Later\n", ""),
    ("cli.js", b"#!/usr/bin/env node\n// CLI entry\n", "CLI entry"),
    ("a.js", b"/* a */ code();\n", "a"),
    ("a.ts", b"/* ---- */\n/* Title */\n", "Title"),
    ("a.ts", b"/*\n\n   Plain inner line\n*/\n", "Plain inner line"),
    ("a.js", b"//\n//   \n// Third\n", "Third"),
    # Markdown: first ATX heading, else the first prose line.
    ("guide.md", b"Intro text\n\n# Title\n", "Title"),
    ("guide.md", b"```\n# not a heading\n```\nProse\n", "Prose"),
    ("guide.md", b"````\n```\n# hidden\n````\n## Shown\n", "Shown"),
    ("guide.md", b"Before\n~~~\n```\n# hidden\n", "Before"),
    ("guide.md", b"~~~\n# hidden\n", ""),
    ("guide.md", b"# Title ##\n", "Title"),
    ("guide.md", b"# Tag#\n", "Tag#"),
    ("guide.md", b"# A # B ##  \t\n", "A # B"),
    ("guide.md", b"#  ##\nAfter\n", "After"),
    # A heading with a huge run of blanks before its last word: summarised in one pass.
    ("guide.md", b"# Title" + b" " * 1_000_000 + b"x\n", "Title" + " " * 195),
    ("guide.md", b"#\n---\nText\n", "Text"),
    ("guide.md", b"#NoSpace\n    # Indented\n", "#NoSpace"),
    ("guide.md", b"---\nname: x\n---\nBody\n", "name: x"),
    ("guide.md", b"* * *\n- item\n", "- item"),
    ("guide.tar.md", b"text\n## T\n", "T"),
    # Everything else: the first non-blank line.
    ("README", b"\n\n  Read me first.  \nmore\n", "Read me first."),
    ("notes.txt", b"Plain notes\n", "Plain notes"),
    ("data.json", b'{\n  "a": 1\n}\n', "{"),
    (".md", b"# Hidden file\n", "# Hidden file"),
    ("dir.v2/readme", b"no suffix\n", "no suffix"),
    ("a.py.txt", b'"""not python"""\n', '"""not python"""'),
    # Binary, empty and undecodable data.
    ("icon.png", PNG_HEADER, ""),
    ("notes.txt", b"", ""),
    ("notes.txt", b"text\x00more", ""),
    ("notes.txt", b"\xff", ""),
    ("notes.txt", b"\xef\xbb\xbf", ""),
    ("notes.txt", b"\xef\xbb\xbfTitle", "Title"),
    ("notes.txt", b"\xef\xbb\xbf\xef\xbb\xbfTitle", "\ufeffTitle"),
    # Line boundaries.
    ("notes.txt", "\u2028Summary".encode(), "Summary"),
    ("notes.txt", b"\x0cSummary", "Summary"),
    ("notes.txt", b"\x1cSummary", "Summary"),
    ("notes.txt", b"\r\n\rSummary\r\n", "Summary"),
]


@pytest.mark.parametrize("path, data, expected", FILES)
def test_summaries(path, data, expected):
    assert s.summarize_resource(path, data) == expected


@pytest.mark.parametrize(
    "path, data",
    [
        ("long.txt", b"x" * 250),
        ("long.md", b"# " + b"y" * 300),
        ("long.py", b'"""' + b"z" * 300 + b'"""'),
        ("long.sh", b"# " + "\u00e9".encode() * 300),
    ],
)
def test_oversize_lines_are_cut_to_200_code_points(path, data):
    summary = s.summarize_resource(path, data)
    assert len(summary) == s.SUMMARY_MAX_CHARS == 200
    assert len(set(summary)) == 1


def test_cut_keeps_a_trailing_space():
    assert s.summarize_resource("a.txt", b"a" * 199 + b" tail") == "a" * 199 + " "


def test_large_file_after_a_decisive_first_line():
    body = b'"""Big module."""\n' + b"x = [\n" + b"  1,\n" * 200000 + b"]\n"
    assert s.summarize_resource("big.py", body) == "Big module."


def test_python_is_never_executed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code = b'"""Writes a marker."""\nopen("marker", "w").write("ran")\n'
    assert s.summarize_resource("run.py", code) == "Writes a marker."
    assert not (tmp_path / "marker").exists()


@pytest.mark.parametrize(
    "path, data, expected",
    [
        ("a.py", b'"""\\ud800 starts with a lone surrogate"""', "\ufffd starts with a lone surrogate"),
        ("a.py", b'"""Null \\x00 byte and \\0 octal"""', "Null \ufffd byte and \ufffd octal"),
        ("a.py", b'"""\\x1b[31mRed\\x1b[0m"""', "\ufffd[31mRed\ufffd[0m"),
        ("a.py", b'"""Bell\\a and del\\x7f and \\x9b"""', "Bell\ufffd and del\ufffd and \ufffd"),
        ("a.py", b'"""Tab\\tinside"""', "Tab inside"),
        ("notes.txt", b"Tab\tinside\x1fseparated", "Tab inside separated"),
        ("notes.txt", b"\x1b[2JCleared", "\ufffd[2JCleared"),
        ("notes.md", b"# Title \x08\x08\x08\x08\x08Fake", "Title \ufffd\ufffd\ufffd\ufffd\ufffdFake"),
    ],
)
def test_summaries_carry_no_surrogates_or_control_characters(path, data, expected):
    summary = s.summarize_resource(path, data)
    assert summary == expected
    summary.encode("utf-8")
    assert not any(ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F for ch in summary)


def test_failures_of_other_kinds_propagate():
    with pytest.raises(TypeError):
        s.summarize_resource("a.txt", "not bytes")
    with pytest.raises(TypeError):
        s.summarize_resource(None, b"x")


def test_extractor_failures_give_empty_summaries(monkeypatch):
    def broken(text):
        raise RecursionError("deep")

    monkeypatch.setitem(s._DISPATCH, ".txt", broken)
    assert s.summarize_resource("a.txt", b"text") == ""
    monkeypatch.setitem(s._DISPATCH, ".txt", lambda text: (_ for _ in ()).throw(KeyError("k")))
    with pytest.raises(KeyError):
        s.summarize_resource("a.txt", b"text")


def test_iter_lines_splits_like_splitlines():
    boundaries = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
    alphabet = boundaries + "ab \t\x1f" + "\r\n" * 3
    rng = random.Random(7)
    for _ in range(500):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        assert list(s._iter_lines(text)) == text.splitlines()
    lines = s._iter_lines("first\nsecond")
    assert next(lines) == "first" and next(lines) == "second"
    with pytest.raises(StopIteration):
        next(lines)
    assert re.fullmatch(s._LINE_BODY_RE, "abc") and not re.fullmatch(s._LINE_BODY_RE, "a\u2029")


def test_iter_lines_state_changed_from_python_is_checked():
    lines = s._iter_lines("first\nsecond")
    lines._position = -10**8
    assert next(lines) == "first"
    lines._text = 5
    with pytest.raises(TypeError):
        next(lines)


def test_private_pieces():
    assert s._clean_block_comment_line(" * Text */ more") == ("Text", True)
    assert s._clean_block_comment_line("** still open") == ("* still open", False)
    assert s._single_line_comment("code()") is None
    assert s._single_line_comment("// ==== ") == ""
    assert s._is_decorative_separator("  #-=*~_/+ ") and not s._is_decorative_separator("   ")
    assert s._hash_comment_summary("# coding: x\n# y", s._PEP263_RE) == "y"
    assert sorted(s._DISPATCH) == [".bash", ".js", ".md", ".py", ".rb", ".sh", ".ts"]
    assert s.__doc__ == "Deterministic resource summary extraction."
    assert not hasattr(s, "__all__")


def test_concurrent_summaries_agree():
    work = [(path, data) for path, data, _ in FILES] * 20
    expected = [s.summarize_resource(path, data) for path, data in work]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(lambda item: s.summarize_resource(*item), work)) == expected
