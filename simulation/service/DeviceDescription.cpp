/*
 * Turns the text of device descriptions into DeviceDescription values. scenarioLines cuts a file's
 * text into lines, and splitWords cuts each line into words, with double quotes keeping blanks
 * inside a word. DeviceDescription::parse then reads the kind word and applies each key=value word
 * to the fields. The helpers number, size, flag and eventList each check one value and throw
 * DescriptionError quoting the key and its text, so the message names the setting at fault.
 * parseUnsigned is the number reader beneath all of them.
 */
#include "simulation/service/DeviceDescription.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>

namespace simulation {

namespace {

// Accepts what parseUnsigned accepts, decimal or 0x hex, and rejects anything above maximum. For
// example, number("vendor-id", "0x1FFFF", 0xFFFF) throws because 131071 exceeds 65535.
std::uint64_t number(std::string_view key, std::string_view text, std::uint64_t maximum) {
    const auto value = parseUnsigned(text);
    if (!value || *value > maximum) {
        throw DescriptionError(std::string(key) + "=" + std::string(text) + " is not a number from 0 to " +
                               std::to_string(maximum));
    }
    return *value;
}

/// A size in bytes, with an optional K, M or G for binary kilo, mega and giga.
std::uint64_t size(std::string_view key, std::string_view text) {
    unsigned shift = 0;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        shift = text.back() == 'K' ? 10 : text.back() == 'M' ? 20 : 30;
        text.remove_suffix(1);
    }
    // The bound is the largest value a shift of 30 cannot overflow, and it applies whatever the
    // suffix. So "3G" gives 3 << 30, "64M" gives 64 << 20 = 67108864, and a bare number is bytes.
    // A suffix alone, such as "K", reaches parseUnsigned as an empty text and is refused.
    const auto value = number(key, text, std::numeric_limits<std::uint64_t>::max() >> 30);
    return value << shift;
}

bool flag(std::string_view key, std::string_view text) {
    // Only the exact lowercase words are accepted; "Yes" or "1" throw.
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    throw DescriptionError(std::string(key) + "=" + std::string(text) + " is neither yes nor no");
}

/// The events a phone may announce, by the names a description gives them.
struct NamedEvent {
    std::string_view name;
    std::uint16_t code;
};
// events=all yields the codes in this table's order, with no duplicates.
constexpr NamedEvent namedEvents[] = {
    {"object-added", 0x4002},        {"object-removed", 0x4003},      {"store-added", 0x4004},
    {"store-removed", 0x4005},       {"object-info-changed", 0x4007}, {"storage-info-changed", 0x400C},
    {"object-prop-changed", 0xC801},
};

std::vector<std::uint16_t> eventList(std::string_view key, std::string_view text) {
    std::vector<std::uint16_t> codes;
    // events=none gives an empty list, which is still set and so still replaces the phone's own
    // list.
    if (text == "none") {
        return codes;
    }
    if (text == "all") {
        for (const auto& event : namedEvents) {
            codes.push_back(event.code);
        }
        return codes;
    }
    // Each pass takes the text up to the next comma as one name, then drops it with its comma. A
    // trailing comma ends the loop quietly, an empty name between commas throws as unknown, a name
    // given twice is added twice, and an empty value returns an empty list. For example,
    // "object-added,store-added" yields 0x4002 then 0x4004.
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto name = text.substr(0, comma);
        const auto found =
            std::ranges::find_if(namedEvents, [&](const NamedEvent& event) { return event.name == name; });
        if (found == std::end(namedEvents)) {
            // The error lists every known name, so a misspelt event shows its writer the choices.
            std::string known;
            for (const auto& event : namedEvents) {
                known += (known.empty() ? "" : ", ") + std::string(event.name);
            }
            throw DescriptionError(std::string(key) + "=: unknown event \"" + std::string(name) +
                                   "\"; all, none or a list of " + known);
        }
        codes.push_back(found->code);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return codes;
}

} // namespace

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    int base = 10;
    // Only a lowercase or uppercase 0x prefix switches to hex; "0x" alone leaves an empty text,
    // which is refused below.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars refuses signs and reports values past 64 bits as an error, and the end check
    // refuses trailing characters, so "12K" or "1 2" give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

