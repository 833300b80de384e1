// Unit tests for the editor's text core (core/editor_text.hpp).
// Build: g++ -std=c++20 -O2 -I<repo> tests/cpp/test_editor_text.cpp -o t && ./t
#include "core/editor_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace orvex::editor;

// A failing condition prints its source text and ends the process with status 1, so nothing after
// the first failure runs. Unlike assert it does not depend on NDEBUG. The do/while wrapper makes
// it a single statement, which is what lets it follow an unbraced for or if below.
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            std::exit(1);                                                        \
        }                                                                        \
    } while (0)

// The label is evaluated only inside the failing branch, so the show() and string concatenations
// passed here cost nothing while the checks pass. It must be a std::string, because c_str() is
// called on it.
#define CHECK_CASE(cond, what)                                                   \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s [%s]\n", __FILE__, __LINE__, #cond, \
                         (what).c_str());                                        \
            std::exit(1);                                                        \
        }                                                                        \
    } while (0)

namespace {

using U32 = std::u32string;

// Converts unit by unit without a range check, so a value too large for CU would lose its high
// bits silently. Callers either ask fits() first or build the text from units known to fit.
template <class CU>
std::vector<CU> units(const U32& s) {
    return std::vector<CU>(s.begin(), s.end());
}

// Widens the half-open range [from, to) back to char32_t, so that results from every unit width
// can be compared with the same U32 expectation.
template <class CU>
U32 text(const CU* s, std::size_t from, std::size_t to) {
    return U32(s + from, s + to);
}

// True for an empty text and always true for 32-bit units, since no char32_t exceeds their
// maximum.
template <class CU>
bool fits(const U32& s) {
    for (char32_t c : s)
        if (c > std::numeric_limits<CU>::max()) return false;
    return true;
}

std::string show(const U32& s) {
    std::string r;
    char buf[16];
    for (char32_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            r += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            r += buf;
        }
    }
    return r;
}

// Runs f once per unit width that can hold the text: "abc" is tested at 8, 16 and 32 bits, U+2028
// at 16 and 32, U+1F600 at 32 only. Since f gets a different vector type each time, callers pass
// generic lambdas. Each vector is a temporary that dies when the call to f ends, so f must not
// keep pointers into it.
template <class F>
void for_each_kind(const U32& s, F&& f) {
    if (fits<std::uint8_t>(s)) f(units<std::uint8_t>(s));
    if (fits<std::uint16_t>(s)) f(units<std::uint16_t>(s));
    f(units<std::uint32_t>(s));
}

// ---------------------------------------------------------------------------

struct SplitCase {
    U32 content;
    // An empty terminator marks a last line that runs to the end of the text. The pairs joined in
    // order give back the content.
    std::vector<std::pair<U32, U32>> lines;  // text, terminator
};

