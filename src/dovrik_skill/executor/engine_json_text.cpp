// JSON text of plain trees, written natively with the host encoder's output.
//
// The run measures, tests and writes small JSON values several times per
// tool call. For plain trees (dicts, including the records' frozen mappings,
// with text keys; lists and tuples; text, numbers, booleans, None) this walk
// gives exactly what `json.JSONEncoder(sort_keys=True, ...)` gives: keys
// sorted by code point, ASCII escapes of the host (lowercase hex, surrogate
// pairs), the host's reprs of numbers, and the same ValueError for a cycle
// or, where refused, a non-finite number. Any other tree is left to the host
// encoder, so no answer ever differs from it.
#include "dovrik_skill/executor/engine_internal.h"

#include "pyrt/recursion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace dovrik::engine {

namespace {

// Counts the characters of the text, or builds it.
struct Sink {
    std::string* text = nullptr;
    Py_ssize_t size = 0;
    void put(const char* data, size_t length) {
        size += static_cast<Py_ssize_t>(length);
        if (text) text->append(data, length);
    }
    void put(char c) {
        ++size;
        if (text) text->push_back(c);
    }
};

class TextWalk {
public:
    TextWalk(Sink& sink, bool allow_nan, PyTypeObject* frozen_type)
        : sink_(sink), allow_nan_(allow_nan), frozen_type_(frozen_type) {}

    // False when the tree is not plain (nothing is raised then).
    bool write(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None) return sink_.put("null", 4), true;
        if (value == Py_True) return sink_.put("true", 4), true;
        if (value == Py_False) return sink_.put("false", 5), true;
        if (type == &PyUnicode_Type) return write_text(value), true;
        if (type == &PyLong_Type) return write_int(value), true;
        if (type == &PyFloat_Type) return write_float(value), true;
        bool mapping = type == &PyDict_Type || type == frozen_type_;
        if (!mapping && type != &PyList_Type && type != &PyTuple_Type) return false;
        for (PyObject* open : path_)
            if (open == value) pyrt::raise(PyExc_ValueError, "Circular reference detected");
        pyrt::RecursionGuard guard(" while encoding a JSON object");
        path_.push_back(value);
        bool plain = mapping ? write_mapping(value) : write_sequence(value);
        path_.pop_back();
        return plain;
    }

private:
    void write_text(PyObject* text) {
        sink_.put('"');
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        static const char hex[] = "0123456789abcdef";
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                sink_.put(static_cast<char>(c));
                continue;
            }
            char escape[12];
            size_t used = 0;
            auto unit = [&](Py_UCS4 u) {
                escape[used++] = '\\';
                escape[used++] = 'u';
                escape[used++] = hex[(u >> 12) & 0xf];
                escape[used++] = hex[(u >> 8) & 0xf];
                escape[used++] = hex[(u >> 4) & 0xf];
                escape[used++] = hex[u & 0xf];
            };
            switch (c) {
                case '\\': sink_.put("\\\\", 2); continue;
                case '"': sink_.put("\\\"", 2); continue;
                case '\b': sink_.put("\\b", 2); continue;
                case '\f': sink_.put("\\f", 2); continue;
                case '\n': sink_.put("\\n", 2); continue;
                case '\r': sink_.put("\\r", 2); continue;
                case '\t': sink_.put("\\t", 2); continue;
                default: break;
            }
            if (c >= 0x10000) {
                unit(Py_UNICODE_HIGH_SURROGATE(c));
                unit(Py_UNICODE_LOW_SURROGATE(c));
            } else {
                unit(c);
            }
            sink_.put(escape, used);
        }
        sink_.put('"');
    }

    void write_int(PyObject* number) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (small == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0) {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, small).ptr;
            sink_.put(digits, static_cast<size_t>(end - digits));
            return;
        }
        // The host's own text, with its limit on the digits of huge integers.
        nb::object text = nb::steal(PyLong_Type.tp_repr(number));
        if (!text.is_valid()) throw nb::python_error();
        write_ascii(text.ptr());
    }

    void write_float(PyObject* number) {
        double value = PyFloat_AS_DOUBLE(number);
        if (!std::isfinite(value)) {
            if (!allow_nan_) {
                PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R",
                             number);
                throw nb::python_error();
            }
            if (std::isnan(value)) sink_.put("NaN", 3);
            else if (value > 0) sink_.put("Infinity", 8);
            else sink_.put("-Infinity", 9);
            return;
        }
        char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw nb::python_error();
        sink_.put(text, std::char_traits<char>::length(text));
        PyMem_Free(text);
    }

    void write_ascii(PyObject* text) {
        Py_ssize_t length = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &length);
        if (!data) throw nb::python_error();
        sink_.put(data, static_cast<size_t>(length));
    }

    bool write_mapping(PyObject* mapping) {
        std::vector<std::pair<PyObject*, PyObject*>> items;
        items.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping)));
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(mapping, &position, &key, &item)) {
            if (Py_TYPE(key) != &PyUnicode_Type) return false;
            items.emplace_back(key, item);
        }
        // Text keys of one dict are distinct: code point order sorts them.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return PyUnicode_Compare(a.first, b.first) < 0;
        });
        // No host code runs in the walk, so the borrowed items stay alive.
        sink_.put('{');
        bool first = true;
        for (auto& [name, value] : items) {
            if (!first) sink_.put(',');
            first = false;
            write_text(name);
            sink_.put(':');
            if (!write(value)) return false;
        }
        sink_.put('}');
        return true;
    }

    bool write_sequence(PyObject* sequence) {
        bool list = PyList_CheckExact(sequence);
        Py_ssize_t size = list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
        sink_.put('[');
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i) sink_.put(',');
            PyObject* item = list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
            if (!write(item)) return false;
        }
        sink_.put(']');
        return true;
    }

    Sink& sink_;
    bool allow_nan_;
    PyTypeObject* frozen_type_;
    std::vector<PyObject*> path_;  // the containers being written, for cycles
};

// Walks `value` into `sink`; false when the tree is not plain.
bool walk(nb::handle value, Sink& sink, bool allow_nan) {
    TextWalk walker(sink, allow_nan, frozen_mapping_type());
    return walker.write(value.ptr());
}

}  // namespace

std::optional<bool> plain_json_compatible(nb::handle value) {
    Sink counter;
    try {
        if (!walk(value, counter, false)) return std::nullopt;
        return true;
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return false;
        throw;
    }
}

// A cycle or a huge integer raises here; the host encoder, asked again,
// raises its own error for the tree.
std::optional<Py_ssize_t> plain_wire_size(nb::handle value) {
    Sink counter;
    try {
        if (!walk(value, counter, true)) return std::nullopt;
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return std::nullopt;
        throw;
    }
    return counter.size;
}

nb::object plain_wire_text(nb::handle value) {
    std::string text;
    Sink builder{&text};
    try {
        if (!walk(value, builder, true)) return nb::object();
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return nb::object();
        throw;
    }
    PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace dovrik::engine
