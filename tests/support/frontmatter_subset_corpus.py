"""SKILL.md texts shaped like real Skills' frontmatter, for pinning the native
reading of the common block subset: a table of real-looking documents, and
seeded documents in the subset and just outside it (tabs, odd indentation,
anchors, tags, comments, unicode, escapes, repeated and long keys, fences in
values, flow collections, continued scalars, CR LF, byte order marks).

    python tests/support/frontmatter_subset_corpus.py --write   # re-record the expected outputs
"""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import frontmatter_corpus  # noqa: E402

EXPECTED = pathlib.Path(__file__).resolve().parent.parent / "loader" / "data" / "frontmatter_subset_outcomes.json"
SEED = 20261227
GENERATED = 600

DESCRIPTION = ("Create, edit and analyse spreadsheets with formulas, formatting and charts. Use it when the user "
               "asks to build a budget, clean a CSV export (UTF-8 or Latin-1), or explain a pivot table.")


def doc(region, body="\n# Title\n\nSteps.\n", opening="---\n", closing="---\n"):
    return opening + region + closing + body


def table():
    """Real-looking frontmatter, each written the way published Skills write it."""
    return {
        "minimal": doc("name: demo\ndescription: Demo skill\n"),
        "long plain description": doc(f"name: demo\ndescription: {DESCRIPTION}\n"),
        "double quoted description": doc(f'name: demo\ndescription: "{DESCRIPTION} It says \\"hi\\"."\n'),
        "single quoted description": doc(f"name: demo\ndescription: '{DESCRIPTION} It''s fine.'\n"),
        "license and tools string": doc("name: demo\ndescription: Fill PDF forms.\nlicense: Proprietary. "
                                        "LICENSE.txt has complete terms\nallowed-tools: Bash(git:*) Read Write\n"),
        "tools block list": doc("name: demo\ndescription: d\nallowed-tools:\n  - Read\n  - Write\n"
                                "  - Bash(python:*)\n"),
        "tools indentless list": doc("name: demo\ndescription: d\nallowed-tools:\n- Read\n- Grep\nlicense: MIT\n"),
        "metadata": doc("name: demo\ndescription: d\nmetadata:\n  author: Jane Doe\n  version: \"1.2.0\"\n"
                        "  created: 2025-01-15\n  tags: \"office, data\"\n"),
        "metadata four spaces": doc("name: demo\ndescription: d\nmetadata:\n    author: x\n    nested:\n"
                                    "        deep: y\n"),
        "metadata list": doc("name: demo\ndescription: d\nmetadata:\n  tags:\n    - a\n    - b\n  owner: me\n"),
        "folded description": doc(f"name: demo\ndescription: >\n  {DESCRIPTION[:90]}\n  {DESCRIPTION[90:]}\n"
                                  "license: Apache-2.0\n"),
        "folded strip": doc("name: demo\ndescription: >-\n  one\n  two\n\n  three\n"),
        "literal description": doc("name: demo\ndescription: |\n  Line one.\n\n    Indented.\n  Line three.\n"),
        "literal keep": doc("name: demo\ndescription: |+\n  kept\n\n\nlicense: MIT\n"),
        "block at end": doc("name: demo\ndescription: |\n  last\n\n"),
        "block with blank wider lines": doc("name: demo\ndescription: >\n  a\n     \n  b\n    c\n  d\n"),
        "block leading blank": doc("name: demo\ndescription: |\n\n  after blank\n"),
        "block wide blank first": doc("name: demo\ndescription: |\n     \n  text\n"),
        "block empty": doc("name: demo\ndescription: |\nlicense: MIT\n"),
        "block header comment": doc("name: demo\ndescription: > # folded\n  text\n"),
        "dates and numbers": doc("name: demo\ndescription: d\nversion: 1.0\nupdated: 2025-03-01\n"
                                 "count: 0x1F\nenabled: yes\nnothing: ~\nempty:\n"),
        "comments": doc("# Skill header\nname: demo # the name\ndescription: 'd'  # quoted\n\n# tools\n"
                        "allowed-tools:   # none yet\n  # later\n  - Read\n"),
        "unicode": doc("name: démo\ndescription: Résumé — 中文 and 😀 emoji\nmetadata:\n  author: Zoë\n"),
        "escapes": doc('name: demo\ndescription: "tab\\tnl\\n\\x41\\u00e9\\U0001F600 \\\\ \\/ \\N\\_\\L\\P\\0 end"\n'),
        "crlf": doc("name: demo\r\ndescription: d\r\nmetadata:\r\n  a: |\r\n    x\r\n    y\r\n", "\r\nBody\r\n",
                    "---\r\n", "---\r\n"),
        "bom": "\ufeff" + doc("name: demo\ndescription: d\n"),
        "closing at end": "---\nname: demo\ndescription: d\n---",
        "colons and hashes": doc("name: demo\ndescription: see https://x.y/z:8080, C# and a:b; 50% off!\n"),
        "brackets in plain": doc("name: demo\ndescription: Use [x] or {y}, then (z).\n"),
        "trailing spaces": doc("name: demo   \ndescription: d  \nlicense: 'MIT'   \n"),
        "indented root": doc("  name: demo\n  description: d\n"),
        "flow tools": doc("name: demo\ndescription: d\nallowed-tools: [Read, Write]\n"),
        "flow lists": doc("name: demo\ndescription: d\nallowed-tools: [Bash(git:*), 'Read', \"Web Fetch\"]  # x\n"
                          "metadata:\n  tags: []\n  more:\n    - [a b, c.d]\n"),
        "flow list outside": doc("name: demo\ndescription: d\ntags: [a, [b]]\n"),
        "flow trailing comma": doc("name: demo\ndescription: d\ntags: [a, b,]\n"),
        "flow question mark": doc("name: demo\ndescription: d\ntags: [a?b]\n"),
        "multi line plain": doc("name: demo\ndescription: first line\n  second line\n"),
        "multi line plain blanks": doc("name: demo\ndescription: first\n   second  \n\n\n  third # end\n"
                                       "metadata:\n  note: a\n    b\n  other: c\n"),
        "multi line plain comment": doc("name: demo\ndescription: first\n  # comment\nlicense: MIT\n"),
        "multi line plain key": doc("name: demo\ndescription: first\n  second: x\n"),
        "multi line plain in list": doc("name: demo\ndescription: d\ntags:\n- one\n  two\n- three\n"),
        "multi line quoted": doc('name: demo\ndescription: "first\n  second"\n'),
        "sequence of mappings": doc("name: demo\ndescription: d\nmetadata:\n  - a: 1\n"),
        "uneven metadata": doc("name: demo\ndescription: d\nmetadata:\n  a:\n    x: 1\n  b:\n      y: 2\n"),
        "repeated key": doc("name: demo\ndescription: d\nname: other\n"),
        "repeated nested key": doc("name: demo\ndescription: d\nmetadata:\n  a: 1\n  a: 2\n"),
        "long key": doc("name: demo\ndescription: d\n" + "k" * 200 + ": v\n"),
        "tab indentation": doc("name: demo\ndescription: d\nmetadata:\n\ta: b\n"),
        "anchor": doc("name: demo\ndescription: &d text\nlicense: *d\n"),
        "tag": doc("name: demo\ndescription: !!str d\n"),
        "fence in value": doc("name: demo\ndescription: --- not a fence\n"),
        "out of range escape": doc('name: demo\ndescription: "\\U00110000"\n'),
        "mapping value on the line": doc("name: demo\ndescription: a: b\n"),
        "compatibility repair": doc("name: demo\ndescription: d\ncompatibility: Requires tools: git\n"),
    }


