// Shared pieces of the frontmatter steps of dovrik_skill.loader.local: the
// YAML library handle, loader errors and the records the steps exchange.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dovrik_skill/loader/frontmatter.h"

namespace dovrik_skill::loader::frontmatter {

inline constexpr const char* kModule = "dovrik_skill.loader.local";

// The module of `import yaml`, imported when first asked for and kept.
nb::object import_yaml();

// The loader's exception class, LoadError.
nb::handle load_error_type();

// LoadError(message, code=code, line=line, column=column), not raised.
nb::object make_load_error(nb::handle message, nb::handle code, nb::handle line = nb::none(),
                           nb::handle column = nb::none());
inline nb::str text(std::string_view value) { return nb::str(value.data(), value.size()); }

// The concatenation of texts (each a str object).
nb::str join_text(std::initializer_list<nb::handle> parts);

// Whether `error` is a LoadError whose code equals `code` (any code when empty).
bool is_load_error(const nb::python_error& error, std::string_view code = {});

// The text of the error attribute `code`, or empty.
std::string error_code(nb::handle error);

// Whether `value` is a Python int (bool included).
inline bool is_int(nb::handle value) { return value.is_valid() && PyLong_Check(value.ptr()); }

// `getattr(obj, name, None)`.
nb::object attr_or_none(nb::handle obj, const char* name);

using pyrt::RecursionGuard;

// `bool(value)`, with the host's errors.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Raises (as nb::python_error) a new reference result that is null.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Within a catch block: raises the LoadError that a parse of `region` reports
// for `error` (too deep to construct, nonportable, and, when
// `unrepresentable` is set, a constructor error as not representable, then
// any other YAML error as malformed), chained to it; rethrows anything else.
[[noreturn]] void raise_parse_error(const nb::python_error& error, nb::handle yaml,
                                    nb::handle region, bool unrepresentable);

// One of PyYAML's pure-Python loaders over a region, disposed when it goes,
// as yaml.parse, yaml.scan and yaml.load dispose theirs. `run` calls its
// step with the loader; a double-quoted escape past the last code point,
// which the pure scanner fails on with a ValueError, becomes the scanner
// error libyaml reports for it, so it is a YAML error like any other.
class PureLoader {
public:
    PureLoader(nb::handle loader_class, nb::handle region);
    ~PureLoader();
    PureLoader(const PureLoader&) = delete;
    PureLoader& operator=(const PureLoader&) = delete;

    nb::handle get() const { return loader_; }
    template <typename Step>
    decltype(auto) run(Step&& step) {
        try {
            return step(nb::handle(loader_));
        } catch (const nb::python_error& error) {
            if (error.matches(PyExc_ValueError)) raise_escape_error();
            throw;
        }
    }

private:
    // Raises the scanner error when the loader stopped right after "\U" of
    // an escape past the last code point; returns otherwise.
    void raise_escape_error();
    nb::object loader_;
};

// `yaml.load(region, Loader=loader_class)` over a PureLoader.
nb::object load_region(nb::handle loader_class, nb::handle region);

// Records, classes and patterns made when the local module executes.
nb::handle frontmatter_re();
nb::handle located_frontmatter_type();
nb::handle nonportable_error_type();
nb::handle frontmatter_state_type();

// Diagnostics.
nb::object one_based(nb::handle line, nb::handle column);
nb::object frontmatter_source_location(nb::handle line, nb::handle column);
nb::object frontmatter_load_error(nb::handle message, nb::handle code, nb::handle line,
                                  nb::handle column);
nb::object yaml_error_location(nb::handle exc, nb::handle content);
void warn_nonportable(nb::handle ref, nb::handle code, nb::handle detail, nb::handle location,
                      nb::handle sink);
nb::object make_located_frontmatter(nb::handle values, nb::handle field_locations);
// _NonPortableFrontmatterError(message, mark), raised.
[[noreturn]] void raise_nonportable(std::string_view message, nb::handle mark);
nb::object top_level_key_marks(nb::handle yaml, nb::handle node);
nb::object field_locations_from_marks(nb::handle marks);

// Splitting and the two profiles.
nb::object split_frontmatter(nb::handle content);  // tuple or None
// The (region, rest) split of a whole SKILL.md; an invalid_document LoadError
// when it does not open with --- or its frontmatter is never closed.
nb::object split_document_frontmatter(nb::handle content);
nb::object strict_skill_yaml_loader(nb::handle yaml);
nb::object lenient_skill_yaml_loader(nb::handle yaml);
void reject_nonportable_yaml_tokens(nb::handle yaml, nb::handle content);
nb::object default_parse_frontmatter(nb::handle content);
nb::object lenient_parse_frontmatter(nb::handle content);
nb::object lenient_parse_frontmatter_unchecked(nb::handle content, nb::handle strict_error);
nb::object recover_compatibility_scalar(nb::handle content, nb::handle error);
bool has_duplicate_frontmatter(nb::handle instructions, nb::handle limits);

// Structure guard and normalization.
nb::object frontmatter_region(nb::handle content);
nb::object hermes_frontmatter_region(nb::handle content);
// Given `parsed`, it is set to what the anchored region's libyaml pass
// decided about its parse (see parse_region_fast), else left none.
void reject_unbounded_frontmatter_structure(nb::handle content, nb::handle limits,
                                            nb::handle cancel_event, nb::object* parsed = nullptr);
void walk_frontmatter_events(nb::handle yaml, nb::handle yaml_content, nb::handle limits,
                             nb::handle cancel_event, nb::handle loader_class);
void check_frontmatter_event_depth(Py_ssize_t depth, nb::handle limits);
nb::object normalize_frontmatter(nb::handle frontmatter, nb::handle limits,
                                 nb::handle cancel_event, nb::handle content);
nb::object normalize_frontmatter_value(nb::handle value, nb::handle limits, nb::handle state,
                                       Py_ssize_t depth);
nb::object normalize_frontmatter_list(nb::handle value, nb::handle limits, nb::handle state,
                                      Py_ssize_t depth);
nb::object normalize_frontmatter_mapping(nb::handle value, nb::handle limits, nb::handle state,
                                         Py_ssize_t depth);
void check_frontmatter_budget(nb::handle state, nb::handle limits, Py_ssize_t depth);
nb::object enter_frontmatter_container(nb::handle value, nb::handle state);

// Thrown by normalization for a text holding a surrogate that is not the high
// half of a pair followed at once by its low half; each container it leaves
// adds its segment (a key text or a list index) to `path`, innermost first.
struct UnpairedSurrogate {
    nb::object scalar;
    Py_UCS4 code_point;
    bool in_key;
    std::vector<nb::object> path;
};

// `text` (a str) with each surrogate pair joined into the character it
// encodes: the same object when it holds no surrogate; throws
// UnpairedSurrogate for any other surrogate.
nb::object join_surrogate_pairs(nb::handle text, bool in_key);

// The invalid_document LoadError for `fault`, at the SKILL.md line and column
// of its scalar when `content` (the text that was parsed, or None) holds it.
nb::object unpaired_surrogate_error(const UnpairedSurrogate& fault, nb::handle content);

// Registration of each group of steps in the local module.
void add_diagnostics(nb::module_ m);
void add_strict_profile(nb::module_ m);
void add_lenient_profile(nb::module_ m);
void add_budgets(nb::module_ m);
void add_identity(nb::module_ m);

}  // namespace dovrik_skill::loader::frontmatter
