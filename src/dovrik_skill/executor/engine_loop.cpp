// The run loop: one bounded run as an asynchronous stream of ordered events
// followed by exactly one result.
#include "dovrik_skill/executor/engine_internal.h"

#include "dovrik_skill/executor/contracts_native.h"

#include <vector>

namespace dovrik::engine {

namespace {

// PySet_New hands back a new reference, so it is stolen and not borrowed. A null return means a
// Python error is already set, and python_error carries that error on.
nb::object new_set() {
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.is_valid()) throw nb::python_error();
    return set;
}

nb::dict message(const char* role, nb::handle content) {
    nb::dict entry;
    entry[INTERNED("role")] = role;
    entry[INTERNED("content")] = content;
    return entry;
}

// One failed receipt is enough, and an empty list gives false. The run loop asks this when the
// call budget or the turns run out, to end as TOOL_ERROR when a tool failed earlier and as plain
// FAILED otherwise.
bool any_failed(nb::handle receipts) {
    for (nb::handle receipt : receipts)
        if (!truthy(field(receipt, INTERNED("success")))) return true;
    return false;
}

nb::object unrecovered_failures() {
    return make_error("tool_failed", "The capability failures were not recovered.", true);
}

// Builds the history entry that must come before the tool messages of the same batch. Each call's
// "id" here is what tool_message later repeats as "tool_call_id", which is how the model pairs a
// call with its outcome. Arguments go through json_copy so that the history has its own copy.
nb::object assistant_message(nb::handle text, nb::handle calls) {
    nb::list entries;
    for (nb::handle call : calls) {
        nb::dict entry;
        entry[INTERNED("id")] = field(call, INTERNED("call_id"));
        entry[INTERNED("name")] = field(call, INTERNED("name"));
        entry[INTERNED("arguments")] = json_copy(field(call, INTERNED("arguments")));
        entries.append(entry);
    }
    nb::dict entry;
    entry[INTERNED("role")] = INTERNED("assistant");
    // A reply that only asks for tools may have no text. Both None and empty text become "", so
    // the content is a string in that case too.
    entry[INTERNED("content")] = (text.is_none() || !truthy(text)) ? nb::object(nb::str("")) : nb::borrow(text);
    entry[INTERNED("tool_calls")] = entries;
    return entry;
}

// Gives the model the outcome of one call. Only success, output, error and the truncation flag go
// into the JSON body; provenance and duration stay in the receipt and are not shown to the model.
nb::object tool_message(nb::handle receipt) {
    nb::dict body;
    body[INTERNED("success")] = field(receipt, INTERNED("success"));
    body[INTERNED("output")] = field(receipt, INTERNED("output"));
    nb::object error = field(receipt, INTERNED("error"));
    // wire_form is called only for a real error object; a receipt without one writes None.
    body[INTERNED("error")] = error.is_none() ? nb::none() : nb::object(wire_form(error));
    body[INTERNED("output_truncated")] = field(receipt, INTERNED("output_truncated"));
    nb::dict entry;
    entry[INTERNED("role")] = INTERNED("tool");
    entry[INTERNED("content")] = tool_message_json(body);
    entry[INTERNED("name")] = field(receipt, INTERNED("name"));
    entry[INTERNED("tool_call_id")] = field(receipt, INTERNED("call_id"));
    return entry;
}

}  // namespace

// Elapsed time comes from the monotonic clock, so a change of the wall clock cannot distort it: a
// start at 10.0 and a reading of 10.25 give 250.0 ms. The receipts list is turned into a tuple, so
// appending to the list later does not change a finished result.
nb::object build_result(nb::handle request, nb::handle status, nb::handle receipts,
                        nb::handle turns, nb::handle calls, double started_monotonic,
                        nb::handle output_text, nb::handle error) {
    nb::object evidence =
        CACHED(contract("EvidenceData"))("skill_ref", request.attr(INTERNED("skill_ref")));
    double elapsed_ms = (monotonic_now() - started_monotonic) * 1000.0;
    return CACHED(contract("SkillRunResultData"))(
        "request_id"_a = field(request, INTERNED("request_id")), "status"_a = status,
        "output_text"_a = output_text, "tool_receipts"_a = nb::tuple(receipts),
        "evidence"_a = nb::make_tuple(evidence), "turns_used"_a = turns,
        "tool_calls_made"_a = calls, "elapsed_ms"_a = nb::float_(elapsed_ms), "error"_a = error);
}

