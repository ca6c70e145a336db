// The fast paths of the structure guard and the two profiles: a region in the
// common block subset is read natively (frontmatter_block_subset.cpp);
// otherwise one libyaml event pass over a region decides a document that both
// engines read alike and that is portable, or that the lenient profile
// accepts for its flow collections or uneven nested mappings alone;
// everything else (any libyaml error, anchors, aliases, tags, repeated or
// complex keys, anything unusual) is left to the pure-Python path, which
// then gives its own exact answer.
#include <optional>

#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader::frontmatter {
namespace {

// Beyond this nesting the pure constructor may run out of recursion, which
// it reports as an error of its own.
constexpr std::size_t kFastNestingLimit = 64;

struct Container {
    nb::object object;  // dict or list
    bool mapping;
    bool expects_key;
    nb::object pending_key;
    Py_ssize_t start;  // the number of its start event
    Py_ssize_t child_mapping_column = -1;
    bool uneven = false;
    bool flow = false;
};

// The first refusal of the strict profile among flow collections and uneven
// nested mappings. The strict constructor visits containers depth first in
// text order and checks a container (its flow style, then the columns of a
// mapping's mapping values) before its children, so the refusal that comes
// first is the one whose container starts first, a flow style before
// unevenness.
struct StrictRefusal {
    Py_ssize_t container_start = -1;
    int check = 0;  // 0 flow style, 1 uneven mapping values
    Mark mark{};

    bool found() const { return container_start >= 0; }
    void offer(Py_ssize_t start, int which, Mark at) {
        if (found() && (container_start < start || (container_start == start && check <= which))) return;
        container_start = start;
        check = which;
        mark = at;
    }
};

// Builds the values of a document from its events; `accept` is false once the
// document needs the pure path.
class PortableBuilder {
public:
    PortableBuilder(const EventClasses& classes, nb::handle region) : classes_(classes), region_(region) {}

    bool accept(nb::handle event) {
        ++number_;
        switch (classes_.exact_kind(event)) {
        case EventKind::stream_start:
            return true;
        case EventKind::stream_end:
            ended_ = true;
            return documents_ == 1;
        case EventKind::document_start:
            // One implicit document without directives.
            return ++documents_ == 1 && !truthy(event.attr("explicit")) &&
                   event.attr("version").is_none() && event.attr("tags").is_none();
        case EventKind::document_end:
            return !truthy(event.attr("explicit"));
        case EventKind::scalar:
            return undecorated(event) && scalar(event);
        case EventKind::mapping_start:
        case EventKind::sequence_start:
            return undecorated(event) && open(event);
        case EventKind::mapping_end:
        case EventKind::sequence_end:
            close();
            return true;
        default:  // aliases and anything unknown
            return false;
        }
    }

    // (values, field locations, relaxation) once the stream has ended: the
    // relaxation is none for a portable document, else the code and reported
    // position of the strict profile's refusal.
    nb::object result() const {
        if (!ended_ || !root_.is_valid()) return nb::none();
        nb::object relaxation = nb::none();
        if (refusal_.found())
            relaxation = nb::make_tuple(text("nonportable_frontmatter"), nb::int_(refusal_.mark.line + 2),
                                        nb::int_(refusal_.mark.column + 1));
        return nb::make_tuple(root_, locations_, relaxation);
    }

private:
    static bool undecorated(nb::handle event) {
        return event.attr("anchor").is_none() && event.attr("tag").is_none();
    }

    bool in_key_position() const { return !stack_.empty() && stack_.back().mapping && stack_.back().expects_key; }

    void store(nb::handle value) {
        Container& parent = stack_.back();
        if (parent.mapping) {
            if (PyDict_SetItem(parent.object.ptr(), parent.pending_key.ptr(), value.ptr()) < 0)
                throw nb::python_error();
            parent.pending_key = nb::object();
            parent.expects_key = true;
        } else if (PyList_Append(parent.object.ptr(), value.ptr()) < 0) {
            throw nb::python_error();
        }
    }

    // Whether a block scalar's header reads as PyYAML reads it: the indicator,
    // at most one chomping sign and one indentation digit (1 to 9, in either
    // order), then a space or the line's end; libyaml also takes a comment
    // sign right after the indicators.
    bool plain_block_header(nb::handle event) const {
        PyObject* text = region_.ptr();
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        Py_ssize_t i = nb::cast<Py_ssize_t>(event.attr("start_mark").attr("index"));
        auto at = [&](Py_ssize_t j) -> Py_UCS4 { return j < length ? PyUnicode_READ_CHAR(text, j) : 0; };
        if (at(i) != '|' && at(i) != '>') return false;
        ++i;
        auto sign = [](Py_UCS4 c) { return c == '+' || c == '-'; };
        auto digit = [](Py_UCS4 c) { return c >= '1' && c <= '9'; };
        if (sign(at(i))) {
            if (digit(at(++i))) ++i;
        } else if (digit(at(i))) {
            if (sign(at(++i))) ++i;
        }
        Py_UCS4 next = at(i);
        return next == 0 || next == ' ' || next == '\r' || next == '\n';
    }

