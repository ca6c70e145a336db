"""The fast frontmatter engine agrees with PyYAML's pure-Python engine: values,
field locations, lenient relaxations and guard refusals, over the documents of the record and a
seeded corpus of generated and mutated documents.

A longer run: python tests/support/frontmatter_differential.py --cases 100000
"""

import pytest

import frontmatter_corpus as corpus
import frontmatter_differential as differential


def test_table_documents_agree():
    disagreements = {name: found for name, text in corpus.table().items() if (found := differential.compare(text))}
    assert disagreements == {}


@pytest.mark.parametrize("seed", [11, 12])
def test_seeded_documents_agree(seed):
    disagreements = [(text, found) for text in differential.cases(seed, 750) if (found := differential.compare(text))]
    assert disagreements == []


@pytest.mark.parametrize(
    "header", ["|", "|-", "|+2", "|2-", ">", ">-", "|0", "|#note", ">-#", "| #note", "|--", "|22"]
)
def test_block_scalar_headers_agree(header):
    # libyaml takes a comment sign right after the indicators; PyYAML refuses it.
    text = "---\nname: demo\ndescription: " + header + "\n  text\n---\nbody\n"
    assert differential.compare(text) == []


@pytest.mark.parametrize(
    "flow", ["{name: demo, de?scription: d}", "[a?b, c]", "[x:y, 'q?']", "{k: me?rge}", "[a #b]"]
)
def test_flow_plain_scalars_agree(flow):
    # PyYAML ends a plain scalar at a question mark inside flow collections; libyaml does not.
    text = "---\nname: demo\ndescription: d\nmetadata: " + flow + "\n---\nbody\n"
    assert differential.compare(text) == []
