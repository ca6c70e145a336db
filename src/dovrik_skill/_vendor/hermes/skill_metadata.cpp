// Hermes-compatible reading of SKILL.md: typed YAML frontmatter with a
// fallback to key-colon-value lines, and the platform predicates.
#include <vector>

#include "pyrt/pyrt.h"

using namespace nb::literals;

namespace {

using pyrt::truthy;

// Reads SKILL.md text in two steps that callers can use apart: the text is split into a
// frontmatter dictionary and a body, and a platform list is tested against the running host.
// Frontmatter goes through a YAML load function that is built on first use and kept in the
// module's globals, with a nesting check ahead of each load made by the built function. The
// pointers below are filled when the submodule body runs, so the functions depend on that having
// happened first. Each holds its own reference for as long as the process lives.
PyObject* module_dict = nullptr;     // the module's globals, for _YAML_LOAD_FN
PyObject* platform_map = nullptr;    // _PLATFORM_MAP
PyObject* closing_fence_re = nullptr;
pyrt::LazyAttr load_error{"dovrik_skill.loader.contracts", "LoadError"};
pyrt::LazyAttr load_limits{"dovrik_skill.loader.contracts", "LoadLimits"};

// Refuses YAML whose collections nest deeper than the loader's default
// frontmatter depth budget, walking the event stream of the very engine that
// will load the text. That parser is iterative, but composing a node tree
// recurses once per level, and libyaml-backed composition does so on the C
// stack: tens of thousands of "[" would end the process instead of raising.
void reject_deep_nesting(nb::handle yaml, nb::handle content, nb::handle loader) {
    nb::object limit = load_limits.get()().attr("max_frontmatter_depth");
    long long max_depth = nb::cast<long long>(limit);
    // The event classes are grouped in tuples because an isinstance test accepts a tuple, so
    // sequences and mappings share one depth counter.
    nb::object starts = nb::make_tuple(yaml.attr("SequenceStartEvent"),
                                       yaml.attr("MappingStartEvent"));
    nb::object ends = nb::make_tuple(yaml.attr("SequenceEndEvent"), yaml.attr("MappingEndEvent"));
    long long open = 0;
    for (nb::handle event : yaml.attr("parse")(content, "Loader"_a = loader)) {
        if (nb::isinstance(event, starts)) {
            // The test runs before the increment, so the outermost collection counts as depth 0.
            // With a limit of 2, collections opening at depths 0, 1 and 2 pass, and one opening
            // while three are already open is refused.
            if (open > max_depth) {
                nb::str message(("Frontmatter exceeds depth limit (" + std::to_string(max_depth) +
                                 ")")
                                    .c_str());
                pyrt::raise_object(load_error.get()(message, "code"_a = "invalid_document"));
            }
            ++open;
        } else if (nb::isinstance(event, ends)) {
            --open;
        }
    }
}

// Picks the loader class once and captures it together with the yaml module, so the nesting check
// and the load that follows use the same parser and each later call skips the lookup.
nb::object make_yaml_load_fn() {
    nb::object yaml = pyrt::import("yaml");
    nb::object loader = nb::none();
    PyObject* c_loader = nullptr;
    // A missing attribute gives a null pointer without an error, which is normal for a PyYAML
    // built without libyaml. A negative result means the lookup itself failed, and that error is
    // passed on.
    if (PyObject_GetOptionalAttrString(yaml.ptr(), "CSafeLoader", &c_loader) < 0)
        throw nb::python_error();
    nb::object c_loader_object = c_loader ? nb::steal(c_loader) : nb::none();
    loader = truthy(c_loader_object) ? c_loader_object : nb::object(yaml.attr("SafeLoader"));
    return pyrt::function(
        "_load_yaml",
        [yaml, loader](nb::handle content) -> nb::object {
            // The check has to finish before the load starts, since the load is the step that
            // composes the nested tree.
            reject_deep_nesting(yaml, content, loader);
            return yaml.attr("load")(content, "Loader"_a = loader);
        },
        nb::arg("content").none());
}

// The load function is looked up in the module's globals on each call, so assigning another
// callable to _YAML_LOAD_FN takes effect at once, and setting it to None makes the next call build
// it again.
nb::object yaml_load(nb::handle content) {
    PyObject* cached = PyDict_GetItemString(module_dict, "_YAML_LOAD_FN");  // borrowed
    // The dictionary lookup gives only a borrowed reference. Taking an owned one keeps the
    // function alive if the global is replaced while it runs.
    nb::object load_fn = cached ? nb::borrow(cached) : nb::none();
    if (load_fn.is_none()) {
        load_fn = make_yaml_load_fn();
        if (PyDict_SetItemString(module_dict, "_YAML_LOAD_FN", load_fn.ptr()) < 0)
            throw nb::python_error();
    }
    return load_fn(content);
}

// Returns a (frontmatter, body) tuple. Without an opening or a closing fence, the dictionary is
// empty and the body is the whole text, less a leading byte order mark. For "---\nname:
// x\n---\nBody" the closing match covers 11 to 16, so the YAML is "\nname: x" and the body is
// "Body".
nb::object parse_frontmatter(nb::handle content_in) {
    nb::object content = nb::borrow(content_in);
    // The mark is three bytes in UTF-8 but one character in a Python string, hence the slice from
    // 1.
    if (truthy(content.attr("startswith")("\xef\xbb\xbf")))  // U+FEFF
        content = content[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::dict frontmatter;
    if (!truthy(content.attr("startswith")("---"))) return nb::make_tuple(frontmatter, content);
    // The search starts at 3, on the line feed that ends a bare opening fence. That line feed can
    // itself begin the closing match, so "---\n---\n" gives empty YAML rather than no frontmatter.
    nb::object match = nb::handle(closing_fence_re).attr("search")(content, 3);
    if (match.is_none()) return nb::make_tuple(frontmatter, content);
    nb::object yaml_content = content[nb::slice(nb::int_(3), match.attr("start")(), nb::none())];
    nb::object body = content[nb::slice(match.attr("end")(), nb::none(), nb::none())];
    try {
        nb::object parsed = yaml_load(yaml_content);
        // YAML that loads as something other than a dictionary, such as a plain string or nothing
        // at all, leaves the frontmatter empty, yet the fenced block is still removed from the
        // body.
        if (PyDict_Check(parsed.ptr())) return nb::make_tuple(parsed, body);
    } catch (const nb::python_error& error) {
        // KeyboardInterrupt and SystemExit are outside the Exception family and go on to the
        // caller; other failures lead to the line-by-line reading.
        if (!error.matches(PyExc_Exception)) throw;
        for (nb::handle piece : yaml_content.attr("strip")().attr("split")("\n")) {
            if (!truthy(piece.attr("__contains__")(":"))) continue;
            // Only the first colon splits, so "url: a:b" gives the key "url" and the value "a:b".
            // Values stay strings here, and a repeated key keeps its last value.
            nb::object parts = piece.attr("split")(":", 1);
            frontmatter[parts[0].attr("strip")()] = parts[1].attr("strip")();
        }
    }
    return nb::make_tuple(frontmatter, body);
}

// Either sign is enough: a non-empty TERMUX_VERSION, or a PREFIX that contains the Termux install
// path. Unset variables read as empty strings.
bool is_termux() {
    nb::object environ = pyrt::import("os").attr("environ");
    nb::object prefix = environ.attr("get")("PREFIX", "");
    nb::object version = environ.attr("get")("TERMUX_VERSION", "");
    return truthy(version) || truthy(prefix.attr("__contains__")("com.termux/files/usr"));
}

// An absent or empty list places no restriction and matches each host. Otherwise one matching
// entry is enough.
bool skill_matches_platform_list(nb::handle platforms) {
    if (!truthy(platforms)) return true;
    // A value that is not a list is wrapped as a single entry, so the string "linux" is tested
    // whole and not letter by letter.
    nb::object entries = PyList_Check(platforms.ptr()) ? nb::borrow(platforms)
                                                       : nb::object(nb::make_tuple(platforms));
    bool termux = is_termux();
    // The identifier of the host the package runs on ("win32" on Windows).
    nb::object host = pyrt::import("sys").attr("platform");
    for (nb::handle entry : entries) {
        nb::object name = nb::str(entry).attr("lower")().attr("strip")();
        // Names missing from the map stand for themselves. " macOS " becomes "macos" and then
        // "darwin", while "freebsd" stays as it is and matches a host called "freebsd14" by
        // prefix.
        nb::object mapped = nb::handle(platform_map).attr("get")(name, name);
        if (truthy(host.attr("startswith")(mapped))) return true;
        // Termux accepts Linux and Android entries alike, whichever of these names Python reports
        // for the host.
        if (termux && (mapped.equal(nb::str("linux")) || mapped.equal(nb::str("termux")) ||
                       mapped.equal(nb::str("android"))))
            return true;
    }
    return false;
}

}  // namespace

PYRT_SUBMODULE(vendor_hermes_skill_metadata, "dovrik_skill._vendor.hermes.skill_metadata", false) {
    m.attr("__doc__") = "Read SKILL.md frontmatter and platforms the way the Hermes format does.";
    module_dict = nb::borrow(PyModule_GetDict(m.ptr())).release().ptr();

    nb::dict platforms;
    platforms["macos"] = "darwin";
    platforms["linux"] = "linux";
    platforms["windows"] = "win32";
    // The predicate and the module attribute share this one dictionary. Changing its entries in
    // place affects matching, but binding _PLATFORM_MAP to another object does not.
    platform_map = nb::object(platforms).release().ptr();
    m.attr("_PLATFORM_MAP") = platforms;
    m.attr("_YAML_LOAD_FN") = nb::none();
    closing_fence_re =
        nb::object(pyrt::import("re").attr("compile")("\n---\\s*\n")).release().ptr();

    pyrt::def(m, "yaml_load", [](nb::handle content) { return yaml_load(content); },
        nb::arg("content").none());
    pyrt::def(m, "parse_frontmatter", [](nb::handle content) { return parse_frontmatter(content); },
        nb::arg("content").none());
    pyrt::def(m, "skill_matches_platform_list",
        [](nb::handle platforms) { return skill_matches_platform_list(platforms); },
        nb::arg("platforms").none());
    pyrt::def(m, "skill_matches_platform",
        [](nb::handle frontmatter) {
            // Frontmatter without a "platforms" key passes None on, which counts as unrestricted.
            return skill_matches_platform_list(frontmatter.attr("get")("platforms"));
        },
        nb::arg("frontmatter").none());
    pyrt::def(m, "_is_termux", [] { return is_termux(); });
}
