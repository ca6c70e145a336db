"""Every function and method the package binds is a builtin function of the
host: its `__doc__` is its own documentation text (or none), never a rendered
signature line, and its Python parameters are reachable through `inspect`."""

import importlib
import inspect
import re
import sys
import types

import pytest

import dovrik_skill

MODULES = [
    "dovrik_skill",
    "dovrik_skill._bridge_probe",
    "dovrik_skill._vendor",
    "dovrik_skill._vendor.hermes",
    "dovrik_skill._vendor.hermes.skill_metadata",
    "dovrik_skill.adapters",
    "dovrik_skill.adapters.ostrel",
    "dovrik_skill.api",
    "dovrik_skill.executor",
    "dovrik_skill.executor.contracts",
    "dovrik_skill.executor.engine",
    "dovrik_skill.loader",
    "dovrik_skill.loader.contracts",
    "dovrik_skill.loader.hermes",
    "dovrik_skill.loader.local",
    "dovrik_skill.loader.result",
    "dovrik_skill.loader.summaries",
    "dovrik_skill.metadata",
    "dovrik_skill.workspace",
    "dovrik_skill.workspace.contracts",
    "dovrik_skill.workspace.runtime",
]

# Defaults that are objects, not literals: a text signature cannot carry them.
WITHOUT_SIGNATURE = {
    "dovrik_skill.loader.summaries._hash_comment_summary",  # a compiled pattern
    "dovrik_skill.workspace.runtime.lazy_workspace_tool_runtime",  # a factory function
    "dovrik_skill.workspace.runtime.SandboxedWorkspaceRuntime.__init__",
}

SIGNATURE_LINE = re.compile(r"^[\w.]+\(.*\)")


def _function_of(member):
    if isinstance(member, (staticmethod, classmethod)):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    if type(member).__name__ == "instancemethod":
        return member.__func__
    return member


def _bound_callables():
    """(path, callable) for every function of a module and every method,
    static or class method and property getter of its classes that the
    package binds (functions the host generates, such as a dataclass's
    `__init__`, are plain Python functions and are passed over)."""
    found = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, type):
                if value.__module__ != name:
                    continue
                for member_name, member in vars(value).items():
                    function = _function_of(member)
                    if isinstance(function, types.FunctionType):
                        continue
                    if callable(function) and getattr(function, "__module__", None) == name:
                        found.setdefault(id(function), (f"{name}.{attr}.{member_name}", function))
                    elif type(function).__module__ == "nanobind":
                        found.setdefault(id(function), (f"{name}.{attr}.{member_name}", function))
            elif callable(value) and (getattr(value, "__module__", "") or "").startswith("dovrik_skill"):
                found.setdefault(id(value), (f"{value.__module__}.{attr}", value))
            elif type(value).__module__ == "nanobind":
                found.setdefault(id(value), (f"{name}.{attr}", value))
    return sorted(found.values(), key=lambda item: item[0])


def test_the_walk_covers_every_module_the_package_serves():
    for name in MODULES:
        importlib.import_module(name)
    served = {name for name in sys.modules if name == "dovrik_skill" or name.startswith("dovrik_skill.")}
    assert served == set(MODULES)


def test_every_bound_callable_is_a_builtin_with_its_own_text_and_signature():
    callables = _bound_callables()
    paths = {path for path, _ in callables}
    # the walk reaches methods, static methods and property getters of classes
    assert {"dovrik_skill.api.DovrikSkillClient._observe",
            "dovrik_skill.api.DovrikSkillClient._validate_terminal",
            "dovrik_skill.executor.contracts.SkillRunEvent.event_id"} <= paths
    faults = []
    for path, function in callables:
        if not isinstance(function, types.BuiltinFunctionType):
            faults.append((path, "is a " + type(function).__name__))
            continue
        doc = function.__doc__
        if doc is not None and (doc == "" or SIGNATURE_LINE.match(doc)):
            faults.append((path, "doc " + repr(doc[:60])))
        if path in WITHOUT_SIGNATURE:
            continue
        try:
            parameters = inspect.signature(function).parameters
        except ValueError:
            faults.append((path, "no signature"))
            continue
        unnamed = [p for p in parameters if re.fullmatch(r"arg\d*", p)]
        if unnamed:
            faults.append((path, f"unnamed parameters {unnamed}"))
    assert faults == []


