"""The frontmatter steps against PyYAML's pure-Python engine as the reference.

`reference_strict(text)` parses the way the pure strict profile always has
(grammar pass, token check, constructing pass with the strict loader class),
`reference_lenient(text)` adds the lenient reparse and its relaxation,
and `reference_guard(text, limits)` walks both regions over the pure parser's
events, with libyaml's events for a region the pure parser refuses. `compare`
runs one text through the package and the reference and returns the
disagreements it finds.

    python tests/support/frontmatter_differential.py [--cases N] [--seed S]
"""

import argparse
import random
import sys

import yaml

import frontmatter_corpus as corpus

TIGHT = {"max_frontmatter_nodes": 12, "max_frontmatter_depth": 2}


def _region(text):
    from dovrik_skill.loader import local

    split = local._split_frontmatter(text) if text.startswith("---") else None
    return None if split is None else split[0]


def _strict_load(region):
    """The pure strict passes over a region (grammar, tokens, construction): values and loader class."""
    from dovrik_skill.loader import local

    for _ in yaml.parse(region, Loader=yaml.BaseLoader):
        pass
    local._reject_nonportable_yaml_tokens(yaml, region)
    loader = local._strict_skill_yaml_loader(yaml)
    return yaml.load(region, Loader=loader), loader


def reference_strict(text):
    """(values, field locations) of a portable document, or None when the pure path refuses it."""
    from dovrik_skill.loader import local

    region = _region(text)
    if region is None:
        return None
    try:
        values, loader = _strict_load(region)
    except (yaml.YAMLError, local._NonPortableFrontmatterError, RecursionError, ValueError):
        return None
    if not isinstance(values, dict):
        return None
    locations = {key: (mark.line + 1, mark.column) for key, mark in loader.top_level_key_marks.items()}
    return values, locations


def reference_lenient(text):
    """(values, field locations, relaxation) the pure lenient profile accepts, or None."""
    from dovrik_skill.loader import local

    portable = reference_strict(text)
    if portable is not None:
        return (*portable, None)
    region = _region(text)
    if region is None:
        return None
    try:
        _strict_load(region)
        return None  # a strict refusal other than a nonportable construct
    except local._NonPortableFrontmatterError as error:
        relaxation = ("nonportable_frontmatter", error.line + 2, error.column + 1)
    except (yaml.YAMLError, RecursionError, ValueError):  # the pure scanner's chr() past U+10FFFF
        return None
    try:
        loader = local._lenient_skill_yaml_loader(yaml)
        values = yaml.load(region, Loader=loader)
    except (yaml.YAMLError, local._NonPortableFrontmatterError, RecursionError):
        return None
    if not isinstance(values, dict):
        return None
    marks = local._top_level_key_marks(yaml, loader.composed_root)
    return values, {key: (mark.line + 1, mark.column) for key, mark in marks.items()}, relaxation


def _walk(region, limits, loader):
    from dovrik_skill.loader import local

    local._walk_frontmatter_events(yaml, region, limits, None, loader=loader)


def reference_guard(text, limits):
    """The guard's refusal message over the pure parser's events, or None when it passes."""
    from dovrik_skill.loader import LoadError, local

    regions = []
    for region in (local._frontmatter_region(text), local._hermes_frontmatter_region(text)):
        if region is not None and region not in regions:
            regions.append(region)
    try:
        for region in regions:
            try:
                _walk(region, limits, yaml.BaseLoader)
                continue
            except yaml.YAMLError:
                pass
            try:
                _walk(region, limits, yaml.CSafeLoader)
            except yaml.YAMLError as error:
                if getattr(error, "problem", None) == "exceeded maximum nesting depth":
                    return f"Frontmatter exceeds depth limit ({limits.max_frontmatter_depth})"
    except LoadError as error:
        return str(error)
    return None


def _strict(text):
    from dovrik_skill.loader import LoadError, local

    try:
        frontmatter, _ = local._default_parse_frontmatter(text)
    except LoadError:
        return None
    return dict(frontmatter), frontmatter.field_locations


def _lenient(text):
    from dovrik_skill.loader import LoadError, local

    try:
        frontmatter, _ = local._lenient_parse_frontmatter(text)
    except LoadError:
        return None
    return dict(frontmatter), frontmatter.field_locations, frontmatter.relaxation


def _validated_values(text):
    """The frontmatter a default provider validates, or None when it refuses the text."""
    from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider

    try:
        validated = LocalSkillProvider()._validate_skill_md(
            text, corpus.REF, LoadLimits(), None, deferred_ref_warning=False)
    except LoadError:
        return None
    return validated[0]


def _guard(text, limits):
    from dovrik_skill.loader import LoadError, local

    try:
        local._reject_unbounded_frontmatter_structure(text, limits)
    except LoadError as error:
        return str(error)
    return None


def compare(text):
    """The disagreements between the package and the reference on `text`."""
    from dovrik_skill.loader import LoadLimits

    found = []
    expected, actual = reference_strict(text), _strict(text)
    if expected is not None and (actual is None or actual[0] != expected[0] or actual[1] != expected[1]):
        found.append(("strict", expected, actual))
    if expected is None and actual is not None:
        found.append(("strict", None, actual))
    lenient_expected, lenient_actual = reference_lenient(text), _lenient(text)
    if lenient_expected != lenient_actual:
        found.append(("lenient", lenient_expected, lenient_actual))
    if lenient_expected is not None:
        expected = lenient_expected
        validated = _validated_values(text)
        if validated is not None and validated != expected[0]:
            found.append(("validated", expected[0], validated))
    for limits in (LoadLimits(), LoadLimits(**TIGHT)):
        expected, actual = reference_guard(text, limits), _guard(text, limits)
        if expected != actual:
            found.append(("guard", expected, actual))
    return found


def cases(seed, count):
    """`count` seeded documents: generated ones, a third mutated, and mutations of the table."""
    rng = random.Random(seed)
    table = list(corpus.table().values())
    generated = corpus.generated(seed, count)
    for index, text in enumerate(generated.values()):
        if index % 4 == 3:
            text = corpus.mutate(rng, rng.choice(table))
        yield text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    failures = 0
    for index, text in enumerate(cases(options.seed, options.cases)):
        found = compare(text)
        if found:
            failures += 1
            print(f"case {index}: {text!r}\n  {found}")
        if index and index % 5000 == 0:
            print(f"{index} cases, {failures} disagreements", file=sys.stderr)
    print(f"{options.cases} cases, {failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
