// The relay's checks and the event-sink delivery of DovrikSkillClient: every
// executor item is order-checked, the terminal event's type must fit its
// status, the one result must equal the result its terminal event carries,
// and each event's wire form reaches the sink within the stream's deadline.
#include "dovrik_skill/api/api_internal.h"

#include "dovrik_skill/common/task_outcome.h"

#include <algorithm>

namespace dovrik::api {

namespace {

nb::handle valid_pairs() {
    static pyrt::LazyValue pairs{[] {
        nb::dict table;
        table["dovrik_skill.final_response"] = nb::frozenset(nb::make_tuple("succeeded"));
        table["dovrik_skill.cancelled"] = nb::frozenset(nb::make_tuple("cancelled"));
        table["dovrik_skill.error"] = nb::frozenset(
            nb::make_tuple("timeout", "tool_error", "failed", "model_error", "policy_denied"));
        return nb::object(table);
    }};
    return pairs.get();
}

bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

[[noreturn]] void runtime_error(const char* message) { pyrt::raise(PyExc_RuntimeError, message); }

void validate_terminal(nb::handle event) {
    nb::object value = event.attr("value");
    nb::object result_value = contains(value, nb::str("result")) ? nb::object(value[nb::str("result")])
                                                                 : nb::object(nb::dict());
    nb::object status = result_value.attr("get")("status");
    nb::object type = event.attr("type");
    nb::handle pairs = valid_pairs();
    bool valid = false;
    if (contains(pairs, type)) valid = contains(pairs[type], status);
    if (!valid) pyrt::raise(PyExc_AssertionError, "Executor emitted an invalid terminal type/status pair.");
}

nb::object validate_run_item(nb::handle cls, nb::handle item, nb::handle terminal_seen_in,
                             nb::handle result_seen_in) {
    bool terminal_seen = truthy(terminal_seen_in);
    bool result_seen = truthy(result_seen_in);
    if (is_instance(item, contract("SkillRunResultData"))) {
        if (result_seen) runtime_error("The Dovrik Skill stream emitted more than one terminal result.");
        result_seen = true;
    } else if (result_seen) {
        runtime_error("The Dovrik Skill stream emitted an item after its terminal result.");
    } else if (is_instance(item, contract("SkillEventData"))) {
        bool terminal = truthy(item.attr("terminal"));
        if (terminal_seen) {
            runtime_error(terminal ? "The Dovrik Skill stream emitted more than one terminal event."
                                   : "The Dovrik Skill stream emitted an event after its terminal event.");
        }
        if (terminal) {
            cls.attr("_validate_terminal")(item);
            terminal_seen = true;
        }
    }
    return nb::make_tuple(nb::bool_(terminal_seen), nb::bool_(result_seen));
}

nb::object validated_result(nb::handle terminal_event, nb::handle terminal_result) {
    if (terminal_event.is_none() || terminal_result.is_none())
        runtime_error("The Dovrik Skill stream ended without one terminal event and result.");
    nb::object wire = terminal_event.attr("to_wire")();
    nb::object carried = wire[nb::str("value")].attr("get")("result");
    if (!equal(carried, terminal_result.attr("to_wire")()))
        pyrt::raise(PyExc_AssertionError, "Executor terminal event and result do not match.");
    return nb::borrow(terminal_result);
}

// One delivery: an asynchronous sink is called on the loop; any other runs on
// a worker thread; an awaitable it returns is awaited on the loop.
pyrt::Coro deliver(nb::object sink, nb::object item) {
    nb::object observation;
    if (is_async_callable(sink)) {
        observation = sink(item.attr("to_wire")());
    } else {
        nb::object wire = item.attr("to_wire")();
        observation = co_await pyrt::run_in_thread(sink, nb::make_tuple(wire));
    }
    if (is_awaitable(observation)) co_await observation;
    co_return nb::none();
}

// Done callback of an abandoned delivery: takes its outcome so that a late
// failure is not reported as never retrieved.
nb::handle drop_outcome() {
    static pyrt::LazyValue callback{[] { return dovrik_skill::common::make_outcome_consumer("drop_outcome"); }};
    return callback.get();
}

// A delivery cancelled at the deadline (or with its consumer) gets one pass
// of the loop to handle that cancellation, so a sink that handles it promptly
// has finished before the stream moves on; one still running after that pass
// is left behind with its outcome dropped, also when the pass is interrupted.
pyrt::Coro settle_cancelled(nb::object delivery) {
    delivery.attr("cancel")();
    return dovrik_skill::common::give_one_pass(std::move(delivery), drop_outcome());
}

pyrt::Coro observe(nb::object self, nb::object item, nb::object started, nb::object timeout) {
    nb::object sink = self.attr("_dependencies").attr("event_sink");
    if (sink.is_none()) pyrt::raise_object(PyExc_AssertionError);
    nb::object failure;
    nb::object delivery;
    try {
        double deadline = nb::cast<double>(started) + nb::cast<double>(timeout);
        double remaining = std::max(deadline - monotonic_now(), 0.001);
        // The delivery runs as its own task behind a shield, so that at the
        // deadline (or when the consumer is cancelled) the stream decides how
        // long to wait for it: a sink that ignores its cancellation cannot
        // hold the stream.
        delivery = host("asyncio", "ensure_future")(pyrt::to_python(deliver(sink, item)));
        co_await host("asyncio", "wait_for")(host("asyncio", "shield")(delivery), remaining);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (delivery.is_valid() && !truthy(delivery.attr("done")())) {
        try {
            co_await settle_cancelled(delivery);
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
    }
    // A failing or slow sink never affects the stream.
    if (failure.is_valid() && !matches(failure, PyExc_Exception)) pyrt::raise_object(failure);
    co_return nb::none();
}

}  // namespace

void add_relay_operations(nb::dict ns) {
    ns["_observe"] = pyrt::method(
        "_observe",
        [](nb::handle self, nb::object item, nb::object started, nb::object timeout) {
            return observe(nb::borrow(self), item, started, timeout);
        },
        nb::arg("item"), nb::arg("started_monotonic"), nb::arg("timeout_seconds"));
    ns["_validate_terminal"] = pyrt::static_method(
        "_validate_terminal", [](nb::object event) { validate_terminal(event); }, nb::arg("event"));
    ns["_validate_run_item"] = pyrt::class_method(
        "_validate_run_item",
        [](nb::object cls, nb::object item, nb::object terminal_seen, nb::object result_seen) {
            return validate_run_item(cls, item, terminal_seen, result_seen);
        },
        nb::arg("cls"), nb::arg("item").none(), nb::arg("terminal_seen"), nb::arg("result_seen"));
    ns["_validated_result"] = pyrt::static_method(
        "_validated_result",
        [](nb::object terminal_event, nb::object terminal_result) {
            return validated_result(terminal_event, terminal_result);
        },
        nb::arg("terminal_event").none(), nb::arg("terminal_result").none());
}

}  // namespace dovrik::api
