/*
 * Parameterized tests hand one phone event at a time to MTPFileSystem::forgetChanged, after DCIM
 * and Music have been listed and one object has been looked up, and then check what it reports as
 * dropped and how many listings the following reads cost. Each EventCase pairs a change made
 * through the PhoneScenario with the event a phone sends for it. Further tests cover a store being
 * added, the thread that reads events while the session is open, and a phone whose device info
 * announces only storeAdded.
 */
#include "FileSystemScenario.h"

#include "Corvane/wire/PTPEventCode.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

// The device's events drop exactly what they make stale: the folder they concern is listed again, the
// others still answer from the cache.
namespace corvane::testing {
namespace {

using simulation::SimulatedPhone;

// The names are compared against a sorted listing, so each case must give them in sorted order.
struct EventCase {
    const char* name;
    /// Changes the phone as its user would and returns the event it sends for that.
    std::function<PTPContainer(testsupport::PhoneScenario&)> change;
    /// What DCIM shows afterwards.
    std::vector<std::string> names;
    /// Whether DCIM's listing went, and whether the storage list was read again.
    bool dropsFolder;
    bool readsStorages;
};

// Lets gtest show a failing parameter by its case name.
void PrintTo(const EventCase& each, std::ostream* out) {
    *out << each.name;
}

// Builds the container a phone sends for an event, carrying the given parameters.
PTPContainer event(PTPEventCode code, std::initializer_list<std::uint32_t> parameters) {
    return PTPContainer(PTPContainer::Kind::event, rawValue(code), 0xFFFFFFFF, parameters);
}

class MTPFileSystemEventTests : public FileSystemScenario, public ::testing::WithParamInterface<EventCase> {};

// Listing both folders and looking up a.jpg fills the cache before the event. Clearing the log
// afterwards makes listings() count only what the reads after the event cost: 1 when DCIM had to
// be listed again, 0 when both folders still came from the cache.
TEST_P(MTPFileSystemEventTests, AnEventDropsWhatItMakesStaleAndNothingElse) {
    const auto& each = GetParam();
    scenario.addFile("DCIM/a.jpg", "a");
    scenario.addFile("DCIM/b.jpg", "b");
    scenario.addFile("Music/song.mp3", "song");
    open();
    const auto dcim = scenario.handle("DCIM");
    const auto music = scenario.handle("Music");
    ASSERT_EQ(namesOf(fs->list(scenario.storage(), dcim)), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    fs->list(scenario.storage(), music);
    fs->object(scenario.handle("DCIM/a.jpg"));
    scenario.clearLog();

    const auto changed = fs->forgetChanged(each.change(scenario));
    EXPECT_EQ(changed.storages, each.readsStorages);
    EXPECT_EQ(changed.folders.empty(), !each.dropsFolder);
    if (each.dropsFolder) {
        // When a folder goes, the first one reported must be DCIM on the phone's storage, not
        // Music.
        EXPECT_EQ(changed.folders.front(), (MTPFileSystem::DirectoryKey{scenario.storage(), dcim}));
    }
    scenario.clearLog();
    EXPECT_EQ(sorted(namesOf(fs->list(scenario.storage(), dcim))), each.names);
    fs->list(scenario.storage(), music);
    EXPECT_EQ(listings(), each.dropsFolder ? 1u : 0u) << scenario.operationNames();
}

const EventCase eventCases[] = {
    {"ObjectAdded",
     [](testsupport::PhoneScenario& phone) {
         return event(PTPEventCode::objectAdded, {phone.addFile("DCIM/c.jpg", "c")});
     },
     {"a.jpg", "b.jpg", "c.jpg"},
     true,
     false},
    {"ObjectRemoved",
     [](testsupport::PhoneScenario& phone) {
         const auto handle = phone.handle("DCIM/a.jpg");
         phone.phone().removeObject(handle);
         return event(PTPEventCode::objectRemoved, {handle});
     },
     {"b.jpg"},
     true,
     false},
    {"ObjectRemovedOfAnObjectWithoutARecord",
     [](testsupport::PhoneScenario& phone) {
         // Unlike the case above, b.jpg's object was never looked up during setup (only a.jpg
         // was), yet DCIM's listing is still expected to go.
         const auto handle = phone.handle("DCIM/b.jpg");
         phone.phone().removeObject(handle);
         return event(PTPEventCode::objectRemoved, {handle});
     },
     {"a.jpg"},
     true,
     false},
    {"ObjectInfoChanged",
     [](testsupport::PhoneScenario& phone) {
         const auto handle = phone.handle("DCIM/a.jpg");
         phone.phone().renameObject(handle, "z.jpg");
         return event(PTPEventCode::objectInfoChanged, {handle});
     },
     {"b.jpg", "z.jpg"},
     true,
     false},
    {"ObjectPropChanged",
     [](testsupport::PhoneScenario& phone) {
         const auto handle = phone.handle("DCIM/b.jpg");
         phone.phone().renameObject(handle, "y.jpg");
         return event(PTPEventCode::objectPropChanged, {handle, MTPObjectProperty::objectFileName});
     },
     {"a.jpg", "y.jpg"},
     true,
     false},
    {"ObjectAddedThatIsGoneAgain",
     [](testsupport::PhoneScenario&) { return event(PTPEventCode::objectAdded, {0x7777}); },
     {"a.jpg", "b.jpg"},
     false,
     false},
    {"StorageInfoChanged",
     [](testsupport::PhoneScenario& phone) {
         // Changing only the free space alters the storage's info and no folder, so the storage
         // list is read again while both listings stay cached.
         phone.phone().updateStorage(phone.storage(),
                                     [](simulation::PhoneStorage& storage) { storage.freeSpace = 1; });
         return event(PTPEventCode::storageInfoChanged, {phone.storage()});
     },
     {"a.jpg", "b.jpg"},
     false,
     true},
    {"DevicePropChanged",
     [](testsupport::PhoneScenario&) { return event(PTPEventCode::devicePropChanged, {0x5001}); },
     {"a.jpg", "b.jpg"},
     false,
     false},
};

// Each case's name becomes the test's suffix, so names must be unique and usable as gtest names.
INSTANTIATE_TEST_SUITE_P(Events, MTPFileSystemEventTests, ::testing::ValuesIn(eventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The event names only the card, yet after it DCIM on the first storage costs one listing again,
// so the cache of every storage went, not just the card's.
TEST_F(MTPFileSystemEventTests, AStoreAddedIsShownAndEmptiesTheCaches) {
    scenario.addFile("DCIM/a.jpg", "a");
    open();
    fs->list(scenario.storage(), scenario.handle("DCIM"));
    const auto card = scenario.phone().addStorage([] {
        simulation::PhoneStorage card;
        card.id = 0x00020001;
        card.description = "SD card";
        return card;
    }());
    const auto changed = fs->forgetChanged(event(PTPEventCode::storeAdded, {card}));
    EXPECT_TRUE(changed.storages);
    EXPECT_EQ(fs->storages().size(), 2u);
    scenario.clearLog();
    fs->list(scenario.storage(), scenario.handle("DCIM"));
    EXPECT_EQ(listings(), 1u);
}

/// Waits, a bounded while in real time, for what the thread that reads the events does.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The events a phone sends while the session is open are read beside the transactions and drop what they
// make stale; once the session closes they are no longer followed. A phone whose device info lists no
// object events is not followed at all.
TEST_F(MTPFileSystemEventTests, EventsThePhoneSendsAreReadWhileTheSessionIsOpen) {
    scenario.addFile("DCIM/a.jpg", "a");
    open();
    ASSERT_TRUE(fs->followsEvents());
    const auto dcim = scenario.handle("DCIM");
    fs->list(scenario.storage(), dcim);
    const auto added = scenario.addFile("DCIM/b.jpg", "b");
    // The listing is still cached after the file was added, so its going afterwards is the event's
    // doing.
    ASSERT_TRUE(fs->cachedListing(scenario.storage(), dcim));
    ASSERT_TRUE(scenario.phone().sendEvent(PTPEventCode::objectAdded, {added}));
    // The event is handled on the event thread, not on this one, hence the wait.
    EXPECT_TRUE(eventually([&] { return !fs->cachedListing(scenario.storage(), dcim); }));
    EXPECT_EQ(sorted(namesOf(fs->list(scenario.storage(), dcim))),
              (std::vector<std::string>{"a.jpg", "b.jpg"}));
    fs->close();
    // followsEvents turns false only once the event thread has stopped after close.
    EXPECT_TRUE(eventually([&] { return !fs->followsEvents(); }));
}

class MTPFileSystemSilentPhoneTests : public FileSystemScenario {
protected:
    // prepare runs before open and leaves storeAdded as the only event the device info lists, so
    // no object event is announced.
    MTPFileSystemSilentPhoneTests()
        : FileSystemScenario({.prepare = [](simulation::SimulatedPhone& phone) {
              auto info = phone.deviceInfo();
              info.events = {rawValue(PTPEventCode::storeAdded)};
              phone.setDeviceInfo(std::move(info));
          }}) {}
};

TEST_F(MTPFileSystemSilentPhoneTests, APhoneThatListsNoObjectEventsIsNotFollowed) {
    open();
    EXPECT_FALSE(fs->followsEvents());
}

} // namespace
} // namespace corvane::testing
