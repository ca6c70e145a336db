// Blocking work on the running loop's thread offloading.
#pragma once

namespace pyrt {

// `asyncio.get_running_loop().run_in_executor(None, callable)`: an awaitable
// future. The worker thread holds the GIL when it calls `callable`; C++ work
// inside it releases the GIL around system calls with nb::gil_scoped_release.
nb::object run_in_thread(nb::handle callable);

}  // namespace pyrt
