// Blocking work on the running loop's thread offloading.
#pragma once

namespace pyrt {

// `asyncio.to_thread(callable, *args, **kwargs)`: an awaitable that runs
// `callable` on a worker thread of the running loop's default executor, in a
// copy of the current context. The worker holds the GIL when it calls
// `callable`; C++ work inside it releases the GIL around system calls with
// nb::gil_scoped_release.
nb::object run_in_thread(nb::handle callable, nb::tuple args = nb::tuple(),
                         nb::dict kwargs = nb::dict());

}  // namespace pyrt
