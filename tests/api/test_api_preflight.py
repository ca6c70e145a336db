"""Pre-flight composition: loader diagnostics, the failure mapping, and every
composition failure turned into the run_started + terminal error + result
stream; MissingModelError and cancellation as exceptions."""

import asyncio
import logging
import sys

import pytest

from api_fakes import FakeWorkspace, RecordingSink, ScriptedModel, collect, request, spec, text_reply
from dovrik_skill import api
from dovrik_skill.executor import SkillError, TerminalStatus
from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider, SkillLocatorData


@pytest.mark.parametrize(
    "value, expected",
    [("oversize", "oversize"), ("skill_not_found", "skill_not_found"), ("OVERSIZE", "provider_error"),
     (None, "provider_error"), (3, "provider_error"), ("mine", "provider_error")],
)
def test_loader_error_code_vets_exactly(value, expected):
    assert api._loader_error_code(value) == expected


@pytest.mark.parametrize(
    "code, expected",
    [("missing_file", "skill_not_found"), ("skill_not_found", "skill_not_found"),
     ("not_a_directory", "skill_invalid"), ("provider_error", "skill_invalid"),
     ("cancelled", "skill_invalid")],
)
def test_public_skill_error_code(code, expected):
    assert api._public_skill_error_code(code) == expected


@pytest.mark.parametrize(
    "line, column, expected",
    [(0, 3, {"loader_code": "missing_file", "column": 3}),
     (True, 2.0, {"loader_code": "missing_file"}),
     (-1, None, {"loader_code": "missing_file"}),
     (4, 5, {"loader_code": "missing_file", "line": 4, "column": 5})],
)
def test_loader_error_details_keep_only_positive_integer_locations(line, column, expected):
    details = api._loader_error_details("missing_file", line=line, column=column)
    assert details == expected and list(details) == list(expected)


@pytest.mark.parametrize(
    "exc, status, code, message, details",
    [
        (api.SkillLoadError(code="skill_invalid", loader_code="invalid_ref"), "failed",
         "skill_invalid", "The Skill could not be loaded.", {"loader_code": "invalid_ref"}),
        (LoadError("secret parser text", code="cancelled"), "failed", "skill_invalid",
         "The Skill could not be loaded.", {"loader_code": "cancelled"}),
        (LoadError("x", code="own_code", line=2, column=0), "failed", "skill_invalid",
         "The Skill could not be loaded.", {"loader_code": "provider_error", "line": 2}),
        (api.UnregisteredCapabilitiesError(("b.tool@1", "a.tool@1")), "policy_denied",
         "capability_not_found", "The allowed capabilities are not registered: b.tool@1, a.tool@1.",
         {"capabilities": ["b.tool@1", "a.tool@1"]}),
        (api.WorkspaceUnavailableError(), "policy_denied", "workspace_unavailable",
         "A workspace backend is required.", {}),
        (api.UnsupportedModelProviderError("no route"), "failed", "provider_unavailable",
         "no route", {}),
        (ValueError("private detail"), "failed", "internal_error",
         "The Dovrik Skill run failed unexpectedly.", {}),
    ],
)
def test_preflight_failure_mapping(exc, status, code, message, details):
    got_status, error = api.DovrikSkillClient._preflight_failure(exc)
    assert got_status is TerminalStatus(status)
    assert isinstance(error, SkillError)
    assert (error.code, error.message, error.retryable) == (code, message, False)
    assert error.to_wire()["details"] == details


def test_composition_error_texts():
    assert str(api.WorkspaceUnavailableError()) == (
        "A workspace backend is required for built-in workspace capabilities.")
    assert str(api.MissingModelError()) == (
        "OPENAI_API_KEY is required when no explicit model runtime is injected.")
    error = api.SkillLoadError(code="skill_not_found", loader_code="missing_file", line=1)
    assert (str(error), error.code, error.loader_code, error.line, error.column) == (
        "The Skill could not be loaded.", "skill_not_found", "missing_file", 1, None)
    assert isinstance(api.UnregisteredCapabilitiesError(()), LookupError)


# ------------------------------------------------------------ client streams

class Provider:
    """An injected provider returning a fixed outcome, synchronously or not."""

    def __init__(self, outcome, *, asynchronous=False):
        self.outcome, self.asynchronous, self.calls = outcome, asynchronous, []

    def load(self, locator, limits):
        self.calls.append((locator, limits))

        def produce():
            if isinstance(self.outcome, BaseException):
                raise self.outcome
            return self.outcome

        if self.asynchronous:
            async def later():
                return produce()
            return later()
        return produce()


