// The rule for a skill's name, apart from Python so that the C++ tests can
// check it on each platform (tests/cpp/test_platform.cpp).
#pragma once

#include <cstddef>

namespace orvex {

// A skill name is one plain file name: it names the script, the state file
// and the output folder, so it must not lead out of their folders.  No NUL
// and no "/"; on Windows no "\" either, and no ":" (it would name a drive,
// as in "C:x", or a stream, as in "x:y"); not "." or "..".  `at(i)` gives
// the i-th of the n characters.
template <class CharAt>
bool plain_file_name(std::size_t n, CharAt at) {
    if (n == 0) return false;
    bool only_dots = true;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = at(i);
        if (c == 0 || c == '/') return false;
#ifdef _WIN32
        if (c == '\\' || c == ':') return false;
#endif
        if (c != '.') only_dots = false;
    }
    return !(only_dots && n <= 2);
}

} // namespace orvex