void test_split_lines_table() {
    // Some literals are split before a letter such as d or e because a \x escape takes in every
    // hex digit that follows, so \x1Cd would be one unit. In the block boundary case the breaks
    // sit at offsets 7, 16 and 32.
    const std::vector<SplitCase> cases = {
        {U"", {}},
        {U"\n", {{U"", U"\n"}}},
        {U"a", {{U"a", U""}}},
        {U"a\n", {{U"a", U"\n"}}},
        {U"a\nb", {{U"a", U"\n"}, {U"b", U""}}},
        {U"a\r\nb", {{U"a", U"\r\n"}, {U"b", U""}}},
        {U"a\rb\r", {{U"a", U"\r"}, {U"b", U"\r"}}},
        {U"a\r\r\nb", {{U"a", U"\r"}, {U"", U"\r\n"}, {U"b", U""}}},
        {U"a\n\rb", {{U"a", U"\n"}, {U"", U"\r"}, {U"b", U""}}},
        {U"\r\n\r\n", {{U"", U"\r\n"}, {U"", U"\r\n"}}},
        {U"a\vb\fc\x1C" U"d\x1D" U"e\x1E" U"f\x85g",
         {{U"a", U"\v"}, {U"b", U"\f"}, {U"c", U"\x1C"}, {U"d", U"\x1D"}, {U"e", U"\x1E"},
          {U"f", U"\x85"}, {U"g", U""}}},
        {U"x\u2028y\u2029z\u2028",
         {{U"x", U"\u2028"}, {U"y", U"\u2029"}, {U"z", U"\u2028"}}},
        // Near misses: tab, other controls, neighbours of NEL and the separators,
        // wide units whose low byte is a terminator.
        {U"tab\there\x0E\x1B\x1F\x7F\x84\x86\xA0\u0A0A\u010D\u2027\u202A\U0001000A\U00012028",
         {{U"tab\there\x0E\x1B\x1F\x7F\x84\x86\xA0\u0A0A\u010D\u2027\u202A\U0001000A\U00012028",
           U""}}},
        {U"\t\x0E\x1B\x1F\x7F\x84\x86\xA0\x09\x0E\x1B\x1F\x7F\x84\x86\xA0"
         U"\t\x0E\x1B\x1F\x7F\x84\x86\xA0\x09\x0E\x1B\x1F\x7F\x84\x86\xA0",
         {{U"\t\x0E\x1B\x1F\x7F\x84\x86\xA0\x09\x0E\x1B\x1F\x7F\x84\x86\xA0"
           U"\t\x0E\x1B\x1F\x7F\x84\x86\xA0\x09\x0E\x1B\x1F\x7F\x84\x86\xA0",
           U""}}},
        // Terminators on both sides of the block boundaries.
        {U"0123456\n89abcdef\n0123456789abcde\x85",
         {{U"0123456", U"\n"}, {U"89abcdef", U"\n"}, {U"0123456789abcde", U"\x85"}}},
    };
    for (const auto& c : cases) {
        for_each_kind(c.content, [&](const auto& s) {
            const auto got = split_lines(s.data(), s.size());
            // Must come before the loop, which uses the index of got to read c.lines. With equal
            // sizes that index stays in range.
            CHECK_CASE(got.size() == c.lines.size(), show(c.content));
            CHECK_CASE(count_lines(s.data(), s.size()) == c.lines.size(), show(c.content));
            for (std::size_t i = 0; i < got.size(); ++i) {
                // [begin, end) is the text of a line and [end, next) its terminator. For "a\r\nb"
                // the first line is begin 0, end 1, next 3, which gives "a" and "\r\n".
                CHECK_CASE(text(s.data(), got[i].begin, got[i].end) == c.lines[i].first,
                           show(c.content));
                CHECK_CASE(text(s.data(), got[i].end, got[i].next) == c.lines[i].second,
                           show(c.content));
            }
        });
    }
}

// Random texts: the lines must tile the text, hold no terminator, and each end
// with exactly one terminator ("\r\n" counting as one), only the last may lack it.
template <class CU>
void check_split_properties(const std::vector<CU>& s) {
    const auto lines = split_lines(s.data(), s.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& ln = lines[i];
        // Each line has to begin where the previous one stopped, so no unit is skipped or belongs
        // to two lines.
        CHECK(ln.begin == pos && ln.begin <= ln.end && ln.end <= ln.next);
        for (std::size_t j = ln.begin; j < ln.end; ++j) CHECK(!is_line_break(s[j]));
        const std::size_t term = ln.next - ln.end;
        if (term == 0) {
            CHECK(i + 1 == lines.size() && ln.next == s.size());
        } else if (term == 1) {
            CHECK(is_line_break(s[ln.end]));
            // A lone '\r' directly before '\n' means that a pair was split into two terminators,
            // which would add a line.
            CHECK(!(s[ln.end] == '\r' && ln.next < s.size() && s[ln.next] == '\n'));
        } else {
            CHECK(term == 2 && s[ln.end] == '\r' && s[ln.end + 1] == '\n');
        }
        // Every line takes up at least one unit. This rules out an extra empty line after a final
        // terminator: "a\n" is one line, not two.
        CHECK(ln.next > ln.begin);
        pos = ln.next;
    }
    // Together with the begin == pos check this proves that the lines cover the whole text. For an
    // empty text it holds with no lines at all.
    CHECK(pos == s.size());
    const std::size_t count = count_lines(s.data(), s.size());
    CHECK(count == lines.size());

    // Every way of locating a line start agrees with the split.
    for (std::size_t i = 0; i <= count + 1; ++i) {
        const std::size_t want = i < count ? lines[i].begin : s.size();
        CHECK(line_start(s.data(), s.size(), i) == want);
        CHECK(line_start(s.data(), s.size(), i, count) == want);
        // Counts lines back from the end, so 0 gives the end of the text and count gives the first
        // line. The guard keeps the unsigned count - i from wrapping when i is count + 1.
        if (i <= count) CHECK(line_start_from_end(s.data(), s.size(), count - i) == want);
    }
    // Asking for more lines than there are stops at the start of the text.
    CHECK(line_start_from_end(s.data(), s.size(), count + 3) == 0);

    // Forward and backward scans find the same terminators.
    std::size_t last = npos;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        // rfind_break looks only at the units before i, so last is compared first and updated with
        // s[i] afterwards. Swapping the two lines would expect a break one position too early.
        CHECK(rfind_break(s.data(), i) == last);
        if (i < s.size() && is_line_break(s[i])) last = i;
        // The search includes position i itself and returns the end of the range when it finds no
        // break, unlike rfind_break, which returns npos.
        const std::size_t next = find_break(s.data(), i, s.size());
        CHECK(next >= i && next <= s.size());
        CHECK(next == s.size() || is_line_break(s[next]));
        for (std::size_t j = i; j < next; ++j) CHECK(!is_line_break(s[j]));
    }
}

