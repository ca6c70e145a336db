// The Skill ref containment rule and the portable identity profile (name,
// description and compatibility of the frontmatter), strict or relaxed, and
// the replay of buffered relaxed-portability warnings.
#include "dovrik_skill/loader/frontmatter_internal.h"

using namespace nb::literals;

namespace dovrik_skill::loader::frontmatter {
namespace {

// Lengths here count code points, not bytes; validate_ref applies this one to the raw ref and to
// its NFKC form.
constexpr Py_ssize_t kRefMaxLength = 128;
constexpr Py_ssize_t kPortableNameMaxLength = 64;
constexpr Py_ssize_t kPortableDescriptionMaxLength = 1024;
constexpr Py_ssize_t kPortableCompatibilityMaxLength = 500;
// A drive letter and its colon; is_path_shaped needs at least this length before it may read index
// 1.
constexpr Py_ssize_t kWindowsDrivePrefixLength = 2;

// Both are reached only for text that the ASCII shortcuts cannot settle.
pyrt::LazyAttr unicode_normalize{"unicodedata", "normalize"};
pyrt::LazyAttr unicode_category{"unicodedata", "category"};
// Null until add_identity fills it, and then kept for the life of the process;
// validate_portable_identity uses it without a null test, so add_identity has to run first.
PyObject* portable_fields = nullptr;

// Every ASCII character is its own NFKC form, so ASCII text needs no call.
bool is_ascii_text(nb::handle value) {
    // The exact type test comes first because PyUnicode_IS_ASCII may only be applied to a str; a
    // str subclass counts as not ASCII and takes the general route.
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr());
}

nb::object nfkc(nb::handle value) {
    if (is_ascii_text(value)) return nb::borrow(value);
    // A value that is no str also gets here, and normalize raises the TypeError for it.
    return unicode_normalize.get()("NFKC", value);
}

bool is_alnum(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c); }

