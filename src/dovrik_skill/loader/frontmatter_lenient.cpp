// The lenient frontmatter profile (the strict profile first, then a reparse
// that admits flow collections, tags, anchors and aliases as inert data but
// still refuses non-text and repeated keys), the repair of an unquoted
// `compatibility` value holding ": ", and the detection of a second
// frontmatter block at the start of the instructions.
#include "dovrik_skill/loader/frontmatter_events.h"

using namespace nb::literals;

namespace dovrik_skill::loader::frontmatter {
namespace {

// Parses frontmatter in widening stages. lenient_parse_frontmatter takes the result of a single
// libyaml pass when there is one, then the strict profile, and only after a
// nonportable_frontmatter error the reparse with a PyYAML class built for that one call. While
// loading, that class stores the composed root node on itself, and the reparse reads it afterwards
// to locate the top-level keys. The compatibility repair returns new text for the caller to parse,
// and the duplicate check answers false for text it cannot load. Both use the patterns below, so
// add_lenient_profile must have run first.
pyrt::LazyAttr json_dumps{"json", "dumps"};
// The patterns are owned references kept as raw pointers, so no destructor touches a Python object
// after the interpreter has shut down.
PyObject* leading_blank_lines_re = nullptr;
PyObject* compatibility_line_re = nullptr;
PyObject* comment_start_re = nullptr;

bool call_bool(nb::handle target, const char* method) {
    return truthy(target.attr(method)());
}

// Builds the dict pair by pair instead of using PyYAML's own mapping constructor, since a plain
// dict build would let a later key silently overwrite an earlier one. No merging takes place: "<<"
// is a key like any other. An alias to a mapping that is already built yields the same dict
// object, not a copy.
nb::object lenient_construct_mapping(nb::handle loader, nb::handle node, bool deep) {
    RecursionGuard guard(" while constructing frontmatter");
    nb::object construct = loader.attr("construct_object");
    nb::dict result;
    for (nb::handle pair : node.attr("value")) {
        nb::object key_node = pair[0];
        nb::object key = construct(key_node, "deep"_a = deep);
        // This test has to precede the lookup: a list or mapping used as a key is unhashable, and
        // PyDict_Contains would fail with a TypeError instead of an error carrying the key's
        // position. A key such as 1 passes, because BaseLoader leaves it as the text "1".
        if (!PyUnicode_Check(key.ptr()))
            raise_nonportable("Frontmatter keys must be strings", key_node.attr("start_mark"));
        // Constructed texts are compared, not their spelling, so a: 1 followed by "a": 2 is
        // refused at the second key.
        int present = PyDict_Contains(result.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (present) {
            nb::object message = join_text({text("Duplicate key "), nb::repr(key),
                                            text("; remove or rename the repeated key")});
            pyrt::raise_object(
                nb::handle(nonportable_error_type())(message, key_node.attr("start_mark")));
        }
        result[key] = construct(pair[1], "deep"_a = deep);
    }
    return result;
}

// Whether the lines after `index` end the compatibility value cleanly: the
// next line with content (blank and comment lines skipped) is not indented.
bool next_content_line_is_unindented(nb::handle lines, Py_ssize_t index) {
    Py_ssize_t count = nb::len(lines);
    for (Py_ssize_t i = index + 1; i < count; ++i) {
        nb::object line = lines[i];
        nb::object stripped = line.attr("strip")();
        // A line left here has at least one non-space character, so line[0] below exists.
        if (nb::len(stripped) == 0 || truthy(stripped.attr("startswith")("#"))) continue;
        return !call_bool(line[0], "isspace");
    }
    // Running out of lines counts as a clean end: the value was the last content of the region.
    return true;
}

}  // namespace

// Makes a new class on each call because composed_root lives on the class; with a shared class,
// one parse could overwrite the root another still has to read. It stays None when the region
// holds no document.
nb::object lenient_skill_yaml_loader(nb::handle yaml_module) {
    nb::object yaml = nb::borrow(yaml_module);
    nb::object base = yaml.attr("BaseLoader");
    nb::dict ns;
    ns["__doc__"] = "Accept the portable profile's rejected shapes without implicit typing.";
    ns["composed_root"] = nb::none();
    ns["construct_document"] = pyrt::method(
        "construct_document",
        [base](nb::handle self, nb::handle node) -> nb::object {
            // Stored on the type, not the instance: load_region disposes of the loader before it
            // returns, and the class is all the caller still holds.
            nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("composed_root") = node;
            return base.attr("construct_document")(self, node);
        },
        nb::arg("node").none());
    nb::object cls = pyrt::make_class(kModule, "_LenientSkillLoader", nb::make_tuple(base), ns);
    // PyYAML copies the constructor table into a subclass at its first add_constructor, so
    // BaseLoader itself is unchanged.
    cls.attr("add_constructor")(
        yaml.attr("resolver").attr("BaseResolver").attr("DEFAULT_MAPPING_TAG"),
        nb::cpp_function(
            [](nb::handle loader, nb::handle node, bool deep) {
                return lenient_construct_mapping(loader, node, deep);
            },
            nb::name("construct_mapping"), nb::arg("loader").none(), nb::arg("node").none(),
            nb::arg("deep") = false));
    // Untagged scalars and sequences arrive here too, since BaseLoader registers no constructors
    // of its own. The kind of node decides the result and the tag is dropped, so !!int 5 becomes
    // the text "5".
    nb::object unresolved = pyrt::function(
        "construct_unresolved",
        [yaml, base](nb::handle loader, nb::handle node) -> nb::object {
            if (nb::isinstance(node, yaml.attr("MappingNode")))
                return lenient_construct_mapping(loader, node, false);
            RecursionGuard guard(" while constructing frontmatter");
            if (nb::isinstance(node, yaml.attr("SequenceNode")))
                return base.attr("construct_sequence")(loader, node);
            return base.attr("construct_scalar")(loader, node);
        },
        nb::arg("loader").none(), nb::arg("node").none(),
        "Handle explicitly tagged nodes so a tag cannot route around duplicate detection.");
    // None is PyYAML's fallback entry, used for a tag that has no constructor registered.
    cls.attr("add_constructor")(nb::none(), unresolved);
    return cls;
}

// Expects the strict profile's exception in strict_error, or None when there was no strict
// attempt. Returns the located frontmatter and the stripped body.
nb::object lenient_parse_frontmatter_unchecked(nb::handle content, nb::handle strict_error) {
    nb::object yaml = import_yaml();
    nb::object split = split_document_frontmatter(content);
    nb::object region = split[0];
    nb::object body = split[1].attr("strip")();
    nb::object loader_class = lenient_skill_yaml_loader(yaml);
    nb::object parsed;
    try {
        parsed = load_region(loader_class, region);
    } catch (const nb::python_error& error) {
        // With the last argument set, constructor errors count as not representable; an anchor
        // whose own value contains its alias ends here, as PyYAML cannot construct it.
        raise_parse_error(error, yaml, region, true);
    }
    if (!PyDict_Check(parsed.ptr())) {
        // A root that is a list or a scalar is no mapping under either profile, so the earlier
        // strict error is raised again, with its own code and position, in preference to the
        // general message.
        if (!strict_error.is_none()) pyrt::raise_object(strict_error);
        pyrt::raise_object(make_load_error(text("SKILL.md frontmatter must be a YAML mapping"),
                                           text("invalid_document")));
    }
    // Read only after the dict check, which ensures that a document was composed and its root is a
    // mapping node.
    nb::object marks = top_level_key_marks(yaml, loader_class.attr("composed_root"));
    return nb::make_tuple(make_located_frontmatter(parsed, field_locations_from_marks(marks)),
                          body);
}

nb::object lenient_parse_frontmatter(nb::handle content) {
    // What one libyaml pass decides needs neither profile's passes.
    if (PyUnicode_CheckExact(content.ptr())) {
        nb::object split = split_frontmatter(content);
        if (!split.is_none() && truthy(content.attr("startswith")("---"))) {
            // None means the pass left the question open, and the text then takes the full route
            // below.
            nb::object decided = located_fast_parse(parse_region_fast(import_yaml(), split[0]),
                                                    split[1].attr("strip")(), true);
            if (!decided.is_none()) return decided;
        }
    }
    try {
        return default_parse_frontmatter(content);
    } catch (const nb::python_error& error) {
        // Other load errors, such as malformed YAML, would not be cured by a looser profile and go
        // straight to the caller.
        if (!is_load_error(error, "nonportable_frontmatter")) throw;
        nb::object strict_error = pyrt::exception_of(error);
        nb::object result = lenient_parse_frontmatter_unchecked(content, strict_error);
        nb::object frontmatter = result[0];
        if (nb::isinstance(frontmatter, located_frontmatter_type())) {
            // Keeps what the strict profile objected to and where, so that a caller can report
            // which rule was relaxed.
            frontmatter.attr("relaxation") =
                nb::make_tuple(strict_error.attr("code"), strict_error.attr("line"),
                               strict_error.attr("column"));
        }
        return result;
    }
}

// Returns the whole document with one value quoted, or None as soon as a condition fails. It does
// not parse the repaired text.
nb::object recover_compatibility_scalar(nb::handle content, nb::handle error) {
    // 1-3: only the one YAML error shape, at a known position.
    if (!attr_or_none(error, "code").equal(nb::str("malformed_yaml"))) return nb::none();
    // The YAML error is chained as the cause by raise_parse_error; its problem text tells this
    // failure from other malformed YAML.
    nb::object cause = attr_or_none(error, "__cause__");
    if (cause.is_none()) return nb::none();
    if (!attr_or_none(cause, "problem").equal(nb::str("mapping values are not allowed here")))
        return nb::none();
    nb::object error_line = attr_or_none(error, "line");
    nb::object error_column = attr_or_none(error, "column");
    if (error_line.is_none() || error_column.is_none()) return nb::none();

    // 4-5: the line of the error inside the first frontmatter block.
    nb::object split = split_frontmatter(content);
    if (split.is_none()) return nb::none();
    nb::object region = split[0];
    nb::list lines = nb::borrow<nb::list>(region.attr("splitlines")("keepends"_a = true));
    Py_ssize_t count = nb::len(lines);
    Py_ssize_t index = nb::cast<Py_ssize_t>(error_line) - 2;
    if (index < 0 || index >= count) return nb::none();

    // 6: exactly one compatibility line.
    Py_ssize_t compatibility_lines = 0;
    for (nb::handle line : lines)
        if (truthy(line.attr("startswith")("compatibility:"))) ++compatibility_lines;
    if (compatibility_lines != 1) return nb::none();

    // 7-8: the value and the failing colon's offset inside it.
    nb::object line = lines[index];
    nb::object match = nb::handle(compatibility_line_re).attr("fullmatch")(line);
    if (match.is_none()) return nb::none();
    nb::object value = match.attr("group")(2);
    Py_ssize_t value_start = nb::cast<Py_ssize_t>(match.attr("start")(2));
    // For "compatibility: Needs: git" the value starts at 15 and the error column is 21, so the
    // offset is 21 - 1 - 15 = 5, the colon after "Needs".
    Py_ssize_t offset = nb::cast<Py_ssize_t>(error_column) - 1 - value_start;

    // 9: a plain, printable, comment-free value with ": " inside.
    Py_ssize_t length = nb::len(value);
    if (length == 0) return nb::none();
    // A leading letter or digit rules out values that open with a quote, bracket, anchor, tag or
    // block indicator, where added quotes would change the meaning.
    if (!call_bool(value[0], "isalnum")) return nb::none();
    if (!call_bool(value, "isprintable")) return nb::none();
    // Quoting would turn a trailing comment into part of the value.
    if (!nb::handle(comment_start_re).attr("search")(value).is_none()) return nb::none();
    // The upper bound also keeps value[offset + 1] in range.
    if (offset < 0 || offset >= length - 1) return nb::none();
    if (!value[offset].equal(nb::str(":"))) return nb::none();
    nb::object after = value[offset + 1];
    if (!after.equal(nb::str(" ")) && !after.equal(nb::str("\t"))) return nb::none();

    // 10: no indented continuation.
    if (!next_content_line_is_unindented(lines, index)) return nb::none();

    // 11-12: quote the value; every other line stays as it is.
    nb::object line_end = match.attr("group")(3);
    // A JSON string is also a valid double-quoted YAML scalar, with quotes and backslashes
    // escaped. Without ensure_ascii=False, characters above U+FFFF would become surrogate pair
    // escapes, which YAML does not join.
    nb::object quoted = json_dumps.get()(value, "ensure_ascii"_a = false);
    lines[index] = join_text({match.attr("group")(1), quoted,
                              line_end.is_none() ? nb::str("") : nb::str(line_end)});
    nb::object repaired_region = nb::str("").attr("join")(lines);
    // The count of 1 leaves a later copy of the same text in the body alone.
    return content.attr("replace")(region, repaired_region, 1);
}

bool has_duplicate_frontmatter(nb::handle instructions, nb::handle limits) {
    nb::object yaml = import_yaml();
    nb::object candidate =
        nb::handle(leading_blank_lines_re).attr("sub")("", instructions, "count"_a = 1);
    if (!truthy(candidate.attr("startswith")("---"))) return false;
    nb::object split = split_frontmatter(candidate);
    if (split.is_none()) return false;
    try {
        // Runs before the load so that the limits apply to this block as well; a block that
        // exceeds them raises a LoadError and counts as no duplicate.
        reject_unbounded_frontmatter_structure(candidate, limits, nb::none());
        nb::object loader_class = lenient_skill_yaml_loader(yaml);
        nb::object parsed = load_region(loader_class, split[0]);
        // Prose between two horizontal rules loads as a string and an empty block as None, so
        // neither counts as frontmatter.
        return PyDict_Check(parsed.ptr()) && PyDict_GET_SIZE(parsed.ptr()) > 0;
    } catch (const nb::python_error& error) {
        nb::object yaml_error = yaml.attr("YAMLError");
        if (error.matches(load_error_type()) || error.matches(yaml_error) ||
            error.matches(nonportable_error_type()) || error.matches(PyExc_RecursionError) ||
            error.matches(PyExc_ValueError))
            return false;
        throw;
    }
}

void add_lenient_profile(nb::module_ m) {
    nb::object re = pyrt::import("re");
    // Removes whole blank lines only: "\n  \n---" becomes "---", but an indented "  ---" keeps its
    // indent and fails the fence test.
    leading_blank_lines_re =
        nb::object(re.attr("compile")("\\A(?:[ \\t]*\\r?\\n)+")).release().ptr();
    // Group 1 is the key with its spacing, group 2 the value without trailing blanks, group 3 the
    // line ending, which is None on an unterminated last line.
    compatibility_line_re =
        nb::object(re.attr("compile")("(compatibility:[ \\t]+)(.*?)[ \\t]*(\\r?\\n)?"))
            .release()
            .ptr();
    comment_start_re = nb::object(re.attr("compile")("\\s#")).release().ptr();

    pyrt::def(m, "_lenient_skill_yaml_loader",
        [](nb::handle yaml) { return lenient_skill_yaml_loader(yaml); },
        nb::arg("yaml").none());
    pyrt::def(m, "_lenient_parse_frontmatter",
        [](nb::handle content) { return lenient_parse_frontmatter(content); },
        nb::arg("content").none());
    pyrt::def(m, "_lenient_parse_frontmatter_unchecked",
        [](nb::handle content, nb::handle strict_error) {
            return lenient_parse_frontmatter_unchecked(content, strict_error);
        },
        nb::arg("content").none(), nb::kw_only(),
        nb::arg("strict_error").none() = nb::none());
    pyrt::def(m, "_recover_compatibility_scalar",
        [](nb::handle content, nb::handle error) {
            return recover_compatibility_scalar(content, error);
        },
        nb::arg("content").none(), nb::arg("error").none());
    pyrt::def(m, "_has_duplicate_frontmatter",
        [](nb::handle instructions, nb::handle limits) {
            return has_duplicate_frontmatter(instructions, limits);
        },
        nb::arg("instructions").none(), nb::arg("limits").none());
}

}  // namespace dovrik_skill::loader::frontmatter