def locator_for(root, ref):
    return SkillLocatorData(root.as_uri(), ref)


async def run_failure(skills_root, deps, **changes):
    items = await collect(api.DovrikSkillClient(deps).run(request(skills_root, **changes)))
    assert len(items) == 3, items
    started, terminal, result = items
    assert (started.sequence, started.type, started.terminal) == (1, "dovrik_skill.run_started", False)
    assert (terminal.sequence, terminal.type, terminal.terminal) == (2, "dovrik_skill.error", True)
    assert dict(started.value) == {"model_id": changes.get("model_id", "openai/test-model")}
    for event in (started, terminal):
        assert event.request_id == "run-1"
        assert event.to_wire()["metadata"] == {"correlation_id": "corr-1", "caller_kind": "direct",
                                               "skill_ref": changes.get("skill_ref", "demo-skill")}
    assert terminal.to_wire()["value"]["result"] == result.to_wire()
    assert result.output_text is None and result.tool_receipts == () and result.artifacts == ()
    assert (result.turns_used, result.tool_calls_made) == (0, 0)
    assert [(e.kind, e.value) for e in result.evidence] == [
        ("skill_ref", changes.get("skill_ref", "demo-skill"))]
    assert result.elapsed_ms >= 0
    return result


def outcome(result):
    return str(result.status.value), result.error.code, result.error.to_wire()["details"]


async def test_provider_failures(skills_root, caplog):
    caplog.set_level(logging.ERROR, logger="dovrik_skill.api")
    model = ScriptedModel(text_reply())
    cases = [
        (Provider(LoadError("hidden", code="missing_file", line=3, column=0)),
         ("failed", "skill_not_found", {"loader_code": "missing_file", "line": 3}),
         "Skill provider failed for ref demo-skill with loader code 'missing_file'"),
        (Provider(RuntimeError("no code here"), asynchronous=True),
         ("failed", "skill_invalid", {"loader_code": "provider_error"}),
         "Skill provider failed for ref demo-skill with loader code 'provider_error'"),
        (Provider({"ref": "demo-skill"}),
         ("failed", "skill_invalid", {"loader_code": "invalid_document"}),
         "Skill provider returned an invalid document type for ref demo-skill"),
    ]
    for provider, expected, record in cases:
        caplog.clear()
        result = await run_failure(skills_root, api.PublicDependencies(provider=provider, model=model))
        assert outcome(result) == expected
        assert [r.getMessage() for r in caplog.records] == [record]
        assert "hidden" not in str(result.to_wire()) and "no code here" not in str(result.to_wire())
    assert model.turns == []


async def test_a_document_with_another_ref_is_refused(skills_root, caplog):
    caplog.set_level(logging.ERROR, logger="dovrik_skill.api")
    document = await LocalSkillProvider().load(locator_for(skills_root, "demo-skill"))
    deps = api.PublicDependencies(provider=Provider(document), model=ScriptedModel(text_reply()))
    (skills_root / "wanted").mkdir()
    result = await run_failure(skills_root, deps, skill_ref="wanted")
    assert outcome(result) == ("failed", "skill_invalid", {"loader_code": "invalid_ref"})
    assert caplog.records[-1].getMessage() == (
        "Skill provider returned ref demo-skill for requested ref wanted")
    assert caplog.records[-1].exc_info is None


async def test_a_missing_skill_through_the_default_provider(skills_root, no_api_key):
    # Loading comes before the model: no key, yet the load failure is reported.
    result = await run_failure(skills_root, api.PublicDependencies(), skill_ref="absent-skill")
    assert outcome(result)[:2] == ("failed", "skill_not_found")


@pytest.mark.parametrize(
    "make_deps, changes, expected",
    [
        (lambda m: api.PublicDependencies(model=m, workspace_runtime=object()), {},
         ("failed", "internal_error")),
        (lambda m: api.PublicDependencies(
            model=m, workspace_runtime=FakeWorkspace(bind_error=RuntimeError("bound elsewhere"))), {},
         ("failed", "internal_error")),
        (lambda m: api.PublicDependencies(model=m), {"allowed_tools": {"workspace.read@1"}},
         ("policy_denied", "workspace_unavailable")),
        (lambda m: api.PublicDependencies(model=m, caller_tools=(spec(),)),
         {"allowed_tools": {"demo.echo@1", "demo.none@1"}},
         ("policy_denied", "capability_not_found")),
        (lambda m: api.PublicDependencies(model=m, caller_tools=(spec(), spec())), {},
         ("failed", "internal_error")),
    ],
    ids=["no-bind-skill", "bind-refused", "workspace-without-runtime", "unregistered", "duplicate"],
)
async def test_tool_composition_failures(skills_root, make_deps, changes, expected):
    model = ScriptedModel(text_reply())
    result = await run_failure(skills_root, make_deps(model), **changes)
    assert outcome(result)[:2] == expected
    assert model.turns == []