DeviceDescription DeviceDescription::parse(const std::vector<std::string>& words) {
    if (words.empty()) {
        throw DescriptionError("a device needs a kind: phone or peer");
    }
    DeviceDescription description;
    // The first word must be the kind itself. For example, {"peer", "serial=RP0002"} gives a peer
    // with that serial number, and any other first word throws.
    if (words.front() == "peer") {
        description.kind = Kind::peer;
    } else if (words.front() != "phone") {
        throw DescriptionError("unknown kind of device \"" + words.front() + "\" (phone or peer)");
    }
    // Settings apply in order, so a key written twice keeps its last value.
    for (std::size_t index = 1; index < words.size(); ++index) {
        const std::string_view word = words[index];
        const auto equals = word.find('=');
        // Only a missing '=' or an empty key is refused; the value may be empty, so "product="
        // sets an empty product name.
        if (equals == std::string_view::npos || equals == 0) {
            throw DescriptionError("\"" + std::string(word) + "\" is not a key=value setting");
        }
        const auto key = word.substr(0, equals);
        const auto value = word.substr(equals + 1);
        // A real responder has its own tree and speed, and is always in file transfer.
        constexpr std::string_view phoneOnly[] = {"interface",  "adb",   "mode",       "access",
                                                  "video-size", "speed", "turnaround", "events"};
        if (description.kind == Kind::peer && std::ranges::find(phoneOnly, key) != std::end(phoneOnly)) {
            throw DescriptionError("a peer takes no " + std::string(key) + "= setting");
        }
        auto& identity = description.identity;
        if (key == "serial") {
            // An empty serial would be stored as given rather than left for the service to pick,
            // so it is refused here.
            if (value.empty()) {
                throw DescriptionError("serial= needs a serial number");
            }
            description.serialNumber = std::string(value);
        } else if (key == "product") {
            identity.productName = std::string(value);
        } else if (key == "vendor") {
            identity.vendorName = std::string(value);
        } else if (key == "vendor-id") {
            identity.vendorID = static_cast<std::uint16_t>(number(key, value, 0xFFFF));
        } else if (key == "product-id") {
            identity.productID = static_cast<std::uint16_t>(number(key, value, 0xFFFF));
        } else if (key == "interface") {
            if (value == "still-image") {
                identity.interfaceKind = PhoneUSBIdentity::InterfaceKind::stillImage;
            } else if (value == "vendor-mtp") {
                identity.interfaceKind = PhoneUSBIdentity::InterfaceKind::vendorMTP;
            } else {
                throw DescriptionError("interface=" + std::string(value) +
                                       " is neither still-image nor vendor-mtp");
            }
        } else if (key == "adb") {
            identity.withADB = flag(key, value);
        } else if (key == "mode") {
            if (value == "file-transfer") {
                identity.mode = PhoneUSBIdentity::Mode::fileTransfer;
            } else if (value == "charge-only") {
                identity.mode = PhoneUSBIdentity::Mode::chargeOnly;
            } else {
                throw DescriptionError("mode=" + std::string(value) +
                                       " is neither file-transfer nor charge-only");
            }
        } else if (key == "access") {
            description.accessGranted = flag(key, value);
        } else if (key == "video-size") {
            description.videoSize = size(key, value);
        } else if (key == "speed") {
            // Decimal megabytes per second, as USB speeds are quoted; 0 is unlimited.
            description.link.bytesPerSecond = number(key, value, 100'000) * 1'000'000;
        } else if (key == "events") {
            description.events = eventList(key, value);
        } else if (key == "turnaround") {
            // Accepts 0 to 60000 milliseconds.
            description.link.turnaround = std::chrono::milliseconds(number(key, value, 60'000));
        } else {
            throw DescriptionError("unknown setting \"" + std::string(key) + "\"");
        }
    }
    return description;
}

std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    // A double quote toggles quoting and is dropped, so product="Galaxy S21" becomes the word
    // product=Galaxy S21. It also marks a word as started, so "" alone yields an empty word.
    // Blanks are space, tab and carriage return; the last absorbs the \r of CRLF lines.
    for (const char character : line) {
        if (character == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (character == ' ' || character == '\t' || character == '\r')) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
        } else {
            word += character;
            inWord = true;
        }
    }
    if (quoted) {
        throw DescriptionError("a quote is not closed in: " + std::string(line));
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::vector<std::string>> scenarioLines(std::string_view text) {
    std::vector<std::vector<std::string>> lines;
    // An unclosed quote on any line throws for the whole text. A line is skipped when it has no
    // words or its first word starts with '#', even when that '#' was written inside quotes.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto words = splitWords(text.substr(0, end));
        if (!words.empty() && !words.front().starts_with("#")) {
            lines.push_back(std::move(words));
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

} // namespace simulation
