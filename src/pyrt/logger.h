// Named loggers with printf-style messages, through the host's `logging`.
#pragma once

#include <initializer_list>

namespace pyrt {

class Logger {
public:
    enum Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

    // `name` must outlive the logger (a string literal).
    explicit constexpr Logger(const char* name) : name_(name) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(int level);

    // `logger.log(level, message, *args, exc_info=exc_info)`; `exc_info` is
    // an exception object whose traceback goes with the record, or empty.
    // Errors raised by logging itself are reported as unraisable, never thrown.
    void log(int level, const char* message, std::initializer_list<nb::handle> args = {},
             nb::handle exc_info = nb::handle()) noexcept;

    void debug(const char* m, std::initializer_list<nb::handle> a = {}) noexcept { log(Debug, m, a); }
    void info(const char* m, std::initializer_list<nb::handle> a = {}) noexcept { log(Info, m, a); }
    void warning(const char* m, std::initializer_list<nb::handle> a = {}) noexcept { log(Warning, m, a); }
    void error(const char* m, std::initializer_list<nb::handle> a = {}) noexcept { log(Error, m, a); }
    // Error level with the traceback of `exception`.
    void exception(nb::handle exception, const char* m,
                   std::initializer_list<nb::handle> a = {}) noexcept {
        log(Error, m, a, exception);
    }

    nb::handle get();  // the `logging.Logger` (borrowed, process lifetime)

private:
    const char* name_;
    PyObject* logger_ = nullptr;
};

}  // namespace pyrt