async def test_unregistered_details_list_the_missing_ids(skills_root):
    deps = api.PublicDependencies(model=ScriptedModel(text_reply()))
    result = await run_failure(skills_root, deps, allowed_tools={"z.tool@1", "a.tool@1"})
    assert result.error.message == "The allowed capabilities are not registered: a.tool@1, z.tool@1."
    assert outcome(result)[2] == {"capabilities": ["a.tool@1", "z.tool@1"]}


@pytest.mark.parametrize(
    "model_id, expected, message_end",
    [
        ("anthropic/claude", "provider_unavailable", "for 'anthropic/claude'."),
        ("OpenAI/gpt", "provider_unavailable", "for 'OpenAI/gpt'."),
    ],
)
async def test_default_model_path_refuses_other_providers(skills_root, api_key, model_id, expected,
                                                          message_end):
    result = await run_failure(skills_root, api.PublicDependencies(), model_id=model_id)
    assert outcome(result)[:2] == ("failed", expected)
    assert result.error.message.startswith(
        "The default Ostrel model runtime supports only openai/... model IDs; inject a model runtime")
    assert result.error.message.endswith(message_end)
    assert api_key not in str(result.to_wire())


async def test_an_absent_model_library_is_an_internal_error(skills_root, api_key, monkeypatch):
    monkeypatch.setitem(sys.modules, "ostrel_inference.lm_invoker", None)
    result = await run_failure(skills_root, api.PublicDependencies(), model_id="anthropic/claude")
    assert outcome(result)[:2] == ("failed", "internal_error")


@pytest.mark.parametrize("key", [None, ""])
async def test_missing_model_error_leaves_the_stream_with_no_item(skills_root, monkeypatch, key):
    if key is None:
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    else:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    sink = RecordingSink()
    stream = api.DovrikSkillClient(api.PublicDependencies(event_sink=sink)).run(request(skills_root))
    with pytest.raises(api.MissingModelError):
        await stream.__anext__()
    assert sink.seen == []
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_the_failure_stream_reaches_the_sink_before_each_event_is_yielded(skills_root):
    order = []

    def sink(wire):
        order.append(("sink", wire["sequence"]))

    deps = api.PublicDependencies(model=ScriptedModel(text_reply()), event_sink=sink)
    stream = api.DovrikSkillClient(deps).run(request(skills_root, allowed_tools={"x.tool@1"}))
    async for item in stream:
        order.append(("item", getattr(item, "sequence", "result")))
    assert order == [("sink", 1), ("item", 1), ("sink", 2), ("item", 2), ("item", "result")]


async def test_sync_and_async_providers_both_load(skills_root):
    document = await LocalSkillProvider().load(locator_for(skills_root, "demo-skill"))
    for asynchronous in (False, True):
        provider = Provider(document, asynchronous=asynchronous)
        deps = api.PublicDependencies(provider=provider, model=ScriptedModel(text_reply()))
        items = await collect(api.DovrikSkillClient(deps).run(request(skills_root)))
        assert items[-1].succeeded
        [(locator, limits)] = provider.calls
        assert (locator.source, locator.ref) == (skills_root.as_uri(), "demo-skill")
        assert limits == LoadLimits()


async def test_nothing_runs_before_the_first_item_is_asked_for(skills_root):
    provider = Provider(RuntimeError("must not load"))
    stream = api.DovrikSkillClient(api.PublicDependencies(provider=provider)).run(request(skills_root))
    await stream.aclose()
    assert provider.calls == []


async def test_cancelling_the_consumer_during_loading_yields_nothing(skills_root):
    entered = asyncio.Event()

    class Slow:
        async def load(self, locator, limits):
            entered.set()
            await asyncio.sleep(10)

    stream = api.DovrikSkillClient(api.PublicDependencies(provider=Slow())).run(request(skills_root))
    task = asyncio.ensure_future(stream.__anext__())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_a_set_token_does_not_stop_preflight(skills_root):
    token = asyncio.Event()
    token.set()
    model = ScriptedModel(text_reply())
    deps = api.PublicDependencies(model=model)
    items = await collect(api.DovrikSkillClient(deps).run(request(skills_root), cancellation_token=token))
    assert items[-2].type == "dovrik_skill.cancelled"
    assert str(items[-1].status.value) == "cancelled"