// The code points of a str, for character tests; anything else is a TypeError.
struct Text {
    // Keeps its own reference to the str because `data` points into that object's storage.
    // Indexing has no bounds check, so callers compare with `length` first.
    explicit Text(nb::handle value) : object(nb::borrow(value)) {
        if (!PyUnicode_Check(value.ptr())) {
            std::string type_name = Py_TYPE(value.ptr())->tp_name;
            pyrt::raise(PyExc_TypeError, "expected str, got " + type_name);
        }
        kind = PyUnicode_KIND(value.ptr());
        data = PyUnicode_DATA(value.ptr());
        length = PyUnicode_GET_LENGTH(value.ptr());
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    nb::object object;
    int kind;
    const void* data;
    Py_ssize_t length;
};

// The length test guards the index: empty text ends with nothing.
bool ends_with(const Text& value, Py_UCS4 c) { return value.length > 0 && value[value.length - 1] == c; }

// Takes any object, since validate_ref also sends refs that are no str here; repr shows such a
// value and makes blanks or control characters visible in the message.
[[noreturn]] void raise_invalid_ref(nb::handle ref) {
    nb::object error = make_load_error(join_text({text("Invalid skill ref: "), nb::repr(ref)}),
                                       text("invalid_ref"));
    error.attr("_raise_site") = "ref_shape";
    pyrt::raise_object(error);
}

// Whether _WINDOWS_DEVICE_COMPONENT matches the whole text, case ignored:
// con, prn, aux or nul, or com or lpt and one of 1-9, ¹, ² or ³, then
// nothing, or a "." and anything but "/". No code point but the ASCII
// capitals folds to the pattern's letters, and none to its digits.
bool is_windows_device_name(const Text& value) {
    // stem_is reads indexes 0 to 2 unconditionally, so shorter text has to leave here.
    if (value.length < 3) return false;
    auto lower = [&value](Py_ssize_t i) {
        Py_UCS4 c = value[i];
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    };
    auto stem_is = [&](const char* word) {
        return lower(0) == static_cast<Py_UCS4>(word[0]) && lower(1) == static_cast<Py_UCS4>(word[1]) &&
               lower(2) == static_cast<Py_UCS4>(word[2]);
    };
    // The length of the device word, after which only the end or a "." may follow. "com1.txt"
    // gives 4 and finds the "."; "console" gives 3 and finds "s", so it is no device name; "com10"
    // gives 4 and finds "0", so neither is it.
    Py_ssize_t stem = 0;
    if (stem_is("con") || stem_is("prn") || stem_is("aux") || stem_is("nul")) {
        stem = 3;
    } else if ((stem_is("com") || stem_is("lpt")) && value.length >= 4) {
        Py_UCS4 digit = value[3];
        // The last three are the superscripts ¹, ² and ³, which lie outside the range '1' to '9'
        // and need their own tests.
        if (!((digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3)) return false;
        stem = 4;
    } else {
        return false;
    }
    if (stem == value.length) return true;
    if (value[stem] != '.') return false;
    for (Py_ssize_t i = stem + 1; i < value.length; ++i)
        if (value[i] == '/') return false;
    return true;
}

// Tells whether a field counts as missing: none and every other value that is no str do, as do
// empty and all-whitespace text. A false result therefore also assures the caller that the value
// is a str.
bool is_stripped_blank(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return true;
    // A str subclass may define its own strip, so its answer is asked for instead of scanning the
    // characters.
    if (!PyUnicode_CheckExact(value.ptr())) return nb::len(value.attr("strip")()) == 0;
    Text chars(value);
    for (Py_ssize_t i = 0; i < chars.length; ++i)
        if (!Py_UNICODE_ISSPACE(chars[i])) return false;
    return true;
}

// The rejector of one identity check: raises under strict portability, else
// buffers a warning located at the field's key and returns.
// Given a Python callable of the rejector's shape instead, it calls that.
struct Rejector {
    bool strict;
    nb::object ref;
    nb::object sink;
    nb::object marks;
    // When set, this callable takes over completely and `strict`, `ref`, `sink` and `marks` are
    // not consulted.
    nb::object python = {};

    void operator()(const char* message, const char* detail, const char* field) const {
        (*this)(text(message), detail, field);
    }
    void operator()(nb::handle message, const char* detail, const char* field) const {
        if (python.is_valid()) {
            python(message, "detail"_a = detail, "field"_a = field);
            return;
        }
        // Under strict portability the first violation ends the whole validation here, so code
        // after a `reject(...)` call runs only in relaxed mode or with a Python callable that
        // returns.
        if (strict) pyrt::raise_object(make_load_error(message, text("invalid_document")));
        // A field that is absent from the document has no key position, so its warning carries
        // none for both line and column.
        nb::object mark = marks.attr("get")(field);
        nb::object location = mark.is_none() ? nb::make_tuple(nb::none(), nb::none())
                                              : one_based(mark[0], mark[1]);
        warn_nonportable(ref, text("nonportable_identity"), text(detail), location, sink);
    }
};

// `frontmatter.get(key)`; an exact dict (the normalized frontmatter always
// is one) is read without the method call.
nb::object frontmatter_get(nb::handle frontmatter, const char* key) {
    // A dict subclass or other mapping may have its own `get`, which is honoured here.
    if (!PyDict_CheckExact(frontmatter.ptr())) return frontmatter.attr("get")(key);
    PyObject* value = PyDict_GetItemWithError(frontmatter.ptr(), text(key).ptr());
    // Null means either an absent key or a failed lookup; only the error indicator tells them
    // apart. An absent key then reads as none, just like an explicit null.
    if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(value != nullptr ? value : Py_None);
}

}  // namespace

// Returns quietly for an acceptable ref and raises the invalid_ref error otherwise. Most tests run
// on the NFKC form, so that a compatibility character is judged by what it normalizes to.
void validate_ref(nb::handle ref) {
    if (!PyUnicode_Check(ref.ptr())) raise_invalid_ref(ref);
    Text raw(ref);
    Text normalized(nfkc(ref));
    if (raw.length < 1 || raw.length > kRefMaxLength) raise_invalid_ref(ref);
    // Normalizing can lengthen text, so the raw length alone is not enough: 43 copies of the
    // ligature U+FB03 are 43 code points raw but become "ffi" 43 times, 129 code points, one over
    // the limit.
    if (normalized.length < 1 || normalized.length > kRefMaxLength) raise_invalid_ref(ref);
    // Safe to index because the length test above has ruled out empty text. A leading ".", "_" or
    // "-" is refused here, though the loop below allows them further on.
    if (!is_alnum(normalized[0])) raise_invalid_ref(ref);
    if (normalized.object.equal(nb::str(".")) || normalized.object.equal(nb::str("..")))
        raise_invalid_ref(ref);
    // The loop below accepts a dot anywhere, so a ref such as "notes." is stopped only here.
    if (ends_with(normalized, '.') || ends_with(normalized, ' ')) raise_invalid_ref(ref);
    // Names such as "con" or "aux.md" satisfy every character rule in this function, so they need
    // this test of their own.
    if (is_windows_device_name(raw)) raise_invalid_ref(ref);
    for (Py_ssize_t i = 0; i < normalized.length; ++i) {
        Py_UCS4 c = normalized[i];
        // Letters and digits of any script pass; "/", "\" and ":" do not, which keeps a ref to a
        // single path component.
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') raise_invalid_ref(ref);
    }
}

// Normalizes its argument itself, so raw and already normalized names get the same answer. A value
// that is no str raises a TypeError instead of returning false.
bool is_portable_skill_name(nb::handle name) {
    nb::object normalized_object = nfkc(name);
    Text normalized(normalized_object);
    if (normalized.length < 1 || normalized.length > kPortableNameMaxLength) return false;
    if (is_ascii_text(normalized_object)) {
        // ASCII lower-casing changes the capitals alone.
        for (Py_ssize_t i = 0; i < normalized.length; ++i)
            if (normalized[i] >= 'A' && normalized[i] <= 'Z') return false;
    } else if (!normalized_object.equal(normalized_object.attr("lower")())) {
        return false;
    }
    // Together with the next loop this makes hyphens single separators between alphanumeric runs:
    // "a-b" passes, "-a", "a-" and "a--b" do not.
    if (normalized[0] == '-' || ends_with(normalized, '-')) return false;
    for (Py_ssize_t i = 0; i + 1 < normalized.length; ++i)
        if (normalized[i] == '-' && normalized[i + 1] == '-') return false;
    for (Py_ssize_t i = 0; i < normalized.length; ++i) {
        if (!is_alnum(normalized[i]) && normalized[i] != '-') return false;
    }
    return true;
}

namespace {

bool has_unsafe_name_characters(nb::handle normalized_object) {
    Text normalized(normalized_object);
    for (Py_ssize_t i = 0; i < normalized.length; ++i) {
        Py_UCS4 c = normalized[i];
        // Covers the C0 controls, DEL with the C1 controls, and the Unicode line and paragraph
        // separators. It has to precede the ASCII shortcut below, which would otherwise skip the
        // C0 controls and DEL.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
        if (c < 0x80) continue;  // no ASCII character is a format character
        nb::object character = nb::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        // Format characters are mostly invisible, such as the zero-width space U+200B, and could
        // make two different names look the same.
        if (unicode_category.get()(character).equal(nb::str("Cf"))) return true;
    }
    return false;
}

bool is_path_shaped(nb::handle normalized_object) {
    Text normalized(normalized_object);
    for (Py_ssize_t i = 0; i < normalized.length; ++i)
        if (normalized[i] == '/' || normalized[i] == '\\') return true;
    if (normalized_object.equal(nb::str(".")) || normalized_object.equal(nb::str("..")))
        return true;
    // "c:notes" counts as a path because of its drive prefix, while "1:notes" does not, as "1" is
    // no letter. The length test protects both indexes.
    return normalized.length >= kWindowsDrivePrefixLength && normalized[1] == ':' &&
           Py_UNICODE_ISALPHA(normalized[0]);
}

// Returns the name to use. Relaxed mode has two grades: a name that is merely nonportable is
// reported and kept, while an unsafe one is reported and replaced by the ref. "My Skill" gives one
// warning and stays; "a/b" gives two, for the identifier rule and for the path shape, and the ref
// is used.
nb::object check_portable_name(nb::handle frontmatter, nb::handle ref, const Rejector& reject) {
    nb::object value = frontmatter_get(frontmatter, "name");
    if (is_stripped_blank(value)) {
        reject("Skill frontmatter name is required", "name is missing or empty", "name");
        return nb::borrow(ref);
    }
    nb::object stripped = value.attr("strip")();
    nb::object normalized = nfkc(stripped);
    if (!is_portable_skill_name(normalized)) {
        reject("Skill frontmatter name must be a 1-64 character lowercase Unicode "
               "alphanumeric/hyphen identifier",
               "name is not a portable identifier", "name");
    } else if (!normalized.equal(nfkc(ref))) {
        // Both sides are compared in NFKC form, so a name and a ref that differ only in how their
        // characters are encoded still match.
        reject(join_text({text("Skill frontmatter name must match directory name "), nb::repr(ref)}),
               "name does not match the directory name", "name");
    }
    // Reached even after a rejection above, because a relaxed rejector returns; the length is
    // tested again since the identifier failure does not say which rule was broken.
    if (nb::len(normalized) > static_cast<size_t>(kPortableNameMaxLength) ||
        has_unsafe_name_characters(normalized) || is_path_shaped(normalized)) {
        reject("Skill frontmatter name is unbounded, control-carrying or path-shaped",
               "name is unbounded, control-carrying or path-shaped", "name");
        return nb::borrow(ref);
    }
    // The name keeps the spelling of the document, without surrounding whitespace; the normalized
    // form serves only for the checks.
    return stripped;
}

void check_portable_description(nb::handle frontmatter, const Rejector& reject) {
    nb::object value = frontmatter_get(frontmatter, "description");
    if (is_stripped_blank(value)) {
        reject("Skill frontmatter description is required", "description is missing or empty",
               "description");
        // The value may be none or a number here, and taking its length below would raise a
        // TypeError.
        return;
    }
    // Measures the value as written, so surrounding whitespace counts toward the limit.
    if (nb::len(value) > static_cast<size_t>(kPortableDescriptionMaxLength)) {
        reject("Skill frontmatter description must be at most 1024 characters",
               "description exceeds the portable length limit", "description");
    }
}

void check_portable_compatibility(nb::handle frontmatter, const Rejector& reject) {
    nb::object value = frontmatter_get(frontmatter, "compatibility");
    // The field is optional: absent and explicit null both pass without a report.
    if (value.is_none()) return;
    if (!PyUnicode_Check(value.ptr())) {
        reject("Skill frontmatter compatibility must be a string", "compatibility is not a string",
               "compatibility");
        // Stops before the length test, which a number could not answer.
        return;
    }
    if (nb::len(value) > static_cast<size_t>(kPortableCompatibilityMaxLength)) {
        reject("Skill frontmatter compatibility must be at most 500 characters",
               "compatibility exceeds the portable length limit", "compatibility");
    }
}

}  // namespace

// Checks unexpected fields first, then name, description and compatibility; in strict mode that
// order decides which error is raised when several rules are broken. Returns the name chosen by
// check_portable_name.
nb::object validate_portable_identity(nb::handle frontmatter, nb::handle ref,
                                      nb::handle field_locations, bool strict, nb::handle sink) {
    // None and an empty mapping both become an empty dict, so later lookups can call `get` without
    // testing for none.
    nb::object marks = (field_locations.is_none() || !truthy(field_locations))
                           ? nb::object(nb::dict())
                           : nb::borrow(field_locations);
    Rejector reject{strict, nb::borrow(ref), nb::borrow(sink), marks};

    nb::list extra;
    for (nb::handle key : frontmatter) {
        int portable = PySet_Contains(portable_fields, key.ptr());
        if (portable < 0) throw nb::python_error();
        if (!portable) extra.append(key);
    }
    if (nb::len(extra) > 0) {
        // Sorting makes the report independent of the order in the document: with "zeta" written
        // before "alpha", the position given is that of "alpha". Keys that cannot be ordered
        // against each other raise a TypeError.
        extra.attr("sort")();
        nb::object mark = marks.attr("get")(extra[0]);
        nb::object line = mark.is_none() ? nb::none() : nb::object(mark[0]);
        nb::object column = mark.is_none() ? nb::none() : nb::object(mark[1]);
        if (strict) {
            // The strict error lists all the unexpected names, whereas the relaxed warning below
            // is a single fixed text for the whole set.
            nb::object message = join_text(
                {text("Nonportable Skill frontmatter: unexpected top-level fields "),
                 nb::str(", ").attr("join")(extra),
                 text("; move vendor-specific string values under metadata")});
            pyrt::raise_object(
                frontmatter_load_error(message, text("nonportable_frontmatter"), line, column));
        }
        // Unlike the strict error, this does not end the validation: the three field checks still
        // run and may add warnings of their own.
        warn_nonportable(ref, text("nonportable_frontmatter"), text("unexpected top-level fields"),
                         one_based(line, column), sink);
    }
    nb::object name = check_portable_name(frontmatter, ref, reject);
    check_portable_description(frontmatter, reject);
    check_portable_compatibility(frontmatter, reject);
    return name;
}

void emit_relaxations(nb::handle relaxations) {
    for (nb::handle entry : relaxations) {
        nb::object items = checked(PySequence_Tuple(entry.ptr()));
        // The size is checked before any item is read. Entries are replayed one by one, so those
        // ahead of a malformed one have already been emitted when the ValueError is raised.
        if (PyTuple_GET_SIZE(items.ptr()) != 5)
            pyrt::raise(PyExc_ValueError, "a relaxation has five items");
        // The items are ref, code, detail, line and column. Line and column are passed on as
        // stored, without the one_based step used when a violation is first found.
        warn_nonportable(items[0], items[1], items[2], nb::make_tuple(items[3], items[4]),
                         nb::none());
    }
}

void add_identity(nb::module_ m) {
    m.attr("_REF_MAX_LENGTH") = kRefMaxLength;
    m.attr("_PORTABLE_NAME_MAX_LENGTH") = kPortableNameMaxLength;
    m.attr("_PORTABLE_DESCRIPTION_MAX_LENGTH") = kPortableDescriptionMaxLength;
    m.attr("_PORTABLE_COMPATIBILITY_MAX_LENGTH") = kPortableCompatibilityMaxLength;
    m.attr("_WINDOWS_DRIVE_PREFIX_LENGTH") = kWindowsDrivePrefixLength;

    nb::list fields;
    for (const char* field :
         {"name", "description", "license", "compatibility", "metadata", "allowed-tools"})
        fields.append(field);
    nb::object frozen = checked(PyFrozenSet_New(fields.ptr()));
    // The copy takes a second reference and release() hands it to the global, so the set outlives
    // the module attribute even if that is rebound or deleted.
    portable_fields = nb::object(frozen).release().ptr();
    m.attr("_PORTABLE_FRONTMATTER_FIELDS") = frozen;

    // is_windows_device_name does not consult this pattern but spells out the device names by
    // hand, so a change to them has to be made in both places.
    nb::object device = pyrt::import("re").attr("compile")(
        "(?i)(?:con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])"
        "(?:\\.[^/]*)?$");
    m.attr("_WINDOWS_DEVICE_COMPONENT") = device;

    nb::dict rejector_ns;
    rejector_ns["__doc__"] = "Handle one violation according to the active strictness mode.";
    // The body does nothing, as the class only describes a call shape: message and an optional
    // code, then detail and an optional field by keyword.
    rejector_ns["__call__"] = pyrt::method(
        "__call__",
        [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {},
        nb::arg("message").none(), nb::arg("code").none() = nb::borrow(Py_Ellipsis), nb::kw_only(),
        nb::arg("detail").none(), nb::arg("field").none() = nb::borrow(Py_Ellipsis),
        "Handle one violation according to the active strictness mode.");
    m.attr("_PortabilityRejector") =
        pyrt::make_protocol(kModule, "_PortabilityRejector", rejector_ns);

    pyrt::def(m, "_validate_ref", [](nb::handle ref) { validate_ref(ref); },
        nb::arg("ref").none());
    pyrt::def(m, "_is_portable_skill_name",
        [](nb::handle name) { return is_portable_skill_name(name); },
        nb::arg("name").none());
    pyrt::def(m, "_has_unsafe_name_characters",
        [](nb::handle normalized) { return has_unsafe_name_characters(normalized); },
        nb::arg("normalized").none());
    pyrt::def(m, "_is_path_shaped",
        [](nb::handle normalized) { return is_path_shaped(normalized); },
        nb::arg("normalized").none());
    pyrt::def(m, "_validate_portable_identity",
        [](nb::handle frontmatter, nb::handle ref, nb::handle field_locations, nb::handle strict,
           nb::handle sink) {
            // truthy lets Python callers pass any value for `strict`, not just a bool.
            return validate_portable_identity(frontmatter, ref, field_locations, truthy(strict),
                                              sink);
        },
        nb::arg("frontmatter").none(), nb::arg("ref").none(),
        nb::arg("field_locations").none() = nb::none(), nb::kw_only(),
        nb::arg("strict").none() = nb::bool_(true),
        nb::arg("sink").none() = nb::none());
    pyrt::def(m, "_emit_relaxations",
        [](nb::handle relaxations) { emit_relaxations(relaxations); },
        nb::arg("relaxations").none());

    // The field checks, callable with any rejector of the protocol's shape.
    auto rejector_of = [](nb::handle reject) {
        // Only the last member matters, since a set `python` makes the rejector ignore the others.
        // The callable receives the message, `detail` and `field`, never a `code`; if it returns,
        // the check carries on as in relaxed mode.
        return Rejector{true, nb::none(), nb::none(), nb::dict(), nb::borrow(reject)};
    };
    pyrt::def(m, "_check_portable_name",
        [rejector_of](nb::handle frontmatter, nb::handle ref, nb::handle reject) {
            return check_portable_name(frontmatter, ref, rejector_of(reject));
        },
        nb::arg("frontmatter").none(), nb::arg("ref").none(),
        nb::arg("reject").none());
    pyrt::def(m, "_check_portable_description",
        [rejector_of](nb::handle frontmatter, nb::handle reject) {
            check_portable_description(frontmatter, rejector_of(reject));
        },
        nb::arg("frontmatter").none(), nb::arg("reject").none());
    pyrt::def(m, "_check_portable_compatibility",
        [rejector_of](nb::handle frontmatter, nb::handle reject) {
            check_portable_compatibility(frontmatter, rejector_of(reject));
        },
        nb::arg("frontmatter").none(), nb::arg("reject").none());
}

}  // namespace dovrik_skill::loader::frontmatter
