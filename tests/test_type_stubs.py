"""The type stubs shipped with the extension: installed, harmless at run time, true."""

import ast
import importlib
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import dovrik_skill

REPO = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = pathlib.Path(dovrik_skill.__file__).parent

STUBS = [
    "__init__.pyi",
    "api.pyi",
    "metadata.pyi",
    "adapters/__init__.pyi",
    "adapters/ostrel.pyi",
    "executor/__init__.pyi",
    "executor/contracts.pyi",
    "executor/engine.pyi",
    "loader/__init__.pyi",
    "loader/contracts.pyi",
    "loader/hermes.pyi",
    "loader/local.pyi",
    "loader/result.pyi",
    "loader/summaries.pyi",
    "workspace/__init__.pyi",
    "workspace/contracts.pyi",
    "workspace/runtime.pyi",
]


def run_tool(args, cwd, env=None, check=True):
    completed = subprocess.run(
        [sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True
    )
    if check:
        assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed


def test_the_installed_package_holds_the_stubs_beside_the_extension():
    shipped = sorted(
        path.relative_to(PACKAGE).as_posix()
        for path in PACKAGE.rglob("*")
        if path.suffix == ".pyi" or path.name == "py.typed"
    )
    assert shipped == sorted([*STUBS, "py.typed"])
    assert not list(PACKAGE.rglob("*.py")), "the package ships no Python source"


def test_python_files_in_the_stub_folders_are_never_imported(tmp_path):
    # A copy of the installed package with Python files planted where only
    # stubs belong: the compiled sub-modules must still be the ones served,
    # and a name the extension does not know must still be refused.
    shutil.copytree(PACKAGE, tmp_path / "dovrik_skill")
    for planted in ["executor/__init__.py", "executor/stray.py", "loader/contracts.py",
                    "workspace/__init__.py", "adapters/ostrel.py"]:
        (tmp_path / "dovrik_skill" / planted).write_text("raise SystemExit('planted file ran')\n")
    probe = textwrap.dedent("""
        import importlib, sys
        import dovrik_skill
        for name in ["dovrik_skill.executor", "dovrik_skill.loader.contracts",
                     "dovrik_skill.workspace", "dovrik_skill.adapters.ostrel"]:
            module = importlib.import_module(name)
            assert type(module.__spec__.loader).__name__ == "_SubmoduleFinder", name
            assert getattr(module, "__file__", None) is None, name
        try:
            import dovrik_skill.executor.stray
        except ModuleNotFoundError as error:
            print("refused", error.name)
        print(dovrik_skill.__file__.startswith(sys.argv[1]))
    """)
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    out = run_tool(["-c", probe, str(tmp_path)], cwd=tmp_path, env=env).stdout.split()
    assert out == ["refused", "dovrik_skill.executor.stray", "True"]


def test_stubtest_finds_the_stubs_true_to_the_running_module(tmp_path):
    run_tool(
        ["-m", "mypy.stubtest", "dovrik_skill", "--allowlist", str(REPO / "stubtest-allowlist.txt")],
        cwd=tmp_path,
    )


def stubbed_functions():
    """(module, qualified name, ast signature) of every function in the stubs."""
    for stub in STUBS:
        module = "dovrik_skill." + stub.removesuffix(".pyi").removesuffix("/__init__").replace("/", ".")
        module = module.removesuffix(".__init__")
        tree = ast.parse((PACKAGE / stub).read_text())
        for node in tree.body:
            members = node.body if isinstance(node, ast.ClassDef) else [node]
            for member in members:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)) and not any(
                    getattr(d, "id", None) == "property" for d in member.decorator_list
                ):
                    owner = f"{node.name}." if isinstance(node, ast.ClassDef) else ""
                    yield module, owner + member.name, member.args


def runtime_object(module, qualified):
    runtime = importlib.import_module(module)
    for part in qualified.split("."):
        runtime = getattr(runtime, part)
    return runtime


