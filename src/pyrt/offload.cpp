#include "pyrt/pyrt.h"

namespace pyrt {

nb::object run_in_thread(nb::handle callable) {
    static LazyAttr get_running_loop{"asyncio", "get_running_loop"};
    return get_running_loop.get()().attr("run_in_executor")(nb::none(), callable);
}

}  // namespace pyrt
