// Splitting SKILL.md into its YAML region and instructions, and the strict
// portable profile: block-style YAML of text scalars with text keys, no
// duplicates, no flow collections, anchors, aliases or tags, and a mapping at
// the top level.
#include <memory>

#include "dovrik_skill/loader/frontmatter_events.h"

using namespace nb::literals;

namespace dovrik_skill::loader::frontmatter {
namespace {

constexpr const char* kFlowMapping =
    "Flow-style YAML mapping is outside the strict portable profile; use a block-style mapping";
constexpr const char* kFlowSequence =
    "Flow-style YAML sequence is outside the strict portable profile; use a block-style "
    "sequence";

// Compares the start columns of the mappings that are direct values of `node` and returns the
// start mark of the first one that differs from the earliest, or None. Scalars and sequences are
// skipped, so fewer than two nested mappings always agree. With `a:` holding a mapping at column 2
// and `b:` one at column 4, the mark of b's mapping comes back. Deeper levels are not walked here:
// strict_construct_mapping calls this again for each mapping it builds.
nb::object inconsistent_nested_mapping_mark(nb::handle yaml, nb::handle node) {
    nb::object mapping_node = yaml.attr("MappingNode");
    nb::object reference_column = nb::none();
    for (nb::handle pair : node.attr("value")) {
        nb::object value_node = pair[1];
        if (!nb::isinstance(value_node, mapping_node)) continue;
        nb::object start = value_node.attr("start_mark");
        nb::object column = start.attr("column");
        if (reference_column.is_none()) {
            reference_column = column;
        } else if (!column.equal(reference_column)) {
            return start;
        }
    }
    return nb::none();
}

// The type check has to come first: a key built from a sequence or mapping is a list or dict,
// which cannot be hashed, so the lookup would fail with a TypeError instead of a located error.
void reject_duplicate_or_complex_key(nb::handle key, nb::handle result, nb::handle key_node) {
    if (!PyUnicode_Check(key.ptr()))
        raise_nonportable("Frontmatter keys must be strings", key_node.attr("start_mark"));
    int present = PyDict_Contains(result.ptr(), key.ptr());
    // A negative result means the lookup itself raised, and the Python error is already set.
    if (present < 0) throw nb::python_error();
    if (present) {
        // The key is shown through repr, so quotes and control characters in it stay visible in
        // the message.
        nb::object message = join_text(
            {text("Duplicate key "), nb::repr(key), text("; remove or rename the repeated key")});
        pyrt::raise_object(
            nb::handle(nonportable_error_type())(message, key_node.attr("start_mark")));
    }
}

// Builds a finished dict, checking the node's own style and the indentation of its nested mappings
// before any child is constructed. An error in an outer mapping is therefore reported ahead of one
// inside its values.
nb::object strict_construct_mapping(nb::handle yaml, nb::handle loader, nb::handle node,
                                    bool deep) {
    // Nested collections come back here through construct_object, so the depth of the input drives
    // the depth of the C++ stack. A RecursionError raised on the way becomes the "nesting is too
    // deep" load error in raise_parse_error.
    RecursionGuard guard(" while constructing frontmatter");
    // An empty `{}` is flow style as well, so it is refused like a filled one.
    if (truthy(node.attr("flow_style"))) raise_nonportable(kFlowMapping, node.attr("start_mark"));
    nb::object inconsistent = inconsistent_nested_mapping_mark(yaml, node);
    if (!inconsistent.is_none())
        raise_nonportable("Nested mappings use inconsistent indentation", inconsistent);
    nb::object construct = loader.attr("construct_object");
    nb::dict result;
    for (nb::handle pair : node.attr("value")) {
        nb::object key_node = pair[0];
        nb::object key = construct(key_node, "deep"_a = deep);
        // Runs before the value is constructed, so a repeated key is reported ahead of any problem
        // inside its second value, and at the position of the repetition. Without it the
        // assignment below would silently keep the last value.
        reject_duplicate_or_complex_key(key, result, key_node);
        result[key] = construct(pair[1], "deep"_a = deep);
    }
    return result;
}

// The sequence counterpart of strict_construct_mapping: `- a` items are accepted and `[a, b]` is
// refused, as is an empty `[]`. Items that are collections themselves return to these two
// functions through construct_object.
nb::object strict_construct_sequence(nb::handle loader, nb::handle node, bool deep) {
    RecursionGuard guard(" while constructing frontmatter");
    if (truthy(node.attr("flow_style"))) raise_nonportable(kFlowSequence, node.attr("start_mark"));
    nb::object construct = loader.attr("construct_object");
    nb::list result;
    for (nb::handle child : node.attr("value")) result.append(construct(child, "deep"_a = deep));
    return result;
}

}  // namespace

// Translates a Python error from the parsing steps into a load error with the original exception
// as its cause. It must be called from inside a catch block, because the last statement rethrows
// the exception being handled. The order of the tests matters, since one exception can match
// several of them.
[[noreturn]] void raise_parse_error(const nb::python_error& error, nb::handle yaml,
                                    nb::handle region, bool unrepresentable) {
    nb::object exc = pyrt::exception_of(error);
    if (error.matches(PyExc_RecursionError)) {
        pyrt::raise_object_from(make_load_error(text("Frontmatter nesting is too deep to construct"),
                                                text("invalid_document")),
                                exc);
    }
    if (error.matches(nonportable_error_type())) {
        // The exception's own line and column go through frontmatter_source_location, which gives
        // the pair reported to the user; an exception without them passes None for both.
        nb::object location = frontmatter_source_location(attr_or_none(exc, "line"),
                                                          attr_or_none(exc, "column"));
        nb::object message = join_text({text("Nonportable Skill frontmatter: "), nb::str(exc)});
        pyrt::raise_object_from(frontmatter_load_error(message, text("nonportable_frontmatter"),
                                                       location[0], location[1]),
                                exc);
    }
    // PyYAML's marked errors keep the short reason in `problem`, while their str also holds the
    // context and marks. An absent or empty `problem` falls back to the whole str.
    nb::object problem = attr_or_none(exc, "problem");
    nb::object problem_text =
        (!problem.is_none() && truthy(problem)) ? nb::str(problem) : nb::str(exc);
    nb::object constructor_error = yaml.attr("constructor").attr("ConstructorError");
    // ConstructorError derives from YAMLError, so this test must precede the general one. With
    // `unrepresentable` false, as default_parse_frontmatter passes it, a constructor error falls
    // through and is reported as malformed_yaml.
    if (unrepresentable && error.matches(constructor_error)) {
        pyrt::raise_object_from(
            make_load_error(join_text({text("Frontmatter is not representable: "), problem_text}),
                            text("invalid_document")),
            exc);
    }
    nb::object yaml_error = yaml.attr("YAMLError");
    if (error.matches(yaml_error)) {
        nb::object location = yaml_error_location(exc, region);
        nb::object message =
            join_text({text("Malformed YAML in Skill frontmatter: "), problem_text});
        pyrt::raise_object_from(
            frontmatter_load_error(message, text("malformed_yaml"), location[0], location[1]), exc);
    }
    // Anything not recognised above, such as a MemoryError, continues unchanged.
    throw;
}

// Returns the pair (YAML region, text after the closing fence), or None when no fenced region is
// found. An exact str is cut by offsets; a str subclass or another object goes through the regular
// expression and its own slicing. Both branches must cut at the same places, or the result would
// depend on the argument's type.
nb::object split_frontmatter(nb::handle content) {
    if (PyUnicode_CheckExact(content.ptr())) {
        std::optional<FrontmatterFences> fences = find_frontmatter_fences(content.ptr());
        if (!fences) return nb::none();
        // Within this block the name hides the helper text() used elsewhere in the file.
        PyObject* text = content.ptr();
        return nb::make_tuple(
            checked(PyUnicode_Substring(text, fences->region_start, fences->region_end)),
            checked(PyUnicode_Substring(text, fences->rest_start, PyUnicode_GET_LENGTH(text))));
    }
    nb::object match = frontmatter_re().attr("match")(content);
    if (match.is_none()) return nb::none();
    nb::object rest = content[nb::slice(match.attr("end")(), nb::none(), nb::none())];
    return nb::make_tuple(match.attr("group")(1), rest);
}

// Separates two failures that split_frontmatter reports alike as None: text that does not begin
// with `---`, and text that does but has no complete fenced region. The prefix test must run first
// for the second message to be true.
nb::object split_document_frontmatter(nb::handle content) {
    if (!truthy(content.attr("startswith")("---"))) {
        pyrt::raise_object(make_load_error(text("SKILL.md must start with YAML frontmatter (---)"),
                                           text("invalid_document")));
    }
    nb::object split = split_frontmatter(content);
    if (split.is_none()) {
        pyrt::raise_object(
            make_load_error(text("SKILL.md frontmatter is not properly closed with ---"),
                            text("invalid_document")));
    }
    return split;
}

// Makes a new class on each call because the marks of the parsed document are stored on the class
// itself; a shared class would mix the positions of two documents. PyYAML copies the constructor
// table when a subclass first adds to it, so BaseLoader stays unchanged. BaseLoader resolves no
// scalar types, so `yes` and `1.0` remain text.
nb::object strict_skill_yaml_loader(nb::handle yaml_module) {
    // An owning reference, because the lambdas below capture it and outlive this call.
    nb::object yaml = nb::borrow(yaml_module);
    nb::object base = yaml.attr("BaseLoader");
    nb::dict ns;
    ns["__doc__"] = "Reject duplicate keys and flow-style collections.";
    // These defaults stand when the region holds no document: construct_document then never runs,
    // and default_parse_frontmatter still finds both attributes.
    ns["document_start_mark"] = nb::none();
    ns["top_level_key_marks"] = nb::dict();
    ns["construct_document"] = pyrt::method(
        "construct_document",
        [yaml, base](nb::handle self, nb::handle node) -> nb::object {
            nb::handle cls = (PyObject*)Py_TYPE(self.ptr());
            // Stored on the type and not on the instance, since the caller has only the class in
            // hand once loading is over. Both marks are recorded before construction starts.
            cls.attr("document_start_mark") = node.attr("start_mark");
            cls.attr("top_level_key_marks") = top_level_key_marks(yaml, node);
            return base.attr("construct_document")(self, node);
        },
        nb::arg("node").none());
    nb::object cls = pyrt::make_class(kModule, "_StrictSkillLoader", nb::make_tuple(base), ns);
    nb::object tags = yaml.attr("resolver").attr("BaseResolver");
    // The constructor is looked up by the node's tag, and plain block or flow mappings get the
    // default mapping tag. PyYAML passes only the loader and the node, so `deep` keeps its
    // default.
    cls.attr("add_constructor")(
        tags.attr("DEFAULT_MAPPING_TAG"),
        nb::cpp_function(
            [yaml](nb::handle loader, nb::handle node, bool deep) {
                return strict_construct_mapping(yaml, loader, node, deep);
            },
            nb::name("construct_mapping"), nb::arg("loader").none(), nb::arg("node").none(),
            nb::arg("deep") = false));
    cls.attr("add_constructor")(
        tags.attr("DEFAULT_SEQUENCE_TAG"),
        nb::cpp_function(
            [](nb::handle loader, nb::handle node, bool deep) {
                return strict_construct_sequence(loader, node, deep);
            },
            nb::name("construct_sequence"), nb::arg("loader").none(), nb::arg("node").none(),
            nb::arg("deep") = false));
    return cls;
}

namespace {

// A tuple, so that a single isinstance call tests for all three token types.
nb::object forbidden_token_types(nb::handle yaml) {
    nb::object tokens = yaml.attr("tokens");
    return nb::make_tuple(tokens.attr("AliasToken"), tokens.attr("AnchorToken"), tokens.attr("TagToken"));
}

// Derives the wording from the token's class name: "AliasToken" has 10 characters, loses the last
// 5 to give "Alias", and is lowered to "alias". A name without that suffix is used whole.
[[noreturn]] void raise_forbidden_token(nb::handle token) {
    std::string kind = nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(token.ptr())).attr("__name__"));
    if (kind.size() >= 5 && kind.compare(kind.size() - 5, 5, "Token") == 0) kind.resize(kind.size() - 5);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    raise_nonportable(
        "YAML " + kind + " syntax is outside the strict portable profile; use explicit scalar values",
        token.attr("start_mark"));
}