    bool scalar(nb::handle event) {
        if (stack_.empty()) return false;  // the top level must be a mapping
        nb::object style = event.attr("style");
        if (PyUnicode_Check(style.ptr()) && (style.equal(nb::str("|")) || style.equal(nb::str(">"))) &&
            !plain_block_header(event))
            return false;
        nb::object value = event.attr("value");
        if (!PyUnicode_Check(value.ptr())) return false;
        // Inside flow collections PyYAML ends a plain scalar at a question
        // mark and libyaml does not; plain text there holds none of these.
        if (flow_depth_ > 0 && (style.is_none() || (PyUnicode_Check(style.ptr()) && PyUnicode_GET_LENGTH(style.ptr()) == 0))) {
            for (const char* sign : {"?", ":", "#"}) {
                int found = PySequence_Contains(value.ptr(), nb::str(sign).ptr());
                if (found < 0) throw nb::python_error();
                if (found) return false;
            }
        }
        if (!in_key_position()) {
            store(value);
            return true;
        }
        Container& mapping = stack_.back();
        // An empty key has no text of its own to point at.
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return false;
        int present = PyDict_Contains(mapping.object.ptr(), value.ptr());
        if (present < 0) throw nb::python_error();
        if (present) return false;
        if (stack_.size() == 1) {
            Mark mark = mark_of(event);
            nb::object location = nb::make_tuple(nb::int_(mark.line + 1), nb::int_(mark.column));
            if (PyDict_SetItem(locations_.ptr(), value.ptr(), location.ptr()) < 0) throw nb::python_error();
        }
        mapping.pending_key = value;
        mapping.expects_key = false;
        return true;
    }

    bool open(nb::handle event) {
        bool mapping = classes_.exact_kind(event) == EventKind::mapping_start;
        if (in_key_position()) return false;  // a collection used as a key
        if (stack_.size() >= kFastNestingLimit) return false;
        if (stack_.empty()) {
            if (!mapping || root_.is_valid()) return false;
        } else if (mapping && stack_.back().mapping && !stack_.back().uneven) {
            // Sibling mapping values start in one column.
            Mark mark = mark_of(event);
            Container& parent = stack_.back();
            if (parent.child_mapping_column < 0) {
                parent.child_mapping_column = mark.column;
            } else if (parent.child_mapping_column != mark.column) {
                parent.uneven = true;
                refusal_.offer(parent.start, 1, mark);
            }
        }
        bool flow = truthy(event.attr("flow_style"));
        if (flow) refusal_.offer(number_, 0, mark_of(event));
        nb::object container = mapping ? nb::object(nb::dict()) : nb::object(nb::list());
        if (stack_.empty()) root_ = container;
        else store(container);
        stack_.push_back(Container{container, mapping, mapping, nb::object(), number_});
        stack_.back().flow = flow;
        if (flow) ++flow_depth_;
        return true;
    }

    void close() {
        if (stack_.empty()) return;
        if (stack_.back().flow) --flow_depth_;
        stack_.pop_back();
    }

    const EventClasses& classes_;
    nb::handle region_;
    std::vector<Container> stack_;
    nb::object root_;
    nb::dict locations_;
    StrictRefusal refusal_;
    Py_ssize_t number_ = 0;
    int flow_depth_ = 0;
    int documents_ = 0;
    bool ended_ = false;
};

}  // namespace

bool walk_region_fast(nb::handle yaml, nb::handle region, nb::handle limits, nb::handle cancel_event,
                      nb::object* parsed) {
    if (std::optional<SubsetDocument> document = read_block_subset(region)) {
        BudgetWalker walker(limits, cancel_event);
        for (EventKind kind : document->events) walker.step(kind);
        if (parsed) *parsed = nb::make_tuple(document->values, document->locations, document->relaxation);
        return true;
    }
    if (!both_engines_read_alike(region)) return false;
    LibyamlEvents events(yaml, region);
    if (!events.available()) return false;
    EventClasses classes(yaml);
    BudgetWalker walker(limits, cancel_event);
    std::optional<PortableBuilder> builder;
    if (parsed) builder.emplace(classes, region);
    nb::object event;
    while (events.next(event)) {
        walker.step(classes.exact_kind(event));
        if (builder && !builder->accept(event)) builder.reset();
    }
    if (events.failed()) return false;
    if (builder) *parsed = builder->result();
    return true;
}

nb::object parse_region_fast(nb::handle yaml, nb::handle region) {
    if (std::optional<SubsetDocument> document = read_block_subset(region))
        return nb::make_tuple(document->values, document->locations, document->relaxation);
    if (!both_engines_read_alike(region)) return nb::none();
    LibyamlEvents events(yaml, region);
    if (!events.available()) return nb::none();
    EventClasses classes(yaml);
    PortableBuilder builder(classes, region);
    nb::object event;
    while (events.next(event))
        if (!builder.accept(event)) return nb::none();
    if (events.failed()) return nb::none();
    return builder.result();
}

nb::object located_fast_parse(nb::handle parsed, nb::handle instructions, bool lenient) {
    if (parsed.is_none()) return nb::none();
    nb::object relaxation = parsed[2];
    if (!relaxation.is_none() && !lenient) return nb::none();
    nb::object frontmatter = make_located_frontmatter(parsed[0], parsed[1]);
    if (!relaxation.is_none()) frontmatter.attr("relaxation") = relaxation;
    return nb::make_tuple(frontmatter, instructions);
}

}  // namespace dovrik_skill::loader::frontmatter