void test_split_lines_random() {
    // The seed is fixed and values are taken with % rather than through a standard distribution,
    // whose output may differ between libraries, so a failing text comes up again on every run.
    std::mt19937 rng(12345);
    // Each alphabet must fit the unit width it is used with below, because units() does not check:
    // narrow stays under 0x100, wide under 0x10000, and only wider goes beyond. Terminators are a
    // large share of each, so runs such as "\r\r\n" come up often.
    const U32 narrow = U"ab \t\n\r\v\f\x0E\x1B\x1C\x1D\x1E\x1F\x85\x84\x86";
    const U32 wide = narrow + U"\u2028\u2029\u0A0A\u2027\u010A";
    const U32 wider = wide + U"\U0001000A\U00012028";
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 71, which includes the empty text.
        const std::size_t len = rng() % 72;
        U32 a, b, c;
        for (std::size_t i = 0; i < len; ++i) {
            a += narrow[rng() % narrow.size()];
            b += wide[rng() % wide.size()];
            c += wider[rng() % wider.size()];
        }
        check_split_properties(units<std::uint8_t>(a));
        check_split_properties(units<std::uint16_t>(b));
        check_split_properties(units<std::uint32_t>(c));
    }
}

// ---------------------------------------------------------------------------

void test_line_start() {
    struct Case {
        U32 content;
        std::size_t index;
        std::size_t offset;
    };
    // In "a\nbb\r\ncc" the lines start at 0, 2 and 6, the "\r\n" at 4 and 5 counting once, and the
    // text ends at 8. Any index past the last line gives that end.
    const std::vector<Case> cases = {
        {U"", 0, 0},
        {U"", 5, 0},
        {U"a\nbb\r\ncc", 0, 0},
        {U"a\nbb\r\ncc", 1, 2},
        {U"a\nbb\r\ncc", 2, 6},   // start of the last line, which has no terminator
        {U"a\nbb\r\ncc", 3, 8},   // after the last line: the end
        {U"a\nbb\r\ncc", 99, 8},
        {U"a\n", 1, 2},
        {U"\n\n", 1, 1},
        {U"x\u2028y", 1, 2},
    };
    for (const auto& c : cases) {
        for_each_kind(c.content, [&](const auto& s) {
            CHECK_CASE(line_start(s.data(), s.size(), c.index) == c.offset, show(c.content));
            const std::size_t count = count_lines(s.data(), s.size());
            // The overload that is handed the line count must agree with the one that is not.
            CHECK_CASE(line_start(s.data(), s.size(), c.index, count) == c.offset, show(c.content));
        });
    }

    struct End {
        U32 content;
        bool unterminated;
    };
    // An empty text has no line left open, so it counts as terminated. A tab is no line break, so
    // "a\t" does not.
    const std::vector<End> ends = {
        {U"", false}, {U"a", true}, {U"a\n", false}, {U"a\r", false},
        {U"a\x85", false}, {U"a\u2029", false}, {U"a\t", true},
    };
    for (const auto& e : ends) {
        for_each_kind(e.content, [&](const auto& s) {
            CHECK_CASE(ends_unterminated(s.data(), s.size()) == e.unterminated, show(e.content));
        });
    }
}

