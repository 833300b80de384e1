// Text core of the agent's file editor, over raw string code units.
//
// Everything here works on arrays of code units of one width: uint8_t
// (Latin-1), uint16_t (UCS-2) or uint32_t (UCS-4), the three storage forms of
// a CPython str.  Nothing depends on the interpreter, so the routines can be
// tested on their own; editor_text_py.hpp builds the str-facing calls on top.
//
// Lines follow str.splitlines(): a line ends at \n, \r, \r\n (one terminator),
// \v, \f, U+001C, U+001D, U+001E, U+0085, U+2028 or U+2029; the last line may
// have no terminator, and a terminator at the very end does not start an empty
// line.  Kept together, the lines with their terminators tile the text exactly.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// x86-64 always has SSE2; elsewhere (or with ORVEX_EDITOR_NO_SIMD) the
// scans run unit by unit.
#if !defined(ORVEX_EDITOR_NO_SIMD) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include <emmintrin.h>
#define ORVEX_EDITOR_SSE2 1
#endif

namespace orvex::editor {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class CU>
inline constexpr bool is_code_unit_v =
    std::is_same_v<CU, std::uint8_t> || std::is_same_v<CU, std::uint16_t> ||
    std::is_same_v<CU, std::uint32_t>;

// ---------------------------------------------------------------------------
// Line terminators and splitting

template <class CU>
constexpr bool is_line_break(CU c) noexcept {
    const std::uint32_t v = c;
    if (v > 0x1E) return v == 0x85 || (v | 1u) == 0x2029;
    // 0x0A..0x0D and 0x1C..0x1E
    return ((0x70003C00u >> v) & 1u) != 0;
}

namespace detail {

#ifdef ORVEX_EDITOR_SSE2
// One bit per byte of the 16 bytes at p, set on every byte of a unit that is
// a terminator.
template <class CU>
inline unsigned break_mask(const CU* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (std::is_same_v<CU, std::uint8_t>) {
        const __m128i a = _mm_sub_epi8(v, _mm_set1_epi8(0x0A));
        const __m128i b = _mm_sub_epi8(v, _mm_set1_epi8(0x1C));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(3)), a),    // 0A..0D
                         _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(2)), b)),   // 1C..1E
            _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0x85))));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    } else if constexpr (std::is_same_v<CU, std::uint16_t>) {
        // Unsigned "x - lo <= span" as a signed compare after flipping the sign bit.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i a = _mm_xor_si128(_mm_sub_epi16(v, _mm_set1_epi16(0x0A)), flip);
        const __m128i b = _mm_xor_si128(_mm_sub_epi16(v, _mm_set1_epi16(0x1C)), flip);
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi16(a, _mm_set1_epi16(static_cast<short>(0x8004))),
                         _mm_cmplt_epi16(b, _mm_set1_epi16(static_cast<short>(0x8003)))),
            _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(0x85)),
                         _mm_cmpeq_epi16(_mm_or_si128(v, _mm_set1_epi16(1)),
                                         _mm_set1_epi16(0x2029))));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    } else {
        const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const __m128i a = _mm_xor_si128(_mm_sub_epi32(v, _mm_set1_epi32(0x0A)), flip);
        const __m128i b = _mm_xor_si128(_mm_sub_epi32(v, _mm_set1_epi32(0x1C)), flip);
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi32(a, _mm_set1_epi32(static_cast<int>(0x80000004u))),
                         _mm_cmplt_epi32(b, _mm_set1_epi32(static_cast<int>(0x80000003u)))),
            _mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32(0x85)),
                         _mm_cmpeq_epi32(_mm_or_si128(v, _mm_set1_epi32(1)),
                                         _mm_set1_epi32(0x2029))));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    }
}
#endif

}  // namespace detail

