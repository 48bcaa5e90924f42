// The devices the service hosts: how they are described, and the commands that change them.
#include "ServedBus.h"

#include "simulation/service/DeviceDescription.h"

#include <gtest/gtest.h>

namespace simulation::testing {
namespace {

using namespace std::chrono_literals;

// Each line is split by splitWords and parsed, then checked by its own lambda. A bare "phone"
// shows the defaults: no serial, file-transfer mode and 64 MiB of video.
TEST(ServiceDevicesTests, ReadsDeviceDescriptions) {
    struct Case {
        std::string line;
        std::function<void(const DeviceDescription&)> check;
    };
    const std::vector<Case> cases{
        {"phone",
         [](const DeviceDescription& d) {
             EXPECT_EQ(d.kind, DeviceDescription::Kind::phone);
             EXPECT_FALSE(d.serialNumber);
             EXPECT_EQ(d.identity.mode, PhoneUSBIdentity::Mode::fileTransfer);
             EXPECT_EQ(d.videoSize, 64u << 20);
         }},
        {R"(phone serial=R58N123 product="Galaxy S21" vendor=Samsung vendor-id=0x04e8 product-id=26720)",
         [](const DeviceDescription& d) {
             EXPECT_EQ(d.serialNumber, "R58N123");
             EXPECT_EQ(d.identity.productName, "Galaxy S21");
             EXPECT_EQ(d.identity.vendorName, "Samsung");
             // vendor-id is given in hex with 0x and product-id in decimal; both land as plain
             // numbers.
             EXPECT_EQ(d.identity.vendorID, 0x04E8);
             EXPECT_EQ(d.identity.productID, 26720);
         }},
        {"phone interface=vendor-mtp adb=yes mode=charge-only access=no",
         [](const DeviceDescription& d) {
             EXPECT_EQ(d.identity.interfaceKind, PhoneUSBIdentity::InterfaceKind::vendorMTP);
             EXPECT_TRUE(d.identity.withADB);
             EXPECT_EQ(d.identity.mode, PhoneUSBIdentity::Mode::chargeOnly);
             EXPECT_FALSE(d.accessGranted);
         }},
        {"phone video-size=5G speed=40 turnaround=1",
         [](const DeviceDescription& d) {
             // "5G" reads as 5 × 2^30 bytes, speed=40 as 40,000,000 bytes per second and
             // turnaround=1 as one millisecond.
             EXPECT_EQ(d.videoSize, 5ull << 30);
             EXPECT_EQ(d.link.bytesPerSecond, 40'000'000u);
             EXPECT_EQ(d.link.turnaround, 1ms);
         }},
        {"peer serial=RP2",
         [](const DeviceDescription& d) { EXPECT_EQ(d.kind, DeviceDescription::Kind::peer); }},
        {"phone events=none",
         [](const DeviceDescription& d) { EXPECT_EQ(d.events, std::vector<std::uint16_t>{}); }},
        {"phone events=object-added,object-info-changed",
         [](const DeviceDescription& d) {
             // Names listed after events= become their event codes, in the order given.
             EXPECT_EQ(d.events, (std::vector<std::uint16_t>{0x4002, 0x4007}));
         }},
        {"phone events=all", [](const DeviceDescription& d) { EXPECT_EQ(d.events->size(), 7u); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.line);
        each.check(DeviceDescription::parse(splitWords(each.line)));
    }
}

// Each bad line must throw DescriptionError, and its text must contain the expected message. A
// parse that returns normally fails with "accepted".
TEST(ServiceDevicesTests, RefusesDescriptionsItCannotRead) {
    struct Case {
        std::string line;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", "a device needs a kind"},
        {"tablet", "unknown kind of device \"tablet\""},
        {"phone serial", "\"serial\" is not a key=value setting"},
        {"phone colour=red", "unknown setting \"colour\""},
        {"phone vendor-id=0x10000", "vendor-id=0x10000 is not a number from 0 to 65535"},
        {"phone video-size=lots", "video-size=lots is not a number"},
        {"phone adb=maybe", "adb=maybe is neither yes nor no"},
        {"phone mode=sleep", "mode=sleep is neither file-transfer nor charge-only"},
        {"phone serial=", "serial= needs a serial number"},
        {"peer mode=charge-only", "a peer takes no mode= setting"},
        {R"(phone product="Pixel)", "a quote is not closed"},
        {"phone events=object-added,flash", "unknown event \"flash\""},
        {"peer events=none", "a peer takes no events= setting"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.line);
        try {
            DeviceDescription::parse(splitWords(each.line));
            FAIL() << "accepted";
        } catch (const DescriptionError& error) {
            // The message is matched as a substring, so the full text may carry more context
            // around it.
            EXPECT_NE(std::string(error.what()).find(each.message), std::string::npos) << error.what();
        }
    }
    // scenarioLines drops blank lines and lines whose first non-space character is '#', and splits
    // the rest into words. These five lines give two.
    EXPECT_EQ(scenarioLines("# phones\n\nphone serial=A\n  # spare\npeer\n"),
              (std::vector<std::vector<std::string>>{{"phone", "serial=A"}, {"peer"}}));
}

// Each command says what it did, and the bus shows it.
TEST(ServiceDevicesTests, CommandsChangeTheBusAndSaySo) {
    ServedBus served;
    // The counts come from what the bus shows, not from the service's own records.
    const auto interfaces = [&] { return served.bus->matchingEntries(usb::interfaceClassName).size(); };
    const auto devices = [&] { return served.bus->matchingEntries(usb::deviceClassName).size(); };
    struct Case {
        std::vector<std::string> words;
        bool succeeded;
        std::string text;
        std::function<void()> check;
    };
    // The cases run in order on one bus, so each depends on what the earlier ones left. A1,
    // plugged with adb=yes, shows two interfaces. After the second phone is plugged and A1 goes to
    // charge-only, the total is still two. Back in file-transfer mode, it is three.
    const std::vector<Case> cases{
        {{"plug", "phone", "serial=A1", "adb=yes"}, true, "plugged A1", [&] { EXPECT_EQ(interfaces(), 2u); }},
        {{"plug", "phone"}, true, "plugged SIM0000000001", [&] { EXPECT_EQ(devices(), 2u); }},
        {{"mode", "A1", "charge-only"},
         true,
         "A1 is in charge-only mode",
         [&] { EXPECT_EQ(interfaces(), 2u) << "the debugging interface stays, the MTP one goes"; }},
        {{"fault", "A1", "stall"}, false, "A1 shows no MTP interface now", {}},
        {{"mode", "A1", "file-transfer"}, true, "file-transfer", [&] { EXPECT_EQ(interfaces(), 3u); }},
        {{"hold", "A1", "312", "ptpcamerad"},
         true,
         "held by \"pid 312, ptpcamerad\"",
         [&] {
             // holderOf reads the holder property the bus shows for A1's interface, which release
             // empties again.
             EXPECT_EQ(served.holderOf(served.interfaceOf("A1")), usb::PropertyValue{"pid 312, ptpcamerad"});
         }},
        {{"list"}, true, "A1 phone file-transfer", {}},
        {{"release", "A1"}, true, "free", [&] { EXPECT_FALSE(served.holderOf(served.interfaceOf("A1"))); }},
        {{"refuse-open", "A1", "notPermitted", "count=2"},
         true,
         "the next 2 opens",
         [&] {
             // This exclusive open is refused with the status the command was given.
             EXPECT_EQ(
                 statusOf([&] { served.bus->open(served.interfaceOf("A1"), usb::OpenMode::exclusive); }),
                 "notPermitted");
         }},
        {{"fault", "A1", "timeout", "endpoint=0x02", "count=3"},
         true,
         "the next 3 transfers on endpoint 0x2",
         {}},
        {{"fault", "A1", "disconnect", "endpoint=0x01"},
         false,
         "A1 has no endpoint 0x1; its MTP interface has 0x0, 0x81, 0x2, 0x83",
         {}},
        {{"list"},
         true,
         "A1 phone file-transfer",
         [&] {
             // The phone drops off the bus by itself, as a disconnect fault makes it.
             const auto text = served.devices.run({"list"}).text;
             // The hex value after "device=" in A1's list entry, skipping its 7 characters, is
             // unplugged straight on the bus, bypassing the service. The following replug must
             // cope with that.
             const auto place = text.find("device=", text.find("A1 phone"));
             served.bus->unplug(std::stoull(text.substr(place + 7), nullptr, 16));
         }},
        {{"replug", "A1"}, true, "plugged A1 again", [&] { EXPECT_EQ(devices(), 2u); }},
        {{"fault", "A1", "melt"}, false, "unknown fault \"melt\"", {}},
        {{"fault", "A1", "stall", "colour=red"}, false, "unknown setting \"colour=red\"", {}},
        {{"access", "A1", "no"}, true, "A1 refuses access", {}},
        {{"unplug", "A1"}, true, "unplugged A1", [&] { EXPECT_EQ(devices(), 1u); }},
        {{"unplug", "A1"}, false, "A1 is not plugged in", {}},
        {{"list"}, true, "A1 phone unplugged", {}},
        {{"replug", "A1"}, true, "plugged A1 again", [&] { EXPECT_EQ(devices(), 2u); }},
        {{"unplug", "Z9"}, false, "no device is called Z9", {}},
        // Another phone of the same serial number, at a place of its own, is called A1#2.
        {{"plug", "phone", "serial=A1"}, true, "plugged A1#2", [&] { EXPECT_EQ(devices(), 3u); }},
        {{"list"}, true, "A1#2 phone serial=A1 file-transfer", {}},
        {{"unplug", "A1#2"},
         true,
         "unplugged A1#2",
         [&] {
             // Unplugging A1#2 leaves the first phone with serial A1 plugged and listed.
             EXPECT_EQ(devices(), 2u);
             EXPECT_NE(served.devices.run({"list"}).text.find("A1 phone file-transfer"), std::string::npos);
         }},
        {{"unplug"}, false, "usage: unplug SERIAL", {}},
        {{"help"}, true, "refuse-open SERIAL STATUS", {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.words.front());
        const auto outcome = served.devices.run(each.words);
        EXPECT_EQ(outcome.succeeded, each.succeeded) << outcome.text;
        EXPECT_NE(outcome.text.find(each.text), std::string::npos) << outcome.text;
        if (each.check) {
            each.check();
        }
    }
    // names keeps every device in plug order, including A1#2 after its unplug.
    EXPECT_EQ(served.devices.names(), (std::vector<std::string>{"A1", "SIM0000000001", "A1#2"}));
}

// The phone's user adds, renames and removes files; the phone announces each change only when it lists
// the event and a host has a session open, and never when the command says event=no.
TEST(ServiceDevicesTests, ChangesThePhonesTreeAsItsUserWould) {
    ServedBus served;
    // With events=none the phone lists no events, so none of the changes below may be announced.
    ASSERT_TRUE(served.devices.run({"plug", "phone", "serial=Q1", "events=none"}).succeeded);
    const auto phone = served.devices.phone("Q1");
    const auto storage = phone->storages().front().id;
    // The check looks paths up in the phone's first storage. A path it cannot find gives an empty
    // result, not an error.
    const auto holds = [&](const std::string& path) { return phone->find(storage, path).has_value(); };
    struct Case {
        std::vector<std::string> words;
        bool succeeded;
        std::string text;
        std::function<void()> check;
    };
    // Without size=, add makes a 4096-byte file. A leading slash is accepted, and missing folders
    // such as Recordings/Voice are created along the way.
    const std::vector<Case> cases{
        {{"add", "Q1", "DCIM/Camera/IMG_1.jpg", "size=10"},
         true,
         "added DCIM/Camera/IMG_1.jpg (10 bytes) to Q1, and the phone said nothing",
         [&] { EXPECT_EQ(phone->object(*phone->find(storage, "DCIM/Camera/IMG_1.jpg"))->size, 10u); }},
        {{"add", "Q1", "/Recordings/Voice/note.m4a"},
         true,
         "(4096 bytes)",
         [&] { EXPECT_TRUE(holds("Recordings/Voice")); }},
        {{"add", "Q1", "DCIM/Camera/IMG_1.jpg"}, false, "DCIM/Camera/IMG_1.jpg is on Q1 already", {}},
        {{"add", "Q1", "DCIM/"}, false, "names no file", {}},
        {{"add", "Q1", "a.jpg", "size=5X"}, false, "size=5X is not a size", {}},
        {{"rename", "Q1", "DCIM/Camera/IMG_1.jpg", "IMG_2.jpg", "event=no"},
         true,
         "renamed DCIM/Camera/IMG_1.jpg to IMG_2.jpg on Q1",
         [&] { EXPECT_TRUE(holds("DCIM/Camera/IMG_2.jpg") && !holds("DCIM/Camera/IMG_1.jpg")); }},
        {{"rename", "Q1", "DCIM/Camera/IMG_2.jpg", "a/b"}, false, "\"a/b\" is not a name", {}},
        {{"remove", "Q1", "DCIM/Camera/IMG_2.jpg", "event=maybe"},
         false,
         "event=maybe is neither yes nor no",
         {}},
        {{"remove", "Q1", "DCIM/Camera/IMG_2.jpg"},
         true,
         "removed DCIM/Camera/IMG_2.jpg from Q1",
         [&] { EXPECT_FALSE(holds("DCIM/Camera/IMG_2.jpg")); }},
        {{"remove", "Q1", "DCIM/Camera/IMG_2.jpg"}, false, "DCIM/Camera/IMG_2.jpg is not on Q1", {}},
        {{"rename", "Q1", "Download"}, false, "usage: rename SERIAL PATH NAME", {}},
        {{"help"}, true, "add SERIAL PATH [size=N[K|M|G]] [event=yes|no]", {}},
    };
    for (const auto& each : cases) {
        // The trace shows the command and its path. For commands with fewer than three words, the
        // path part is empty.
        SCOPED_TRACE(each.words.front() + " " + (each.words.size() > 2 ? each.words[2] : ""));
        const auto outcome = served.devices.run(each.words);
        EXPECT_EQ(outcome.succeeded, each.succeeded) << outcome.text;
        EXPECT_NE(outcome.text.find(each.text), std::string::npos) << outcome.text;
        if (each.check) {
            each.check();
        }
    }
    // Not one change was announced, including the add and remove that did not say event=no,
    // because the phone was plugged with events=none.
    EXPECT_EQ(phone->eventsSent(), 0u);
}

} // namespace
} // namespace simulation::testing
