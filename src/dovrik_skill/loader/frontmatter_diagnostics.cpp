// Diagnostics shared by every frontmatter step: loader errors with SKILL.md
// positions, raise-site tagging, relaxed-portability warnings and the located
// parse result.
#include <utility>

#include "dovrik_skill/loader/frontmatter_internal.h"

namespace dovrik_skill::loader::frontmatter {
namespace {

pyrt::Logger logger{"dovrik_skill.loader.local"};
pyrt::LazyAttr load_error_class{"dovrik_skill.loader.contracts", "LoadError"};

// These five pointers and yaml_line_break_re hold references that add_diagnostics hands over with
// release(), so nothing in this code gives them back. They are null until add_diagnostics has run,
// so it must come before any function that reads them.
PyObject* located_frontmatter_class = nullptr;
PyObject* field_locations_name = nullptr;
PyObject* relaxation_name = nullptr;
PyObject* nonportable_error_class = nullptr;
PyObject* yaml_line_break_re = nullptr;
PyObject* frontmatter_block_re = nullptr;

// A value that is_int rejects, None included, becomes None rather than an error, so an unknown
// position passes through every conversion unchanged.
nb::object plus_one_or_none(nb::handle value) {
    if (!is_int(value)) return nb::none();
    return nb::steal(PyNumber_Add(value.ptr(), nb::int_(1).ptr()));
}

// `line, column = location`, with the host's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle location) {
    // Copying into a tuple first accepts any iterable and lets the size be known before an item is
    // read. The returned objects take their own references, so they outlive the tuple.
    nb::object items = checked(PySequence_Tuple(location.ptr()));
    Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size != 2) {
        if (size < 2)
            pyrt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                              std::to_string(size) + ")");
        pyrt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    return {nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)),
            nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

}  // namespace

nb::object import_yaml() {
    static pyrt::LazyValue yaml{[] { return pyrt::import("yaml"); }};
    return nb::borrow(yaml.get());
}

nb::handle load_error_type() { return load_error_class.get(); }

// Line and column are passed on exactly as given, so callers must already have converted them to
// the numbers a reader should see.
nb::object make_load_error(nb::handle message, nb::handle code, nb::handle line,
                           nb::handle column) {
    nb::dict kwargs;
    kwargs["code"] = code;
    kwargs["line"] = line;
    kwargs["column"] = column;
    return load_error_type()(message, **kwargs);
}

// str.join raises a TypeError for a part that is not a string, so numbers have to be wrapped in
// nb::str by the caller, as frontmatter_load_error does.
nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle part : parts) items.append(part);
    return nb::borrow<nb::str>(nb::str("").attr("join")(items));
}

// An empty code matches a LoadError of any kind. The type is tested first, so the code of an
// unrelated exception is not consulted.
bool is_load_error(const nb::python_error& error, std::string_view code) {
    if (!error.matches(load_error_type())) return false;
    if (code.empty()) return true;
    return error_code(error.value()) == code;
}

// A missing or non-string code gives an empty string, which cannot equal the non-empty code that
// is_load_error compares it with.
std::string error_code(nb::handle error) {
    nb::object code = attr_or_none(error, "code");
    if (!PyUnicode_Check(code.ptr())) return {};
    return nb::cast<std::string>(code);
}

