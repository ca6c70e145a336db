// The pure-Python YAML loaders the frontmatter steps drive directly: made over
// a region, disposed afterwards, and with the one failure of the pure scanner
// that is not a YAML error (an escape past U+10FFFF, on which it calls chr()
// with an argument out of range) turned into the scanner error libyaml
// reports for the same text.
#include "dovrik_skill/loader/frontmatter_internal.h"

namespace dovrik_skill::loader::frontmatter {
namespace {

constexpr Py_UCS4 kLastCodePoint = 0x10FFFF;
constexpr Py_ssize_t kLongEscapeDigits = 8;

int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

}  // namespace

PureLoader::PureLoader(nb::handle loader_class, nb::handle region) : loader_(loader_class(region)) {}

PureLoader::~PureLoader() {
    PyObject* result = PyObject_CallMethod(loader_.ptr(), "dispose", nullptr);
    if (!result) PyErr_Clear();
    Py_XDECREF(result);
}

void PureLoader::raise_escape_error() {
    // The scanner has read "\U" and checked its eight hexadecimal digits;
    // its reader stands on the first of them.
    nb::object buffer = attr_or_none(loader_, "buffer");
    nb::object pointer = attr_or_none(loader_, "pointer");
    if (!PyUnicode_Check(buffer.ptr()) || !PyLong_CheckExact(pointer.ptr())) return;
    Py_ssize_t at = PyLong_AsSsize_t(pointer.ptr());
    if (at == -1 && PyErr_Occurred()) throw nb::python_error();
    PyObject* chars = buffer.ptr();
    if (at < 2 || at > PyUnicode_GET_LENGTH(chars) - kLongEscapeDigits) return;
    if (PyUnicode_READ_CHAR(chars, at - 2) != '\\' || PyUnicode_READ_CHAR(chars, at - 1) != 'U') return;
    unsigned long long code = 0;
    for (Py_ssize_t i = 0; i < kLongEscapeDigits; ++i) {
        int digit = hex_digit(PyUnicode_READ_CHAR(chars, at + i));
        if (digit < 0) return;
        code = code * 16 + static_cast<unsigned>(digit);
    }
    if (code <= kLastCodePoint) return;
    nb::object scanner_error = import_yaml().attr("scanner").attr("ScannerError");
    pyrt::raise_object(scanner_error(text("while scanning a double-quoted scalar"), nb::none(),
                                     text("found invalid Unicode character escape code"),
                                     loader_.attr("get_mark")()));
}

nb::object load_region(nb::handle loader_class, nb::handle region) {
    PureLoader loader(loader_class, region);
    return loader.run([](nb::handle pure) { return nb::object(pure.attr("get_single_data")()); });
}

}  // namespace dovrik_skill::loader::frontmatter