nb::object build_event(nb::handle request, nb::handle sequence, nb::handle event_type,
                       nb::handle terminal, nb::handle value, nb::handle timestamp,
                       nb::handle metadata, bool value_frozen) {
    nb::object request_id = field(request, INTERNED("request_id"));
    // The values are passed by position, so their order must stay in step with the fields of
    // SkillEventData.
    return make_record(CACHED(contract("SkillEventData")),
                       {request_id, sequence, event_type, terminal, value, timestamp, metadata},
                       value_frozen);
}

namespace {

// The event type's text, made once per type.
nb::handle event_type_text(const char* type) {
    // These tests compare pointers, not characters, so they match only when the caller passes the
    // same constant. Any other pointer falls through to interned(), which finds the name by its
    // text; a missed match costs a lookup but gives the same kind of value.
    if (type == TOOL_CALL) return INTERNED(TOOL_CALL);
    if (type == TOOL_RESULT) return INTERNED(TOOL_RESULT);
    if (type == FINAL_RESPONSE) return INTERNED(FINAL_RESPONSE);
    if (type == ERROR) return INTERNED(ERROR);
    if (type == CANCELLED) return INTERNED(CANCELLED);
    return interned(type);
}

}  // namespace

// The guarded region does the work and leaves by a result or by an exception kept in `caught`. The
// part after it turns that exception into a status, an error and a terminal event type. The tail
// then builds the result if there is none yet, cleans up if that was not tried, and yields the
// terminal event and the result. Direct cancellation and early closing skip the tail and raise
// again.
pyrt::AsyncGen run_stream(nb::object model, nb::object tools, nb::object request,
                          nb::object token) {
    const Vocabulary& v = vocab();

    // Set-up, at the first request for an item.
    nb::object run_owner = nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    // Two clocks are read at the start: the monotonic one for the deadline and elapsed time, the
    // wall clock for the timestamp of the first event.
    const double started = monotonic_now();
    const double started_epoch = wall_now();
    long long sequence = 0;
    nb::list receipts;
    long long call_count = 0;
    long long turns_used = 0;
    // Set just before each wait on cleanup, not after it, so a cleanup that throws or is
    // interrupted is not started a second time by a later path.
    bool cleanup_attempted = false;
    // These sets live outside the turn loop because they must carry over from one batch to the
    // next: the first two are handed to preflight_batch each time, observed_ids to
    // observed_call_value.
    nb::object admitted_side_effects = new_set();
    nb::object seen_call_ids = new_set();
    nb::object observed_ids = new_set();
    RunCache cache;
    // A bad request is remembered and not raised here, so the reader still gets a start event, a
    // terminal event and a result. The request is swapped for its safe_request form first, because
    // the limits and fields read below must be usable in that case too.
    nb::object request_error = validate_request(request);
    if (!request_error.is_none()) request = safe_request(request);

    const nb::object request_id = field(request, INTERNED("request_id"));
    const nb::object limits = request.attr(INTERNED("limits"));
    const double timeout_seconds = nb::cast<double>(limits.attr(INTERNED("timeout_seconds")));
    const nb::object cleanup_seconds = limits.attr(INTERNED("cleanup_seconds"));
    const nb::object max_output_bytes = limits.attr(INTERNED("max_output_bytes"));
    const long long max_turns = nb::cast<long long>(limits.attr(INTERNED("max_turns")));
    const long long max_tool_calls = nb::cast<long long>(limits.attr(INTERNED("max_tool_calls")));
    RunDeadline deadline(started, timeout_seconds);

    // value_event captures this by reference and it is still unset here. It has to be filled
    // before the first event is made.
    nb::object metadata;
    // The next event, with `value` already frozen or for the event to freeze.
    auto value_event = [&](const char* type, nb::handle value, bool frozen, bool terminal = false,
                           double timestamp = wall_now()) {
        // Counted up before use, so the first event has sequence 1 and each later one is one
        // higher, across all event types.
        ++sequence;
        return build_event(request, nb::int_(sequence), event_type_text(type),
                           nb::bool_(terminal), value,
                           nb::float_(timestamp), metadata, frozen);
    };
    // An event whose value is record.to_wire().
    auto record_event = [&](const char* type, nb::handle record) {
        EventValue made = event_value(record);
        return value_event(type, made.value, made.frozen);
    };
    // Reads the receipts and counters as they stand when it is called, so call it only after they
    // have been updated.
    auto result_of = [&](const char* status, nb::handle output_text, nb::handle error) {
        return build_result(request, terminal_status(status), receipts, nb::int_(turns_used),
                            nb::int_(call_count), started, output_text, error);
    };

    // What the guarded region ends with.
    nb::object result;          // built inside the region (success, invalid request)
    const char* terminal_type = nullptr;
    // C++ does not allow co_await or co_yield inside a catch handler. The handlers in this
    // function therefore only store the exception, and the code after them does the waiting and
    // yielding.
    nb::object caught;

    try {
        metadata = request.attr(INTERNED("metadata"));
        // A request without metadata gets a default record built from its own id and skill_ref.
        if (metadata.is_none())
            metadata = CACHED(contract("EventMetadata"))(request_id, "direct",
                                                         request.attr(INTERNED("skill_ref")));
        {
            nb::dict value;
            value[INTERNED("model_id")] = request.attr(INTERNED("model_id"));
            // Stamped with the time read at the start and not with the present time, since
            // validation has already run in between.
            co_yield value_event(RUN_STARTED, value, false, false, started_epoch);
        }

        // An invalid request reaches neither the model nor a tool. It is cleaned up and ends as
        // FAILED with zero turns and zero calls.
        if (!request_error.is_none()) {
            cleanup_attempted = true;
            co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
            result = result_of("FAILED", nb::none(), request_error);
            terminal_type = ERROR;
        } else {
            // Taken once, before the first turn. Every turn offers the model these schemas and
            // checks calls against these descriptors.
            nb::object snapshot = registry_snapshot(tools, request, &cache);
            nb::object schemas_by_id = snapshot[0];
            nb::object descriptors_by_id = snapshot[1];
            nb::list messages;
            // The history starts with the instructions and the query. Each admitted batch then
            // adds one assistant message followed by one tool message per completed call, and the
            // whole list goes to the model on the next turn.
            messages.append(message("system", request.attr(INTERNED("instructions"))));
            messages.append(message("user", request.attr(INTERNED("query"))));
            const nb::object skill_ref = request.attr(INTERNED("skill_ref"));
            const nb::object workspace_policy = field(request, INTERNED("workspace_policy"));

            for (long long turn = 1; turn <= max_turns && !result.is_valid(); ++turn) {
                raise_if_cancelled(token);
                check_deadline(started, timeout_seconds);
                // Set before the model is asked, so a turn whose model call fails or times out
                // still counts as used.
                turns_used = turn;
                nb::object reply = co_await complete_model_turn(model, messages, schemas_by_id,
                                                                started, request, token,
                                                                deadline.shared());
                if (truthy(reply.attr(INTERNED("is_empty"))))
                    raise_signal(v.terminal_failure, "MODEL_ERROR",
                                 make_error("model_empty", "The model returned an empty reply."));
                nb::object calls = reply.attr(INTERNED("tool_calls"));
                // The budget is tested for the batch as a whole. With a limit of 5 and 3 calls
                // made, a batch of 2 fits exactly, while a batch of 3 gives 6 and is refused
                // before a single call of it is announced or run.
                const long long call_total = static_cast<long long>(nb::len(calls));
                if (call_total == 0) {
                    // A reply without tool calls is the final answer, so its text must be present.
                    nb::object text = reply.attr(INTERNED("text"));
                    if (text.is_none())
                        raise_signal(v.terminal_failure, "MODEL_ERROR",
                                     make_error("model_failed",
                                                "The model adapter returned an invalid reply."));
                    // The result is built before cleanup, so its elapsed time leaves the cleanup
                    // out.
                    result = result_of("SUCCEEDED", text, nb::none());
                    cleanup_attempted = true;
                    co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
                    terminal_type = FINAL_RESPONSE;
                    break;
                }

                // The batch: budget, admission, announcements.
                if (call_count + call_total > max_tool_calls) {
                    // An earlier tool failure takes precedence over the limit: the run is then
                    // reported as TOOL_ERROR and not as an exceeded budget.
                    if (any_failed(receipts))
                        raise_signal(v.terminal_failure, "TOOL_ERROR", unrecovered_failures());
                    nb::dict details;
                    details[INTERNED("limit")] = max_tool_calls;
                    raise_signal(v.terminal_failure, "FAILED",
                                 make_error("max_tool_calls_exceeded",
                                            "The tool-call batch exceeds the remaining budget.",
                                            false, details));
                }
                nb::int_ turn_number(turn);
                // The denial is returned as a value and not raised, which lets the loop announce
                // the requested calls before it ends the run.
                nb::object admission =
                    preflight_batch(tools, calls, request, turn_number, schemas_by_id,
                                    descriptors_by_id, seen_call_ids, admitted_side_effects,
                                    &cache);
                nb::object normalized_calls = admission[0];
                nb::object denial = admission[1];
                const bool denied = !denial.is_none();
                // All values are made before the first one is yielded, so an error while making
                // one leaves the batch without announcements instead of with a few of them.
                std::vector<EventValue> observed;
                long long index = 1;
                for (nb::handle call : calls)
                    observed.push_back(observed_call_value(call, request_id, turn_number, index++,
                                                           denied, observed_ids));
                for (const EventValue& announced : observed)
                    co_yield value_event(TOOL_CALL, announced.value, announced.frozen);
                // Raised only after every call of the batch has been announced. No call of a
                // denied batch is run, and the batch does not enter the history.
                if (denied) pyrt::raise_object(denial);
                messages.append(assistant_message(reply.attr(INTERNED("text")), normalized_calls));

                // Calls run one after another in the order of the batch. Cancellation and the
                // deadline are checked again before each, since the call before may have used up
                // the time.
                for (nb::handle admitted : normalized_calls) {
                    nb::object normalized_call = nb::borrow(admitted);
                    raise_if_cancelled(token);
                    check_deadline(started, timeout_seconds);
                    // The tool gets its own copy of the arguments, so changes it makes to them do
                    // not reach the normalized call that the receipt is checked against.
                    nb::object dispatch_arguments =
                        json_copy(field(normalized_call, INTERNED("arguments")));
                    nb::object dispatch_call =
                        replace_fields(normalized_call, {{INTERNED("arguments"), dispatch_arguments}});
                    nb::object descriptor =
                        get(descriptors_by_id, field(normalized_call, INTERNED("capability_id")));
                    nb::object validated;
                    nb::object block_failure;
                    try {
                        // Worked out afresh for each call from the one start time, so later calls
                        // in a run are given less time.
                        nb::float_ remaining_timeout(remaining(started, timeout_seconds));
                        nb::object context =
                            make_record(CACHED(contract("ToolContext")), {request_id, workspace_policy,
                                                        remaining_timeout, token, run_owner});
                        nb::object outcome =
                            co_await execute_tool(tools, dispatch_call, started, request, context,
                                                  descriptor, deadline.shared());
                        // The second item of the outcome says whether the executor made the
                        // receipt itself; validate_receipt then skips the size test of the error.
                        validated = validate_receipt(outcome[0], normalized_call, skill_ref,
                                                     max_output_bytes, descriptor,
                                                     truthy(outcome[1]), &cache);
                    } catch (...) {
                        block_failure = pyrt::current_exception_object();
                    }
                    // A call that failed by exception still leaves a receipt and a TOOL_RESULT
                    // event before the run ends, so its announcement does not stay unanswered. The
                    // branches choose the receipt's error and the exception to end with; two of
                    // them raise at once without a receipt.
                    if (block_failure.is_valid()) {
                        nb::object receipt_error;
                        nb::object signal = block_failure;
                        // Only the receipt says tool_failed here. The signal stays the deadline
                        // exception, so the run itself ends with that exception's own status and
                        // error.
                        if (matches(block_failure, v.deadline_expired)) {
                            receipt_error = make_error(
                                "tool_failed",
                                "The tool call did not complete before the run deadline.", true);
                        } else if (matches(block_failure, v.terminal_failure)) {
                            // The receipt takes over the error of the failure, so the receipt and
                            // the run's result report the same cause.
                            receipt_error = field(block_failure, INTERNED("error"));
                        } else if (matches(block_failure, v.run_cancelled)) {
                            // A call cancelled before it was scheduled never started, so there is
                            // no outcome to record and the cancellation passes straight on.
                            if (!truthy(block_failure.attr(INTERNED("scheduled"))))
                                pyrt::raise_object(block_failure);
                            receipt_error =
                                make_error("tool_failed", "The capability call was cancelled.", true);
                        } else if (matches(block_failure, PyExc_Exception) &&
                                   !pyrt::is_cancelled_error(block_failure)) {
                            receipt_error = make_error("capability_output_invalid",
                                                       "The tool receipt could not be validated.");
                            // The unexpected exception is replaced by a terminal failure. Raised
                            // as it is, it would end the run as internal_error instead of
                            // TOOL_ERROR.
                            signal = make_signal(v.terminal_failure, "TOOL_ERROR", receipt_error);
                        } else {
                            pyrt::raise_object(block_failure);
                        }
                        nb::object failed =
                            failure_receipt(dispatch_call, request, descriptor, receipt_error);
                        // Recorded and counted before the yield, because the reader may close the
                        // stream there and the receipts and the count must already agree.
                        receipts.append(failed);
                        ++call_count;
                        co_yield record_event(TOOL_RESULT, failed);
                        pyrt::raise_object(signal);
                    }
                    // A validated receipt may still have success false. That does not end the run:
                    // the model is shown the error and can try something else on its next turn.
                    receipts.append(validated);
                    ++call_count;
                    co_yield record_event(TOOL_RESULT, validated);
                    messages.append(tool_message(validated));
                }
            }
            // Reached without a result when the turns ran out before a final answer came.
            if (!result.is_valid()) {
                if (any_failed(receipts))
                    raise_signal(v.terminal_failure, "TOOL_ERROR", unrecovered_failures());
                raise_signal(v.terminal_failure, "FAILED",
                             make_error("max_turns_exceeded",
                                        "The Dovrik Skill run exceeded its maximum turns.", true));
            }
        }
    } catch (...) {
        caught = pyrt::current_exception_object();
    }
    // No child is awaited past this point: nothing of the run stays on the
    // loop while the stream waits at its terminal items.
    deadline.end();

    nb::object status;
    nb::object error;
    bool unexpected = false;
    if (caught.is_valid()) {
        if (matches(caught, v.deadline_expired)) {
            status = caught.attr(INTERNED("status"));
            error = field(caught, INTERNED("error"));
            terminal_type = ERROR;
        } else if (matches(caught, v.terminal_failure)) {
            status = caught.attr(INTERNED("status"));
            error = field(caught, INTERNED("error"));
            // A terminal failure can itself carry the CANCELLED status, so the event type follows
            // the status and not the kind of exception.
            terminal_type = equal(status, terminal_status("CANCELLED")) ? CANCELLED : ERROR;
        } else if (matches(caught, v.run_cancelled)) {
            status = nb::borrow(terminal_status("CANCELLED"));
            error = make_error("run_cancelled", "The Dovrik Skill run was cancelled.", true);
            terminal_type = CANCELLED;
        } else if (pyrt::is_cancelled_error(caught)) {
            // Direct cancellation: clean up, note it, and let it through.
            if (!cleanup_attempted) {
                cleanup_attempted = true;
                co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
            }
            logger().debug("Dovrik Skill run %s was directly cancelled after cleanup", {request_id});
            // This path yields no terminal event and no result; the caller sees only the
            // cancellation.
            pyrt::raise_object(caught);
        } else if (matches(caught, PyExc_Exception)) {
            // The reader gets a fixed message, while the exception itself goes to the log in the
            // tail below.
            unexpected = true;
            status = nb::borrow(terminal_status("FAILED"));
            error = make_error("internal_error", "The Dovrik Skill run failed unexpectedly.");
            terminal_type = ERROR;
        } else {
            // Closing the stream early (GeneratorExit) or an interpreter exit.
            if (!cleanup_attempted) {
                cleanup_attempted = true;
                co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
            }
            // Nothing is yielded on this path, since a generator that is being closed must not
            // produce another item.
            pyrt::raise_object(caught);
        }
    }

    nb::object tail_failure;
    try {
        if (unexpected)
            logger().exception(caught, "Dovrik Skill run %s failed unexpectedly", {request_id});
        // Success and an invalid request have already set their result. The other endings get one
        // here, with no output text but with the receipts and counts gathered so far.
        if (!result.is_valid()) {
            result = build_result(request, status, receipts, nb::int_(turns_used),
                                  nb::int_(call_count), started, nb::none(), error);
        }
        // Cleanup comes before the terminal event, so it has been attempted by the time the reader
        // sees that event.
        if (!cleanup_attempted) {
            cleanup_attempted = true;
            co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
        }
        nb::object value = dovrik_skill::run_contracts::frozen_result_event_value(result);
        const bool frozen = value.is_valid();
        // An invalid value means that no ready frozen form exists. The result's wire form is then
        // put under "result" and left for the event to freeze.
        if (!frozen) {
            nb::dict plain;
            plain[INTERNED("result")] = wire_form(result);
            value = plain;
        }
        // The only event marked terminal. The result follows as a separate last item and has no
        // sequence number.
        co_yield value_event(terminal_type, value, frozen, true);
        co_yield result;
    } catch (...) {
        tail_failure = pyrt::current_exception_object();
    }
    if (tail_failure.is_valid()) {
        // True only when something in the tail failed before cleanup, such as building the result.
        // Cleanup is still tried once before the error goes on.
        if (!cleanup_attempted) {
            cleanup_attempted = true;
            co_await cleanup(tools, request_id, cleanup_seconds, run_owner);
        }
        pyrt::raise_object(tail_failure);
    }
}

}  // namespace dovrik::engine
