// Traceback entries for native frames, made as Cython makes its own: an
// empty code object per (qualified name, file, line), kept once made, and a
// fresh frame of it added with PyTraceBack_Here to the exception being
// raised.  Only a failure pays for any of it.
#include "traceback.hpp"
#include "frame.hpp"
#include "detail/pyframe.hpp"

#include <frameobject.h>  // PyFrame_New
#include <string>
#include <string_view>

namespace orvex {

namespace {

// A source file's name as entries show it: relative to the project's root,
// with '/' between its parts whatever the compiler wrote ("gateway/sockhub.cpp").
// The root is everything before "foundation/traceback.cpp" in this file's own
// name: every source of a build is named the same way.
std::string project_relative(const char *file) {
    auto slashed = [](std::string_view name) {
        std::string out(name);
        for (char &c : out)
            if (c == '\\') c = '/';
        return out;
    };
    static const std::string root = [&] {
        std::string self = slashed(__FILE__);
        std::string_view tail = "foundation/traceback.cpp";
        bool ends = self.size() >= tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0;
        return ends ? self.substr(0, self.size() - tail.size()) : std::string();
    }();
    std::string name = slashed(file);
    if (!root.empty() && name.compare(0, root.size(), root) == 0) name.erase(0, root.size());
    return name;
}

// A step of the foundation's own code is not a line of a body.
bool in_foundation(const std::string &relative) { return relative.rfind("foundation/", 0) == 0; }

// The exception being raised, normalised, with its traceback on it (as
// 3.12+ keep it): borrowed while it stays set.
PyObject *raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    PyErr_SetRaisedException(exc);
    return exc;
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyErr_Restore(type, value, tb);
    return value;
#endif
}

// The latest failure raised by check() or raise() in a module's own
// source: the exception (by identity only; never dereferenced) and where.
struct FailureSite {
    PyObject *exc = nullptr;
    std::source_location where;
};
thread_local FailureSite last_failure;

// Far more than the steps of every module's bodies (a few hundred).
constexpr Py_ssize_t kMaxCodes = 4096;

// The code object of an entry, made once per (name, file, line).
PyCodeObject *entry_code(PyObject *qualname, const char *file, int line) {
    // Kept for the life of the process (never released at exit).
    static PyObject *codes = nullptr;
    if (!codes && !(codes = PyDict_New())) return nullptr;
    PyObject *key = Py_BuildValue("(Osi)", qualname, file, line);
    if (!key) return nullptr;
    PyObject *code = PyDict_GetItemWithError(codes, key);
    if (code) {
        Py_DECREF(key);
        return (PyCodeObject *) Py_NewRef(code);
    }
    const char *name = PyErr_Occurred() ? nullptr : PyUnicode_AsUTF8(qualname);
    if (name) code = (PyObject *) PyCode_NewEmpty(file, name, line);
    // Names are writable: a program that renames its coroutines one by one
    // must not grow the cache without end.
    if (code && PyDict_GET_SIZE(codes) >= kMaxCodes) PyDict_Clear(codes);
    if (code && PyDict_SetItem(codes, key, code) < 0) Py_CLEAR(code);
    Py_DECREF(key);
    return (PyCodeObject *) code;
}

PyObject *entry_frame(PyObject *qualname, const char *file, int line) {
    static PyObject *globals = nullptr;
    if (!globals && !(globals = PyDict_New())) return nullptr;
    PyCodeObject *code = entry_code(qualname, file, line);
    if (!code) return nullptr;
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    return (PyObject *) frame;
}

} // namespace

PyObject *placeholder_frame(PyObject *qualname, const std::source_location &where) {
    return entry_frame(qualname, project_relative(where.file_name()).c_str(), (int) where.line());
}

PyObject *placeholder_code(PyObject *qualname, const std::source_location &where) {
    return (PyObject *) entry_code(qualname, project_relative(where.file_name()).c_str(),
                                   (int) where.line());
}

void throw_at(std::source_location where) {
    if (!in_foundation(project_relative(where.file_name()))) {
        last_failure.exc = raised_exception();
        last_failure.where = where;
    }
    throw Error();
}

PyObject *add_native_entry(PyObject *qualname, const std::source_location *step,
                           const std::source_location *body) {
    PyObject *exc = raised_exception();
    std::string file = "<native>";
    int line = 0;
    std::source_location site;
    const std::source_location *where = step;
    if (!where && exc && last_failure.exc == exc) {
        // Taken once: a caller further out that sees the same exception
        // failed at a step of its own.
        site = last_failure.where;
        where = &site;
    }
    if (last_failure.exc == exc) last_failure.exc = nullptr;
    if (!where) where = body;
    if (where) {
        file = project_relative(where->file_name());
        line = (int) where->line();
    }
    // The frame is made with no exception set (PyFrame_New refuses to run
    // with one); a failure to make it leaves the exception as it was.
    PyObject *frame;
    {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *saved = PyErr_GetRaisedException();
        frame = entry_frame(qualname, file.c_str(), line);
        if (!frame) PyErr_Clear();
        PyErr_SetRaisedException(saved);
#else
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        frame = entry_frame(qualname, file.c_str(), line);
        if (!frame) PyErr_Clear();
        PyErr_Restore(type, value, tb);
#endif
    }
    if (frame && PyTraceBack_Here((PyFrameObject *) frame) < 0) Py_CLEAR(frame);
    return frame;
}

bool traceback_starts_with(PyObject *frame) {
    if (!frame) return false;
    PyObject *exc = raised_exception();
    if (!exc) return false;
    PyObject *tb = PyException_GetTraceback(exc);
    bool same = tb && PyTraceBack_Check(tb) && (PyObject *) ((PyTracebackObject *) tb)->tb_frame == frame;
    Py_XDECREF(tb);
    return same;
}

// The frame's side (frame.hpp): each body keeps the frame object of its
// latest entry, so that a failure leaving it adds the body only when its
// entry is not already the latest one of the traceback (a failure that came
// out of one of its awaits has it from there).

void FrameState::trace(const std::source_location *step) noexcept {
    if (!qualname) return;
    if (PyObject *frame = add_native_entry(*qualname, step, &body_site)) Py_XSETREF(traced, frame);
}

void FrameState::trace_unhandled() noexcept {
    if (!qualname || !error) return;
    error->restore();
    if (!traceback_starts_with(traced)) trace(nullptr);
    error.emplace();
}

void PyAwaiter::raise_here(FrameState *frame) {
    if (frame && frame->resume_error) {
        Error e = std::move(*frame->resume_error);
        frame->resume_error.reset();
        e.restore();
    }
    if (frame) frame->trace(&where);
    throw Error();
}

} // namespace orvex