# --- generated documents ----------------------------------------------------------

WORDS = ["Create", "edit", "PDF", "forms", "data", "(CSV)", "Bash(git:*)", "x:y", "C#", "a-b", "50%", "1.2",
         "2025-01-15", "yes", "~", "null", "é", "中文", "😀", "it's", "say,", "end.", "[x]", "{y}", "@me", "`q`"]
KEYS = ["name", "description", "license", "compatibility", "metadata", "allowed-tools", "tags", "version",
        "author", "created", "a.b", "x_y", "k1", "ключ"]
ESCAPES = ["\\n", "\\t", "\\\"", "\\\\", "\\x41", "\\u00e9", "\\U0001F600", "\\_", "\\N", "\\/", "\\e",
           "\\ud800", "\\U00110000", "\\q", "\\x4"]
NOISE = ["\t", " ", "  ", "\r", "\r\n", "#", " #", "&a ", "*a", "!!str ", "!t ", "? ", ": ", ":", "- ", "[", "]",
         "{", "}", ",", "'", '"', "|", ">", "%", "@", "`", "\ufeff", "\x85", "\u2028", "\x07", "é", "😀",
         "---\n", "...\n", "\n", "\n  ", "\n    x\n", "k" * 130 + ": v\n"]


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def scalar(rng, indent):
    style = rng.choice(["plain"] * 5 + ["single", "double", "double", "literal", "folded", "empty"])
    text = words(rng, rng.randint(1, 8))
    if style == "plain":
        text = text.replace(": ", " ").replace(" #", " ").lstrip("@`-?:,[]{}#&*!|>'\"%")
        return " " + (text or "x")
    if style == "single":
        return " '" + text.replace("'", "''") + "'"
    if style == "double":
        text = text.replace("\\", "").replace('"', "")
        if rng.random() < 0.5:
            text += rng.choice(ESCAPES[:11] if rng.random() < 0.9 else ESCAPES)
        return ' "' + text + '"'
    if style == "empty":
        return ""
    header = rng.choice(["|", ">", "|-", ">-", "|+", ">+"]) + rng.choice(["", "", "", " ", " # c"])
    pad = " " * (indent + rng.choice([2, 2, 2, 4]))
    lines = []
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        if roll < 0.15:
            lines.append("")
        elif roll < 0.25:
            lines.append(pad + "  " + words(rng, 2))
        elif roll < 0.3:
            lines.append(" " * rng.randint(0, len(pad) + 3))
        else:
            lines.append(pad + words(rng, rng.randint(1, 5)))
    return " " + header + "\n" + "\n".join(lines)


