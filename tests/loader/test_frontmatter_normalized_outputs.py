"""Recorded outputs of frontmatter normalization on real-looking SKILL.md
texts, read by each parser that ships: a change to normalization must leave
every one of them as it was."""

import json
import pathlib

import pytest

from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import LoadError, LoadLimits
from dovrik_skill.metadata import parse_frontmatter

EXPECTED = pathlib.Path(__file__).parent / "data" / "normalized_frontmatter.json"

PARSERS = {
    "strict": local._default_parse_frontmatter,
    "lenient": local._lenient_parse_frontmatter,
    "hermes": parse_frontmatter,
}

TEXTS = {
    "portable": "---\nname: pdf-tools\ndescription: Fill and merge PDF forms.\n"
                "compatibility: Needs poppler\nmetadata:\n  author: ops\n  version: \"1.2\"\n---\nSteps.\n",
    "latin1": "---\nname: cafe\ndescription: Caf\u00e9 menus, na\u00efve r\u00e9sum\u00e9s\n---\nSteps.\n",
    "bmp": "---\nname: kanji\ndescription: \u65e5\u672c\u8a9e\u306e\u8aac\u660e \u2014 notes\n---\nSteps.\n",
    "astral": "---\nname: emoji\ndescription: \U0001F600 notes \U0001F680\nmetadata:\n  \U0001F511: key\n---\nSteps.\n",
    "escapes": "---\nname: esc\ndescription: \"\\u00e9 \\u4e2d \\U0001F600 \\x41\\t\\\"q\\\"\"\n---\nSteps.\n",
    "block_scalars": "---\nname: blocks\ndescription: |\n  First line.\n  Second line.\n"
                     "metadata:\n  folded: >\n    one\n    two\n---\nSteps.\n",
    "typed": "---\nname: typed\ndescription: d\nversion: 3\nratio: 0.5\nenabled: true\nnothing: null\n"
             "tags: [a, b, 1]\nnested:\n  list:\n    - x: 1\n    - [y, 2.0]\n---\nSteps.\n",
    "aliases": "---\nname: shared\ndescription: d\nbase: &b\n  k: [1, 2]\ncopy: *b\n---\nSteps.\n",
    "unicode_keys": "---\nname: keys\ndescription: d\nmetadata:\n  \u00e9t\u00e9: summer\n  \u6771\u4eac: city\n---\nSteps.\n",
    "empty": "---\n---\nSteps.\n",
    "bom_crlf": "\ufeff---\r\nname: bom\r\ndescription: with CRLF\r\n---\r\nSteps.\r\n",
    "bad_values": "---\nname: bad\ndescription: d\nwhen: 2024-01-01\n---\nSteps.\n",
}


def outcome(parser, text):
    try:
        frontmatter, _ = parser(text)
        return {"value": local._normalize_frontmatter(frontmatter, LoadLimits())}
    except LoadError as error:
        return {"error": [str(error), error.code, error.line, error.column]}


def current_outputs():
    return {f"{case}/{name}": outcome(parser, text) for case, text in TEXTS.items() for name, parser in PARSERS.items()}


@pytest.mark.parametrize("key", sorted(json.loads(EXPECTED.read_text(encoding="ascii"))))
def test_normalized_outputs_are_unchanged(key):
    expected = json.loads(EXPECTED.read_text(encoding="ascii"))[key]
    case, name = key.split("/")
    # Dumped forms compare key order and bool/int/float apart, too.
    assert json.dumps(outcome(PARSERS[name], TEXTS[case])) == json.dumps(expected)


def test_every_case_is_recorded():
    assert sorted(json.loads(EXPECTED.read_text(encoding="ascii"))) == sorted(current_outputs())