// ---------------------------------------------------------------------------

void test_numbers() {
    // Numbers are right-aligned with spaces to at least four places, and the sign takes one of
    // them: -999 fills the field exactly and -1000 needs five. Wider numbers are not cut.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1, "   1"},
        {0, "   0"},
        {9999, "9999"},
        {10000, "10000"},
        {1234567, "1234567"},
        {-1, "  -1"},
        {-999, "-999"},
        {-1000, "-1000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [v, want] : cases) {
        CHECK_CASE(number_width(v) == want.size(), want);
        // The longest output is the 20 units of the smallest int64_t, so 32 leaves room.
        std::uint16_t buf[32];
        // write_number returns the position after the last unit written and adds no terminator, so
        // the length comes from the pointer difference.
        std::uint16_t* end = write_number(buf, v);
        CHECK_CASE(static_cast<std::size_t>(end - buf) == want.size(), want);
        CHECK_CASE(std::string(buf, end) == want, want);
    }
}

void test_numbers_width() {
    // The closed form against the sum of the single widths, across the
    // places where the width changes.
    const std::vector<std::int64_t> starts = {-100001, -10001, -1001, -1000, -999, -5, 0, 1,
                                              9990, 9999, 99995, 999999};
    for (std::int64_t first : starts) {
        // Holds the widths of the count numbers beginning at first. It is compared before the next
        // width is added, so count 0 expects 0. From 9990, ten numbers give 40 and the eleventh,
        // 10000, makes it 45.
        std::size_t sum = 0;
        for (std::size_t count = 0; count <= 120000; ++count) {
            // Compares the first 30 counts and then every 997th, while the sum itself still takes
            // in every number.
            if (count % 997 == 0 || count < 30)
                CHECK_CASE(numbers_width(first, count) == sum, std::to_string(first) + " x" +
                                                                   std::to_string(count));
            sum += number_width(first + static_cast<std::int64_t>(count));
        }
    }
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // These ranges touch the limits of int64_t. Here first + count would already overflow,
    // although the last number in the range is still valid.
    CHECK(numbers_width(max, 1) == 19);
    CHECK(numbers_width(max - 1, 2) == 38);
    CHECK(numbers_width(min, 2) == 40);
    // The first number has 19 digits and a sign, 20 in all. The next is -999999999999999999, with
    // one digit less.
    CHECK(numbers_width(-1000000000000000000, 2) == 20 + 19);
}

// Renders the zero-based lines [first, last) into units of type D, with number as the label of the
// first one. It follows the order the two functions need: measure_view gives the length, the
// buffer is sized from it, and write_view then fills it from the same body. D may be narrower than
// CU as long as the shown text fits.
template <class D, class CU>
U32 render(const std::vector<CU>& s, std::size_t first, std::size_t last, std::int64_t number,
           ViewBody* out_body = nullptr) {
    const std::size_t offset = line_start(s.data(), s.size(), first);
    // A range with last at or before first becomes a count of zero, since the unsigned subtraction
    // would otherwise wrap to a huge one.
    const ViewBody body =
        measure_view(s.data(), s.size(), offset, last > first ? last - first : 0, number, true);
    // One unit more than measured, filled with '#' as a guard. If write_view goes one past
    // body.length, the check below finds the mark changed.
    std::vector<D> out(body.length + 1, D('#'));
    D* end = write_view(s.data(), s.size(), body, number, out.data());
    CHECK(static_cast<std::size_t>(end - out.data()) == body.length);
    CHECK(out[body.length] == D('#'));
    if (out_body) *out_body = body;
    return U32(out.begin(), out.begin() + body.length);
}

