// Worker-thread loading with cancellation (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

// Runs `fn(*args, cancel_event=event)` on the loop's thread offloading and
// returns its outcome. When the awaiting task is cancelled it sets the event,
// waits until the worker has returned, discards the worker's outcome and
// raises the cancellation.
pyrt::Coro run_in_thread_cancellable(nb::object fn, nb::tuple args);

}  // namespace dovrik_skill::loader::local