// Only a missing attribute turns into None. Any other exception raised during the lookup, such as
// one from a property, still propagates.
nb::object attr_or_none(nb::handle obj, const char* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

nb::handle frontmatter_re() { return frontmatter_block_re; }

nb::handle located_frontmatter_type() { return located_frontmatter_class; }
nb::handle nonportable_error_type() { return nonportable_error_class; }

nb::object one_based(nb::handle line, nb::handle column) {
    return nb::make_tuple(plus_one_or_none(line), plus_one_or_none(column));
}

nb::object frontmatter_source_location(nb::handle line, nb::handle column) {
    return nb::make_tuple(plus_one_or_none(line), column);
}

// Takes zero-based file positions. The text gains a position only when both halves are known, but
// the error object receives whichever half exists: line None with column 4 leaves the message
// alone and still sets column to 5.
nb::object frontmatter_load_error(nb::handle message, nb::handle code, nb::handle line,
                                  nb::handle column) {
    nb::object display_line = plus_one_or_none(line);
    nb::object display_column = plus_one_or_none(column);
    nb::object full = nb::borrow(message);
    if (!display_line.is_none() && !display_column.is_none()) {
        full = join_text({message, text(" at line "), nb::str(display_line), text(", column "),
                          nb::str(display_column)});
    }
    return make_load_error(full, code, display_line, display_column);
}

// Prefers the parser's problem_mark and falls back to a character offset. An exception with
// neither gives (None, None). The content must be the same text the YAML reader was given, or the
// offset points to the wrong place.
nb::object yaml_error_location(nb::handle exc, nb::handle content) {
    nb::object mark = attr_or_none(exc, "problem_mark");
    nb::object line = nb::none();
    nb::object column = nb::none();
    if (!mark.is_none()) {
        line = attr_or_none(mark, "line");
        column = attr_or_none(mark, "column");
    }
    nb::object position = attr_or_none(exc, "position");
    if (mark.is_none() && is_int(position)) {
        // A reader error gives a character offset: count the YAML line
        // breaks before it.
        nb::object head = content[nb::slice(nb::none(), position, nb::none())];
        Py_ssize_t breaks = 0;
        // Stays 0 when no break precedes the offset, which makes the column the offset itself. For
        // "a: 1\r\nb: ?" and position 9, the one break ends at 6, so the line is 1 and the column
        // 3, returned as (2, 3).
        nb::object line_start = nb::int_(0);
        for (nb::handle match : nb::handle(yaml_line_break_re).attr("finditer")(head)) {
            ++breaks;
            line_start = match.attr("end")();
        }
        line = nb::int_(breaks);
        column = checked(PyNumber_Subtract(position.ptr(), line_start.ptr()));
    }
    return frontmatter_source_location(line, column);
}

void warn_nonportable(nb::handle ref, nb::handle code, nb::handle detail, nb::handle location,
                      nb::handle sink) {
    // Unpacked before the sink is looked at, so a malformed location raises whether the warning is
    // collected or logged.
    auto [line, column] = unpack_pair(location);
    if (!sink.is_none()) {
        // With a sink the warning is only collected, not logged. Line and column are stored as
        // received, with no offset added.
        sink.attr("append")(nb::make_tuple(ref, code, detail, line, column));
        return;
    }
    if (!line.is_none() && !column.is_none()) {
        // The %d placeholders need real numbers, so a location with either half None takes the
        // shorter message instead.
        logger.warning("Skill %r loaded with relaxed portability (%s: %s) at line %d, column %d",
                       {ref, code, detail, line, column});
    } else {
        logger.warning("Skill %r loaded with relaxed portability (%s: %s)", {ref, code, detail});
    }
}

nb::object make_located_frontmatter(nb::handle values, nb::handle field_locations) {
    // A dict subclass may define its own iteration or lookup, so anything but an exact dict goes
    // through the ordinary constructor.
    if (!PyDict_CheckExact(values.ptr())) return nb::handle(located_frontmatter_class)(values, field_locations);
    // What calling the class does for an exact dict, without the call: the
    // dict's allocation, then the update and the two attributes of __init__.
    nb::object empty = nb::steal(PyTuple_New(0));
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(located_frontmatter_class);
    nb::object self = checked(PyDict_Type.tp_new(type, empty.ptr(), nullptr));
    if (PyDict_Update(self.ptr(), values.ptr()) < 0) throw nb::python_error();
    // __init__ does not run on this path, so any attribute added to it in add_diagnostics must be
    // set here too.
    if (PyObject_SetAttr(self.ptr(), field_locations_name, field_locations.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), relaxation_name, Py_None) < 0)
        throw nb::python_error();
    return self;
}

