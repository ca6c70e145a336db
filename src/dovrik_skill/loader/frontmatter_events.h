// YAML event streams for the frontmatter steps: event kinds, the budget
// walker the structure guard runs over either engine's events, and libyaml's
// event source.
#pragma once

#include <optional>
#include <vector>

#include "dovrik_skill/loader/frontmatter_internal.h"

namespace dovrik_skill::loader::frontmatter {

// In the order of EventClasses' names.
enum class EventKind {
    stream_start,
    stream_end,
    document_start,
    document_end,
    scalar,
    alias,
    sequence_start,
    sequence_end,
    mapping_start,
    mapping_end,
    other,
};

// PyYAML's event classes, read from the module given.
class EventClasses {
public:
    explicit EventClasses(nb::handle yaml);
    // The kind of an event of exactly one of the classes, else other.
    EventKind exact_kind(nb::handle event) const;
    // The kind by instance test (subclasses included).
    EventKind kind(nb::handle event) const;

private:
    nb::object classes_[10];
};

// Counts one region's events against the node and depth budgets, polling
// cancellation at every thousandth event; raises the budget's LoadError at the
// first event that breaks it.
class BudgetWalker {
public:
    BudgetWalker(nb::handle limits, nb::handle cancel_event);
    void step(EventKind kind);

private:
    struct Frame {
        bool mapping;
        bool expects_key;
    };
    nb::object limits_;
    nb::object cancel_event_;
    nb::object max_nodes_;
    nb::object max_depth_;
    std::vector<Frame> frames_;
    Py_ssize_t nodes_ = 0;
    Py_ssize_t number_ = 0;
};

// Whether `region` holds only characters that PyYAML and libyaml read the same
// way: printable text, LF and CR LF line ends.
bool both_engines_read_alike(nb::handle region);

// The events libyaml yields for a region, one at a time.
class LibyamlEvents {
public:
    LibyamlEvents(nb::handle yaml, nb::handle region);
    ~LibyamlEvents();
    LibyamlEvents(const LibyamlEvents&) = delete;
    LibyamlEvents& operator=(const LibyamlEvents&) = delete;

    // Whether PyYAML offers the libyaml-backed loader.
    bool available() const { return loader_.is_valid(); }
    // The next event into `event`; false at the end of the stream or when
    // libyaml refuses the text (then failed() is true).
    bool next(nb::object& event);
    bool failed() const { return failed_; }

private:
    nb::object loader_;
    nb::object get_event_;
    nb::object yaml_error_;
    bool failed_ = false;
};

struct Mark {
    Py_ssize_t line;
    Py_ssize_t column;
};
Mark mark_of(nb::handle event);

// `count > limit` with the host's comparison (limits may be any value).
bool exceeds(Py_ssize_t count, nb::handle limit);
[[noreturn]] void raise_node_limit(nb::handle limit);
[[noreturn]] void raise_depth_limit(nb::handle limit);

// The anchored frontmatter block of a text: the YAML region [region_start,
// region_end) and the remainder from rest_start; as _FRONTMATTER_RE matches.
struct FrontmatterFences {
    Py_ssize_t region_start;
    Py_ssize_t region_end;
    Py_ssize_t rest_start;
};
std::optional<FrontmatterFences> find_frontmatter_fences(PyObject* text);
// Where _HERMES_FRONTMATTER_CLOSE_RE first matches in `text` from `from`.
std::optional<Py_ssize_t> find_hermes_close(PyObject* text, Py_ssize_t from);

// A region read natively (frontmatter_block_subset.cpp): its values (a
// dict), the SKILL.md positions of its top-level keys, the lenient profile's
// relaxation (none when the strict profile accepts the document), and the
// kinds of the events PyYAML's parser yields for it, in order.
struct SubsetDocument {
    nb::object values;
    nb::dict locations;
    nb::object relaxation;
    std::vector<EventKind> events;
};
// The document when the region is written in the common block subset and one
// of the profiles accepts it, else nothing (the engines then decide).
std::optional<SubsetDocument> read_block_subset(nb::handle region);

// The fast paths: each returns false when it cannot decide, and the caller
// then runs the pure-Python path.
// The guard's walk of one region over the events of its native reading, else
// over libyaml's; given `parsed`, it also sets it to what parse_region_fast
// gives for the region.
bool walk_region_fast(nb::handle yaml, nb::handle region, nb::handle limits, nb::handle cancel_event,
                      nb::object* parsed = nullptr);
// The parse of a region as (values, field locations, relaxation), where the
// relaxation is none when the strict profile accepts the document, else what
// the lenient profile records for the strict refusal; none when undecided.
nb::object parse_region_fast(nb::handle yaml, nb::handle region);
// The pair the profile's parser returns, from such a parse and the
// instructions; none when the strict profile would refuse the document.
nb::object located_fast_parse(nb::handle parsed, nb::handle instructions, bool lenient);

}  // namespace dovrik_skill::loader::frontmatter
