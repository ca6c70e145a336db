"""Skill directories on disk for loader tests."""

import os
import pathlib
import time

from dovrik_skill.loader import SkillLocatorData


def skill_md(name, description="A test skill.", body="Follow the steps.", extra=""):
    return f"---\nname: {name}\ndescription: {description}\n{extra}---\n\n{body}\n"


def write_skill(root, name, *, text=None, files=None, description="A test skill."):
    """Creates root/name with a portable SKILL.md and `files` ({relative path: bytes or str})."""
    directory = pathlib.Path(root) / name
    directory.mkdir(parents=True, exist_ok=True)
    content = skill_md(name, description) if text is None else text
    (directory / "SKILL.md").write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    for relative, data in (files or {}).items():
        target = directory / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return directory


def locator(root, ref):
    return SkillLocatorData(pathlib.Path(root).as_uri(), ref)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def threads_besides_hashing():
    """The process's threads other than the loader's hashing threads. One of
    those that has just ended idle is still counted for a moment."""
    from dovrik_skill.loader import local

    hashing = local._hashing_pool_state()[0]
    return len(os.listdir("/proc/self/task")) - hashing


def settles(condition, timeout=10.0):
    """Whether `condition()` comes to hold within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
