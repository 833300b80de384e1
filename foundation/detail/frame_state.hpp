// The state of a native body's frame (the promise of its C++ coroutine,
// what its Python object and the collector see of it), the body running on
// this thread, and the lists through which the collector sees what a body
// holds.  frame.hpp builds `Local` and the awaiters on them.
#pragma once

#include "../py.hpp"

#include <coroutine>
#include <optional>
#include <source_location>

namespace orvex {

class Local;
class Caught;
class Handling;

// Parameters of a body that the collector can see: the promise records the
// frame's copies of them when the frame is created.  A body that takes more
// fails to compile (PromiseBase), rather than hiding the rest.
constexpr int kMaxVisibleParams = 12;

struct FrameState {
    // Iterator of the awaitable the body is suspended on (owned), or null.
    PyObject *inner = nullptr;
    // First value the awaitable yielded while the body was running; handed
    // up to the driver once the body has suspended (owned).
    PyObject *yielded = nullptr;
    // What the pending `co_await` / `co_yield` receives when resumed.
    PyObject *resume_value = nullptr;
    std::optional<Error> resume_error;
    // Async generators: the value given to `co_yield` (owned).
    PyObject *agen_value = nullptr;
    bool agen_yielded = false;
    // Outcome of the body once it has run to its end.
    PyObject *result = nullptr;
    std::optional<Error> error;
    bool done = false;
    // The body is on the C stack: a resume now would re-enter it.
    bool executing = false;
    // The body finishes an await for the body that awaits it (made by an
    // on_wait hook, see PyAwaiter): resumed as part of that body's step,
    // it counts no level of recursion of its own (resume()).
    bool within_await = false;

    // What the collector sees of the body itself: its parameters (copies in
    // the frame, recorded once) and every `Local` alive in it.
    // Only the first nparams are set: left uninitialised, no frame pays for
    // clearing the rest.
    const object *params[kMaxVisibleParams];
    int nparams = 0;
    Local *locals = nullptr;
    // Every failure the body holds for a handler (guard.hpp), as a Python
    // frame's `except ... as e` and its handled exception are seen.
    Caught *caught = nullptr;
    // The frame that was current in this module when this one was entered.
    FrameState *outer = nullptr;
    // The innermost handler of the body that is running or suspended, if
    // any (handling.hpp): its exception is the handled one while the body
    // runs, and only then.
    Handling *handling = nullptr;
    // For the traceback entry of a failure passing through the body
    // (traceback.hpp): the owner's __qualname__ slot (null: no entries),
    // where the body is, and the frame object of its latest entry (owned).
    PyObject *const *qualname = nullptr;
    std::source_location body_site;
    PyObject *traced = nullptr;
    // The await or yield the body last suspended at (what cr_frame shows).
    std::source_location suspended_at;

    FrameState() = default;
    FrameState(const FrameState &) = delete;
    ~FrameState() {
        Py_XDECREF(inner);
        Py_XDECREF(yielded);
        Py_XDECREF(resume_value);
        Py_XDECREF(agen_value);
        Py_XDECREF(result);
        Py_XDECREF(traced);
    }

    int traverse(visitproc visit, void *arg);

    void capture_unhandled();

    // The body's traceback entry for the exception being raised: at `step`
    // (the await it came out of), else as traceback.hpp says.  The second
    // form adds it only if the body is not in the traceback yet.
    void trace(const std::source_location *step) noexcept;
    void trace_unhandled() noexcept;

    // The body runs again (start or resumption) / stops running (suspension
    // or end): keeps `current_frame()` pointing at the innermost body.
    inline void enter() noexcept;
    inline void leave() noexcept;
};

namespace detail {
// Constant-initialised, so reading it needs no initialisation guard; the
// build gives it the initial-exec model where the platform has one, so
// that each read is one instruction rather than a call into the loader.
constinit inline thread_local FrameState *running_frame = nullptr;
} // namespace detail

// The body of this module that is running on this thread, if any.  Each
// module keeps its own (the variable is hidden in each module): only its
// own awaiters enter and leave its frames.
inline FrameState *&current_frame() noexcept { return detail::running_frame; }

inline void FrameState::enter() noexcept {
    outer = detail::running_frame;
    detail::running_frame = this;
}

inline void FrameState::leave() noexcept {
    detail::running_frame = outer;
    outer = nullptr;
}

// A node of one of the lists through which the collector sees what a
// body holds (`Head`: the list in its frame): linked into the frame that is
// running when it is created, unlinked when it ends, in any order.  Outside
// a body (a plain function called from none) it links nowhere.
template <class T, T *FrameState::*Head>
class FrameLinked {
public:
    T *next_linked() const noexcept { return static_cast<T *>(next_); }

protected:
    FrameLinked() noexcept { link(); }
    FrameLinked(const FrameLinked &) noexcept { link(); }
    // Linked later (link_once()): a node that holds nothing most of the
    // time costs nothing until it does.
    struct Later {};
    explicit FrameLinked(Later) noexcept {}
    FrameLinked &operator=(const FrameLinked &) noexcept { return *this; }  // stays where it is
    ~FrameLinked() { unlink(); }

    void link_once() noexcept {
        if (!owner_) link();
    }

private:
    void link() noexcept {
        owner_ = current_frame();
        if (!owner_) return;
        next_ = static_cast<FrameLinked *>(owner_->*Head);
        if (next_) next_->prev_ = this;
        owner_->*Head = static_cast<T *>(this);
    }
    void unlink() noexcept {
        if (!owner_) return;
        if (prev_)
            prev_->next_ = next_;
        else
            owner_->*Head = static_cast<T *>(next_);
        if (next_) next_->prev_ = prev_;
    }
    FrameState *owner_ = nullptr;
    FrameLinked *prev_ = nullptr;
    FrameLinked *next_ = nullptr;
};

} // namespace orvex
