"""Fixtures of the public API tests."""

import pytest

from support.skill_trees import write_skill


@pytest.fixture
def skills_root(tmp_path):
    root = tmp_path / "skills"
    write_skill(root, "demo-skill")
    return root
