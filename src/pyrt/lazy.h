// Process-lifetime references to module attributes, imported on first use.
//
// `static pyrt::LazyAttr cancelled{"asyncio", "CancelledError"};` imports
// asyncio only when `cancelled.get()` is first called, then keeps a strong
// reference for the life of the process. The reference is deliberately never
// released: static destructors run after the interpreter is gone.
#pragma once

namespace pyrt {

class LazyAttr {
public:
    constexpr LazyAttr(const char* module, const char* attribute)
        : module_(module), attribute_(attribute) {}
    LazyAttr(const LazyAttr&) = delete;
    LazyAttr& operator=(const LazyAttr&) = delete;

    // Borrowed; valid for the life of the process. Throws nb::python_error.
    nb::handle get() {
        if (!value_) value_ = load();
        return value_;
    }
    nb::handle operator*() { return get(); }

private:
    PyObject* load() const;

    const char* module_;
    const char* attribute_;
    PyObject* value_ = nullptr;
};

// Imports a module by its dotted name (a new reference).
nb::object import(const char* dotted_name);

}  // namespace pyrt
