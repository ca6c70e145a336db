/*
 * Looks up the host logger on first use and forwards records to it, with log() keeping its own
 * failures away from the caller.
 */
#include "pyrt/pyrt.h"

namespace pyrt {

nb::handle Logger::get() {
    if (logger_) return logger_;
    static LazyAttr get_logger{"logging", "getLogger"};
    return publish_once(logger_, get_logger.get()(name_));
}

bool Logger::enabled(int level) {
    return nb::cast<bool>(get().attr("isEnabledFor")(level));
}

void Logger::log(int level, const char* message, std::initializer_list<nb::handle> args,
                 nb::handle exc_info) noexcept {
    // Logging must never disturb an error the caller is about to handle.
    nb::error_scope keep_pending_error;
    try {
        // Checked first so that a disabled level costs no argument building.
        if (!enabled(level)) return;
        nb::list call_args;
        call_args.append(level);
        call_args.append(message);
        for (nb::handle arg : args) call_args.append(arg);
        nb::dict kwargs;
        // The keyword is left out when there is no exception to attach.
        if (exc_info.is_valid() && !exc_info.is_none()) kwargs["exc_info"] = exc_info;
        get().attr("log")(*nb::tuple(call_args), **kwargs);
    } catch (nb::python_error& error) {
        error.discard_as_unraisable(name_);
    } catch (...) {
        // PyErr_WriteUnraisable reports the current indicator, so the C++ exception is converted
        // into one first.
        restore_current_exception();
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace pyrt