void raise_nonportable(std::string_view message, nb::handle mark) {
    pyrt::raise_object(nb::handle(nonportable_error_class)(text(message), mark));
}

// Keys are filed under the text of their scalar node, so a key written as 1 is recorded as "1".
// Sequences and mappings used as keys are skipped, and a root that is not a mapping gives an empty
// dict. For a repeated key the mark of the last occurrence wins.
nb::object top_level_key_marks(nb::handle yaml, nb::handle node) {
    nb::dict marks;
    if (!nb::isinstance(node, yaml.attr("MappingNode"))) return marks;
    nb::object scalar_node = yaml.attr("ScalarNode");
    for (nb::handle pair : node.attr("value")) {
        nb::object key_node = pair[0];
        if (!nb::isinstance(key_node, scalar_node)) continue;
        nb::object key = key_node.attr("value");
        if (!PyUnicode_Check(key.ptr())) continue;
        marks[key] = key_node.attr("start_mark");
    }
    return marks;
}

// A key whose mark lacks an integer line or column is left out, not stored with None. The argument
// must really be a dict, because nb::borrow does not check the type.
nb::object field_locations_from_marks(nb::handle marks) {
    nb::dict locations;
    for (auto [key, mark] : nb::borrow<nb::dict>(marks)) {
        nb::object line = attr_or_none(mark, "line");
        nb::object column = attr_or_none(mark, "column");
        if (is_int(line) && is_int(column))
            locations[key] = frontmatter_source_location(line, column);
    }
    return locations;
}