def _signature(target):
    return str(inspect.signature(target))


@pytest.mark.parametrize(
    "path, signature",
    [
        # methods keep `self`; a bound method or class method drops its first parameter
        ("api.DovrikSkillClient._observe", "(self, item, started_monotonic, timeout_seconds)"),
        ("api.DovrikSkillClient.run", "(self, request, *, cancellation_token=None)"),
        ("api.DovrikSkillClient._validate_run_item", "(item, terminal_seen, result_seen)"),
        ("api.DovrikSkillClient._validate_terminal", "(event)"),
        ("executor.contracts._FrozenDict._blocked", "(self, *_args, **_kwargs)"),
        ("executor.contracts.ModelRuntimeProtocol.complete",
         "(self, messages, *, model_id, timeout, tools=None)"),
        ("loader.load_skill_result", "(provider, locator, *, limits=None, workspace_root=None)"),
        ("loader.local._warn_nonportable",
         "(ref, code, detail, *, location=(None, None), sink=None)"),
        ("loader.local._PortabilityRejector.__call__",
         "(self, message, code=Ellipsis, *, detail, field=Ellipsis)"),
        ("workspace.runtime.SandboxedWorkspaceRuntime._invalidate_session",
         "(self, session, code='workspace_operation_failed')"),
    ],
)
def test_signatures_are_the_python_ones(path, signature):
    target = dovrik_skill
    module, _, rest = path.partition(".")
    target = importlib.import_module(f"dovrik_skill.{module}")
    for part in rest.split("."):
        target = getattr(target, part)
    assert _signature(target) == signature


def test_a_bound_method_drops_self_and_still_calls_through():
    from dovrik_skill.executor import contracts

    owner = contracts.ModelCallOwnership(None)
    assert _signature(owner.revoke) == "()"
    owner.revoke()
    assert owner.active is False


@pytest.mark.parametrize(
    "path, text",
    [
        ("workspace.runtime.SandboxedWorkspaceRuntime.prepare",
         "Create and stage exactly once after the executor admits a workspace call."),
        ("workspace.runtime.SandboxedWorkspaceRuntime._refresh_file_sizes",
         "Account every path completely; ambiguity and quota excess stop all further work."),
        ("workspace.runtime.SandboxedWorkspaceRuntime._complete_text",
         "Require complete, untruncated typed control metadata before accounting."),
        ("loader.local._PortabilityRejector.__call__",
         "Handle one violation according to the active strictness mode."),
        ("executor.contracts._FrozenDict.__ior__",
         "Block the in-place union operator, another dict mutation route."),
        # no text of its own: none, as on a host function without one
        ("api.DovrikSkillClient._observe", None),
        ("executor.contracts._FrozenDict._blocked", None),
        ("workspace.lazy_workspace_tool_runtime", None),
    ],
)
def test_documented_texts(path, text):
    module, _, rest = path.partition(".")
    target = importlib.import_module(f"dovrik_skill.{module}")
    for part in rest.split("."):
        target = getattr(target, part)
    assert target.__doc__ == text


def test_functions_made_on_call_are_builtins_too():
    # The primitive pair is made on each call of its factory.
    from dovrik_skill.workspace import public_dovrik_sandbox_primitives

    write, run = public_dovrik_sandbox_primitives()
    assert [type(f) for f in (write, run)] == [types.BuiltinFunctionType] * 2
    assert _signature(write) == "(transport, *, relative_path, data, overwrite, max_bytes)"
    assert _signature(run) == "(transport, argv, **kwargs)"
    assert write.__doc__ is None and run.__doc__ is None


def test_functions_made_on_call_keep_their_own_target_however_many_live():
    # More live functions than the fixed entry points, then a round after
    # they die: each one keeps its own name, signature and target.
    import gc

    from dovrik_skill.workspace import public_dovrik_sandbox_primitives

    for _ in range(2):
        pairs = [public_dovrik_sandbox_primitives() for _ in range(700)]
        for write, run in pairs[::50]:
            assert (write.__name__, run.__name__) == ("write", "run")
            assert _signature(run) == "(transport, argv, **kwargs)"
            with pytest.raises(TypeError, match=r"^write\(\): incompatible"):
                write()
            with pytest.raises(TypeError, match=r"^run\(\): incompatible"):
                run()
        del pairs
        gc.collect()
