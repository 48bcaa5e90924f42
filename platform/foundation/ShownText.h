#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// How a text that comes from outside (an update feed and its server, a phone) is shown to a person in a
/// window, a menu or a notification: bounded, so that it cannot push a window's buttons off the screen or
/// hold the memory of a page of glyphs, and with the characters that would reorder what a person reads
/// made visible. Every function is thread-safe and never fails.
namespace platform::shown {

/// Where line breaks are meant.
enum class Lines { one, several };

/// Bounds for the kinds of texts shown, in characters (code points).
constexpr std::size_t nameLimit = 64;      // a device's name, a version: one line, elided in the middle
constexpr std::size_t lineLimit = 200;     // a message that holds such a text
constexpr std::size_t detailLimit = 1000;  // a message's details, on several lines
constexpr std::size_t toolTipLimit = 1000; // the whole text where a tooltip shows it beside an elided one
/// The most line breaks a text on several lines keeps; later ones become blanks.
constexpr std::size_t lineBreakLimit = 12;

/// What stands in the middle of a text that was too long.
inline constexpr std::string_view ellipsis = "\u2026";

/// The text as it may be shown: each invalid UTF-8 sequence as U+FFFD; control characters (C0, DEL, C1)
/// as blanks, but with Lines::several the first lineBreakLimit line breaks (LF, CR LF, CR, U+2028,
/// U+2029) as "\n"; every character that changes the direction of the text after it (U+202A-202E,
/// U+2066-2069, U+200E, U+200F, U+061C) as its code in brackets, "[U+202E]", so that "gpj.exe" with a
/// right-to-left override before it reads as written, never as "exe.jpg"; and at most limit characters,
/// a longer text's middle replaced by an ellipsis, so that both its start and its end show.
std::string bounded(std::string_view text, std::size_t limit, Lines lines = Lines::one);

/// Whether bounded() leaves out part of the text: then the text bounded to toolTipLimit belongs in a
/// tooltip.
bool isElided(std::string_view text, std::size_t limit, Lines lines = Lines::one);

/// A name (a device's, a version) within a sentence: bounded to nameLimit on one line.
inline std::string name(std::string_view text) {
    return bounded(text, nameLimit);
}

} // namespace platform::shown
