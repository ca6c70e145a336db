// DovrikSkillClient: the explicitly composed entry point. Its run stream
// composes the run before it starts, reports a composition failure as a short
// terminal stream, and otherwise relays the executor's stream, verified and
// mirrored to the event sink, with the one result yielded last.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

// Wall-clock time is used only to stamp events. Durations and deadlines go through
// monotonic_now(), because the wall clock can jump while a run is in progress.
nb::object wall_now() { return host("time", "time")(); }

bool has_sink(nb::handle self) {
    return !self.attr("_dependencies").attr("event_sink").is_none();
}

nb::object executor_request(nb::handle request, nb::handle skill) {
    nb::object instructions = request.attr("instructions");
    // Instructions on the request win. Both None and an empty string count as absent and fall back
    // to the loaded skill's own text.
    if (!truthy(instructions)) instructions = skill.attr("instructions");
    nb::object metadata = nb::borrow(contract("EventMetadata"))(
        request.attr("correlation_id"), request.attr("caller_kind"), skill.attr("ref"));
    return nb::borrow(contract("SkillRunRequestData"))(
        "request_id"_a = request.attr("request_id"), "query"_a = request.attr("query"),
        "skill_ref"_a = skill.attr("ref"), "allowed_tools"_a = request.attr("allowed_tools"),
        "instructions"_a = instructions, "model_id"_a = request.attr("model_id"),
        "limits"_a = request.attr("limits"), "metadata"_a = metadata,
        "workspace_policy"_a = workspace_policy_wire(request.attr("workspace_policy")));
}

nb::object client_event(nb::handle request, int sequence, const char* type, bool terminal,
                        nb::handle value, nb::handle metadata) {
    return nb::borrow(contract("SkillEventData"))(
        "request_id"_a = request.attr("request_id"), "sequence"_a = sequence, "type"_a = type,
        "terminal"_a = terminal, "value"_a = value, "timestamp"_a = wall_now(),
        "metadata"_a = metadata);
}

bool is_stop_async_iteration(const nb::python_error& error) {
    return error.matches(PyExc_StopAsyncIteration);
}