// Index of the first terminator at or after pos, or n when there is none.
template <class CU>
std::size_t find_break(const CU* s, std::size_t pos, std::size_t n) noexcept {
    static_assert(is_code_unit_v<CU>);
#ifdef ORVEX_EDITOR_SSE2
    constexpr std::size_t per = 16 / sizeof(CU);
    for (; n - pos >= per; pos += per)
        if (const unsigned m = detail::break_mask(s + pos))
            return pos + static_cast<std::size_t>(std::countr_zero(m)) / sizeof(CU);
#endif
    for (; pos < n; ++pos)
        if (is_line_break(s[pos])) return pos;
    return n;
}

// Index of the last terminator before pos, or npos when there is none.
template <class CU>
std::size_t rfind_break(const CU* s, std::size_t pos) noexcept {
    static_assert(is_code_unit_v<CU>);
#ifdef ORVEX_EDITOR_SSE2
    constexpr std::size_t per = 16 / sizeof(CU);
    for (; pos >= per; pos -= per)
        if (const unsigned m = detail::break_mask(s + pos - per))
            return pos - per + static_cast<std::size_t>(std::bit_width(m) - 1) / sizeof(CU);
#endif
    while (pos > 0)
        if (is_line_break(s[--pos])) return pos;
    return npos;
}

// One line: text in [begin, end), terminator in [end, next).
struct Line {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
};

// The line starting at pos; requires pos < n.
template <class CU>
Line line_at(const CU* s, std::size_t pos, std::size_t n) noexcept {
    const std::size_t e = find_break(s, pos, n);
    if (e == n) return {pos, n, n};
    const std::size_t next = (s[e] == '\r' && e + 1 < n && s[e + 1] == '\n') ? e + 2 : e + 1;
    return {pos, e, next};
}

template <class CU>
std::vector<Line> split_lines(const CU* s, std::size_t n) {
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < n;) {
        lines.push_back(line_at(s, pos, n));
        pos = lines.back().next;
    }
    return lines;
}

template <class CU>
std::size_t count_lines(const CU* s, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < n; ++count) pos = line_at(s, pos, n).next;
    return count;
}

// Offset where line `index` (0-based) starts; n when the text has no more
// than `index` lines.  This is where an element inserted at list position
// `index` of the kept-terminator split lands once the pieces are joined.
template <class CU>
std::size_t line_start(const CU* s, std::size_t n, std::size_t index) noexcept {
    std::size_t pos = 0;
    for (; index > 0 && pos < n; --index) pos = line_at(s, pos, n).next;
    return pos;
}

// Offset where the line `back` lines before the end starts (0 when the text
// has no more than `back` lines), walking backwards from the end.
template <class CU>
std::size_t line_start_from_end(const CU* s, std::size_t n, std::size_t back) noexcept {
    std::size_t pos = n;
    for (; back > 0 && pos > 0; --back) {
        // Step over the terminator ending the previous line (the last line
        // may have none), then over its text.
        std::size_t text_end = pos;
        if (is_line_break(s[text_end - 1])) {
            --text_end;
            if (s[text_end] == '\n' && text_end > 0 && s[text_end - 1] == '\r') --text_end;
        }
        pos = rfind_break(s, text_end) + 1;  // npos + 1 == 0
    }
    return pos;
}

// line_start() for a text known to have `count` lines, walking from the
// nearer end.
template <class CU>
std::size_t line_start(const CU* s, std::size_t n, std::size_t index, std::size_t count) noexcept {
    if (index >= count) return n;
    const std::size_t back = count - index;
    return back < index ? line_start_from_end(s, n, back) : line_start(s, n, index);
}

// True when the text is not empty and its last line has no terminator.
template <class CU>
bool ends_unterminated(const CU* s, std::size_t n) noexcept {
    return n > 0 && !is_line_break(s[n - 1]);
}

// ---------------------------------------------------------------------------
// Unit helpers

// Bitwise OR of the units; enough to tell which storage width a text needs.
template <class CU>
std::uint32_t or_units(const CU* s, std::size_t n) noexcept {
    std::uint64_t acc = 0;
    std::size_t i = 0;
    constexpr std::size_t per = 8 / sizeof(CU);
    for (; i + per <= n; i += per) {
        std::uint64_t x;
        std::memcpy(&x, s + i, 8);
        acc |= x;
    }
    if constexpr (sizeof(CU) <= 4) acc |= acc >> 32;
    if constexpr (sizeof(CU) <= 2) acc |= acc >> 16;
    if constexpr (sizeof(CU) == 1) acc |= acc >> 8;
    std::uint32_t r = static_cast<std::uint32_t>(acc) & static_cast<std::uint32_t>(CU(~CU(0)));
    for (; i < n; ++i) r |= s[i];
    return r;
}