void test_view() {
    struct Case {
        U32 content;
        std::size_t first, last;
        std::int64_t number;
        U32 want;
    };
    // The largest size_t, used as a last line beyond any text. The view has to stop at the end of
    // the text by itself.
    const std::size_t all = static_cast<std::size_t>(-1);
    // Rows are joined by a single '\n' whatever the source terminator was, and none follows the
    // last row, so "a\nb\nc" and "a\nb\nc\n" look the same. The padding is worked out per row: 999
    // and 1000 give " 999 | x" and "1000 | y".
    const std::vector<Case> cases = {
        {U"a\nb\nc", 0, all, 1, U"   1 | a\n   2 | b\n   3 | c"},
        {U"a\nb\nc\n", 0, all, 1, U"   1 | a\n   2 | b\n   3 | c"},
        {U"a\nb\nc", 1, 3, 2, U"   2 | b\n   3 | c"},
        {U"a\nb\nc", 2, 99, 3, U"   3 | c"},
        {U"a\nb\nc", 3, 99, 4, U""},
        {U"a\nb\nc", 2, 1, 3, U""},
        {U"", 0, all, 1, U""},
        {U"a\r\n\nb", 0, all, 1, U"   1 | a\n   2 | \n   3 | b"},
        {U"x\ny", 0, all, 999, U" 999 | x\n1000 | y"},
        {U"x\ny", 0, all, 9999, U"9999 | x\n10000 | y"},
        {U"x\ny\nz", 0, all, 99999, U"99999 | x\n100000 | y\n100001 | z"},
        {U"x\ny\nz", 0, all, -1, U"  -1 | x\n   0 | y\n   1 | z"},
        {U"x\ny", 0, all, -1000, U"-1000 | x\n-999 | y"},
        {U"\u00E9\u2028\u4E2D\u2029\U0001F600", 0, all, 1,
         U"   1 | \u00E9\n   2 | \u4E2D\n   3 | \U0001F600"},
    };
    for (const auto& c : cases) {
        for_each_kind(c.content, [&](const auto& s) {
            CHECK_CASE(render<std::uint32_t>(s, c.first, c.last, c.number) == c.want,
                       show(c.content));
        });
    }

    // The shown text decides the output width: separators that only
    // occur as terminators do not widen it.
    ViewBody body;
    const auto wide = units<std::uint16_t>(U"ab\u2028c\u2029");
    // The source holds U+2028 and U+2029, but only "ab" and "c" are shown, so 8-bit output is
    // enough.
    CHECK(render<std::uint8_t>(wide, 0, all, 1, &body) == U"   1 | ab\n   2 | c");
    CHECK(char_class_max(body.bits) == 0x7F);
    const auto latin = units<std::uint16_t>(U"\u00E9\u2028x\n\u4E2D");
    // Stops before the third line, whose U+4E2D would not fit in 8 bits. The full view below takes
    // it in and moves to the 16-bit class.
    CHECK(render<std::uint8_t>(latin, 0, 2, 1, &body) == U"   1 | \u00E9\n   2 | x");
    CHECK(char_class_max(body.bits) == 0xFF);
    render<std::uint16_t>(latin, 0, all, 1, &body);
    CHECK(char_class_max(body.bits) == 0xFFFF);
    const auto astral = units<std::uint32_t>(U"a\n\U0001F600");
    render<std::uint32_t>(astral, 1, 2, 2, &body);
    CHECK(char_class_max(body.bits) == 0x10FFFF);
    CHECK(body.offset == 2 && body.lines == 1);
}

