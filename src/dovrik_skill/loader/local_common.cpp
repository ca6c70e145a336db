// Shared helpers of the module dovrik_skill.loader.local.
#include "dovrik_skill/loader/local_internal.h"

#include <climits>

namespace dovrik_skill::loader::local {
namespace {
// Owns one reference that is not released, so the module object stays valid for every later step()
// call.
PyObject* g_module = nullptr;
}

// A borrowed handle, null until remember_module has run.
nb::handle module_object() { return g_module; }

// The first module wins and later calls change nothing. It must run before any step(), which reads
// the pointer without a check.
void remember_module(nb::module_ m) {
    if (g_module == nullptr) g_module = nb::object(m).release().ptr();
}

// `name` must be a string literal or otherwise live unchanged for the whole process. The lookup
// compares addresses, so a reused buffer would return the name it held earlier.
nb::object interned_name(const char* name) {
    // A literal's interned str, kept by the literal's address: the host's
    // attribute caches serve an interned name, while a fresh str of the
    // text is made, hashed and looked up along the whole class chain.
    struct Slot {
        const char* text;
        PyObject* name;
    };
    static Slot slots[64];
    static std::size_t used = 0;
    for (std::size_t i = 0; i < used; ++i)
        if (slots[i].text == name) return nb::borrow(slots[i].name);
    nb::object made = nb::steal(PyUnicode_InternFromString(name));
    if (!made.is_valid()) throw nb::python_error();
    // The copy gives the slot its own reference while `made` is still returned. Once all 64 slots
    // are taken, further names are interned on each call and not remembered.
    if (used < std::size(slots)) slots[used++] = Slot{name, nb::object(made).release().ptr()};
    return made;
}

// Looks the function up on the module at each call, so an attribute replaced from Python takes
// effect at once.
nb::object step(const char* name) {
    PyObject* value = PyObject_GetAttr(g_module, interned_name(name).ptr());
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
}

nb::handle load_error_type() {
    static pyrt::LazyAttr type{"dovrik_skill.loader.contracts", "LoadError"};
    return type.get();
}

nb::handle load_limits_type() {
    static pyrt::LazyAttr type{"dovrik_skill.loader.contracts", "LoadLimits"};
    return type.get();
}

// The length is passed explicitly because a string_view need not end in a null byte.
nb::object make_load_error(std::string_view message, const char* code) {
    nb::dict kwargs;
    kwargs["code"] = code;
    return load_error_type()(nb::str(message.data(), message.size()), **kwargs);
}

void at_site(nb::handle error, const char* site) { step("_at_site")(error, site); }

// An invalid handle means there is no cause to chain.
void raise_error(nb::handle error, nb::handle cause) {
    if (cause.is_valid()) pyrt::raise_object_from(error, cause);
    pyrt::raise_object(error);
}

void raise_load_error(std::string_view message, const char* code, const char* site, nb::handle cause) {
    nb::object error = make_load_error(message, code);
    if (site != nullptr) at_site(error, site);
    raise_error(error, cause);
}

// Without an error number the exception gets only a message, so the type must be chosen here. With
// one, Python's OSError picks the matching subclass itself.
nb::object os_error_object(const platform::FsError& error) {
    nb::handle type;
    switch (error.kind) {
        case platform::FsErrorKind::NotFound: type = PyExc_FileNotFoundError; break;
        case platform::FsErrorKind::NotADirectory: type = PyExc_NotADirectoryError; break;
        default: type = PyExc_OSError; break;
    }
    nb::str message(error.message.c_str(), error.message.size());
    if (error.error_number == 0) return type(message);
    if (error.filename.empty()) return type(error.error_number, message);
    return type(error.error_number, message, decode_name(error.filename));
}

void raise_os_error(const platform::FsError& error) { pyrt::raise_object(os_error_object(error)); }

std::string text_of(nb::handle exception) {
    nb::str text = nb::str(exception);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        // Text that cannot be written as UTF-8 (a surrogate-escaped name).
        PyErr_Clear();
        nb::object bytes = text.attr("encode")("utf-8", "backslashreplace");
        return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
    }
    return std::string(data, size);
}

// Values beyond 64 bits saturate: 2**70 becomes LLONG_MAX, so a huge limit acts as no limit.
// Floats are refused by PyNumber_Index.
std::int64_t limit_of(nb::handle limits, const char* name) {
    nb::object value = limits.attr(interned_name(name));
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    // -1 is also a legal value, so only a pending error marks failure.
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// Builds the text backwards: 1234567 is read as 7654321, becomes "765,432,1" and is reversed to
// "1,234,567". The sign is added after grouping, so -123 gets no comma.
std::string group_thousands(std::int64_t value) {
    bool negative = value < 0;
    // Negating in unsigned arithmetic also handles the smallest 64-bit value, whose positive form
    // does not fit the signed type.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count != 0 && count % 3 == 0) out.push_back(',');
        out.push_back(*it);
        ++count;
    }
    if (negative) out.push_back('-');
    return std::string(out.rbegin(), out.rend());
}

// Null, None and any falsy object select the defaults. A truth test that raises also skips the
// first return, and its error is thrown next.
nb::object effective_limits(nb::handle limits) {
    if (limits.is_valid() && !limits.is_none() && PyObject_IsTrue(limits.ptr()) == 1) return nb::borrow(limits);
    if (PyErr_Occurred()) throw nb::python_error();
    return default_load_limits();
}

nb::str decode_name(const std::string& name) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// The inverse of decode_name, using the host's file system encoding. A name with an embedded null
// character is refused with a Python error.
std::string encode_name(nb::handle name) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &bytes)) throw nb::python_error();
    nb::object owned = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

// ASCII text is already in NFKC form, so it skips the call.
nb::str nfkc(nb::handle text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) return nb::borrow<nb::str>(text);
    static pyrt::LazyAttr normalize{"unicodedata", "normalize"};
    return nb::cast<nb::str>(normalize.get()("NFKC", text));
}

// One byte of 0x80 or above leaves the high bit set in `seen`. Empty input counts as ASCII.
bool is_ascii(std::string_view bytes) {
    unsigned char seen = 0;
    for (char c : bytes) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

}  // namespace dovrik_skill::loader::local