pyrt::AsyncGen run_stream(nb::object self, nb::object request, nb::object token) {
    // Read before composition begins, so the time spent loading the skill counts against the sink
    // deadline that _observe derives as start plus timeout. With a start of 100.0, a timeout of 30
    // and 4 seconds of composition, 26 seconds remain for the first delivery.
    const double started = monotonic_now();
    const nb::object started_value = nb::float_(started);
    // Built from the request's ref because a failed load leaves no skill to ask.
    // executor_request() builds its own metadata from the loaded skill's ref instead.
    nb::object metadata = nb::borrow(contract("EventMetadata"))(
        request.attr("correlation_id"), request.attr("caller_kind"), request.attr("skill_ref"));

    // The exception is kept as an object and handled after the try block, since C++ does not allow
    // co_await or co_yield inside a catch handler.
    nb::object skill, tools, model, failure;
    try {
        skill = co_await self.attr("_load_skill")(request);
        tools = self.attr("_build_tools")(request, skill);
        model = co_await self.attr("_build_model")(request);
        // The returned schemas are dropped. The call is made for its checks: it raises when an
        // allowed capability has no owner or when IDs or names collide, so such a run ends here,
        // before an executor exists.
        tools.attr("schemas")(request.attr("allowed_tools"));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }

    if (failure.is_valid()) {
        // Cancellation, exceptions outside the Exception hierarchy and a missing model
        // configuration are raised to the consumer. Other composition failures become the
        // two-event stream below.
        if (pyrt::is_cancelled_error(failure) || !matches(failure, PyExc_Exception) ||
            matches(failure, state().missing_model_error))
            pyrt::raise_object(failure);
        // The pre-flight failure stream: run started, terminal error, result.
        nb::object outcome = self.attr("_preflight_failure")(failure);
        // outcome is a pair: item 0 is the status and item 1 the error placed in the result.
        nb::object result =
            self.attr("_result")(request, outcome[0], started_value, "error"_a = outcome[1]);
        nb::dict started_value_map;
        started_value_map["model_id"] = request.attr("model_id");
        nb::object run_started =
            client_event(request, 1, kRunStarted, false, started_value_map, metadata);
        nb::dict terminal_value;
        terminal_value["result"] = result.attr("to_wire")();
        nb::object terminal = client_event(request, 2, kErrorEvent, true, terminal_value, metadata);
        // This hand-built event passes the same type and status check that _validate_run_item
        // applies to the executor's terminal events.
        self.attr("_validate_terminal")(terminal);
        nb::object timeout = request.attr("limits").attr("timeout_seconds");
        // The sink is served before the consumer gets the event, so a consumer that stops reading
        // after an event has not kept it from the sink. The has_sink() guard is required, as
        // _observe raises AssertionError when there is no sink.
        if (has_sink(self)) co_await self.attr("_observe")(run_started, started_value, timeout);
        co_yield run_started;
        if (has_sink(self)) co_await self.attr("_observe")(terminal, started_value, timeout);
        co_yield terminal;
        co_yield result;
        co_return;
    }

    // Hand-off: outside the guard, so a failure here reaches the consumer as it is.
    nb::object run_request = executor_request(request, skill);
    nb::object executor = nb::handle(state().module).attr("SkillExecutor")(model, tools);
    nb::object stream = executor.attr("run")(run_request, "cancellation_token"_a = token);
    bool terminal_seen = false;
    bool result_seen = false;
    nb::object terminal_event = nb::none();
    nb::object terminal_result = nb::none();
    nb::object timeout = request.attr("limits").attr("timeout_seconds");

    // The relay runs in a closing context: whatever leaves it closes the
    // executor's stream first (its last step runs the tool clean-up).
    nb::object relay_failure;
    try {
        while (true) {
            nb::object item;
            bool exhausted = false;
            // The inner try separates the normal end of the stream from a failure.
            // StopAsyncIteration only sets a flag, while other exceptions are rethrown to the
            // outer handler and kept for after the close.
            try {
                item = co_await stream.attr("__anext__")();
            } catch (nb::python_error& error) {
                if (!is_stop_async_iteration(error)) throw;
                exhausted = true;
            }
            if (exhausted) break;
            // The check runs before the item is observed or yielded, so a misplaced item reaches
            // neither the sink nor the consumer. It keeps no state itself: the two flags go in and
            // their updated values come back.
            nb::object flags = self.attr("_validate_run_item")(item, nb::bool_(terminal_seen),
                                                               nb::bool_(result_seen));
            terminal_seen = truthy(flags[0]);
            result_seen = truthy(flags[1]);
            if (!is_instance(item, contract("SkillEventData"))) {
                // The result is held back and reading goes on. A further item would then be
                // rejected by the check, and the result is yielded only once the stream has ended
                // and been closed.
                terminal_result = item;
                continue;
            }
            if (truthy(item.attr("terminal"))) terminal_event = item;
            if (has_sink(self)) co_await self.attr("_observe")(item, started_value, timeout);
            co_yield item;
        }
    } catch (...) {
        relay_failure = pyrt::current_exception_object();
    }
    co_await stream.attr("aclose")();
    if (relay_failure.is_valid()) pyrt::raise_object(relay_failure);
    // Reached only after a clean end of the stream. It raises if the terminal event or the result
    // is missing, or if the two disagree.
    co_yield self.attr("_validated_result")(terminal_event, terminal_result);
}

nb::dict client_namespace() {
    nb::dict ns;
    ns["__doc__"] = "Explicitly composed async entry point for one bounded Dovrik Skill run.";
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::object dependencies) {
            nb::setattr(self, "_dependencies", dependencies);
        },
        nb::arg("dependencies").none());
    ns["run"] = pyrt::method(
        "run",
        [](nb::handle self, nb::object request, nb::object token) {
            return run_stream(nb::borrow(self), request, token);
        },
        nb::arg("request").none(), nb::kw_only(), nb::arg("cancellation_token").none() = nb::none());
    add_relay_operations(ns);
    add_preflight_operations(ns);
    // Present the operations in their declaration order.
    nb::dict ordered;
    // This list decides what the class contains. An operation added to ns but not named here is
    // dropped, and a name listed here without an entry in ns raises KeyError during installation.
    for (const char* name : {"__doc__", "__init__", "run", "_observe", "_preflight_failure", "_result",
                             "_validate_terminal", "_validate_run_item", "_validated_result",
                             "_load_skill", "_build_tools", "_build_model"})
        ordered[name] = ns[name];
    return ordered;
}

}  // namespace

void install_client(nb::module_ m) {
    nb::object client =
        pyrt::make_class(kModule, "DovrikSkillClient", nb::make_tuple(), client_namespace());
    // The state keeps a raw pointer, so the extra reference is what keeps the class alive
    // independently of the module attribute.
    state().client = client.inc_ref().ptr();
    m.attr("DovrikSkillClient") = client;
}

}  // namespace dovrik::api
