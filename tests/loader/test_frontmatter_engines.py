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
