/*
 * Drives a C++ coroutine frame as a Python generator would be driven. Frame::step resumes the
 * frame, then looks in its promise to see whether it finished, yielded or suspended on an
 * awaitable. An awaitable is turned into an iterator by awaitable_iterator and kept as the
 * delegate, which receives later sends and throws until it ends. Its outcome then goes back
 * through the promise's resume_value or resume_exception, which the awaiter reads when the frame
 * continues.
 */
#include "pyrt/pyrt.h"

namespace pyrt::detail {

// Wraps the C++ coroutine in its Python object, so step() drives it through the same delegate path
// as any other awaitable.
PythonAwaiter AwaitTransforms::await_transform(Coro&& coroutine) {
    return {to_python(std::move(coroutine))};
}

void set_stop_iteration(PyObject* value) {
    if (value == nullptr || value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // StopIteration(value), built directly: what calling the class makes
    // (args of one item, the value kept as it is, a tuple or an exception
    // included), chained to the exception being handled as raising it
    // would chain it, without the cost of a class call per return.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    PyObject* args = PyTuple_New(1);
    if (!args) return;
    // The tuple steals this reference; the value field below takes a second one of its own.
    PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
    PyObject* stop = type->tp_alloc(type, 0);
    if (!stop) {
        Py_DECREF(args);
        return;
    }
    auto* fields = reinterpret_cast<PyStopIterationObject*>(stop);
    fields->args = args;
    fields->value = Py_NewRef(value);
    // PyErr_SetRaisedException adds no context itself, so the exception being handled is attached
    // here by hand.
    PyObject* handled = PyErr_GetHandledException();
    if (handled) PyException_SetContext(stop, handled);  // steals `handled`
    PyErr_SetRaisedException(stop);
}

// Recognises plain generators marked as awaitable, as types.coroutine does; these have no am_await
// slot and are stepped directly.
static bool is_iterable_coroutine_generator(PyObject* object) {
    if (!PyGen_CheckExact(object)) return false;
    PyObject* code = PyObject_GetAttrString(object, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool iterable = (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return iterable;
}

PyObject* awaitable_iterator(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable) || is_iterable_coroutine_generator(awaitable)) {
        return Py_NewRef(awaitable);
    }
    PyTypeObject* type = Py_TYPE(awaitable);
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     type->tp_name);
        return nullptr;
    }
    PyObject* iterator = get_iterator(awaitable);
    if (!iterator) return nullptr;
    // A coroutine is not accepted as the result of __await__, matching the interpreter's own
    // await.
    if (PyCoro_CheckExact(iterator)) {
        Py_DECREF(iterator);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
        Py_DECREF(iterator);
        return nullptr;
    }
    return iterator;
}

// Empties handle_ before releasing anything, because dropping the delegate or the frame's locals
// can run Python code that reaches destroy() again; it then finds no handle. The promise lives
// inside the frame, so its pointer is cleared too.
void Frame::destroy_frame() noexcept {
    auto handle = std::exchange(handle_, {});
    promise_ = nullptr;
    delegate_.reset();
    handle.destroy();
}

