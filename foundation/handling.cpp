#include "handling.hpp"
#include "frame.hpp"

namespace orvex {

namespace {
// What the thread's innermost exception slot holds (a new reference, or
// null), leaving it empty.  The public getter answers the topmost exception
// of the whole stack of slots, which may come from below the innermost one
// (a coroutine that handles nothing, awaited by code that does): emptying
// the slot and asking again tells the two apart, so that what is put back
// later is what the slot held, and an empty slot of a Python coroutine is
// never filled with its driver's exception (which would stay with it
// after it suspends).  A slot repeating the very exception found below it
// reads as empty: handled the same until that coroutine suspends.
PyObject *take_slot() noexcept {
    PyObject *seen = PyErr_GetHandledException();
    if (!seen) return nullptr;
    PyErr_SetHandledException(nullptr);
    PyObject *below = PyErr_GetHandledException();
    Py_XDECREF(below);
    if (below == seen) {
        Py_DECREF(seen);
        return nullptr;
    }
    return seen;
}
} // namespace

Handling::Handling(PyObject *exc) noexcept {
    if (!exc) return;
    exc_ = Py_NewRef(exc);
    saved_ = take_slot();
    PyErr_SetHandledException(exc_);
    // A handler of a native function called by a body is part of the body's
    // step (it cannot outlive it): linking it changes nothing, unlinking it
    // restores the body's own.
    frame_ = current_frame();
    if (frame_) {
        enclosing_ = frame_->handling;
        frame_->handling = this;
    }
}

Handling::~Handling() {
    if (!exc_) return;
    // A body dropped while suspended (its frame destroyed without a step)
    // has set its exception aside already: the slot is someone else's.
    bool installed = !frame_ || frame_->executing;
    if (frame_) frame_->handling = enclosing_;
    if (installed) PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
    Py_DECREF(exc_);
}

Handling *Handling::outermost() noexcept {
    Handling *h = this;
    while (h->enclosing_) h = h->enclosing_;
    return h;
}

void Handling::reinstate(FrameState &frame_state) noexcept {
    Handling *first = frame_state.handling->outermost();
    Py_XSETREF(first->saved_, take_slot());
    PyErr_SetHandledException(frame_state.handling->exc_);
}

void Handling::set_aside(FrameState &frame_state) noexcept {
    Handling *first = frame_state.handling->outermost();
    PyErr_SetHandledException(first->saved_);
    Py_CLEAR(first->saved_);
}

int Handling::traverse(const Handling *h, visitproc visit, void *arg) {
    for (; h; h = h->enclosing_) {
        Py_VISIT(h->exc_);
        Py_VISIT(h->saved_);
    }
    return 0;
}

void Handling::chain(std::optional<Error> &thrown) {
    object v = nb::borrow(thrown->value());
    thrown.reset();
    PyErr_SetObject((PyObject *) Py_TYPE(v.ptr()), v.ptr());
    thrown.emplace();
}

} // namespace orvex