def flow(rng):
    items = []
    for _ in range(rng.randint(0, 4)):
        item = rng.choice(WORDS + ["Read", "Bash(python:*)", "a b"]).replace(",", "").replace("[", "").replace("]", "")
        roll = rng.random()
        items.append(f"'{item}'".replace("''", "'") if roll < 0.15 else f'"{item}"' if roll < 0.3 else item)
    return " [" + ", ".join(items) + "]"


def continued(rng, indent):
    lines = [" " + words(rng, 3).replace(": ", " ").replace(" #", " ").lstrip("@`-?:,[]{}#&*!|>'\"%") or " x"]
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.3:
            lines.append("")
        lines.append(" " * (indent + rng.choice([1, 2, 2, 4])) + rng.choice(["and", "then", "x"]) + " " + words(rng, 2))
    return "\n".join(lines)


def value(rng, indent, depth):
    roll = rng.random()
    if roll < 0.05:
        return flow(rng)
    if roll < 0.1:
        return continued(rng, indent)
    roll = rng.random()
    if depth < 3 and roll < 0.15:
        step = rng.choice([2, 2, 2, 4])
        return "\n" + mapping(rng, indent + step, depth + 1)
    if depth < 3 and roll < 0.27:
        return "\n" + sequence(rng, indent + rng.choice([0, 2, 2, 4]), depth + 1)
    return scalar(rng, indent)


def mapping(rng, indent, depth, keys=None):
    lines = []
    used = set()
    for key in keys or [rng.choice(KEYS) for _ in range(rng.randint(1, 4))]:
        if key in used and rng.random() < 0.9:
            key = f"{key}{len(used)}"
        used.add(key)
        line = " " * indent + key + ":" + value(rng, indent, depth)
        if rng.random() < 0.08:
            line += "  # note"
        lines.append(line)
        if rng.random() < 0.05:
            lines.append(" " * rng.randint(0, indent + 2) + "# comment")
    return "\n".join(lines)


def sequence(rng, indent, depth):
    items = []
    for _ in range(rng.randint(1, 4)):
        item = scalar(rng, indent)
        items.append(" " * indent + "-" + (item if item else ""))
    return "\n".join(items)


def document(rng):
    keys = ["name", "description"] + rng.sample(["license", "metadata", "allowed-tools", "tags", "version"],
                                                rng.randint(0, 3))
    region = mapping(rng, 0, 0, keys) + "\n"
    text = doc(region)
    if rng.random() < 0.06:
        text = text.replace("\n", "\r\n")
    if rng.random() < 0.03:
        text = "\ufeff" + text
    return text


def mutate(rng, text):
    for _ in range(rng.randint(1, 2)):
        where = rng.randrange(4, max(5, text.index("---", 3) if "---" in text[3:] else len(text)))
        action = rng.random()
        if action < 0.6:
            text = text[:where] + rng.choice(NOISE) + text[where:]
        elif action < 0.8:
            text = text[:where] + text[where + 1:]
        else:
            start = text.rfind("\n", 0, where) + 1
            text = text[:start] + rng.choice([" ", "  ", "\t"]) + text[start:]
    return text


def generated(seed=SEED, count=GENERATED):
    """`count` seeded documents, a third of them mutated just outside the subset."""
    return frontmatter_corpus.seeded_cases(seed, count, document, mutate, 0.33, "subset")


def corpus():
    return {**table(), **generated()}


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    record = {name: frontmatter_corpus.recorded(text) for name, text in corpus().items()}
    EXPECTED.write_text(json.dumps(record, indent=0, sort_keys=True) + "\n", "utf-8")
