"""The native summaries equal a plain reference built from the host's `re`,
`tokenize` and `pathlib`, on real-looking files and on seeded random ones."""

import io
import pathlib
import random
import re
import tokenize
import unicodedata

import pytest

from dovrik_skill.loader import summaries as s

# --- the reference ---------------------------------------------------------------------

PEP263 = re.compile(r"^[ \t\f]*#.*?coding[:=][ \t]*([-_.a-zA-Z0-9]+)")
HASH_ENCODING = re.compile(r"^[ \t\f]*#.*?(?<![a-z])(?:file)?(?:en)?coding[:=][ \t]*[-_.a-z0-9]+", re.IGNORECASE)
FENCE_OPEN = re.compile(r"^[ \t]{0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^[ \t]{0,3}#{1,6}[ \t]+(.*)$")
ATX_CLOSING = re.compile(r"(?:^|[ \t]+)#+[ \t]*$")
HR = re.compile(r"^[ \t]{0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$")
BARE_HEADING = re.compile(r"^[ \t]{0,3}#{1,6}[ \t]*$")
ESCAPE = re.compile(r"\\(\r\n|[\n\r\\'\"abfnrtv]|[0-7]{1,3}|x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|N\{[^}\n]*\})")
SIMPLE = {"\r\n": "", "\n": "", "\r": "", "\\": "\\", "'": "'", '"': '"', "a": "\a", "b": "\b",
          "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}
DECORATIVE = set(" \t#/+-=*~_")


def decorative(body):
    body = body.strip()
    return bool(body) and all(ch in DECORATIVE for ch in body)


def text_rule(text):
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def hash_rule(text, encoding=HASH_ENCODING):
    for index, raw in enumerate(text.splitlines()):
        line = raw.strip()
        if index == 0 and line.startswith("#!"):
            continue
        if index < 2 and encoding.match(raw):
            continue
        if not line:
            continue
        if not line.startswith("#"):
            return ""
        body = line[1:].strip()
        if body and not decorative(body):
            return body
    return ""


def unescape(match):
    escape = match.group(1)
    if escape in SIMPLE:
        return SIMPLE[escape]
    if escape[0] == "N":
        try:
            return unicodedata.lookup(escape[2:-1])
        except KeyError:
            return match.group(0)
    value = int(escape[1:], 16) if escape[0] in "xuU" else int(escape, 8)
    return chr(value) if value <= 0x10FFFF else match.group(0)


def docstring_line(text):
    try:
        tokens = tokenize.generate_tokens(io.StringIO(text).readline)
        skipped = {tokenize.ENCODING, tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT}
        token = next(tokens)
        while token.type in skipped:
            token = next(tokens)
        if token.type != tokenize.STRING:
            return ""
        after = next(tokens, None)
        if after is not None and after.type not in {tokenize.NEWLINE, tokenize.ENDMARKER, tokenize.COMMENT}:
            return ""
        body = token.string.lstrip("rRuU")
        prefix = token.string[: len(token.string) - len(body)]
        if not body.startswith(("'", '"')):
            return ""
        quote = 3 if body[:3] in ('"""', "'''") else 1
        value = body[quote:-quote]
        if "r" not in prefix.lower():
            value = ESCAPE.sub(unescape, value)
        return text_rule(value)
    except (tokenize.TokenError, SyntaxError, ValueError, StopIteration):
        return ""


def python_rule(text):
    return docstring_line(text) or hash_rule(text, PEP263)


def c_style_rule(text):
    in_block = False

    def clean(raw):
        closed = "*/" in raw
        kept = raw.split("*/", 1)[0].strip()
        if kept.startswith("*"):
            kept = kept[1:].strip()
        return kept, closed

    for index, raw in enumerate(text.splitlines()):
        line = raw.strip()
        if (index == 0 and line.startswith("#!")) or not line:
            continue
        if in_block:
            content, closed = clean(line)
            in_block = not closed
            if content and not decorative(content):
                return content
            continue
        if line.startswith("//"):
            rest = line[2:].strip()
            if rest and not decorative(rest):
                return rest
            continue
        if not line.startswith("/*"):
            return ""
        content, closed = clean(line[2:])
        in_block = not closed
        if content and not decorative(content):
            return content
    return ""


def markdown_rule(text):
    first_prose, fence_close = None, None
    for raw in text.splitlines():
        line = raw.strip()
        if fence_close is not None:
            if fence_close.match(raw):
                fence_close = None
            continue
        fence = FENCE_OPEN.match(raw)
        if fence:
            run = fence.group(1)
            fence_close = re.compile(r"^[ \t]{0,3}" + re.escape(run[0]) + "{" + str(len(run)) + r",}[ \t]*$")
            continue
        if not line:
            continue
        heading = ATX_HEADING.match(raw)
        if heading:
            title = ATX_CLOSING.sub("", heading.group(1)).strip()
            if title:
                return title
            continue
        if HR.match(raw) or BARE_HEADING.match(raw):
            continue
        if first_prose is None:
            first_prose = line
    return first_prose or ""


RULES = {".py": python_rule, ".sh": hash_rule, ".bash": hash_rule, ".rb": hash_rule,
         ".js": c_style_rule, ".ts": c_style_rule, ".md": markdown_rule}


def shown(summary):
    return "".join(
        (" " if ch.isspace() else "\ufffd")
        if ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F or 0xD800 <= ord(ch) <= 0xDFFF else ch
        for ch in summary
    )


def reference(path, data):
    if not data or b"\0" in data:
        return ""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return ""
    if text.startswith("\ufeff"):
        text = text[1:]
    rule = RULES.get(pathlib.PurePosixPath(path).suffix.lower(), text_rule)
    try:
        summary = rule(text)
    except (ValueError, SyntaxError, RecursionError):
        return ""
    return shown(summary.strip()[:200])


# --- real-looking files ----------------------------------------------------------------

FILES = [
    ("README.md", "# Project\n\nSome text.\n"),
    ("guide.md", "Intro line\n\n```python\n# inside\n```\n\n## Usage ##\n"),
    ("nohead.md", "Just prose\nand more\n" * 20),
    ("rules.md", " ---\n * * *\n___\n#\n###### six\n"),
    ("seven.md", "####### seven hashes\n#no space\n"),
    ("fence.md", "````\n```\n# hidden\n````  \n#\tAfter fence\n"),
    ("tilde.md", "   ~~~\n# hidden\n    ~~~\n~~~ \n# shown\n"),
    ("unclosed.md", "```\n# never\n"),
    ("closing.md", "# Title ###   \n"),
    ("hashes.md", "# ## #\n# a#\n"),
    ("nbsp.md", "\u00a0\u3000# not heading\u2003\n"),
    ("ls.md", "first\u2028# second\u2029third\x85# fourth\n"),
    ("tabs.md", "\t# tab indented\n"),
    ("deep.md", "    # code\n   # three spaces\n"),
    ("run.py", '"""Docstring here."""\n'),
    ("single.py", "'one line'  # comment\n"),
    ("concat.py", '"a" "b"\n'),
    ("bytes.py", 'b"not text"\n'),
    ("fstring.py", 'f"not {text}"\n'),
    ("prefix.py", 'Ru"""mixed"""\n'),
    ("escapes.py", '"""\\x41\\u00e9\\N{EM DASH}\\N{NOPE}\\101\\777\\U0010ffff\\U00110000 end"""\n'),
    ("continuation.py", '"""first \\\nsecond\\nthird"""\n'),
    ("crlf.py", '"""crlf\r\nline"""\r\n'),
    ("blank.py", '""""""\n# fallback comment\n'),
    ("pep263.py", "# -*- coding: latin-1 -*-\n# After declaration\n"),
    ("vim.py", "#!/usr/bin/python\n# vim: set fileencoding=utf-8 :\n# third line\n"),
    ("indent.py", "  x = 1\n"),
    ("bad.py", '"""never closed\n'),
    ("tokens.py", "\n\n# c\n'''doc'''\nx\n"),
    ("decl.sh", "#!/bin/bash\n# encoding: utf-8\n# Real comment\n"),
    ("myencoding.sh", "# myencoding: x\n"),
    ("upper.rb", "# ENCODING: UTF-8\n# Upper\n"),
    ("sep.bash", "# ====\n#   \n## Usage\n"),
    ("code.sh", "echo\n# late comment\n"),
    ("block.js", "/* one */ two\n"),
    ("multi.ts", "/*\n *\n * ---\n * Described\n */\n"),
    ("line.js", "// ////\n//   Line one\n"),
    ("shebang.js", "#!/usr/bin/env node\n// after shebang\n"),
    ("open.js", "/**\n"),
    ("closed.ts", "/* */\n/* second */\n"),
    ("data.json", '{"key": "value"}\n'),
    ("Makefile", "\n\n  all: build  \n"),
    ("name.", "trailing dot\n"),
    (".bashrc", "# not a hash rule\n"),
    ("dir.md/file", "# no suffix\n"),
    ("a/b.MD", "# Upper suffix\n"),
    ("weird.Py", "# Mixed case suffix\n"),
    ("long.txt", "x" * 500),
    ("spaces.txt", ("word " * 60).strip() + "\n"),
    ("controls.txt", "a\x07b\x1b[0m\u200bc\x7f\n"),
    ("bom.md", "\ufeff\ufeff# double bom\n"),
    ("kelvin.\u212aS", "# kelvin suffix\n"),
    ("sigma.\u00cbmd", "# non-ascii suffix\n"),
]

BYTES = [
    ("empty.txt", b""),
    ("zero.md", b"# a\x00b\n"),
    ("zero_late.txt", b"ascii text " * 5 + b"\x00 after forty bytes\n"),
    ("invalid_late.txt", b"ascii text " * 5 + "caf\xe9 ".encode("latin-1") + b"more\n"),
    ("latin.md", b"# caf\xe9\n"),
    ("surrogate.txt", b"\xed\xa0\x80\n"),
    ("overlong.txt", b"\xc0\x80\n"),
    ("overlong3.txt", b"\xe0\x80\xaf\n"),
    ("beyond.txt", b"\xf4\x90\x80\x80\n"),
    ("f5.txt", b"\xf5\x80\x80\x80\n"),
    ("cut.txt", b"ok \xf0\x9f\x98"),
    ("emoji.md", "# \U0001f600 smile\n".encode()),
    ("bom_only.txt", b"\xef\xbb\xbf"),
]


@pytest.mark.parametrize("path, data", [(p, d.encode()) for p, d in FILES] + BYTES,
                         ids=[p for p, _ in FILES] + [p for p, _ in BYTES])
def test_real_looking_files_match_the_reference(path, data):
    assert s.summarize_resource(path, data) == reference(path, data)


# --- seeded random files ---------------------------------------------------------------

PIECES = [
    "# ", "## ", "####### ", "#", "#!", " ", "   ", "    ", "\t", "\n", "\r\n", "\r", "\x0b", "\x0c",
    "\x1c", "\x1e", "\x1f", "\x85", "\u2028", "\u2029", "\u00a0", "\u3000", "\u2003", "\u200b",
    "```", "~~~", "````", "---", "* * *", "___", "-", "*", "_", "=", "+", "/", "//", "/*", "*/",
    "'''", '"""', "'", '"', "r", "b", "u", "f", "\\", "\\n", "\\x4", "\\x41", "\\N{BULLET}", "\\u12",
    "coding: utf-8", "-*- coding=latin-1 -*-", "fileencoding=x", "myencoding: y", "CODING:Z",
    "word", "Text", "é", "\x00", "\u00c9", "\U0001f600", "x = 1", ";", "(", ")", "\ufeff", "\x07", "\x1b",
]
SUFFIXES = [".md", ".py", ".sh", ".rb", ".bash", ".js", ".ts", ".txt", ".MD", ".Py", ""]


# What lines of each kind of file tend to begin with.
LEADS = {
    "hash": ["#", "# ", "#!", "  #", "", "#\t"],
    "c": ["//", "// ", "/*", "/**", " * ", "*/", "", "#!"],
    "python": ['"""', "'''", 'r"', "'", "#", "", "u'", "\t"],
    "markdown": ["#", "# ", "   ", "```", "~~~~", "- - -", "", "    #"],
}
KIND = {".py": "python", ".Py": "python", ".sh": "hash", ".rb": "hash", ".bash": "hash",
        ".js": "c", ".ts": "c", ".md": "markdown", ".MD": "markdown"}
BOUNDARIES = ["\n", "\n", "\r\n", "\r", "\x0b", "\x1c", "\x85", "\u2028"]


def random_text(rng, suffix):
    leads = LEADS.get(KIND.get(suffix), LEADS["markdown"])
    lines = []
    for _ in range(rng.randrange(0, 8)):
        body = "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 6)))
        lines.append(rng.choice(leads) + body + rng.choice(BOUNDARIES))
    return "".join(lines)


def test_random_files_match_the_reference():
    rng = random.Random(20261226)
    mismatches = []
    for _ in range(6000):
        suffix = rng.choice(SUFFIXES)
        path = "dir/file" + suffix
        data = random_text(rng, suffix).encode("utf-8", "surrogatepass")
        if rng.random() < 0.05:
            position = rng.randrange(len(data) + 1)
            data = data[:position] + bytes([rng.randrange(0x80, 0x100)]) + data[position:]
        if s.summarize_resource(path, data) != reference(path, data):
            mismatches.append((path, data))
    assert mismatches == []


def test_one_odd_byte_at_every_offset_of_long_prose_matches_the_reference():
    """Long runs of plain ASCII are checked many bytes at a time: a zero byte,
    a byte that is not UTF-8, a character of several bytes or a line boundary
    at any offset of such a run, or cut at any length, is still seen."""
    rng = random.Random(31)
    prose = "".join(rng.choice("abcdefghij klmnop.,") for _ in range(300)).encode()
    odd = [b"\x00", b"\xff", b"\x80", b"\xc3", "\u00e9".encode(), "\u2028".encode(), b"\xe2\x82",
           "\U0001f600".encode(), b"\n", b"\r\n", b"\x1c", b"\x7f", b"\xed\xa0\x80"]
    for suffix in (".txt", ".md", ".sh"):
        path = "doc" + suffix
        for offset in range(0, 200):
            for piece in odd:
                data = b"#" + prose[:offset] + piece + prose[offset:offset + 70] + b"\n# two\n"
                assert s.summarize_resource(path, data) == reference(path, data), (path, offset, piece)
        for length in range(0, 200):
            assert s.summarize_resource(path, prose[:length]) == reference(path, prose[:length]), (path, length)


# --- seeded random Python programs ---------------------------------------------------------

# Starts of real modules, odd ones among them, and what may follow the first
# token: the docstring must stand alone on its line, and nothing after it may
# change the summary (a later line the tokenizer would refuse included).
PY_OPENINGS = [
    "", "#!/usr/bin/env python3\n", "# -*- coding: utf-8 -*-\n", "\n\n", "   \n", "  # indented comment\n",
    "#!/bin/python\n# Copyright 2024\n\n", "# a\r\n", "\t\n", "\x0c\n", "#\n#\n",
]
PY_FIRSTS = [
    '"""Fetch data from the service."""', '"""\nMulti-line.\n\nMore text.\n"""', "'''Single quotes.'''",
    '"One line."', "'one'", '"""Escapes \\x41 \\N{BULLET} \\\n next"""', '"""Quote \\""" inside"""',
    '""""Four quotes."""', '""', '""""""', '"""unterminated', '"open', '"a\\\ncontinued"', 'r"""raw \\n"""',
    'u"unicode"', 'b"bytes"', 'f"formatted"', 'Rb"raw bytes"', "import os", "from x import y", "def f():",
    "class A:", "x = 1", "_private = 2", "caf\u00e9 = 3", "print(\"x\")", "@decorator", "(", ")", "$", "1 + 2",
    "    indented = 1", "\"\"\"tab\tand caf\u00e9\"\"\"", '"""crlf\r\ninside"""', '"x"y', "async def f(): pass",
]
PY_AFTERS = [
    "", "\n", "  \n", "  # trailing comment\n", "# c\r\n", " + x\n", "; y = 1\n", ' "second"\n', ".strip()\n",
    " \\\n", "\r\n", "\t\n", "\x0c\n", "  ", "# no newline",
]
PY_LATER = [
    "", "import sys\n", ")\n", "  bad indent\n", '"""never closed\n', "$ % ^\n", "\u00e9t\u00e9 = 1\n",
    "def g():\n    return 1\n", "\x0b\n", "\udcff\n",
]


def test_random_python_programs_match_the_reference():
    rng = random.Random(2202)
    mismatches = []
    for _ in range(4000):
        text = (rng.choice(PY_OPENINGS) + rng.choice(PY_OPENINGS) * (rng.random() < 0.3) + rng.choice(PY_FIRSTS)
                + rng.choice(PY_AFTERS) + rng.choice(PY_LATER) + rng.choice(PY_LATER))
        data = text.encode("utf-8", "surrogatepass")
        for path in ("scripts/tool.py", "Tool.PY"):
            if s.summarize_resource(path, data) != reference(path, data):
                mismatches.append(text)
    assert mismatches == []


# --- encoding declarations ---------------------------------------------------------------

# The declaration lines a hash-comment or Python file may open with, and
# near-misses: case, the optional "file" and "en", what comes before the
# word, the separators, and the code points that fold to ASCII letters when
# case is ignored (dotted capital I, dotless i, long s, Kelvin sign).
DECLARATIONS = [
    "# -*- coding: utf-8 -*-", "# vim: set fileencoding=utf-8 :", "#coding=latin-1", "# encoding: utf-8",
    "# ENCODING: UTF-8", "# FileEncoding = x", "# myencoding: x", "# xcoding: y", "# _coding: y", "# 1coding: y",
    "# coding:", "# coding: ", "# coding:\t\tx", "# coding :x", "# coding=+x", "# coding=.x", "# fileen coding: x",
    "#\tcoding:x", "  # coding: x", "\t#coding:x", "x # coding: x", "# cod\u0130ng: x", "# cod\u0131ng: x",
    "# f\u0131leencoding: x", "# \u0131coding: x", "# \u017fcoding: x", "# \u212acoding: x", "# \u00e9coding: x",
    "# coding: \u212a", "# coding: \u017f", "# coding: \u00e9", "# \u00fccoding: x", "# CODING=Z", "# Coding: x",
    "# encodingcoding: x", "# codingcoding: x", "# filefilecoding: x", "# encoding:: x", "# coding: x\u2003",
]
FOLDING = ["\u0130", "\u0131", "\u017f", "\u212a", "\u00e9", "K", "s", "I", "i", ""]


@pytest.mark.parametrize("line", DECLARATIONS)
def test_declaration_lines_match_the_reference(line):
    for path in ("tool.sh", "tool.py"):
        for opening in ("", "#!/bin/sh\n"):
            data = (opening + line + "\n# After the declaration\n").encode()
            assert s.summarize_resource(path, data) == reference(path, data), (path, opening)


def test_random_declaration_lines_match_the_reference():
    rng = random.Random(22)
    words = ["file", "en", "coding", "FILE", "EN", "CODING", "cod", "ing", "x", "_", "-", ".", "1", " ", "\t",
             ":", "=", "#", "*"]
    mismatches = []
    for _ in range(4000):
        pieces = [rng.choice(words + FOLDING) for _ in range(rng.randrange(1, 9))]
        line = rng.choice(["#", "# ", " #", "#!"]) + "".join(pieces)
        for path in ("tool.sh", "tool.py"):
            data = (line + "\n# After\n").encode()
            if s.summarize_resource(path, data) != reference(path, data):
                mismatches.append((path, line))
    assert mismatches == []


def test_every_code_point_around_a_declaration_matches_the_reference():
    """A code point before the word, inside it and as the name, for every
    code point of the first planes' letters and the ones that fold to ASCII."""
    points = list(range(0x20, 0x3000)) + [0x212A, 0xFB00, 0xFF21, 0x1D400, 0x10FFFF]
    templates = ["# {}coding: x", "# cod{}ng: x", "# coding: {}", "# {}encoding: x"]
    mismatches = []
    for point in points:
        character = chr(point)
        if character in "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029":
            continue
        for template in templates:
            data = (template.format(character) + "\n# After\n").encode()
            for path in ("tool.sh", "tool.py"):
                if s.summarize_resource(path, data) != reference(path, data):
                    mismatches.append((path, template, hex(point)))
    assert mismatches == []