# Their defaults are objects (the default primitive factory), which a
# compiled function's text signature cannot carry, so the host cannot inspect
# these two and the stub checker passes over their parameters.
UNINSPECTABLE = {
    "dovrik_skill.workspace.runtime.SandboxedWorkspaceRuntime.__init__",
    "dovrik_skill.workspace.runtime.lazy_workspace_tool_runtime",
}


def test_the_stub_checker_sees_every_other_compiled_signature():
    # The stub checker compares parameters it reads with inspect.signature:
    # every stubbed function but the two above must offer one.
    unseen = set()
    for module, qualified, _ in stubbed_functions():
        runtime = runtime_object(module, qualified)
        try:
            inspect.signature(runtime)
        except ValueError:
            unseen.add(f"{module}.{qualified}")
    assert unseen == UNINSPECTABLE


def test_the_uninspectable_signatures_take_the_stubs_parameters():
    # With no signature to read, call each one with every parameter its stub
    # names, by keyword, and once with them all by position, which its
    # keyword-only ones refuse: a renamed, dropped or re-kinded parameter
    # fails here.
    values = {"backend": lambda: None, "backend_factory": lambda: None,
              "primitive_factory": lambda: (None, None)}
    checked = set()
    for module, qualified, arguments in stubbed_functions():
        if f"{module}.{qualified}" not in UNINSPECTABLE:
            continue
        runtime = runtime_object(module, qualified.removesuffix(".__init__"))
        names = [a.arg for a in [*arguments.args, *arguments.kwonlyargs] if a.arg != "self"]
        runtime(**{name: values.get(name) for name in names})
        with pytest.raises(TypeError):
            runtime(*(values.get(name) for name in names))
        checked.add(f"{module}.{qualified}")
    assert checked == UNINSPECTABLE


MISUSES = """\
import pathlib

from dovrik_skill import DovrikSkill, LocalSkillProvider, PublicDependencies, SkillLocatorData
from dovrik_skill.executor import ModelReplyData, RunLimits, SkillRunResultData


class WrongModel:
    async def complete(self, messages: str, *, model_id: str, timeout: float) -> str:
        return messages


async def misuse(result: SkillRunResultData) -> None:
    ModelReplyData(text=1)  # E: arg-type
    PublicDependencies(model=WrongModel())  # E: arg-type
    DovrikSkill.run(skill=pathlib.Path("."), query=1)  # E: arg-type
    name: int = (await LocalSkillProvider().load(SkillLocatorData("file:///s", "x"))).name  # E: assignment
    result.turns_used = 2  # E: misc
    RunLimits(max_turns="8")  # E: arg-type
    for item in DovrikSkill.run(skill="s", query="q"):  # E: attr-defined
        pass
"""


def test_mypy_strict_accepts_the_examples_and_rejects_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSES)
    common = ["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
              "--no-error-summary", "--show-error-codes"]
    run_tool([*common, str(REPO / "examples")], cwd=tmp_path)

    # Each misuse is reported on its own line with its own error code, and
    # nothing else is reported.
    completed = run_tool([*common, str(misuse)], cwd=tmp_path, check=False)
    reported = {}
    for line in completed.stdout.splitlines():
        if ": error: " in line:
            number = int(line.split(":")[1])
            reported.setdefault(number, set()).add(line.rsplit("[", 1)[1].rstrip("]"))
    expected = {
        number: line.rsplit("# E: ", 1)[1]
        for number, line in enumerate(MISUSES.splitlines(), start=1)
        if "# E: " in line
    }
    assert set(reported) == set(expected), completed.stdout
    for number, code in expected.items():
        assert code in reported[number], completed.stdout


def test_the_typed_example_runs_the_main_road():
    # The stand-in Ostrel library answers every model turn without a network.
    env = {**os.environ, "PYTHONPATH": str(REPO / "tests" / "support"),
           "OPENAI_API_KEY": "sk-example"}
    out = run_tool(
        [str(REPO / "examples" / "typed_run.py"),
         str(REPO / "examples" / "skills" / "release-notes"), "Draft the notes."],
        cwd=REPO, env=env,
    ).stdout
    assert "loaded 'release-notes'" in out
    assert out.count("dovrik_skill.final_response (terminal)") == 2
