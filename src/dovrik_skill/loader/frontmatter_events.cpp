// The YAML event streams the frontmatter steps consume: the kinds of PyYAML's
// event classes, the budget walker shared by both engines, and the event
// source backed by libyaml (PyYAML's CBaseLoader), which the fast paths use
// for texts whose characters both engines read alike.
#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader::frontmatter {

EventClasses::EventClasses(nb::handle yaml) {
    const char* names[] = {"StreamStartEvent",   "StreamEndEvent",   "DocumentStartEvent",
                           "DocumentEndEvent",   "ScalarEvent",      "AliasEvent",
                           "SequenceStartEvent", "SequenceEndEvent", "MappingStartEvent",
                           "MappingEndEvent"};
    for (std::size_t i = 0; i < std::size(names); ++i) classes_[i] = yaml.attr(names[i]);
}

EventKind EventClasses::exact_kind(nb::handle event) const {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(event.ptr()));
    for (std::size_t i = 0; i < std::size(classes_); ++i)
        if (classes_[i].ptr() == type) return static_cast<EventKind>(i);
    return EventKind::other;
}

EventKind EventClasses::kind(nb::handle event) const {
    EventKind exact = exact_kind(event);
    if (exact != EventKind::other) return exact;
    for (std::size_t i = 0; i < std::size(classes_); ++i) {
        int match = PyObject_IsInstance(event.ptr(), classes_[i].ptr());
        if (match < 0) throw nb::python_error();
        if (match) return static_cast<EventKind>(i);
    }
    return EventKind::other;
}

BudgetWalker::BudgetWalker(nb::handle limits, nb::handle cancel_event)
    : limits_(nb::borrow(limits)),
      cancel_event_(nb::borrow(cancel_event)),
      max_nodes_(limits.attr("max_frontmatter_nodes")) {}

void BudgetWalker::step(EventKind kind) {
    if (number_++ % 1000 == 0) check_cancelled(cancel_event_);
    bool is_start = kind == EventKind::sequence_start || kind == EventKind::mapping_start;
    bool is_end = kind == EventKind::sequence_end || kind == EventKind::mapping_end;
    bool is_leaf = kind == EventKind::scalar || kind == EventKind::alias;
    if (!is_start && !is_end && !is_leaf) return;

    bool key_position = !frames_.empty() && frames_.back().mapping && frames_.back().expects_key;
    if (is_end) {
        if (!frames_.empty()) frames_.pop_back();
        if (!frames_.empty() && frames_.back().mapping)
            frames_.back().expects_key = !frames_.back().expects_key;
        return;
    }
    if (!key_position && exceeds(++nodes_, max_nodes_)) raise_node_limit(max_nodes_);
    if (is_start) {
        // The depth limit is read when first compared, as the node limit is
        // read when the walk starts.
        if (!max_depth_.is_valid()) max_depth_ = limits_.attr("max_frontmatter_depth");
        if (exceeds(static_cast<Py_ssize_t>(frames_.size()), max_depth_)) raise_depth_limit(max_depth_);
        bool mapping = kind == EventKind::mapping_start;
        frames_.push_back(Frame{mapping, mapping});
    } else if (!frames_.empty() && frames_.back().mapping) {
        frames_.back().expects_key = !frames_.back().expects_key;
    }
}

bool both_engines_read_alike(nb::handle region) {
    PyObject* text = region.ptr();
    if (!PyUnicode_Check(text)) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c < 0x7F) continue;
        if (c == '\n') continue;
        if (c == '\r' && i + 1 < length && PyUnicode_READ(kind, data, i + 1) == '\n') continue;
        // Tabs, lone carriage returns, the other line breaks, controls, byte
        // order marks, surrogates and non-characters are left to PyYAML.
        if (c < 0xA0 || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) ||
            c == 0xFFFE || c == 0xFFFF)
            return false;
    }
    return true;
}

LibyamlEvents::LibyamlEvents(nb::handle yaml, nb::handle region) {
    nb::object loader_class = attr_or_none(yaml, "CBaseLoader");
    if (loader_class.is_none()) return;
    yaml_error_ = yaml.attr("YAMLError");
    loader_ = loader_class(region);
    get_event_ = loader_.attr("get_event");
}

LibyamlEvents::~LibyamlEvents() {
    if (!loader_.is_valid()) return;
    // CBaseLoader.dispose releases nothing the collector would not; calling
    // it keeps the loader's life cycle the one yaml.load gives it.
    PyObject* result = PyObject_CallMethod(loader_.ptr(), "dispose", nullptr);
    if (!result) PyErr_Clear();
    Py_XDECREF(result);
}

bool LibyamlEvents::next(nb::object& event) {
    PyObject* result = PyObject_CallNoArgs(get_event_.ptr());
    if (!result) {
        if (PyErr_ExceptionMatches(yaml_error_.ptr())) {
            PyErr_Clear();
            failed_ = true;
            return false;
        }
        throw nb::python_error();
    }
    event = nb::steal(result);
    return !event.is_none();
}

Mark mark_of(nb::handle event) {
    nb::object mark = event.attr("start_mark");
    return Mark{nb::cast<Py_ssize_t>(mark.attr("line")), nb::cast<Py_ssize_t>(mark.attr("column"))};
}

}  // namespace dovrik_skill::loader::frontmatter
