// Done-callbacks for tasks whose outcome nobody awaits any more.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::common {

// A new done-callback named `name` that retrieves a finished task's outcome
// and drops it, so the loop never reports it as unretrieved. Callers keep the
// one they make in static storage.
nb::object make_outcome_consumer(const char* name);

// {task}: the one-task set that asyncio.wait takes.
nb::object single_set(nb::handle task);

// Gives `task` one pass of the loop to finish, then hands its outcome to
// `consumer`: at once when it finished within that pass, else as its done
// callback; also when the pass is itself interrupted (the awaiting task
// cancelled once more). So no outcome is left unconsumed.
pyrt::Coro give_one_pass(nb::object task, nb::handle consumer);

}  // namespace dovrik_skill::common
