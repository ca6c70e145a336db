// One provider turn of OstrelModelRuntime, run under its invocation lock.
#pragma once

#include "dovrik_skill/adapters/ostrel_internal.h"

namespace dovrik_skill::ostrel {

struct TurnRequest {
    nb::object messages;
    nb::object model_id;
    nb::object tools;     // model-visible schemas, or None
    nb::object deadline;  // monotonic seconds
    bool executor_owned = false;
};

// `time.monotonic() + seconds`.
nb::object monotonic_plus(nb::handle seconds);

// Steps of one turn under the lock: model and name checks, tool projection,
// saving the invoker's configuration, the guarded provider call and the
// restore. Returns the ModelReplyData.
pyrt::Coro run_turn(nb::object runtime, TurnRequest request);

// The ModelReplyData built from one provider output.
nb::object build_reply(nb::handle output, nb::handle schemas_by_name);

}  // namespace dovrik_skill::ostrel
