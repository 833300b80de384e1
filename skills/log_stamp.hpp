// The time of day that stamps each entry of a skill's log.
//
// An entry is "[HH:MM:SS] message", the time being what
// `time.strftime("%H:%M:%S")` gives: the local time of the current second
// of `time(NULL)` (the clock that function reads when given no time) in
// two-digit hours (00 to 23), minutes and seconds.  Formatting it here
// spares the call's argument parsing and the round trip of format and
// result through the locale's encoding, which cost more than all the rest
// of a log call.
#pragma once

#include "foundation/orvex.hpp"

#include <cstring>
#include <ctime>
#include <optional>

namespace orvex {

struct TimeOfDay {
    int hour, minute, second;
};

// The local time of day now, converted as the time module converts it; empty
// where the platform cannot convert the clock (the caller then asks
// `time.strftime`, which reports the failure as Python does).
inline std::optional<TimeOfDay> local_time_of_day() noexcept {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0) return std::nullopt;
#else
    if (!localtime_r(&now, &local)) return std::nullopt;
#endif
    return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

// "[HH:MM:SS] " + message, built as one new str.
inline object stamped_entry(const TimeOfDay &t, handle message) {
    PyObject *m = message.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(m);
    Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(m);
    object out = check(PyUnicode_New(11 + n, max_char < 127 ? 127 : max_char));
    int kind = PyUnicode_KIND(out.ptr());
    void *data = PyUnicode_DATA(out.ptr());
    // Seconds run to 60 on a leap second, as strftime prints them.
    const int fields[] = {t.hour, t.minute, t.second};
    char stamp[11] = {'['};
    for (int i = 0; i < 3; ++i) {
        stamp[1 + 3 * i] = (char) ('0' + fields[i] / 10 % 10);
        stamp[2 + 3 * i] = (char) ('0' + fields[i] % 10);
        stamp[3 + 3 * i] = ':';
    }
    stamp[9] = ']';
    stamp[10] = ' ';
    for (Py_ssize_t i = 0; i < 11; ++i) PyUnicode_WRITE(kind, data, i, (Py_UCS4) stamp[i]);
    if (PyUnicode_KIND(m) == kind)  // always, as the result's width is the message's
        std::memcpy((char *) data + 11 * kind, PyUnicode_DATA(m), (size_t) (n * kind));
    else if (n > 0 && PyUnicode_CopyCharacters(out.ptr(), 11, m, 0, n) < 0)
        throw Error();
    return out;
}

} // namespace orvex
