"""Where frontmatter starts and ends agrees with the module's own patterns,
`_FRONTMATTER_RE` for the anchored block and `_HERMES_FRONTMATTER_CLOSE_RE`
for the Hermes-compatible region, on a table and on seeded random texts."""

import random

import pytest

from dovrik_skill.loader import local


def reference_split(text):
    match = local._FRONTMATTER_RE.match(text)
    return None if match is None else (match.group(1), text[match.end():])


def reference_hermes_region(text):
    if text.startswith("\ufeff"):
        text = text[1:]
    if not text.startswith("---"):
        return None
    match = local._HERMES_FRONTMATTER_CLOSE_RE.search(text, 3)
    return None if match is None else text[3:match.start()]


TABLE = [
    "", "---", "---\n", "---\n---", "---\n---\n", "---\r\n---\r\n", "--- \t\n---\t \r\nrest",
    "---\na: b\n---\nrest", "---\na: b\n----\n--- x\n  ---\n---\nrest", "---\na\n---\r", "---\na\n---\r\r\n",
    "---\ra\n---\n", "---x\n---\n", "\ufeff---\na\n---\n", "---\na\n---  \n\n", "---\na\n---\u2028\n",
    "---\na\n---\x0b\x85 \n", "---\na\n---\u2028", "---\n\n---\n", "---\na\n--- \t", "-- -\n---\n",
]
ALPHABET = ["-", "-", "-", "---", "\n", "\n", "\r", "\r\n", " ", "\t", "a", ":", "\u2028", "\x85", "\x0b", "\ufeff"]


def random_texts(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        yield "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 24)))


@pytest.mark.parametrize("texts", [TABLE, list(random_texts(3, 5000))], ids=["table", "seeded"])
def test_fences_match_the_patterns(texts):
    for text in texts:
        assert local._split_frontmatter(text) == reference_split(text), repr(text)
        assert local._hermes_frontmatter_region(text) == reference_hermes_region(text), repr(text)


def test_a_text_subclass_splits_like_text():
    class Text(str):
        pass

    assert local._split_frontmatter(Text("---\na: b\n---\nrest")) == ("a: b\n", "rest")
