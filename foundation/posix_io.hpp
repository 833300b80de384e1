// Plain POSIX file calls made as Python's own os and io functions make
// them: without the GIL (a slow disk or a network file system holds up no
// other thread), and, for the calls Python retries (open, read, write),
// again after EINTR once the signal handlers have run.  For the native
// shortcuts that stand in for a few lines of Python file handling.
#pragma once

#ifndef _WIN32

#include "py.hpp"

#include <cerrno>
#include <unistd.h>

namespace orvex {

// A file descriptor its scope owns: closed when the scope ends, whichever
// way, unless close() was called first to see the result (a close may
// report a failed write-back).
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // Take `fd`, closing the one held.
    void reset(int fd) noexcept {
        close();
        fd_ = fd;
    }

    // 0, or -1 with errno set; the descriptor is gone either way (after
    // EINTR too: Linux has already freed it, and closing it again could
    // close a file another thread has just opened).  0 when none is held.
    int close() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

// `call()` (a system call: -1 and errno on failure) with the GIL released;
// errno is as the call left it.
template <typename F> auto released(F &&call) noexcept -> decltype(call()) {
    PyThreadState *ts = PyEval_SaveThread();
    auto result = call();
    int saved = errno;
    PyEval_RestoreThread(ts);
    errno = saved;
    return result;
}

// The same, made again after EINTR: a handler's exception (Ctrl-C's
// KeyboardInterrupt) is raised instead, as Python raises it.
template <typename F> auto retried(F &&call) -> decltype(call()) {
    for (;;) {
        auto result = released(call);
        if (result != -1 || errno != EINTR) return result;
        if (PyErr_CheckSignals() < 0) throw Error();
    }
}

} // namespace orvex

#endif
