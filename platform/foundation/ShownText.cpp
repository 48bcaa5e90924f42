/*
 * Turns text from outside into a bounded UTF-8 string fit to show. visibleCharacters decodes the
 * text into code points and maps each one to what is shown: kept line breaks, blanks for controls,
 * bracketed codes for direction marks. While it counts every shown character, it keeps only the
 * first limit characters and a sliding window of the last ones. bounded then emits either all of
 * them or the start, an ellipsis and the end. isElided runs the same pass and only compares the
 * count.
 */
#include "platform/foundation/ShownText.h"

#include "platform/foundation/Unicode.h"

#include <array>
#include <cstdio>

namespace platform::shown {

namespace {

bool changesDirection(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

bool isControl(char32_t c) {
    // Covers C0 (including tab and newline), DEL and C1. Callers test for line breaks first so
    // that kept breaks are not blanked.
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Encodes by code point range: U+00E9 becomes two bytes, C3 A9.
void appendUTF8(std::u32string_view codePoints, std::string& text) {
    for (const char32_t c : codePoints) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The text's characters as shown, before the bound. Reading stops once enough is known for the bound:
// the start, and the end that an elided text shows too, are what count; the rest is only counted.
struct Visible {
    std::u32string start;
    std::u32string end; // the last characters, once the start is full
    // Every shown character, including those kept in neither start nor end, so the bound is judged
    // on the whole text.
    std::size_t count = 0;
};

Visible visibleCharacters(std::string_view text, std::size_t limit, Lines lines) {
    Visible visible;
    // The start fills to limit first. After that, end keeps growing until it exceeds twice limit
    // and is then cut back to its last limit characters, so trimming happens about once per limit
    // characters. With limit 4, end grows to 9 and drops to 4.
    const auto add = [&](char32_t c) {
        ++visible.count;
        if (visible.start.size() < limit) {
            visible.start += c;
            return;
        }
        visible.end += c;
        if (visible.end.size() > 2 * limit) {
            visible.end.erase(0, visible.end.size() - limit);
        }
    };
    const auto codePoints = unicode::toCodePoints(text);
    std::size_t breaks = 0;
    for (std::size_t index = 0; index < codePoints.size(); ++index) {
        const char32_t c = codePoints[index];
        const bool lineBreak = c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029;
        // Only Lines::several keeps breaks, and only the first lineBreakLimit of them. CR LF is
        // consumed as a single break.
        if (lineBreak && lines == Lines::several && breaks < lineBreakLimit) {
            if (c == U'\r' && index + 1 < codePoints.size() && codePoints[index + 1] == U'\n') {
                ++index;
            }
            ++breaks;
            add(U'\n');
        } else if (lineBreak || isControl(c)) {
            add(U' ');
        } else if (changesDirection(c)) {
            // A direction mark becomes eight characters, for example "[U+202E]", and each of them
            // counts against the limit.
            std::array<char, 16> code{};
            std::snprintf(code.data(), code.size(), "[U+%04X]", static_cast<unsigned>(c));
            for (const char* each = code.data(); *each != '\0'; ++each) {
                add(static_cast<char32_t>(*each));
            }
        } else {
            add(c);
        }
    }
    return visible;
}

} // namespace

std::string bounded(std::string_view text, std::size_t limit, Lines lines) {
    const auto visible = visibleCharacters(text, limit, lines);
    std::string shown;
    // Here end is empty, since nothing went past the start.
    if (visible.count <= limit) {
        appendUTF8(visible.start, shown);
        appendUTF8(visible.end, shown);
        return shown;
    }
    // A zero limit with any text yields nothing, not even the ellipsis.
    if (limit == 0) {
        return shown;
    }
    // One character for the ellipsis; the start gets the odd one.
    const std::size_t kept = limit - 1;
    // With limit 64, kept is 63 and tail is 31, so the start shows 32 characters.
    const std::size_t tail = kept / 2;
    const std::u32string_view start(visible.start);
    const std::u32string_view end(visible.end);
    appendUTF8(start.substr(0, kept - tail), shown);
    shown += ellipsis;
    // A text only a little too long ends with characters that the start also read.
    if (end.size() < tail) {
        // With limit 10 and 11 characters, tail is 4 and end holds 1. The output is start[0..5),
        // the ellipsis, start[7..10) and end, which is 10 characters.
        appendUTF8(start.substr(start.size() - (tail - end.size())), shown);
        appendUTF8(end, shown);
    } else {
        // A trimmed end holds at least limit characters, so it always has tail of them to take.
        appendUTF8(end.substr(end.size() - tail), shown);
    }
    return shown;
}

bool isElided(std::string_view text, std::size_t limit, Lines lines) {
    // Runs the same pass without encoding, so the answer matches bounded's.
    return visibleCharacters(text, limit, lines).count > limit;
}

} // namespace platform::shown