// or_units(), but it may stop early once the result exceeds `limit`.
template <class CU>
std::uint32_t or_units_upto(const CU* s, std::size_t n, std::uint32_t limit) noexcept {
    constexpr std::size_t chunk = 4096;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < n && bits <= limit; i += chunk)
        bits |= or_units(s + i, std::min(chunk, n - i));
    return bits;
}

// Smallest of 0x7F, 0xFF, 0xFFFF, 0x10FFFF that is not below any unit whose
// bits are all in `bits` (the ASCII / Latin-1 / UCS-2 / UCS-4 classes).
constexpr std::uint32_t char_class_max(std::uint32_t bits) noexcept {
    if (bits < 0x80) return 0x7F;
    if (bits < 0x100) return 0xFF;
    if (bits < 0x10000) return 0xFFFF;
    return 0x10FFFF;
}

// Copies n units, converting between widths; narrowing requires every unit
// to fit the destination.
template <class S, class D>
D* copy_units(const S* src, std::size_t n, D* out) noexcept {
    if constexpr (std::is_same_v<S, D>) {
        if (n) std::memcpy(out, src, n * sizeof(D));
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<D>(src[i]);
    }
    return out + n;
}

// ---------------------------------------------------------------------------
// Numbered views

// Room taken by `v` written like format(v, "4d"): right-aligned in four
// characters, the sign next to the digits, wider numbers as wide as needed.
constexpr std::size_t number_width(std::int64_t v) noexcept {
    std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::size_t w = v < 0 ? 2 : 1;
    while (m >= 10) {
        m /= 10;
        ++w;
    }
    return w < 4 ? 4 : w;
}

template <class D>
D* write_number(D* out, std::int64_t v) noexcept {
    const std::size_t w = number_width(v);
    std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    D* p = out + w;
    do {
        *--p = static_cast<D>('0' + m % 10);
        m /= 10;
    } while (m);
    if (v < 0) *--p = '-';
    while (p > out) *--p = ' ';
    return out + w;
}

// Total room taken by the numbers first, first + 1, ..., first + count - 1;
// they must not pass INT64_MAX.
constexpr std::size_t numbers_width(std::int64_t first, std::size_t count) noexcept {
    constexpr std::int64_t max = INT64_MAX;
    auto pow10 = [](std::size_t e) {
        std::int64_t p = 1;
        while (e--) p *= 10;
        return p;
    };
    std::size_t total = 0;
    std::int64_t v = first;
    while (count > 0) {
        // The last number from v upwards with the same width: -999..9999 all
        // take four places.
        const std::size_t w = number_width(v);
        std::int64_t run_end;
        if (w == 4)
            run_end = 9999;
        else if (v < 0)
            run_end = -pow10(w - 2);
        else
            run_end = w >= 19 ? max : pow10(w) - 1;
        const std::uint64_t span = static_cast<std::uint64_t>(run_end) - static_cast<std::uint64_t>(v);
        const std::size_t run = span >= count ? count : static_cast<std::size_t>(span) + 1;
        total += run * w;
        count -= run;
        if (count == 0 || run_end == max) break;
        v = run_end + 1;
    }
    return total;
}

namespace detail {

// Decimal digits of a non-negative line number that counts up.
class LineCounter {
public:
    explicit LineCounter(std::uint64_t v) noexcept {
        char tmp[20];
        std::size_t k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (len_ = 0; len_ < k; ++len_) digits_[len_] = tmp[k - 1 - len_];
    }

    void next() noexcept {
        std::size_t i = len_;
        while (i > 0 && digits_[i - 1] == '9') digits_[--i] = '0';
        if (i > 0) {
            ++digits_[i - 1];
        } else {
            digits_[0] = '1';
            digits_[len_++] = '0';
        }
    }