namespace {
// Keeps executing() true for the whole of a step, whichever way the step exits.
struct ExecutingGuard {
    bool& flag;
    explicit ExecutingGuard(bool& f) : flag(f) { flag = true; }
    ~ExecutingGuard() { flag = false; }
};

// Throws `thrown` into `delegate` the way `yield from` does. Returns the
// send status; on PYGEN_RETURN `*result` is the delegate's return value.
PySendResult throw_into(PyObject* delegate, PyObject* thrown, PyObject** result) {
    PyObject* method = nullptr;
    int found = PyObject_GetOptionalAttrString(delegate, "throw", &method);
    if (found < 0) return PYGEN_ERROR;
    if (found == 0) {
        // With no throw method the delegate cannot handle the exception, so it becomes the
        // delegate's failure and is raised in the frame.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown)), thrown);
        return PYGEN_ERROR;
    }
    *result = PyObject_CallOneArg(method, thrown);
    Py_DECREF(method);
    // A normal return from throw() means the delegate caught the exception and yielded again;
    // StopIteration means it finished, with its value as the result.
    if (*result) return PYGEN_NEXT;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    PyObject* stop = PyErr_GetRaisedException();
    *result = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

// Closes `delegate` before GeneratorExit is raised in the delegating frame.
// Returns false with an error set when closing raised.
bool close_delegate(PyObject* delegate) {
    PyObject* method = nullptr;
    int found = PyObject_GetOptionalAttrString(delegate, "close", &method);
    if (found < 0) return false;
    if (found == 0) return true;
    PyObject* result = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    if (!result) return false;
    Py_DECREF(result);
    return true;
}
}  // namespace

StepKind Frame::step(PyObject* value, PyObject* thrown, PyObject** out) {
    ExecutingGuard guard(executing_);
    bool resume_now = false;
    // The first step only starts the body. No expression is waiting for an outcome yet, so value
    // and thrown are not delivered.
    if (!started_) {
        started_ = true;
        resume_now = true;
    }
    for (;;) {
        if (!resume_now) {
            if (delegate_.is_valid()) {
                PyObject* result = nullptr;
                PySendResult status;
                // GeneratorExit closes the delegate instead of being thrown into it. The frame
                // then sees GeneratorExit, or the error that closing raised in its place.
                if (thrown && PyErr_GivenExceptionMatches(thrown, PyExc_GeneratorExit)) {
                    nb::object delegate = std::move(delegate_);
                    if (close_delegate(delegate.ptr())) {
                        promise_->resume_exception = nb::borrow(thrown);
                    } else {
                        promise_->resume_exception = nb::steal(PyErr_GetRaisedException());
                    }
                    status = PYGEN_ERROR;  // handled: resume the frame below
                } else {
                    status = thrown ? throw_into(delegate_.ptr(), thrown, &result)
                                    : PyIter_Send(delegate_.ptr(), value ? value : Py_None, &result);
                    // The delegate is still waiting, so its item goes out to the caller while the
                    // frame stays suspended and delegate_ is kept for the next step.
                    if (status == PYGEN_NEXT) {
                        *out = result;
                        return StepKind::ToLoop;
                    }
                    delegate_.reset();
                    if (status == PYGEN_RETURN) {
                        promise_->resume_value = nb::steal(result);
                    } else {
                        promise_->resume_exception = nb::steal(PyErr_GetRaisedException());
                    }
                }
            } else if (thrown) {
                promise_->resume_exception = nb::borrow(thrown);
            } else {
                // Without a delegate a started frame is suspended at a co_yield, which evaluates
                // to the value sent in.
                promise_->resume_value = nb::borrow(value ? value : Py_None);
            }
        }
        resume_now = false;
        // The caller's input is used once. A delegate found later in this loop starts with None,
        // as a fresh iterator requires.
        value = nullptr;
        thrown = nullptr;

        handle_.resume();

        if (handle_.done()) {
            // Both live in the promise, so they are moved out before destroy() frees the frame.
            nb::object result = std::move(promise_->result);
            std::exception_ptr failure = std::move(promise_->failure);
            destroy();
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    restore_current_exception();
                }
                return StepKind::Raised;
            }
            *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
            return StepKind::Returned;
        }
        if (promise_->has_yielded) {
            promise_->has_yielded = false;
            *out = promise_->yielded.release().ptr();
            return StepKind::Yielded;
        }
        nb::object awaitable = std::move(promise_->awaiting);
        PyObject* iterator = awaitable_iterator(awaitable.ptr());
        if (!iterator) {
            // A object that cannot be awaited raises at the co_await itself, where the frame can
            // catch it, so the frame is resumed at once without a delegate.
            promise_->resume_exception = nb::steal(PyErr_GetRaisedException());
            resume_now = true;
            continue;
        }
        // Looping again sends None to the new delegate within the same step. If it returns 7
        // without suspending, PyIter_Send gives PYGEN_RETURN, resume_value becomes 7 and the frame
        // continues; the caller sees nothing of that await.
        delegate_ = nb::steal(iterator);
    }
}

}  // namespace pyrt::detail
