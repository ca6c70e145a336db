// The two bounds on frontmatter: a structure guard that streams YAML events
// (without building a tree) against the node and depth budgets before any
// parser runs, and the normalization that copies parsed frontmatter into a
// bounded, acyclic, JSON-compatible tree under the same budgets, with its
// texts' surrogate pairs joined.
#include <cmath>
#include <cstring>
#include <vector>

#include "dovrik_skill/loader/frontmatter_events.h"

using namespace nb::literals;

namespace dovrik_skill::loader::frontmatter {
namespace {

// Holds frontmatter to the node and depth limits twice, first on the raw text and again on the
// parsed values. For the text, reject_unbounded_frontmatter_structure cuts out the regions of two
// readers and sends them through walk_guard_region, which tries a native walk and then PyYAML's
// engines. For the values, normalize_value and its list and mapping helpers call one another over
// a state that checks the budgets and knows the open containers. That state is a Python record for
// the single steps and a native object for a whole run. add_budgets has to run first, since it
// fills the two pointers below.
PyObject* hermes_close_re = nullptr;
// Null until add_budgets stores a reference here that is not given back, so the borrowed handle
// from frontmatter_state_type stays valid.
PyObject* state_class = nullptr;

[[noreturn]] void raise_invalid(const char* message) {
    pyrt::raise_object(make_load_error(text(message), text("invalid_document")));
}

// Drops one leading U+FEFF, so that the fence tests find "---" at index 0. Offsets computed later
// count from the text without that mark.
nb::object without_bom(nb::handle content) {
    if (PyUnicode_CheckExact(content.ptr())) {
        PyObject* text = content.ptr();
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF)
            return checked(PyUnicode_Substring(text, 1, length));
        return nb::borrow(content);
    }
    // A str subclass may bring its own methods, so it is asked through them instead of being read
    // natively.
    if (nb::cast<bool>(content.attr("startswith")("\xef\xbb\xbf")))  // U+FEFF in UTF-8
        return content[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return nb::borrow(content);
}

// The loader whose parser the Hermes-compatible reader uses, when PyYAML
// offers the libyaml-backed one; else none.
nb::object libyaml_loader(nb::handle yaml) {
    // A PyYAML built without libyaml has no CSafeLoader; none then tells walk_guard_region that
    // there is no second engine to try.
    nb::object loader = attr_or_none(yaml, "CSafeLoader");
    if (loader.is_none() || !PyObject_IsTrue(loader.ptr())) return nb::none();
    return loader;
}

// Removes a container's identity from the active path when its copy ends.
class ActiveContainer {
public:
    // Takes an identity that enter_frontmatter_container has already added; this object undoes
    // that step, also when an exception ends the copy.
    ActiveContainer(nb::handle active, nb::object identity)
        : active_(nb::borrow(active)), identity_(std::move(identity)) {}
    ~ActiveContainer() {
        // A destructor must not throw, so a failing discard is cleared instead of raised.
        if (PySet_Discard(active_.ptr(), identity_.ptr()) < 0) PyErr_Clear();
    }
    // A copy would discard the identity while the container is still open. Returning a freshly
    // built one from enter() needs no copy, as it is constructed in place.
    ActiveContainer(const ActiveContainer&) = delete;
    ActiveContainer& operator=(const ActiveContainer&) = delete;

private:
    nb::object active_;
    nb::object identity_;
};

// The step's result; an unpaired surrogate found on the way becomes its
// LoadError, located in `content` when that is the text that was parsed.
template <typename Step>
nb::object surfacing_surrogates(nb::handle content, Step&& step) {
    // UnpairedSurrogate is a C++ exception that gathers its path while it unwinds through the
    // normalizing methods; here the path is complete and becomes a Python error.
    try {
        return step();
    } catch (const UnpairedSurrogate& fault) {
        pyrt::raise_object(unpaired_surrogate_error(fault, content));
    }
}

}  // namespace

nb::handle frontmatter_state_type() { return state_class; }

// `count > limit` with the host's comparison (limits may be any value).
bool exceeds(Py_ssize_t count, nb::handle limit) {
    if (PyLong_CheckExact(limit.ptr())) {
        // A limit outside the range of long long sets `overflow` instead of raising: no count
        // exceeds 2**70, and any count exceeds -2**70.
        int overflow = 0;
        long long bound = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (overflow > 0) return false;
        if (overflow < 0) return true;
        return static_cast<long long>(count) > bound;
    }
    // Other limits, such as a float or an int subclass, are compared by Python. That comparison
    // can itself fail, as with None, and its error is passed on.
    nb::object value = nb::int_(count);
    int result = PyObject_RichCompareBool(value.ptr(), limit.ptr(), Py_GT);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// `prefix` ends in an opening parenthesis that is closed here: a depth limit of 20 gives
// "Frontmatter exceeds depth limit (20)".
[[noreturn]] static void raise_budget(const char* prefix, nb::handle limit) {
    nb::object message = join_text({text(prefix), nb::str(limit), text(")")});
    pyrt::raise_object(make_load_error(message, text("invalid_document")));
}

void raise_node_limit(nb::handle limit) { raise_budget("Frontmatter expands beyond node limit (", limit); }

void raise_depth_limit(nb::handle limit) { raise_budget("Frontmatter exceeds depth limit (", limit); }

// Whether a text opens with "---" (an exact str is read natively).
bool opens_with_fence(nb::handle text) {
    PyObject* raw = text.ptr();
    if (PyUnicode_CheckExact(raw))
        return PyUnicode_GET_LENGTH(raw) >= 3 && PyUnicode_READ_CHAR(raw, 0) == '-' &&
               PyUnicode_READ_CHAR(raw, 1) == '-' && PyUnicode_READ_CHAR(raw, 2) == '-';
    return nb::cast<bool>(text.attr("startswith")("---"));
}

// None means that the text has no fenced frontmatter, which is no error here; the guard then skips
// this region.
nb::object frontmatter_region(nb::handle content) {
    nb::object remaining = without_bom(content);
    if (!opens_with_fence(remaining)) return nb::none();
    if (PyUnicode_CheckExact(remaining.ptr())) {  // the region alone, without the rest
        std::optional<FrontmatterFences> fences = find_frontmatter_fences(remaining.ptr());
        if (!fences) return nb::none();
        return checked(PyUnicode_Substring(remaining.ptr(), fences->region_start, fences->region_end));
    }
    nb::object split = split_frontmatter(remaining);
    if (split.is_none()) return nb::none();
    return split[0];
}

// The region begins right behind the three dashes, so it keeps the rest of the opening line, and
// it ends before the line feed that precedes the closing fence. "---\nname: x\n---\n" gives
// "\nname: x".
nb::object hermes_frontmatter_region(nb::handle content) {
    nb::object remaining = without_bom(content);
    if (!opens_with_fence(remaining)) return nb::none();
    if (PyUnicode_CheckExact(remaining.ptr())) {
        std::optional<Py_ssize_t> close = find_hermes_close(remaining.ptr(), 3);
        if (!close) return nb::none();
        return checked(PyUnicode_Substring(remaining.ptr(), 3, *close));
    }
    // Searching from position 3 instead of in a slice keeps match.start() counted from the start
    // of the text, so it serves directly as the end of the slice below.
    nb::object match = nb::handle(hermes_close_re).attr("search")(remaining, 3);
    if (match.is_none()) return nb::none();
    return remaining[nb::slice(nb::int_(3), match.attr("start")(), nb::none())];
}

void check_frontmatter_event_depth(Py_ssize_t depth, nb::handle limits) {
    nb::object limit = limits.attr("max_frontmatter_depth");
    if (exceeds(depth, limit)) raise_depth_limit(limit);
}

// Events are pulled one at a time and handed to the walker, so a limit or a cancellation can stop
// the walk before the rest of the text is parsed. Without a loader class, PyYAML's pure-Python
// BaseLoader is used.
void walk_frontmatter_events(nb::handle yaml, nb::handle yaml_content, nb::handle limits,
                             nb::handle cancel_event, nb::handle loader_class) {
    EventClasses classes(yaml);
    BudgetWalker walker(limits, cancel_event);
    nb::object loader = loader_class.is_none() ? nb::object(yaml.attr("BaseLoader"))
                                               : nb::borrow(loader_class);
    PureLoader parser(loader, yaml_content);
    parser.run([&](nb::handle pure) {
        nb::object check_event = pure.attr("check_event");
        nb::object get_event = pure.attr("get_event");
        while (truthy(check_event())) walker.step(classes.kind(get_event()));
    });
}

namespace {

// Walks one region as the guard does; false when the pure-Python parser
// refused it (its budgets were then checked over libyaml's events, if any).
bool walk_guard_region(nb::handle yaml, nb::handle region, nb::handle limits,
                       nb::handle cancel_event, nb::object* parsed = nullptr) {
    // `parsed` is handed to this native walk alone; the engine walks below leave it as it was. A
    // true result ends the matter, a false one leaves the region to PyYAML.
    if (walk_region_fast(yaml, region, limits, cancel_event, parsed)) return true;
    nb::object yaml_error = yaml.attr("YAMLError");
    try {
        walk_frontmatter_events(yaml, region, limits, cancel_event, yaml.attr("BaseLoader"));
        return true;
    } catch (const nb::python_error& error) {
        // A YAMLError alone means that the parser refused the syntax. Budget and cancellation
        // errors must leave here, or the fallback would start over on a text that is already
        // rejected.
        if (!error.matches(yaml_error)) throw;
    }
    // The pure-Python parser refused the region, but the libyaml-backed
    // one that the Hermes-compatible reader loads with may accept it (a
    // tab after a colon, for one): walk it with that engine as well, so
    // what one engine loads is never left unbounded.
    nb::object fallback = libyaml_loader(yaml);
    // The syntax error is not raised: false merely tells the caller that this walk gives no ground
    // for skipping the other region.
    if (fallback.is_none()) return false;
    try {
        walk_frontmatter_events(yaml, region, limits, cancel_event, fallback);
    } catch (const nb::python_error& error) {
        if (!error.matches(yaml_error)) throw;
        // libyaml looks ahead before it yields events and refuses very
        // deep nesting itself; that refusal is this budget's too.
        nb::object problem = attr_or_none(error.value(), "problem");
        // An error without a `problem` yields None, which equals no string, so it is dropped like
        // libyaml's other syntax errors.
        if (problem.equal(nb::str("exceeded maximum nesting depth")))
            raise_depth_limit(limits.attr("max_frontmatter_depth"));
    }
    // False even if libyaml accepted the whole region, because the first parser did not; the
    // Hermes-compatible region then gets a walk of its own.
    return false;
}

// Whether the Hermes-compatible region is the anchored one behind the rest
// of the opening line (spaces and its line break) and without its last line
// feed: a leading blank line and a last line break less change no event but
// the marks, so its walk would repeat the anchored one's.
bool hermes_region_repeats_anchored(nb::handle content, nb::handle anchored, nb::handle hermes) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(anchored.ptr());
    // The Hermes-compatible region stops before the line feed ahead of the closing fence, so the
    // two can match only if the anchored one ends in that line feed.
    if (length == 0 || PyUnicode_READ_CHAR(anchored.ptr(), length - 1) != '\n') return false;
    nb::object remaining = without_bom(content);
    PyObject* text = remaining.ptr();
    if (!PyUnicode_Check(text) || !PyUnicode_Check(hermes.ptr())) return false;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    // Starts behind the opening dashes. For "---  \r\n" it passes two spaces and the carriage
    // return and stops at the line feed at index 6.
    Py_ssize_t i = 3;
    while (i < end && PyUnicode_READ_CHAR(text, i) == ' ') ++i;
    if (i < end && PyUnicode_READ_CHAR(text, i) == '\r') ++i;
    // Anything else on the opening line, such as a tab or a comment, gives false. A false answer
    // costs one more walk, while a wrong true would leave a region unchecked.
    if (i >= end || PyUnicode_READ_CHAR(text, i) != '\n') return false;
    // hermes == text[3:i + 1] + anchored[:-1], compared in place.
    PyObject* walked = hermes.ptr();
    // Counts the characters from behind the dashes through the line feed. With "---\n" it is 1; an
    // anchored "name: x\n" has length 8, so the other region must have 1 + 8 - 1 = 8 characters,
    // as "\nname: x" has.
    Py_ssize_t opening = i + 1 - 3;
    // Equal lengths also keep the reads below within both strings.
    if (PyUnicode_GET_LENGTH(walked) != opening + length - 1) return false;
    for (Py_ssize_t k = 0; k < opening; ++k)
        if (PyUnicode_READ_CHAR(walked, k) != PyUnicode_READ_CHAR(text, 3 + k)) return false;
    // CPython's kind is the number of bytes per character, so it turns character counts into byte
    // counts for memcmp: an opening of 1 at kind 2 is an offset of 2 bytes.
    int kind = PyUnicode_KIND(walked);
    if (kind == PyUnicode_KIND(anchored.ptr()))
        return std::memcmp(static_cast<const char*>(PyUnicode_DATA(walked)) + opening * kind,
                           PyUnicode_DATA(anchored.ptr()), static_cast<std::size_t>((length - 1) * kind)) == 0;
    // Strings of different widths are compared by code point, again without the last line feed of
    // `anchored`.
    for (Py_ssize_t k = 0; k + 1 < length; ++k)
        if (PyUnicode_READ_CHAR(walked, opening + k) != PyUnicode_READ_CHAR(anchored.ptr(), k)) return false;
    return true;
}

}  // namespace

// Returns normally when no budget is exceeded, even if the YAML is malformed. Both regions matter
// because the two readers may cut different text out of the same content, and bounding one says
// nothing about the other.
void reject_unbounded_frontmatter_structure(nb::handle content, nb::handle limits,
                                            nb::handle cancel_event, nb::object* parsed) {
    nb::object yaml = import_yaml();
    nb::object anchored = frontmatter_region(content);
    nb::object hermes = hermes_frontmatter_region(content);
    // Stays false when there is no anchored region or its first parsers refused it; the
    // Hermes-compatible region is then not skipped as a repeat.
    bool anchored_walked_cleanly = false;
    if (!anchored.is_none())
        anchored_walked_cleanly = walk_guard_region(yaml, anchored, limits, cancel_event, parsed);
    if (hermes.is_none()) return;
    if (!anchored.is_none()) {
        if (hermes.equal(anchored)) return;  // identical regions are walked once
        if (anchored_walked_cleanly && hermes_region_repeats_anchored(content, anchored, hermes))
            return;
    }
    // Walked without `parsed`, which speaks of the anchored region alone.
    walk_guard_region(yaml, hermes, limits, cancel_event);
}

// Runs once per value, before the value is looked into. The count goes up before it is compared,
// so a node limit of 3 admits three values and the fourth raises.
void check_frontmatter_budget(nb::handle state, nb::handle limits, Py_ssize_t depth) {
    check_cancelled(state.attr("cancel_event"));
    // The record's count is a Python object, so it is added to and compared as one rather than
    // converted to a C integer.
    nb::object nodes = checked(PyNumber_Add(state.attr("nodes").ptr(), nb::int_(1).ptr()));
    state.attr("nodes") = nodes;
    nb::object max_nodes = limits.attr("max_frontmatter_nodes");
    int over = PyObject_RichCompareBool(nodes.ptr(), max_nodes.ptr(), Py_GT);
    if (over < 0) throw nb::python_error();
    if (over) raise_node_limit(max_nodes);
    nb::object max_depth = limits.attr("max_frontmatter_depth");
    if (exceeds(depth, max_depth)) raise_depth_limit(max_depth);
}

// The identity is the object's address, as lists and dicts cannot be hashed into the set
// themselves. The set holds just the containers still being copied: a list that two keys share is
// copied twice, while `&x [*x]` meets itself and is refused. The caller must discard the returned
// identity when its copy ends.
nb::object enter_frontmatter_container(nb::handle value, nb::handle state) {
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    nb::object active = state.attr("active_containers");
    int present = PySequence_Contains(active.ptr(), identity.ptr());
    if (present < 0) throw nb::python_error();
    if (present) raise_invalid("Frontmatter contains a recursive YAML alias");
    active.attr("add")(identity);
    return identity;
}

namespace {

// The running count and the active path of one normalization run: in a
// _FrontmatterState record for the step functions that take one, natively
// for a whole run, whose state nobody else sees.
class RecordState {
public:
    // Both handles are borrowed, so the caller's record and limits must outlive this object.
    RecordState(nb::handle state, nb::handle limits) : state_(state), limits_(limits) {}
    void check(Py_ssize_t depth) { check_frontmatter_budget(state_, limits_, depth); }
    ActiveContainer enter(nb::handle value) {
        return ActiveContainer(state_.attr("active_containers"), enter_frontmatter_container(value, state_));
    }

private:
    nb::handle state_;
    nb::handle limits_;
};

class NativeState {
public:
    NativeState(nb::handle limits, nb::handle cancel_event) : limits_(limits), cancel_event_(cancel_event) {}