    template <class D>
    D* write(D* out) const noexcept {
        for (std::size_t pad = len_; pad < 4; ++pad) *out++ = ' ';
        for (std::size_t i = 0; i < len_; ++i) *out++ = static_cast<D>(digits_[i]);
        return out;
    }

private:
    char digits_[21];
    std::size_t len_;
};

}  // namespace detail

// Shape of a numbered view: up to max_lines lines from `offset`, which must
// be the start of a line.  Each shown line becomes its number, " | " and its
// text; the lines are joined with "\n", with no "\n" after the last.
struct ViewBody {
    std::size_t offset = 0;  // where the first shown line starts
    std::size_t lines = 0;   // how many lines are shown
    std::size_t length = 0;  // units of the joined, numbered lines
    std::uint32_t bits = 0;  // OR of the shown text units (when asked for)
};

inline constexpr std::size_t view_separator_length = 3;  // " | "

template <class CU>
ViewBody measure_view(const CU* s, std::size_t n, std::size_t offset, std::size_t max_lines,
                      std::int64_t first_number, bool want_bits) noexcept {
    ViewBody body;
    body.offset = offset;
    std::size_t text = 0;
    for (std::size_t pos = offset; body.lines < max_lines && pos < n; ++body.lines) {
        const Line ln = line_at(s, pos, n);
        text += ln.end - ln.begin;
        if (want_bits) body.bits |= or_units(s + ln.begin, ln.end - ln.begin);
        pos = ln.next;
    }
    if (body.lines)
        body.length = numbers_width(first_number, body.lines) +
                      body.lines * (view_separator_length + 1) - 1 + text;
    return body;
}

