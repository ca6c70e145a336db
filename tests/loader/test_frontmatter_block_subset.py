"""The common small frontmatter (block mappings, plain, quoted and block
scalars, block lists, small nested mappings) is read natively, without
either YAML engine, and gives what PyYAML's pure-Python engine gives: values,
field locations, relaxations, guard refusals, and outside the subset the
engines' own outcomes as recorded before the native reading existed.

A longer run: python tests/support/frontmatter_differential.py is the general
harness; this file drives it over the subset corpus.
"""

import json

import pytest
import yaml

import frontmatter_corpus as corpus
import frontmatter_differential as differential
import frontmatter_subset_corpus as subset
from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider, local

EXPECTED = json.loads(subset.EXPECTED.read_text("utf-8"))

OUTSIDE = {"flow list outside", "flow trailing comma", "flow question mark", "multi line plain key",
           "multi line quoted", "sequence of mappings", "uneven metadata",
           "repeated key", "repeated nested key", "long key", "tab indentation", "anchor", "tag",
           "fence in value", "block wide blank first", "out of range escape", "mapping value on the line", "compatibility repair"}


# The strict profile refuses flow lists; its refusal is the engines' to word.
FLOW = {"flow tools", "flow lists"}


@pytest.fixture
def engines(monkeypatch):
    """The YAML loader classes made while the fixture is active, by name."""
    made = []
    for name in ("BaseLoader", "CBaseLoader", "CSafeLoader"):
        base = getattr(yaml, name)
        monkeypatch.setattr(yaml, name, type(name, (base,), {
            "__init__": lambda self, stream, _base=base, _name=name: (made.append(_name), _base.__init__(self, stream))[1],
        }))
    return made


@pytest.mark.parametrize("cases", [subset.table, subset.generated], ids=["table", "generated"])
def test_outcomes_match_the_record(cases):
    found = [(name, EXPECTED.get(name), actual) for name, text in cases().items()
             if (actual := corpus.recorded(text)) != EXPECTED.get(name)]
    assert not found, f"{len(found)} documents changed outcome; first: {found[0]}"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_agrees_with_the_pure_engine(seed):
    cases = {**subset.table(), **subset.generated(seed, 700)} if seed == 1 else subset.generated(seed, 700)
    disagreements = {name: found for name, text in cases.items() if (found := differential.compare(text))}
    assert disagreements == {}


def test_real_looking_frontmatter_is_read_without_either_engine(engines):
    limits = LoadLimits()
    lenient_steps = [lambda text: local._reject_unbounded_frontmatter_structure(text, limits),
                     local._lenient_parse_frontmatter,
                     lambda text: LocalSkillProvider()._validate_skill_md(text, "demo", limits, None,
                                                                          deferred_ref_warning=False)]
    for name, text in subset.table().items():
        for steps, outside in ((lenient_steps, OUTSIDE), ([local._default_parse_frontmatter], OUTSIDE | FLOW)):
            engines.clear()
            for step in steps:
                try:
                    step(text)
                except LoadError:
                    pass
            assert (engines == []) == (name not in outside), (name, engines)
