// Process-lifetime host values, made on first use.
//
// `static pyrt::LazyAttr cancelled{"asyncio", "CancelledError"};` imports
// asyncio only when `cancelled.get()` is first called, then keeps a strong
// reference for the life of the process. The reference is deliberately never
// released: static destructors run after the interpreter is gone.
//
// A holder is constant-initialised (a constexpr constructor over literals or
// a plain function), so a static holder has no initialisation guard: the
// value is made by the first `get()`, with the GIL held, never by a static
// initializer. Making it runs host code, which may let another thread take
// the GIL and reach the same holder; that thread makes a value of its own
// rather than waiting, and whichever is published first is the one every
// caller gets (the other is dropped).
#pragma once

namespace pyrt {

// Keeps `made` in `slot` unless `slot` was filled while it was being made;
// the value kept (borrowed, process lifetime). Needs the GIL.
inline nb::handle publish_once(PyObject*& slot, nb::object made) {
    if (!slot) slot = made.release().ptr();
    return slot;
}

// `module.attribute`.
class LazyAttr {
public:
    constexpr LazyAttr(const char* module, const char* attribute)
        : module_(module), attribute_(attribute) {}
    LazyAttr(const LazyAttr&) = delete;
    LazyAttr& operator=(const LazyAttr&) = delete;

    // Borrowed; valid for the life of the process. Throws nb::python_error.
    nb::handle get() { return value_ ? nb::handle(value_) : publish_once(value_, load()); }
    nb::handle operator*() { return get(); }

private:
    nb::object load() const;

    const char* module_;
    const char* attribute_;
    PyObject* value_ = nullptr;
};

// The value a function makes: `static pyrt::LazyValue empty{[] { return
// nb::object(nb::tuple()); }};` (a lambda that captures nothing).
class LazyValue {
public:
    using Make = nb::object (*)();
    constexpr explicit LazyValue(Make make) : make_(make) {}
    LazyValue(const LazyValue&) = delete;
    LazyValue& operator=(const LazyValue&) = delete;

    // Borrowed; valid for the life of the process. Throws what `make` throws.
    nb::handle get() { return value_ ? nb::handle(value_) : publish_once(value_, make_()); }
    nb::handle operator*() { return get(); }

private:
    Make make_;
    PyObject* value_ = nullptr;
};

// The interned str of a literal, for attribute names and keys.
class LazyName {
public:
    constexpr explicit LazyName(const char* text) : text_(text) {}
    LazyName(const LazyName&) = delete;
    LazyName& operator=(const LazyName&) = delete;

    // Borrowed; valid for the life of the process. Throws nb::python_error.
    nb::handle get() { return value_ ? nb::handle(value_) : publish_once(value_, make()); }
    nb::handle operator*() { return get(); }

private:
    nb::object make() const;

    const char* text_;
    PyObject* value_ = nullptr;
};

// Imports a module by its dotted name (a new reference).
nb::object import(const char* dotted_name);

}  // namespace pyrt