// Writes the view measured by measure_view(); returns the end of the output.
// D may be narrower than CU when body.bits says the shown text fits.
template <class CU, class D>
D* write_view(const CU* s, std::size_t n, const ViewBody& body, std::int64_t first_number,
              D* out) noexcept {
    std::size_t pos = body.offset;
    std::int64_t number = first_number;
    detail::LineCounter counter(number > 0 ? static_cast<std::uint64_t>(number) : 0);
    for (std::size_t i = 0; i < body.lines; ++i) {
        const Line ln = line_at(s, pos, n);
        if (i) *out++ = '\n';
        if (number < 0) {
            out = write_number(out, number++);
        } else {
            out = counter.write(out);
            counter.next();
        }
        *out++ = ' ';
        *out++ = '|';
        *out++ = ' ';
        out = copy_units(s + ln.begin, ln.end - ln.begin, out);
        pos = ln.next;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Substring search

namespace detail {

// Two-way string matching (Crochemore and Perrin) with a last-unit skip
// table keyed on the low byte of each unit: linear in the worst case, and
// skipping up to the needle's length on typical text.  Requires 2 <= m <= n.
template <class CU>
std::size_t two_way_find(const CU* hay, std::size_t n, const CU* nd, std::size_t m) noexcept {
    std::uint64_t present[4] = {0, 0, 0, 0};
    std::size_t shift[256];
    for (std::size_t i = 0; i < m; ++i) {
        const unsigned b = static_cast<unsigned>(nd[i]) & 0xFFu;
        present[b >> 6] |= std::uint64_t{1} << (b & 63);
        shift[b] = i + 1;
    }

    // Critical factorisation: the larger of the maximal suffixes under the
    // two orderings of the alphabet.
    auto maximal_suffix = [&](bool reversed, std::size_t& period) {
        std::size_t ip = npos, jp = 0, k = 1, p = 1;
        while (jp + k < m) {
            const CU a = nd[ip + k], b = nd[jp + k];
            if (a == b) {
                if (k == p) {
                    jp += p;
                    k = 1;
                } else {
                    ++k;
                }
            } else if (reversed ? a < b : a > b) {
                jp += k;
                k = 1;
                p = jp - ip;
            } else {
                ip = jp++;
                k = p = 1;
            }
        }
        period = p;
        return ip;
    };
    std::size_t p0, p1;
    const std::size_t ms0 = maximal_suffix(false, p0);
    const std::size_t ms1 = maximal_suffix(true, p1);
    std::size_t ms, p;
    if (ms1 + 1 > ms0 + 1) {
        ms = ms1;
        p = p1;
    } else {
        ms = ms0;
        p = p0;
    }

    std::size_t mem0;
    // ms may be npos (the empty suffix): add in size_t before the pointer.
    if (!std::equal(nd, nd + (ms + 1), nd + p)) {
        mem0 = 0;
        p = std::max(ms, m - ms - 1) + 1;
    } else {
        mem0 = m - p;
    }
    std::size_t mem = 0;

    const CU* h = hay;
    const CU* const z = hay + n;
    for (;;) {
        if (static_cast<std::size_t>(z - h) < m) return npos;

        const unsigned last = static_cast<unsigned>(h[m - 1]) & 0xFFu;
        if (present[last >> 6] >> (last & 63) & 1) {
            std::size_t k = m - shift[last];
            if (k) {
                if (k < mem) k = mem;
                h += k;
                mem = 0;
                continue;
            }
        } else {
            h += m;
            mem = 0;
            continue;
        }

        std::size_t k = std::max(ms + 1, mem);
        while (k < m && nd[k] == h[k]) ++k;
        if (k < m) {
            h += k - ms;
            mem = 0;
            continue;
        }
        k = ms + 1;
        while (k > mem && nd[k - 1] == h[k - 1]) --k;
        if (k <= mem) return static_cast<std::size_t>(h - hay);
        h += p;
        mem = mem0;
    }
}

#ifdef ORVEX_EDITOR_SSE2
// Sixteen candidate offsets at a time: those where both the needle's first
// and last units match are compared in full.  Text where that pair is common
// (long runs of one character) would make this quadratic, so once the full
// comparisons have cost about an eighth of the text the rest is left to the
// two-way search, which is linear.  Requires 2 <= m <= n.
inline std::size_t filtered_find(const std::uint8_t* hay, std::size_t n, const std::uint8_t* nd,
                                 std::size_t m) noexcept {
    const __m128i first = _mm_set1_epi8(static_cast<char>(nd[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(nd[m - 1]));
    const std::size_t starts = n - m + 1;  // candidate offsets are [0, starts)
    std::size_t budget = n / 8 + 256;
    std::size_t i = 0;
    for (; starts - i >= 16; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + m - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (std::memcmp(hay + at + 1, nd + 1, m - 2) == 0) return at;
            if (budget < m) {
                // Nothing matches before `at`: go on linearly from there.
                const std::size_t hit = two_way_find(hay + at, n - at, nd, m);
                return hit == npos ? npos : at + hit;
            }
            budget -= m;
            mask &= mask - 1;
        }
    }
    if (i == starts) return npos;
    const std::size_t hit = two_way_find(hay + i, n - i, nd, m);
    return hit == npos ? npos : i + hit;
}
#endif

}  // namespace detail

// Offset of the first occurrence of needle in hay, npos when it does not
// occur.  The empty needle occurs at offset 0.
template <class CU>
std::size_t find_first(const CU* hay, std::size_t n, const CU* needle, std::size_t m) noexcept {
    static_assert(is_code_unit_v<CU>);
    if (m == 0) return 0;
    if (m > n) return npos;
    if (m == 1) {
        if constexpr (std::is_same_v<CU, std::uint8_t>) {
            const void* hit = std::memchr(hay, needle[0], n);
            return hit ? static_cast<std::size_t>(static_cast<const CU*>(hit) - hay) : npos;
        } else {
            const CU* hit = std::find(hay, hay + n, needle[0]);
            return hit == hay + n ? npos : static_cast<std::size_t>(hit - hay);
        }
    }
#ifdef ORVEX_EDITOR_SSE2
    if constexpr (std::is_same_v<CU, std::uint8_t>) return detail::filtered_find(hay, n, needle, m);
#endif
    return detail::two_way_find(hay, n, needle, m);
}

}  // namespace orvex::editor
