// Host values the executor names by C text: interned attribute and key
// names, names of the contracts module and of host modules.
//
// Every tool call reads dozens of record fields and mapping keys by name.
// Asking the host by C text makes a new str object and looks it up in the
// interpreter's table of interned strings each time; these tables make each
// name once and find it again by a hash of its text.
#include "dovrik_skill/executor/engine_internal.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace dovrik::engine {

namespace {

std::uint64_t text_hash(const char* text) {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
        hash = (hash ^ *c) * 1099511628211ull;
    return hash;
}

// An open-addressed table from text to a strong reference kept for the life
// of the process (never released: static destructors run after the
// interpreter is gone). The executor names a few hundred things at most.
class TextTable {
public:
    template <typename Make>
    PyObject* find_or_make(const char* text, Make&& make) {
        std::uint64_t hash = text_hash(text);
        nb::object made;
        for (;;) {
            Slot& slot = find(text, hash);
            if (slot.value) return slot.value;
            if (!made.is_valid()) {
                // make() may run host code, and another thread may fill
                // the slot meanwhile: look again once it is made.
                made = make();
                continue;
            }
            if (used_ + 1 >= kSlots / 2) pyrt::raise(PyExc_SystemError, "name table is full");
            slot.key = new std::string(text);
            slot.hash = hash;
            slot.value = made.release().ptr();
            ++used_;
            return slot.value;
        }
    }

private:
    static constexpr std::size_t kSlots = 1024;  // a power of two
    struct Slot {
        const std::string* key = nullptr;
        std::uint64_t hash = 0;
        PyObject* value = nullptr;
    };
    Slot slots_[kSlots];
    std::size_t used_ = 0;

    // The slot holding `text`, or the empty one where it would go.
    Slot& find(const char* text, std::uint64_t hash) {
        std::size_t index = hash & (kSlots - 1);
        for (std::size_t probe = 0; probe < kSlots; ++probe) {
            Slot& slot = slots_[(index + probe) & (kSlots - 1)];
            if (!slot.value || (slot.hash == hash && *slot.key == text)) return slot;
        }
        pyrt::raise(PyExc_SystemError, "name table is full");
    }
};

TextTable& names() {
    static TextTable* table = new TextTable();
    return *table;
}

}  // namespace

nb::handle interned(const char* text) {
    return names().find_or_make(text, [text] {
        PyObject* name = PyUnicode_InternFromString(text);
        if (!name) throw nb::python_error();
        return nb::steal(name);
    });
}

nb::handle module_value(const char* module, const char* name) {
    // One table per module: the callers name their module by a literal.
    struct ModuleTable {
        const char* module;
        TextTable* values;
    };
    static ModuleTable tables[8];
    static int used = 0;
    TextTable* values = nullptr;
    for (int i = 0; i < used && !values; ++i)
        if (tables[i].module == module || std::strcmp(tables[i].module, module) == 0)
            values = tables[i].values;
    if (!values) {
        if (used == 8) pyrt::raise(PyExc_SystemError, "module table is full");
        values = new TextTable();
        tables[used++] = {module, values};
    }
    return values->find_or_make(name, [module, name] {
        return nb::object(pyrt::import(module).attr(interned(name)));
    });
}

}  // namespace dovrik::engine