// The grammar pass and the token check in one pure-Python pass: the region's
// events are parsed to the end, so a syntax error anywhere surfaces first as
// before, and then the first alias, anchor or tag token the parser took is
// refused, the one a scan of the same text meets first (the parser takes
// every token the scanner makes, in text order).
void parse_refusing_nonportable_tokens(nb::handle yaml, nb::handle region) {
    nb::object forbidden = forbidden_token_types(yaml);
    PureLoader parser(yaml.attr("BaseLoader"), region);
    nb::handle loader = parser.get();
    // Taken before the override below, so the wrapper calls the real method and not itself.
    nb::object scanner_get_token = loader.attr("get_token");
    // Shared between this frame and the callable that holds a copy of the lambda. The object
    // inside stays invalid until a forbidden token is seen.
    auto first = std::make_shared<nb::object>();
    loader.attr("get_token") = nb::cpp_function(
        [scanner_get_token, forbidden, first]() {
            nb::object token = scanner_get_token();
            // Only the first match is kept, and the token is still handed on, so the parser
            // carries on and can meet a later syntax error.
            if (!first->is_valid() && nb::isinstance(token, forbidden)) *first = token;
            return token;
        },
        nb::name("get_token"));
    // The wrapper goes however the pass ends (before the loader is
    // disposed), so no cycle through it outlives the pass.
    struct Unwrap {
        nb::handle loader;
        ~Unwrap() {
            // Deleting the instance attribute uncovers the class's own method again. A failure is
            // cleared because this destructor may run while another exception unwinds, when
            // throwing would end the process.
            if (PyObject_DelAttrString(loader.ptr(), "get_token") < 0) PyErr_Clear();
        }
    } unwrap{loader};
    parser.run([](nb::handle pure) {
        nb::object check_event = pure.attr("check_event");
        nb::object get_event = pure.attr("get_event");
        while (truthy(check_event())) get_event();
    });
    // Reached only if the whole region parsed; a syntax error has already left through run(), even
    // when an anchor came before it.
    if (first->is_valid()) raise_forbidden_token(*first);
}

}  // namespace

