// `try: ... finally: ...` for native bodies, whose cleanup may have to be
// awaited and so cannot run inside a catch block:
//
//     Finally fin;
//     try { ...body... } catch (...) { fin.capture(); }
//     {
//         Handling handling(fin.failure());   // the cleanup sees it handled
//         try { co_await cleanup(); } catch (...) { fin.cleanup_failed(); }
//     }
//     fin.rethrow();            // what the body raised, if anything
//
// As in Python, a failure of the cleanup replaces the body's failure and
// carries it as `__context__` (set by the Handling, as it is raised).
#pragma once

#include "aio.hpp"

#include <optional>

namespace orvex {

class Finally {
public:
    // Inside a catch block around the body: remember what is in flight.
    void capture() { move_into(pending_, current_error()); }

    // Inside a catch block around the cleanup (within the Handling of
    // failure(), which gave what the cleanup raised its __context__).
    void cleanup_failed() { move_into(pending_, current_error()); }

    bool pending() const { return pending_.has_value(); }
    // What the body raised, if anything: the exception being handled while
    // the cleanup runs.
    const std::optional<Error> &failure() const { return pending_; }
    const Error &error() const { return *pending_; }

    // After the cleanup: raise what is pending.
    void rethrow() {
        if (!pending_) return;
        Error e = std::move(*pending_);
        pending_.reset();
        throw e;
    }

private:
    static void move_into(std::optional<Error> &dst, Error &&e) {
        dst.reset();
        dst.emplace(std::move(e));
    }
    std::optional<Error> pending_;
};

} // namespace orvex