    // As check_frontmatter_budget, each limit read when first compared.
    void check(Py_ssize_t depth) {
        // Keeps the order of check_frontmatter_budget: cancellation, then nodes, then depth. A
        // value that breaks both limits is thus reported the same way by either state.
        check_cancelled(cancel_event_);
        ++nodes_;
        // Read once and kept for the run, so the attribute lookup is not repeated for each value.
        if (!max_nodes_.is_valid()) max_nodes_ = limits_.attr("max_frontmatter_nodes");
        if (exceeds(nodes_, max_nodes_)) raise_node_limit(max_nodes_);
        if (!max_depth_.is_valid()) max_depth_ = limits_.attr("max_frontmatter_depth");
        if (exceeds(depth, max_depth_)) raise_depth_limit(max_depth_);
    }

    // Takes the last container off the path when its copy ends. Popping the back is right because
    // nested copies end in the reverse order of their start.
    class Entered {
    public:
        explicit Entered(std::vector<PyObject*>& active) : active_(active) {}
        ~Entered() { active_.pop_back(); }
        // A second owner would pop a container that is still open.
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        std::vector<PyObject*>& active_;
    };

    // Refuses a container that is its own ancestor. The scan is linear, but the path is short,
    // since normalize_value checks the depth before it enters a container.
    Entered enter(nb::handle value) {
        for (PyObject* open : active_)
            if (open == value.ptr()) raise_invalid("Frontmatter contains a recursive YAML alias");
        active_.push_back(value.ptr());
        return Entered(active_);
    }

private:
    nb::handle limits_;
    nb::handle cancel_event_;
    nb::object max_nodes_;
    nb::object max_depth_;
    Py_ssize_t nodes_ = 0;
    std::vector<PyObject*> active_;  // the containers being copied, each alive meanwhile
};

// Declared ahead because lists and mappings call back into it for their items.
template <typename State>
nb::object normalize_value(nb::handle value, State& state, Py_ssize_t depth);

template <typename State>
nb::object normalize_list(nb::handle value, State& state, Py_ssize_t depth) {
    // Held until the method returns, so that the items copied below find this list on the active
    // path.
    auto entered = state.enter(value);
    nb::list copy;
    Py_ssize_t index = 0;
    for (nb::handle item : value) {
        try {
            copy.append(normalize_value(item, state, depth + 1));
        } catch (UnpairedSurrogate& fault) {
            // Each level adds its own step and rethrows the same exception, so the path runs from
            // the inside out: a bad text at index 1 of the list under "a" gives 1, then "a".
            fault.path.push_back(nb::int_(index));
            throw;
        }
        ++index;
    }
    return copy;
}

// A key is not counted as a node; its value is, one level deeper than the mapping. The key's text
// is handled before the value, so a fault in the key is reported first.
template <typename State>
void normalize_entry(nb::handle key, nb::handle item, nb::handle copy, State& state, Py_ssize_t depth) {
    if (!PyUnicode_Check(key.ptr())) raise_invalid("Frontmatter mapping keys must be strings");
    try {
        nb::object name = join_surrogate_pairs(key, true);
        nb::object normalized = normalize_value(item, state, depth + 1);
        if (PyDict_SetItem(copy.ptr(), name.ptr(), normalized.ptr()) < 0) throw nb::python_error();
    } catch (UnpairedSurrogate& fault) {
        // Records the key as it was parsed, not the joined form, which does not exist yet if the
        // key itself is at fault.
        fault.path.push_back(nb::borrow(key));
        throw;
    }
}

template <typename State>
nb::object normalize_mapping(nb::handle value, State& state, Py_ssize_t depth) {
    auto entered = state.enter(value);
    nb::dict copy;
    // An exact dict is walked natively; a subclass may define its own items(), so it takes the
    // loop below.
    if (PyDict_CheckExact(value.ptr())) {
        PyObject* key;
        PyObject* item;
        Py_ssize_t position = 0;
        // PyDict_Next lends its references, so key and item are held while the entry is
        // normalized. The walk also relies on the dict not changing size meanwhile.
        while (PyDict_Next(value.ptr(), &position, &key, &item))
            normalize_entry(nb::borrow(key), nb::borrow(item), copy, state, depth);
        return copy;
    }
    for (nb::handle pair : value.attr("items")()) normalize_entry(pair[0], pair[1], copy, state, depth);
    return copy;
}

// The budget check comes before the type checks, so scalars count too: {"a": [1, 2]} makes four
// nodes, the dict at depth 0, the list at 1 and the numbers at 2.
template <typename State>
nb::object normalize_value(nb::handle value, State& state, Py_ssize_t depth) {
    // The depth limit is the caller's and may be very large, so the recursion has a guard of its
    // own.
    RecursionGuard guard(" while normalizing frontmatter");
    state.check(depth);
    PyObject* raw = value.ptr();
    // Immutable values are returned as they are; containers are rebuilt, so the result shares no
    // list or dict with the input.
    if (raw == Py_None || PyBool_Check(raw) || PyLong_Check(raw)) return nb::borrow(value);
    if (PyUnicode_Check(raw)) return join_surrogate_pairs(value, false);
    if (PyFloat_Check(raw)) {
        // YAML can spell infinity and NaN, as in `.inf`, but JSON has no form for them.
        if (!std::isfinite(PyFloat_AsDouble(raw))) raise_invalid("Frontmatter contains a non-finite number");
        return nb::borrow(value);
    }
    if (PyList_Check(raw)) return normalize_list(value, state, depth);
    if (PyDict_Check(raw)) return normalize_mapping(value, state, depth);
    // Reached by what YAML can produce beyond JSON: an unquoted 2001-01-01 loaded as a date ends
    // the message with "date". Tuples and sets are refused here as well.
    nb::object message = join_text({text("Frontmatter value is not JSON-compatible: "),
                                    nb::handle((PyObject*)Py_TYPE(raw)).attr("__name__")});
    pyrt::raise_object(make_load_error(message, text("invalid_document")));
}

}  // namespace

// The count and the active path stay in `state`, so successive calls with one record draw on the
// same budget.
nb::object normalize_frontmatter_value(nb::handle value, nb::handle limits, nb::handle state,
                                       Py_ssize_t depth) {
    RecordState record(state, limits);
    return normalize_value(value, record, depth);
}

// Enters normalize_list directly, so the list itself is neither counted nor checked for depth; its
// items are, at depth + 1.
nb::object normalize_frontmatter_list(nb::handle value, nb::handle limits, nb::handle state,
                                      Py_ssize_t depth) {
    RecordState record(state, limits);
    return normalize_list(value, record, depth);
}

// Here too the container itself goes uncounted and its values are checked at depth + 1.
nb::object normalize_frontmatter_mapping(nb::handle value, nb::handle limits, nb::handle state,
                                         Py_ssize_t depth) {
    RecordState record(state, limits);
    return normalize_mapping(value, record, depth);
}

nb::object normalize_frontmatter(nb::handle frontmatter, nb::handle limits,
                                 nb::handle cancel_event, nb::handle content) {
    // A new state for each call, so the limits apply to one document at a time. The root stands at
    // depth 0.
    NativeState state(limits, cancel_event);
    return surfacing_surrogates(content, [&] { return normalize_value(frontmatter, state, 0); });
}

void add_budgets(nb::module_ m) {
    // The closing fence needs a line feed behind it, so one that ends the text does not match.
    // `\s*` also takes line breaks, so blank lines may stand between the dashes and that line
    // feed.
    nb::object pattern = pyrt::import("re").attr("compile")("\n---\\s*\n");
    // The module attribute and this pointer each have their own reference; replacing the attribute
    // later does not change the pattern that hermes_frontmatter_region uses.
    hermes_close_re = nb::object(pattern).release().ptr();
    m.attr("_HERMES_FRONTMATTER_CLOSE_RE") = pattern;

    nb::object set_type = nb::borrow((PyObject*)&PySet_Type);
    // Not frozen, because check_frontmatter_budget assigns `nodes` anew for each value.
    nb::object state = pyrt::make_record(
        kModule, "_FrontmatterState",
        {pyrt::FieldSpec{"nodes", nb::int_(0)},
         pyrt::FieldSpec{"active_containers", nb::object(), set_type},
         pyrt::FieldSpec{"cancel_event", nb::none()}},
        nb::dict(), pyrt::RecordOptions{.frozen = false, .slots = true});
    state_class = nb::object(state).release().ptr();
    m.attr("_FrontmatterState") = state;

    pyrt::def(m, "_frontmatter_region",
        [](nb::handle content) { return frontmatter_region(content); },
        nb::arg("content").none());
    pyrt::def(m, "_hermes_frontmatter_region",
        [](nb::handle content) { return hermes_frontmatter_region(content); },
        nb::arg("content").none());
    pyrt::def(m, "_reject_unbounded_frontmatter_structure",
        [](nb::handle content, nb::handle limits, nb::handle cancel_event) {
            // Called for its errors alone: what the native walk could hand over through `parsed`
            // is not asked for.
            reject_unbounded_frontmatter_structure(content, limits, cancel_event);
        },
        nb::arg("content").none(), nb::arg("limits").none(),
        nb::arg("cancel_event").none() = nb::none());
    pyrt::def(m, "_walk_frontmatter_events",
        [](nb::handle yaml, nb::handle yaml_content, nb::handle limits, nb::handle cancel_event,
           nb::handle loader) {
            walk_frontmatter_events(yaml, yaml_content, limits, cancel_event, loader);
        },
        nb::arg("yaml").none(), nb::arg("yaml_content").none(),
        nb::arg("limits").none(), nb::arg("cancel_event").none(), nb::kw_only(),
        nb::arg("loader").none() = nb::none());
    pyrt::def(m, "_check_frontmatter_event_depth",
        [](Py_ssize_t depth, nb::handle limits) { check_frontmatter_event_depth(depth, limits); },
        nb::arg("depth"), nb::arg("limits").none());
    pyrt::def(m, "_normalize_frontmatter",
        [](nb::handle frontmatter, nb::handle limits, nb::handle cancel_event, nb::handle content) {
            return normalize_frontmatter(frontmatter, limits, cancel_event, content);
        },
        nb::arg("frontmatter").none(), nb::arg("limits").none(),
        nb::arg("cancel_event").none() = nb::none(), nb::kw_only(), nb::arg("content").none() = nb::none());
    pyrt::def(m, "_normalize_frontmatter_value",
        [](nb::handle value, nb::handle limits, nb::handle state, Py_ssize_t depth) {
            // A single step gets no source text, so none is passed as the content in which a
            // surrogate could be located.
            return surfacing_surrogates(
                nb::none(), [&] { return normalize_frontmatter_value(value, limits, state, depth); });
        },
        nb::arg("value").none(), nb::arg("limits").none(),
        nb::arg("state").none(), nb::arg("depth"));
    pyrt::def(m, "_normalize_frontmatter_list",
        [](nb::handle value, nb::handle limits, nb::handle state, Py_ssize_t depth) {
            return surfacing_surrogates(
                nb::none(), [&] { return normalize_frontmatter_list(value, limits, state, depth); });
        },
        nb::arg("value").none(), nb::arg("limits").none(),
        nb::arg("state").none(), nb::arg("depth"));
    pyrt::def(m, "_normalize_frontmatter_mapping",
        [](nb::handle value, nb::handle limits, nb::handle state, Py_ssize_t depth) {
            return surfacing_surrogates(
                nb::none(), [&] { return normalize_frontmatter_mapping(value, limits, state, depth); });
        },
        nb::arg("value").none(), nb::arg("limits").none(),
        nb::arg("state").none(), nb::arg("depth"));
    pyrt::def(m, "_check_frontmatter_budget",
        [](nb::handle state, nb::handle limits, Py_ssize_t depth) {
            check_frontmatter_budget(state, limits, depth);
        },
        nb::arg("state").none(), nb::arg("limits").none(),
        nb::arg("depth"));
    // Unlike the native callers, a host caller has no object that cleans up: it must discard the
    // returned identity from `active_containers` itself, or a later alias to the same container
    // counts as recursive.
    pyrt::def(m, "_enter_frontmatter_container",
        [](nb::handle value, nb::handle state) { return enter_frontmatter_container(value, state); },
        nb::arg("value").none(), nb::arg("state").none());
}

}  // namespace dovrik_skill::loader::frontmatter