// Scans tokens without checking grammar and stops at the first forbidden one, so a grammar error
// after it goes unseen. Errors leave as they are raised, without the load error wrapping that
// default_parse_frontmatter applies.
void reject_nonportable_yaml_tokens(nb::handle yaml, nb::handle content) {
    nb::object forbidden = forbidden_token_types(yaml);
    PureLoader scanner(yaml.attr("BaseLoader"), content);
    scanner.run([&](nb::handle pure) {
        nb::object check_token = pure.attr("check_token");
        nb::object get_token = pure.attr("get_token");
        while (truthy(check_token())) {
            nb::object token = get_token();
            if (nb::isinstance(token, forbidden)) raise_forbidden_token(token);
        }
    });
}

// Returns the pair (located frontmatter, instructions). The slower path parses the region twice:
// once for grammar and forbidden tokens, then once to construct values with the strict loader.
nb::object default_parse_frontmatter(nb::handle content) {
    nb::object yaml = import_yaml();
    nb::object split = split_document_frontmatter(content);
    nb::object region = split[0];
    nb::object instructions = split[1].attr("strip")();

    // A portable document read alike by both engines is decided by one
    // libyaml pass; anything else takes the passes below.
    nb::object decided = located_fast_parse(parse_region_fast(yaml, region), instructions, false);
    if (!decided.is_none()) return decided;

    // Declared outside the try block because the marks left on the class are read after loading.
    nb::object loader_class;
    nb::object parsed;
    try {
        // Must precede loading: the composer resolves aliases into ordinary nodes, so the strict
        // constructors could not tell that one had been written.
        parse_refusing_nonportable_tokens(yaml, region);
        loader_class = strict_skill_yaml_loader(yaml);
        parsed = load_region(loader_class, region);
    } catch (const nb::python_error& error) {
        raise_parse_error(error, yaml, region, false);
    }

    // A region with only comments or blanks gives None, a lone scalar gives text and a block
    // sequence gives a list; all are refused here. In the empty case there is no start mark, so
    // line and column are None.
    if (!PyDict_Check(parsed.ptr())) {
        nb::object mark = loader_class.attr("document_start_mark");
        nb::object line = mark.is_none() ? nb::none() : attr_or_none(mark, "line");
        nb::object column = mark.is_none() ? nb::none() : attr_or_none(mark, "column");
        nb::object location = frontmatter_source_location(line, column);
        pyrt::raise_object(frontmatter_load_error(
            text("Nonportable Skill frontmatter: the top level must be a YAML mapping"),
            text("nonportable_frontmatter"), location[0], location[1]));
    }
    nb::object locations = field_locations_from_marks(loader_class.attr("top_level_key_marks"));
    return nb::make_tuple(make_located_frontmatter(parsed, locations), instructions);
}

// Exposes the separate steps to Python. `_reject_nonportable_yaml_tokens` is the scan on its own;
// `_default_parse_frontmatter` uses the combined grammar and token pass instead.
void add_strict_profile(nb::module_ m) {
    pyrt::def(m, "_split_frontmatter",
        [](nb::handle content) { return split_frontmatter(content); }, nb::arg("content").none());
    pyrt::def(m, "_inconsistent_nested_mapping_mark",
        [](nb::handle yaml, nb::handle node) { return inconsistent_nested_mapping_mark(yaml, node); },
        nb::arg("yaml").none(), nb::arg("node").none());
    pyrt::def(m, "_strict_skill_yaml_loader",
        [](nb::handle yaml) { return strict_skill_yaml_loader(yaml); },
        nb::arg("yaml").none());
    pyrt::def(m, "_reject_nonportable_yaml_tokens",
        [](nb::handle yaml, nb::handle content) { reject_nonportable_yaml_tokens(yaml, content); },
        nb::arg("yaml").none(), nb::arg("content").none());
    pyrt::def(m, "_default_parse_frontmatter",
        [](nb::handle content) { return default_parse_frontmatter(content); },
        nb::arg("content").none());
}

}  // namespace dovrik_skill::loader::frontmatter