void add_diagnostics(nb::module_ m) {
    nb::object re = pyrt::import("re");
    // The \r\n alternative comes first so that a Windows line ending counts as one break, not two.
    nb::object line_break = re.attr("compile")("\\r\\n|[\\n\\r\\x85\\u2028\\u2029]");
    yaml_line_break_re = nb::object(line_break).release().ptr();
    m.attr("_YAML_LINE_BREAK") = line_break;
    // S lets the body span lines and M lets ^ and $ match at each line, while \A still ties the
    // opening --- to the start of the text. The lazy group stops at the first closing line:
    // "---\nname: x\n---\nbody" captures "name: x\n" and the match ends just before "body".
    nb::object block = re.attr("compile")("\\A---[ \\t]*\\r?\\n(.*?)^---[ \\t]*\\r?$\\n?",
                           checked(PyNumber_Or(re.attr("S").ptr(), re.attr("M").ptr())));
    frontmatter_block_re = nb::object(block).release().ptr();
    m.attr("_FRONTMATTER_RE") = block;
    if (!nb::hasattr(m, "logger")) m.attr("logger") = logger.get();

    // The handle owns nothing, so release() is what keeps the int | None object alive.
    nb::handle optional_int = nb::steal(PyNumber_Or((PyObject*)&PyLong_Type, Py_None)).release();
    nb::handle str_type = (PyObject*)&PyUnicode_Type;
    // The shape of the tuples that warn_nonportable appends to its sink; the two must change
    // together.
    m.attr("_Relaxation") = nb::handle((PyObject*)&PyTuple_Type)[nb::make_tuple(
        str_type, str_type, str_type, optional_int, optional_int)];

    nb::dict located_ns;
    located_ns["__doc__"] = "Parsed frontmatter with the SKILL.md position of each top-level key.";
    located_ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::handle values, nb::handle field_locations) {
            // dict.__init__ of an exact dict is an update from it.
            if (PyDict_CheckExact(values.ptr())) {
                if (PyDict_Update(self.ptr(), values.ptr()) < 0) throw nb::python_error();
            } else {
                // Calls the base initializer through dict itself, which handles other mappings and
                // iterables of pairs without re-entering this __init__.
                nb::handle((PyObject*)&PyDict_Type).attr("__init__")(self, values);
            }
            self.attr("field_locations") = field_locations;
            self.attr("relaxation") = nb::none();
        },
        nb::arg("values").none(), nb::arg("field_locations").none());
    nb::object located = pyrt::make_class(
        kModule, "_LocatedFrontmatter", nb::make_tuple(nb::handle((PyObject*)&PyDict_Type)),
        located_ns);
    located_frontmatter_class = nb::object(located).release().ptr();
    field_locations_name = PyUnicode_InternFromString("field_locations");
    relaxation_name = PyUnicode_InternFromString("relaxation");
    if (!field_locations_name || !relaxation_name) throw nb::python_error();
    m.attr("_LocatedFrontmatter") = located;

    nb::dict error_ns;
    error_ns["__doc__"] = "A valid YAML construct that the strict portable profile excludes.";
    error_ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::handle message, nb::handle mark) {
            nb::handle(PyExc_Exception).attr("__init__")(self, message);
            // The mark's own numbers are kept without any offset, so whoever reports this error
            // still has to convert them.
            self.attr("line") = mark.is_none() ? nb::none() : attr_or_none(mark, "line");
            self.attr("column") = mark.is_none() ? nb::none() : attr_or_none(mark, "column");
        },
        nb::arg("message").none(), nb::arg("mark").none() = nb::none());
    nb::object error = pyrt::make_exception(kModule, "_NonPortableFrontmatterError",
                                            nb::handle(), error_ns);
    nonportable_error_class = nb::object(error).release().ptr();
    m.attr("_NonPortableFrontmatterError") = error;

    // Returns the same error object it was given, so the call can stand inside a raise expression.
    // Cancelled errors come back without a site tag.
    pyrt::def(m, "_at_site",
        [](nb::handle error, nb::handle site) -> nb::object {
            if (!error.attr("code").equal(nb::str("cancelled"))) error.attr("_raise_site") = site;
            return nb::borrow(error);
        },
        nb::arg("error").none(), nb::arg("site").none());
    pyrt::def(m, "_one_based",
        [](nb::handle line, nb::handle column) { return one_based(line, column); },
        nb::arg("line").none(), nb::arg("column").none());
    pyrt::def(m, "_frontmatter_source_location",
        [](nb::handle line, nb::handle column) { return frontmatter_source_location(line, column); },
        nb::kw_only(), nb::arg("line").none(),
        nb::arg("column").none());
    pyrt::def(m, "_frontmatter_load_error",
        [](nb::handle message, nb::handle code, nb::handle line, nb::handle column) {
            return frontmatter_load_error(message, code, line, column);
        },
        nb::arg("message").none(), nb::kw_only(), nb::arg("code").none(),
        nb::arg("line").none(), nb::arg("column").none());
    pyrt::def(m, "_yaml_error_location",
        [](nb::handle exc, nb::handle content) { return yaml_error_location(exc, content); },
        nb::arg("exc").none(), nb::arg("content").none());
    // The default location is a pair of None values because warn_nonportable always unpacks two
    // items; it selects the message without a position.
    pyrt::def(m, "_warn_nonportable",
        [](nb::handle ref, nb::handle code, nb::handle detail, nb::handle location,
           nb::handle sink) { warn_nonportable(ref, code, detail, location, sink); },
        nb::arg("ref").none(), nb::arg("code").none(), nb::arg("detail").none(),
        nb::kw_only(), nb::arg("location").none() = nb::make_tuple(nb::none(), nb::none()),
        nb::arg("sink").none() = nb::none());
    pyrt::def(m, "_top_level_key_marks",
        [](nb::handle yaml, nb::handle node) { return top_level_key_marks(yaml, node); },
        nb::arg("yaml").none(), nb::arg("node").none());
}

}  // namespace dovrik_skill::loader::frontmatter
