/*
 * Tests bounded and isElided over a table of texts, each with a character limit and a line mode;
 * bounded must give the shown string, and isElided must say whether it cut anything.
 */
#include "platform/foundation/ShownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shown = platform::shown;
using shown::Lines;

TEST(ShownTextTests, BoundsWhatAFeedOrAPhoneWrites) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        Lines lines;
        std::string shown;
        bool elided;
    };
    // The right-to-left override, built once for the cases that embed it.
    const std::string rlo = "\u202E";
    // When text is cut, the ellipsis counts toward the limit: "0123456789A" at 10 keeps 5
    // characters, the ellipsis and 4 more, 10 in all. A control is replaced by visible text such
    // as [U+202E], which counts as shown, so the override plus "abc" is 11 characters and at 8
    // becomes "[U+2", the ellipsis and "abc". On one line, a CR and LF pair becomes two spaces;
    // with several lines it becomes one break, and after 12 breaks the rest become spaces. A zero
    // bound shows nothing and counts as elided.
    const std::vector<Case> cases{
        {"a plain name", "Pixel 7", 64, Lines::one, "Pixel 7", false},
        {"just at the limit", "0123456789", 10, Lines::one, "0123456789", false},
        {"one over: the middle goes", "0123456789A", 10, Lines::one, "01234\u2026789A", true},
        {"far over: start and end", std::string(100000, 'x') + "END", 9, Lines::one, "xxxx\u2026xEND", true},
        {"characters, not bytes", "\u540D\u540D\u540D\u540D\u540D\u540D", 5, Lines::one,
         "\u540D\u540D\u2026\u540D\u540D", true},
        {"a right-to-left override", "photo" + rlo + "gpj.exe", 64, Lines::one, "photo[U+202E]gpj.exe",
         false},
        {"every direction control",
         "a\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb", 200, Lines::one,
         "a[U+202A][U+202B][U+202C][U+202D][U+202E][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F]"
         "[U+061C]b",
         false},
        {"a visible control counts as shown", rlo + "abc", 8, Lines::one, "[U+2\u2026abc", true},
        {"right-to-left letters stay", "\u05E9\u05DC\u05D5\u05DD phone", 64, Lines::one,
         "\u05E9\u05DC\u05D5\u05DD phone", false},
        {"line breaks on one line", "Galaxy\nS21\r\nUltra\rX\u2028Y\u2029Z", 64, Lines::one,
         "Galaxy S21  Ultra X Y Z", false},
        {"line breaks kept where several are meant", "one\r\ntwo\rthree\nfour\u2028five", 64, Lines::several,
         "one\ntwo\nthree\nfour\nfive", false},
        {"at most 12 line breaks", std::string(20, '\n'), 64, Lines::several,
         std::string(12, '\n') + std::string(8, ' '), false},
        {"controls, tabs, escapes and C1", "Bell\x07\tPhone\x1B[31m\x7F\u0085end", 64, Lines::one,
         "Bell  Phone [31m  end", false},
        {"invalid UTF-8", "ab\xFF\xC3", 64, Lines::one, "ab\uFFFD\uFFFD", false},
        {"empty", "", 64, Lines::one, "", false},
        {"a zero bound", "abc", 0, Lines::one, "", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(shown::bounded(each.text, each.limit, each.lines), each.shown);
        EXPECT_EQ(shown::isElided(each.text, each.limit, each.lines), each.elided);
    }
}
