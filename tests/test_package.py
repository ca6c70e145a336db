"""The package as the interpreter sees it: one extension, its sub-modules, its data."""

import importlib
import importlib.resources
import pathlib
import subprocess
import sys

import pytest

import dovrik_skill

LAYOUT = {
    "dovrik_skill.executor": True,
    "dovrik_skill.executor.contracts": False,
    "dovrik_skill.executor.engine": False,
    "dovrik_skill.loader": True,
    "dovrik_skill.loader.contracts": False,
    "dovrik_skill.loader.result": False,
    "dovrik_skill.loader.summaries": False,
    "dovrik_skill.loader.local": False,
    "dovrik_skill.loader.hermes": False,
    "dovrik_skill.metadata": False,
    "dovrik_skill.workspace": True,
    "dovrik_skill.workspace.contracts": False,
    "dovrik_skill.workspace.runtime": False,
    "dovrik_skill.adapters": True,
    "dovrik_skill.adapters.ostrel": False,
    "dovrik_skill.api": False,
}

# What `import dovrik_skill` may bring in: the root and the loader modules.
LOADED_AT_IMPORT = {
    "dovrik_skill",
    "dovrik_skill.loader",
    "dovrik_skill.loader.contracts",
    "dovrik_skill.loader.result",
    "dovrik_skill.loader.summaries",
    "dovrik_skill.loader.local",
    "dovrik_skill.loader.hermes",
}


def run_python(code):
    completed = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    return completed.stdout


def test_only_the_init_function_is_exported():
    extension = pathlib.Path(dovrik_skill.__file__)
    assert extension.name.startswith("__init__.") and extension.suffix == ".so"
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", str(extension)], capture_output=True, text=True, check=True
    ).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert exported == ["PyInit_dovrik_skill"]


def test_import_loads_only_the_loader():
    out = run_python(
        "import sys, threading, dovrik_skill\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'dovrik_skill'))\n"
        "print('yaml' in sys.modules, threading.active_count())"
    )
    modules, extra = out.strip().splitlines()
    loaded = set(eval(modules))
    assert "dovrik_skill.loader" in loaded
    assert loaded <= LOADED_AT_IMPORT
    assert extra == "False 1"  # no YAML parser yet, no thread started


@pytest.mark.parametrize("name, is_package", sorted(LAYOUT.items()))
def test_every_module_of_the_layout_imports_on_first_use(name, is_package):
    out = run_python(
        "import sys, importlib, dovrik_skill\n"
        f"name = {name!r}\n"
        "before = name in sys.modules\n"
        "module = importlib.import_module(name)\n"
        "again = importlib.import_module(name)\n"
        "print(before, module is again, module.__name__, hasattr(module, '__path__'))"
    )
    before, same, module_name, has_path = out.split()
    if name not in LOADED_AT_IMPORT:
        assert before == "False"
    assert (same, module_name, has_path) == ("True", name, str(is_package))


@pytest.mark.parametrize(
    "name", ["dovrik_skill.nothing", "dovrik_skill.executor.nothing", "dovrik_skill.contracts"]
)
def test_unknown_module_names_are_not_found(name):
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert info.value.name == name
    assert name not in sys.modules


def test_schemas_are_package_data():
    schemas = importlib.resources.files("dovrik_skill") / "contracts" / "schemas"
    names = sorted(entry.name for entry in schemas.iterdir())
    assert names == ["skill-run-request.schema.json", "tool-capability.schema.json"]
