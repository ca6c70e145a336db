/*
 * Wraps a Python callable in an asyncio.to_thread coroutine; the callable does not start until
 * that is awaited.
 */
#include "pyrt/pyrt.h"

namespace pyrt {

nb::object run_in_thread(nb::handle callable, nb::tuple args, nb::dict kwargs) {
    static LazyAttr to_thread{"asyncio", "to_thread"};
    nb::list call_args;
    call_args.append(callable);
    for (nb::handle arg : args) call_args.append(arg);
    PyObject* awaitable =
        PyObject_Call(to_thread.get().ptr(), nb::tuple(call_args).ptr(), kwargs.ptr());
    if (!awaitable) throw nb::python_error();
    // PyObject_Call returns a new reference, so borrowing here would leak it.
    return nb::steal(awaitable);
}

}  // namespace pyrt
