import sys

import pytest

OSTREL_MODULES = (
    "ostrel_core",
    "ostrel_core.schema",
    "ostrel_core.constants",
    "ostrel_inference",
    "ostrel_inference.schema",
    "ostrel_inference.lm_invoker",
    "ostrel_inference.lm_invoker.lm_invoker",
    "ostrel_inference.lm_invoker.datasaur_lm_invoker",
)


@pytest.fixture
def library_absent(monkeypatch):
    """Makes every Ostrel module unimportable for the test."""
    for name in OSTREL_MODULES:
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
def ostrel():
    import dovrik_skill.adapters.ostrel as module

    return module
