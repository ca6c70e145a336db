// Done-callbacks for tasks whose outcome nobody awaits any more.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::common {

// A new done-callback named `name` that retrieves a finished task's outcome
// and drops it, so the loop never reports it as unretrieved. Callers keep the
// one they make in static storage.
nb::object make_outcome_consumer(const char* name);

}  // namespace dovrik_skill::common
