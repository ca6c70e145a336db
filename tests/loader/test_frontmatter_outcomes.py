"""The frontmatter steps keep their recorded outcomes: values, field
locations, relaxations, warnings and log records, and every refusal's code,
message, line and column, over a table of documents and a seeded corpus."""

import json

import pytest

import frontmatter_corpus as corpus

EXPECTED = json.loads(corpus.EXPECTED.read_text("utf-8"))


def mismatches(cases):
    found = []
    for name, text in cases.items():
        expected = EXPECTED.get(name)
        actual = corpus.recorded(text)
        if actual != expected:
            found.append((name, expected, actual))
    return found


@pytest.mark.parametrize("cases", [corpus.table, corpus.generated], ids=["table", "generated"])
def test_outcomes_match_the_record(cases):
    found = mismatches(cases())
    assert not found, f"{len(found)} documents changed outcome; first: {found[0]}"