void test_unit_classes() {
    // A single wide unit anywhere in a run, around and past the word steps.
    const std::vector<std::uint32_t> values = {0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0x10FFFF};
    for (std::uint32_t v : values) {
        for (std::size_t len = 1; len <= 20; ++len) {
            for (std::size_t at = 0; at < len; ++at) {
                // The filler is 'a', so the result of or-ing the run is v | 0x61. That stays in
                // the class of v, because the class limits are one below a power of two or the top
                // of the range: 0x80 gives 0xE1, still within 0xFF.
                U32 s(len, U'a');
                s[at] = static_cast<char32_t>(v);
                const std::uint32_t want = char_class_max(v);
                for_each_kind(s, [&](const auto& u) {
                    CHECK_CASE(char_class_max(or_units(u.data(), u.size())) == want, show(s));
                    // Only a result above the limit is asked for, not its exact value, which
                    // leaves the function free to stop early once the limit is passed.
                    CHECK_CASE(or_units_upto(u.data(), u.size(), 0x7F) > 0x7F, show(s));
                });
            }
        }
    }
    std::vector<std::uint16_t> big(10000, 'a');
    CHECK(or_units_upto(big.data(), big.size(), 0x7F) == 'a');
    big[9000] = 0x100;
    CHECK(or_units_upto(big.data(), big.size(), 0xFF) > 0xFF);
    // The wide unit sits at index 9000, just outside these first 9000 units, so it must not show
    // in the result.
    CHECK(or_units_upto(big.data(), 9000, 0x7F) == 'a');
}

// ---------------------------------------------------------------------------

void test_find_table() {
    struct Case {
        U32 hay, needle;
        std::size_t at;
    };
    const std::vector<Case> cases = {
        {U"", U"", 0},
        {U"abc", U"", 0},
        {U"", U"a", npos},
        {U"abc", U"c", 2},
        {U"abc", U"bc", 1},
        {U"abc", U"abc", 0},
        {U"abc", U"abcd", npos},
        {U"abc", U"x", npos},
        {U"abc", U"ac", npos},
        {U"aaab", U"aab", 1},
        {U"ababab", U"abab", 0},
        {U"abcabd", U"abd", 3},
        {U"xxabababc", U"ababc", 4},
        {U"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", U"aaaaaaaaab", 28},
        {U"some text, then the needle at the very end: tail", U"tail", 44},
        {U"\u0161\u0162\u0261\u0262", U"\u0261\u0262", 2},  // same low bytes as the first two
        {U"\U00010061\u0161a", U"a", 2},
        {U"\U00010061\u0161a", U"\u0161a", 1},
    };
    for (const auto& c : cases) {
        // Joining the two texts makes the unit width fit both. It also puts the needle right
        // behind the hay, so a search that reads past the end of the hay finds a false match: "x"
        // in "abc" would be reported at 3 instead of npos.
        for_each_kind(c.hay + c.needle, [&](const auto& both) {
            const auto* h = both.data();
            const auto* n = both.data() + c.hay.size();
            CHECK_CASE(find_first(h, c.hay.size(), n, c.needle.size()) == c.at,
                       show(c.hay) + " / " + show(c.needle));
        });
    }
}

// Against std::search on small alphabets, where periodic needles and
// near-matches are frequent; wide alphabets share low bytes.
template <class CU>
void check_find_random(const std::vector<CU>& alphabet, std::mt19937& rng) {
    for (int round = 0; round < 4000; ++round) {
        const std::size_t n = rng() % 200;
        std::vector<CU> hay(n);
        // Uses the first 2 to alphabet.size() letters, so the alphabet needs at least two entries.
        // Few letters make repeats and near-matches common.
        const std::size_t letters = 2 + rng() % (alphabet.size() - 1);
        for (auto& u : hay) u = alphabet[rng() % letters];
        std::vector<CU> needle;
        const std::size_t m = 1 + rng() % 16;
        // About half the needles are copied from the hay, so that matches do occur. Testing n >= m
        // first keeps n - m + 1 from wrapping, and a hay shorter than the needle always gets a
        // random one.
        if (n >= m && rng() % 2) {
            const std::size_t from = rng() % (n - m + 1);
            needle.assign(hay.begin() + from, hay.begin() + from + m);
            // Changing one unit of a copied needle gives a near-match that fails at a single
            // place. The new letter may equal the old one, so the expected result still comes from
            // std::search.
            if (rng() % 3 == 0) needle[rng() % m] = alphabet[rng() % letters];
        } else {
            needle.resize(m);
            for (auto& u : needle) u = alphabet[rng() % letters];
        }
        const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
        const std::size_t want = it == hay.end() ? npos : static_cast<std::size_t>(it - hay.begin());
        CHECK(find_first(hay.data(), hay.size(), needle.data(), needle.size()) == want);
    }
}

