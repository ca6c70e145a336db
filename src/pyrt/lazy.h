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

// What every holder below shares: the value kept, made by the holder's
// make() on first use.
template <typename Holder>
class Lazy {
public:
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    // Borrowed; valid for the life of the process. Throws what making it
    // throws (nb::python_error).
    nb::handle get() {
        return value_ ? nb::handle(value_) : publish_once(value_, static_cast<const Holder*>(this)->make());
    }
    nb::handle operator*() { return get(); }

protected:
    constexpr Lazy() = default;

private:
    PyObject* value_ = nullptr;
};

// `module.attribute`.
class LazyAttr : public Lazy<LazyAttr> {
public:
    constexpr LazyAttr(const char* module, const char* attribute)
        : module_(module), attribute_(attribute) {}
    nb::object make() const;

private:
    const char* module_;
    const char* attribute_;
};

// The value a function makes: `static pyrt::LazyValue empty{[] { return
// nb::object(nb::tuple()); }};` (a lambda that captures nothing).
class LazyValue : public Lazy<LazyValue> {
public:
    using Make = nb::object (*)();
    constexpr explicit LazyValue(Make make) : make_(make) {}
    nb::object make() const { return make_(); }

private:
    Make make_;
};

// The interned str of a literal, for attribute names and keys.
class LazyName : public Lazy<LazyName> {
public:
    constexpr explicit LazyName(const char* text) : text_(text) {}
    nb::object make() const;

private:
    const char* text_;
};

// Imports a module by its dotted name (a new reference).
nb::object import(const char* dotted_name);

}  // namespace pyrt
