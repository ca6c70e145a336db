/*
 * Lets asyncio tasks that nobody awaits finish without a warning from the loop. give_one_pass
 * waits briefly on the set from single_set, then hands the task to a consumer such as
 * make_outcome_consumer builds, whose result() call marks the outcome as retrieved.
 */
#include "dovrik_skill/common/task_outcome.h"

namespace dovrik_skill::common {

nb::object make_outcome_consumer(const char* name) {
    return nb::cpp_function(
        [](nb::handle task) {
            try {
                task.attr("result")();
            } catch (...) {
                PyErr_Clear();
            }
        },
        nb::name(name));
}

nb::object single_set(nb::handle task) {
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.is_valid() || PySet_Add(set.ptr(), task.ptr()) < 0) throw nb::python_error();
    return set;
}

pyrt::Coro give_one_pass(nb::object task, nb::handle consumer) {
    static pyrt::LazyAttr wait{"asyncio", "wait"};
    nb::object interrupted;
    try {
        // With a timeout of 0, asyncio.wait neither cancels the task nor raises its exception, so
        // whatever is caught here interrupted the wait itself. It is kept and raised again only
        // after the consumer has been dealt with.
        co_await wait.get()(single_set(task), nb::arg("timeout") = 0);
    } catch (...) {
        interrupted = pyrt::current_exception_object();
    }
    if (pyrt::truthy(task.attr("done")()))
        consumer(task);
    else
        task.attr("add_done_callback")(consumer);
    if (interrupted.is_valid()) pyrt::raise_object(interrupted);
    co_return nb::none();
}

}  // namespace dovrik_skill::common