// Long texts: the sixteen-at-a-time filter, its tail, and the hand-over to
// the two-way search when the first and last units keep matching.
void test_find_long() {
    struct Case {
        std::string hay, needle;
    };
    // A needle that begins and ends with 'a' matches this run in its first and last units at every
    // offset where it fits, so those two units alone rule nothing out.
    const std::string runs(5000, 'a');
    const std::vector<Case> cases = {
        {runs, std::string(40, 'a') + "b"},                  // no match, filter saturated
        {runs + "b", std::string(40, 'a') + "b"},            // match at the very end
        {runs + "ab" + runs, std::string(31, 'a') + "b"},
        {runs, "ab"},
        {runs, std::string(20, 'a') + "b" + std::string(20, 'a')},  // every offset a candidate
        {runs + "b" + runs, std::string(20, 'a') + "b" + std::string(20, 'a')},
        {runs + "ba", "ba"},
        {std::string(100, 'x') + "needle" + std::string(100, 'x'), "needle"},
        {std::string(17, 'x') + "ab", "ab"},                 // in the tail after one block
        {std::string(33, 'q') + "qz", "qz"},
    };
    for (const auto& c : cases) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(c.hay.data());
        const auto* nd = reinterpret_cast<const std::uint8_t*>(c.needle.data());
        // std::string::find serves as the reference. Its npos is mapped to the editor's own
        // constant, so the test does not rely on the two being equal.
        const std::size_t at = c.hay.find(c.needle);
        const std::size_t want = at == std::string::npos ? npos : at;
        CHECK_CASE(find_first(h, c.hay.size(), nd, c.needle.size()) == want,
                   c.needle.substr(0, 8) + " in " + std::to_string(c.hay.size()));
    }

    std::mt19937 rng(4242);
    // The hay has 16 to 3015 units from 2 to 4 letters, and the needle 2 to 61, so a needle can be
    // longer than the hay and must then give npos.
    for (int round = 0; round < 600; ++round) {
        const std::size_t n = 16 + rng() % 3000;
        const std::size_t letters = 2 + rng() % 3;
        std::string hay(n, 'a');
        for (auto& ch : hay) ch = static_cast<char>('a' + rng() % letters);
        const std::size_t m = 2 + rng() % 60;
        std::string needle;
        if (n >= m && rng() % 2) {
            needle = hay.substr(rng() % (n - m + 1), m);
            if (rng() % 3 == 0) needle[rng() % m] = static_cast<char>('a' + rng() % letters);
        } else {
            for (std::size_t k = 0; k < m; ++k) needle += static_cast<char>('a' + rng() % letters);
        }
        const std::size_t at = hay.find(needle);
        const std::size_t want = at == std::string::npos ? npos : at;
        CHECK(find_first(reinterpret_cast<const std::uint8_t*>(hay.data()), n,
                         reinterpret_cast<const std::uint8_t*>(needle.data()), m) == want);
    }
}

void test_find_random() {
    // The three calls share one generator, so adding or reordering calls changes the texts that
    // the later ones get.
    std::mt19937 rng(777);
    check_find_random<std::uint8_t>({'a', 'b', 'c', 0xE9}, rng);
    // The first two letters differ only above the low byte, and the smallest alphabet uses just
    // these two. A comparison that drops high bits would report false matches. In the 32-bit set
    // 0x61 and 0x10061 agree in their low 16 bits as well.
    check_find_random<std::uint16_t>({0x61, 0x161, 0x261, 0x62}, rng);
    check_find_random<std::uint32_t>({0x61, 0x10061, 0x161, 0x62}, rng);
}

}  // namespace

// The final message is reached only if every check held, since a failure exits from inside the
// macro. The tests share no state, and each random one seeds its own generator, so their order
// does not affect the results.
int main() {
    test_split_lines_table();
    test_split_lines_random();
    test_line_start();
    test_numbers();
    test_numbers_width();
    test_view();
    test_unit_classes();
    test_find_table();
    test_find_random();
    test_find_long();
    std::puts("editor text: all tests passed");
    return 0;
}
