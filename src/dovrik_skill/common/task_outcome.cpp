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

}  // namespace dovrik_skill::common
