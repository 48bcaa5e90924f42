// What a device row and a waiting row show, by mount state and the model's notes, levels and holders.
#include "Tandalo/view/DeviceRowState.h"
#include "Tandalo/view/MenuContent.h"
#include "Tandalo/view/SetupGuideContent.h"
#include "platform/foundation/ShownText.h"
#include "platform/foundation/Unicode.h"
#include "tests/Tandalo/view/ViewTestSupport.h"

#include <gtest/gtest.h>

namespace tandalo::view {
namespace {

using app::MountState;
using testing::phone;

// Each case builds a model from four flags and checks the row against it. The flags show an order
// of precedence. A failure outranks a battery level. A note and a level show only while the device
// is mounted. A holder turns a failed or unmounted row's only button into takeOver, even with no
// folder. Without a holder, a failed row offers chooseFolder when there is no folder and mount
// when there is one. Mounting and ejecting rows offer no buttons at all.
TEST(DeviceRowStateTests, StatusLineAndButtonsFollowTheStateNotesLevelsHoldersAndFolder) {
    struct Case {
        const char* what;
        MountState state;
        bool note = false;
        bool battery = false;
        bool holder = false;
        bool folder = true;
        RowStatus status;
        std::string text;
        std::vector<RowButton> buttons;
    };
    // Every mounted case expects these two buttons, whatever the note and the level are.
    const std::vector<RowButton> mountedButtons{RowButton::showInFinder, RowButton::eject};
    const std::vector<Case> cases{
        {"mounted, note and level", MountState::mounted("/m/P"), true, true, false, true,
         RowStatus::ejectNote, "Still in use.", mountedButtons},
        {"mounted with a level", MountState::mounted("/m/P"), false, true, false, true, RowStatus::battery,
         "63%", mountedButtons},
        {"mounted with neither", MountState::mounted("/m/P"), false, false, false, true, RowStatus::none, "",
         mountedButtons},
        {"failed, held, no folder",
         MountState::failed("In use by Shotwell"),
         false,
         false,
         true,
         false,
         RowStatus::failure,
         "In use by Shotwell",
         {RowButton::takeOver}},
        {"failed, no folder",
         MountState::failed("No."),
         false,
         false,
         false,
         false,
         RowStatus::failure,
         "No.",
         {RowButton::chooseFolder}},
        {"failed with a folder",
         MountState::failed("No."),
         false,
         true,
         false,
         true,
         RowStatus::failure,
         "No.",
         {RowButton::mount}},
        {"unmounted",
         MountState::unmounted(),
         true,
         true,
         false,
         true,
         RowStatus::none,
         "",
         {RowButton::mount}},
        {"unmounted, held",
         MountState::unmounted(),
         false,
         false,
         true,
         true,
         RowStatus::none,
         "",
         {RowButton::takeOver}},
        {"mounting", MountState::mounting(), false, true, true, true, RowStatus::mounting, "", {}},
        {"ejecting is not mounting",
         MountState::unmounting(),
         true,
         true,
         false,
         true,
         RowStatus::ejecting,
         "",
         {}},
    };
    // A fresh model per case keeps one case's notes, levels and holders from leaking into the
    // next.
    for (const auto& each : cases) {
        ModelState model;
        if (each.note) {
            // The notes, levels and holders are keyed by the device ID "R58", the same ID passed
            // to phone() below.
            model.ejectNotes["R58"] = "Still in use.";
        }
        if (each.battery) {
            model.batteryLevels["R58"] = 63;
        }
        if (each.holder) {
            model.holders["R58"] = "Shotwell";
        }
        if (each.folder) {
            model.mountFolder = "/home/me/Tandalo";
        }
        // This note sits under another key and must never show. That proves the row looks up notes
        // by its own device's ID.
        model.ejectNotes["other"] = "Not this one.";
        const auto row = deviceRowState(phone("R58", each.state), model);
        EXPECT_EQ(row.status, each.status) << each.what;
        EXPECT_EQ(row.statusText, each.text) << each.what;
        EXPECT_EQ(row.buttons, each.buttons) << each.what;
        EXPECT_EQ(row.isMounted, each.state.isMounted()) << each.what;
        // A symbol appears only when the status is battery. The level 63 falls in the 63 to 87
        // band, so it gives "battery.75".
        EXPECT_EQ(row.batterySymbol, each.status == RowStatus::battery ? "battery.75" : "") << each.what;
    }
}

// Each pair sits on one side of a band edge. 88 gives the full symbol but 87 does not, and 63
// gives "battery.75" but 62 does not. The same holds at 38/37 and 13/12. Everything at 12 or below
// gives "battery.0".
TEST(DeviceRowStateTests, BatterySymbolsFollowStrictThresholds) {
    const std::vector<std::pair<int, std::string_view>> levels{
        {100, "battery.100"}, {88, "battery.100"}, {87, "battery.75"}, {63, "battery.75"}, {62, "battery.50"},
        {38, "battery.50"},   {37, "battery.25"},  {13, "battery.25"}, {12, "battery.0"},  {0, "battery.0"}};
    for (const auto& [level, symbol] : levels) {
        EXPECT_EQ(batterySymbol(level), symbol) << level;
    }
}

TEST(DeviceRowStateTests, NamesDevicesCleanlyAndKeysThemByID) {
    // The given name "Pixel_7 MTP R58" comes out as "Pixel 7". The underscore becomes a space and
    // the trailing " MTP R58" is dropped.
    const auto row = deviceRowState(phone("R58", MountState::unmounted(), "Pixel_7 MTP R58", "Google"), {});
    EXPECT_EQ(row.name, "Pixel 7");
    EXPECT_EQ(row.id, "R58");
    // Even an empty device ID still yields a non-empty row key.
    EXPECT_EQ(deviceRowState(phone("", MountState::unmounted()), {}).id, "4300");

    // A waiting row is keyed by the number passed to chargeOnlyPhone. Its hint is the one the
    // candidate itself gives.
    const auto waiting = waitingRowState(testing::chargeOnlyPhone(7100, true));
    EXPECT_EQ(waiting.id, 7100u);
    EXPECT_EQ(waiting.name, "Galaxy S21");
    EXPECT_TRUE(waiting.hasADB);
    EXPECT_EQ(waiting.hint, testing::chargeOnlyPhone().fileTransferHint());
}

// Every text a phone or a feed supplies reaches a row, a banner or the guide bounded, on one line, its
// start and its end kept, and with nothing that reorders what a person reads.
TEST(DeviceRowStateTests, BoundsWhatAPhoneOrAFeedWrites) {
    struct Case {
        const char* what;
        std::string text;
        std::string start; // what the shown text starts with
        std::string end;   // and ends with
        bool elided;       // the row's name leaves part out, which its tooltip shows
    };
    // 300 wide characters are counted as code points, not bytes. They still go past the name
    // limit, so this name must be elided.
    std::string wide;
    for (int count = 0; count < 300; ++count) {
        wide += "\u540D";
    }
    const std::vector<Case> cases{
        {"a name of 100000 characters", std::string(50000, 'a') + std::string(50000, 'z'), "aaaa", "zzzz",
         true},
        {"a right-to-left override", "photo\u202Egpj.exe", "photo[U+202E]", "gpj.exe", false},
        {"an isolate and marks", "\u2067\u200F\u061Cname\u200E\u2069", "[U+2067][U+200F]", "[U+2069]", false},
        {"lines", "Galaxy\nS21\nUltra", "Galaxy", "Ultra", false},
        {"300 wide characters", wide, "\u540D", "\u540D", true},
    };
    // Limits are checked in code points. The loop rejects bidi embeddings, overrides and isolates,
    // the directional and Arabic letter marks, and newlines. The expected starts show that such
    // marks become visible "[U+…]" text instead.
    const auto checkShown = [](const std::string& shown, const Case& c, std::size_t limit,
                               const char* where) {
        SCOPED_TRACE(where);
        const auto characters = platform::unicode::toCodePoints(shown);
        EXPECT_LE(characters.size(), limit);
        for (const char32_t each : characters) {
            EXPECT_FALSE((each >= 0x202A && each <= 0x202E) || (each >= 0x2066 && each <= 0x2069) ||
                         each == 0x200E || each == 0x200F || each == 0x061C || each == U'\n')
                << static_cast<unsigned>(each);
        }
        EXPECT_TRUE(shown.starts_with(c.start)) << shown;
        EXPECT_TRUE(shown.ends_with(c.end)) << shown;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure reason is the text plus a suffix, so the status line is bounded too.
        const auto device = phone("R58", MountState::failed(c.text + " could not be mounted."), c.text, "");
        const auto row = deviceRowState(device, {});
        checkShown(row.name, c, platform::shown::nameLimit, "the row's name");
        // A tooltip exists only when the name had to be shortened.
        EXPECT_EQ(row.nameToolTip.empty(), !c.elided);
        checkShown(deviceName(device), c, platform::shown::nameLimit, "the name in the set-up guide");
        EXPECT_LE(platform::unicode::toCodePoints(row.statusText).size(), platform::shown::lineLimit);

        auto candidate = testing::chargeOnlyPhone();
        candidate.productName = c.text;
        checkShown(waitingRowState(candidate).name, c, platform::shown::nameLimit, "the waiting row's name");

        ModelState model;
        model.waitingVersion = c.text;
        // The device gives the set-up guide a name to quote.
        model.devices = {device};
        checkShown(menuContent(model).updateVersion, c, platform::shown::nameLimit, "the update banner");
        // Every run of every text above each guide step is bounded by the line limit.
        for (const auto& step : setupGuideContent(model, false, "Tandalo").steps) {
            for (const auto& text : step.above) {
                for (const auto& run : text.runs) {
                    EXPECT_LE(platform::unicode::toCodePoints(run.text).size(), platform::shown::lineLimit);
                }
            }
        }
    }
}

} // namespace
} // namespace tandalo::view
