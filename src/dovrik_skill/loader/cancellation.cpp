// Cooperative cancellation of blocking loads.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/local_stretch.h"

#include <mutex>
#include <unordered_map>

namespace dovrik_skill::loader {
namespace {

pyrt::LazyAttr g_event_type{"threading", "Event"};
pyrt::LazyName g_is_set_name{"is_set"};
pyrt::LazyName g_flag_name{"_flag"};
// The is_set threading.Event defines, or None when the class holds another:
// only threading's own method is known to answer with the instance's flag.
pyrt::LazyValue g_threading_is_set{[]() -> nb::object {
    nb::object is_set = g_event_type.get().attr("is_set");
    nb::object module = nb::getattr(is_set, "__module__", nb::none());
    nb::object qualname = nb::getattr(is_set, "__qualname__", nb::none());
    if (module.equal(nb::str("threading")) && qualname.equal(nb::str("Event.is_set"))) return is_set;
    return nb::none();
}};

// For a plain threading.Event (its exact class, the class's own is_set, no
// is_set of the instance's own): the truth of its flag, read from the
// instance as is_set() would return it (0 or 1). -1 for any other event.
int plain_event_flag(PyObject* event) {
    nb::handle type = g_event_type.get();
    nb::handle original = g_threading_is_set.get();
    if (original.is_none() || reinterpret_cast<PyObject*>(Py_TYPE(event)) != type.ptr()) return -1;
    nb::object method = nb::steal(PyObject_GetAttr(type.ptr(), g_is_set_name.get().ptr()));
    if (!method.is_valid()) throw nb::python_error();
    if (!method.is(original)) return -1;
    nb::object dict = nb::steal(PyObject_GenericGetDict(event, nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    int own = PyDict_Contains(dict.ptr(), g_is_set_name.get().ptr());
    if (own < 0) throw nb::python_error();
    if (own == 1) return -1;
    PyObject* flag = nullptr;
    int present = PyDict_GetItemRef(dict.ptr(), g_flag_name.get().ptr(), &flag);
    if (present < 0) throw nb::python_error();
    if (present == 0) return -1;  // is_set() would raise its AttributeError
    nb::object held = nb::steal(flag);
    int truth = PyObject_IsTrue(flag);
    if (truth < 0) throw nb::python_error();
    return truth;
}

}  // namespace

bool cancel_requested(nb::handle cancel_event) {
    if (!cancel_event.is_valid() || cancel_event.is_none()) return false;
    int set = plain_event_flag(cancel_event.ptr());
    if (set < 0) {
        nb::object answer = cancel_event.attr("is_set")();
        set = PyObject_IsTrue(answer.ptr());
        if (set < 0) throw nb::python_error();
    }
    return set == 1;
}

void check_cancelled(nb::handle cancel_event) {
    if (!cancel_requested(cancel_event)) return;
    // Never tagged with a raise site.
    pyrt::raise_object(local::make_load_error("Skill loading cancelled", "cancelled"));
}

namespace local {
namespace {

// The native flags of the events that load() calls have made and not yet
// let go. Only native work is done under the lock.
struct CancelFlags {
    std::mutex lock;
    std::unordered_map<PyObject*, std::shared_ptr<std::atomic<bool>>> by_event;
};

CancelFlags& cancel_flags() {
    static auto* flags = new CancelFlags();  // never destroyed: used until the process ends
    return *flags;
}

[[noreturn]] void raise_cancelled() {
    pyrt::raise_object(make_load_error("Skill loading cancelled", "cancelled"));
}

}  // namespace

CancelFlagRegistration::CancelFlagRegistration(nb::handle event)
    : event_(event.ptr()), flag_(std::make_shared<std::atomic<bool>>(false)) {
    CancelFlags& flags = cancel_flags();
    std::lock_guard<std::mutex> guard(flags.lock);
    flags.by_event[event_] = flag_;
}

CancelFlagRegistration::~CancelFlagRegistration() {
    CancelFlags& flags = cancel_flags();
    std::lock_guard<std::mutex> guard(flags.lock);
    flags.by_event.erase(event_);
}

CancelProbe::CancelProbe(nb::handle cancel_event) {
    if (!cancel_event.is_valid() || cancel_event.is_none()) return;
    event_ = cancel_event.ptr();
    CancelFlags& flags = cancel_flags();
    std::lock_guard<std::mutex> guard(flags.lock);
    auto found = flags.by_event.find(event_);
    if (found != flags.by_event.end()) flag_ = found->second;
}

void CancelProbe::check(NativeStretch& stretch) const {
    if (event_ == nullptr) return;
    if (flag_ != nullptr) {
        // The event was set before its flag: a set flag is a set event.
        if (flag_->load(std::memory_order_acquire)) stretch.with_gil([] { raise_cancelled(); });
        return;
    }
    stretch.with_gil([this] { loader::check_cancelled(event_); });
}

void CancelProbe::check() const {
    if (event_ == nullptr) return;
    if (flag_ != nullptr) {
        if (flag_->load(std::memory_order_acquire)) raise_cancelled();
        return;
    }
    loader::check_cancelled(event_);
}

void check_cancelled(nb::handle cancel_event) { loader::check_cancelled(cancel_event); }

void add_cancellation(nb::module_ m) {
    pyrt::def(m, "_check_cancelled", [](nb::handle cancel_event) { loader::check_cancelled(cancel_event); },
              nb::arg("cancel_event").none());
}

}  // namespace local
}  // namespace dovrik_skill::loader
