#include "ExtensionScenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// A phone that does not announce what changes on it: what its user changes shows once the folder's
// listing has aged, and not before, so that walking a tree again at once costs the phone nothing.
namespace tandalo {
namespace {

using corvane::PTPOperation;
using namespace std::chrono_literals;
using testing::VolumeHost;

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

/// What the phone's user did to the folder Docs, which held a.txt and b.txt when it was last listed.
struct PhoneChange {
    const char* name;
    std::function<void(VolumeHost&)> make;
    std::vector<std::string> namesAfter;
};

/// When the folder is opened again, and what it shows then.
struct Reopening {
    platform::Clock::Duration after;
    bool showsChange;
};

void PrintTo(const PhoneChange& change, std::ostream* out) {
    *out << change.name;
}
void PrintTo(const Reopening& reopening, std::ostream* out) {
    *out << std::chrono::duration_cast<std::chrono::milliseconds>(reopening.after).count() << " ms later";
}

class VolumeFreshnessTests : public ::testing::TestWithParam<std::tuple<PhoneChange, Reopening>> {};

TEST_P(VolumeFreshnessTests, AChangeOnThePhoneShowsWhenTheFolderIsOpenedAfterItsListingAged) {
    const auto& [change, reopening] = GetParam();
    VolumeHost volume;
    volume.scenario().addFile("Docs/a.txt", "a");
    volume.scenario().addFile("Docs/b.txt", "b");
    const auto folder = volume.item("Docs");
    ASSERT_EQ(sorted(volume.names(folder)), (std::vector<std::string>{"a.txt", "b.txt"}));
    const auto before = volume.item("Docs/a.txt");

    change.make(volume);
    volume.extension().clock().advance(reopening.after);
    volume.phone().clearLog();
    const std::vector<std::string> unchanged{"a.txt", "b.txt"};
    EXPECT_EQ(sorted(volume.names(folder)), reopening.showsChange ? change.namesAfter : unchanged);
    EXPECT_EQ(volume.phone().count(PTPOperation::getObjectPropList) != 0, reopening.showsChange);
    // A name the listing now holds is found, and one it lost is gone, by look-up as by listing.
    if (reopening.showsChange) {
        for (const auto& name : change.namesAfter) {
            EXPECT_TRUE(volume.lookupIn(folder, name).succeeded()) << name;
        }
        if (std::ranges::find(change.namesAfter, "a.txt") == change.namesAfter.end()) {
            EXPECT_EQ(volume.lookupIn(folder, "a.txt").errorCode(), ENOENT);
        } else {
            EXPECT_EQ(volume.lookupIn(folder, "a.txt").item, before);
        }
    }
}

// A walk of the tree that takes longer than a listing's lifetime on a slow phone, without a pause, reads
// each folder once; after a pause, the next opening reads the folder again.
TEST(VolumeFreshnessWalkTests, AFolderOpenedAgainInTheSameStretchOfWorkIsNotReadAgain) {
    VolumeHost volume;
    volume.scenario().addFile("Docs/a.txt", "a");
    volume.scenario().addFile("Other/b.txt", "b");
    const auto docs = volume.item("Docs");
    const auto other = volume.item("Other");
    ASSERT_EQ(volume.names(docs).size(), 1u);
    volume.scenario().addFile("Docs/new.jpg", "photo");
    for (int second = 0; second < 8; ++second) {
        volume.extension().clock().advance(1s);
        volume.names(other);
    }
    volume.phone().clearLog();
    EXPECT_EQ(volume.names(docs).size(), 1u) << "read again within the walk";
    EXPECT_EQ(volume.phone().count(PTPOperation::getObjectPropList), 0u);
    volume.extension().clock().advance(AndroidVolume::workPause);
    EXPECT_EQ(volume.names(docs).size(), 2u) << "the pause ended the walk";
}

const PhoneChange phoneChanges[] = {
    {"added",
     [](VolumeHost& volume) { volume.scenario().addFile("Docs/new.jpg", "photo"); },
     {"a.txt", "b.txt", "new.jpg"}},
    {"removed",
     [](VolumeHost& volume) { volume.phone().removeObject(volume.scenario().handle("Docs/a.txt")); },
     {"b.txt"}},
    {"renamed",
     [](VolumeHost& volume) { volume.phone().renameObject(volume.scenario().handle("Docs/a.txt"), "c.txt"); },
     {"b.txt", "c.txt"}},
};

INSTANTIATE_TEST_SUITE_P(
    Phones, VolumeFreshnessTests,
    ::testing::Combine(::testing::ValuesIn(phoneChanges),
                       ::testing::Values(Reopening{AndroidVolume::listingLifetime - 1ms, false},
                                         Reopening{AndroidVolume::listingLifetime + 1ms, true})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param).showsChange ? "AfterTheLifetime" : "WithinTheLifetime");
    });

// A name the listing lacks is asked of the phone once the listing is a second old, not before: copying
// many new files into a folder looks each one up first.
TEST(VolumeFreshnessLookupTests, AMissingNameIsAskedOfThePhoneOnceTheListingIsASecondOld) {
    VolumeHost volume;
    volume.scenario().addFile("DCIM/old.jpg", "old");
    const auto folder = volume.item("DCIM");
    ASSERT_EQ(volume.names(folder), std::vector<std::string>{"old.jpg"});
    volume.scenario().addFile("DCIM/new.jpg", "new photo");
    volume.phone().clearLog();

    volume.extension().clock().advance(AndroidVolume::missingNameLifetime);
    EXPECT_EQ(volume.lookupIn(folder, "new.jpg").errorCode(), ENOENT);
    EXPECT_EQ(volume.lookupIn(folder, "other.jpg").errorCode(), ENOENT);
    EXPECT_TRUE(volume.phone().operations().empty());

    volume.extension().clock().advance(1ms);
    const auto found = volume.lookupIn(folder, "new.jpg");
    ASSERT_TRUE(found.succeeded()) << found.errorCode();
    EXPECT_EQ(volume.readText(found.item), "new photo");
    // The listing that found it is young again: the next miss is answered from it.
    volume.phone().clearLog();
    EXPECT_EQ(volume.lookupIn(folder, "other.jpg").errorCode(), ENOENT);
    EXPECT_TRUE(volume.phone().operations().empty());
    EXPECT_EQ(sorted(volume.names(folder)), (std::vector<std::string>{"new.jpg", "old.jpg"}));
}

// A program that fills a folder looks each new name up before it creates it: while it goes on creating,
// the folder is not read again for each name, and a second after its last creation a missing name is
// asked of the phone again.
TEST(VolumeFreshnessLookupTests, AFolderTheHostFillsIsNotReadAgainForEachNewName) {
    VolumeHost volume;
    volume.scenario().addFile("DCIM/old.jpg", "old");
    const auto folder = volume.item("DCIM");
    ASSERT_EQ(volume.names(folder).size(), 1u);
    volume.scenario().addFile("DCIM/taken.jpg", "new photo");
    volume.phone().clearLog();
    for (int file = 0; file < 6; ++file) {
        volume.extension().clock().advance(AndroidVolume::missingNameLifetime / 2);
        const auto name = "copy" + std::to_string(file) + ".jpg";
        ASSERT_EQ(volume.lookupIn(folder, name).errorCode(), ENOENT) << name;
        ASSERT_TRUE(volume.create(folder, name).succeeded()) << name;
    }
    EXPECT_EQ(volume.lookupIn(folder, "taken.jpg").errorCode(), ENOENT);
    EXPECT_TRUE(volume.phone().operations().empty());

    volume.extension().clock().advance(AndroidVolume::missingNameLifetime + 1ms);
    EXPECT_TRUE(volume.lookupIn(folder, "taken.jpg").succeeded()) << "the host stopped creating";
}

TEST(VolumeFreshnessLookupTests, ListingALargeFolderTwiceInARowAsksThePhoneOnce) {
    VolumeHost volume;
    const auto parent = volume.scenario().addFolder("Big");
    for (int index = 0; index < 2000; ++index) {
        volume.phone().addFile(volume.scenario().storage(), parent, "file" + std::to_string(index) + ".txt",
                               std::string_view("x"));
    }
    const auto folder = volume.item("Big");
    volume.phone().clearLog();
    EXPECT_EQ(volume.names(folder).size(), 2000u);
    const auto once = volume.phone().operations().size();
    EXPECT_NE(once, 0u);
    volume.extension().clock().advance(AndroidVolume::listingLifetime / 2);
    EXPECT_EQ(volume.names(folder).size(), 2000u);
    EXPECT_EQ(volume.phone().operations().size(), once);
}

// A refresh changes the listing around an open file, never the file: its reads go on, and one whose
// object the phone's user removed fails with an error instead of giving bytes.
TEST(VolumeFreshnessLookupTests, OpenFilesGoOnAcrossARefreshAndOneRemovedOnThePhoneFailsItsNextRead) {
    VolumeHost volume;
    const std::size_t size = 2 << 20;
    std::vector<std::byte> kept(size), removed(size);
    for (std::size_t index = 0; index < size; ++index) {
        kept[index] = static_cast<std::byte>(index * 7);
        removed[index] = static_cast<std::byte>(index * 13);
    }
    volume.scenario().addFile("Music/kept.mp3", kept);
    volume.scenario().addFile("Music/removed.mp3", removed);
    const auto folder = volume.item("Music");
    const auto keptItem = volume.item("Music/kept.mp3");
    const auto removedItem = volume.item("Music/removed.mp3");
    ASSERT_TRUE(volume.open(keptItem, fskit::FSVolumeOpenMode::read).succeeded());
    ASSERT_TRUE(volume.open(removedItem, fskit::FSVolumeOpenMode::read).succeeded());
    ASSERT_EQ(volume.read(keptItem, 0, 4096).count, 4096u);
    ASSERT_EQ(volume.read(removedItem, 0, 4096).count, 4096u);

    volume.phone().removeObject(volume.scenario().handle("Music/removed.mp3"));
    volume.scenario().addFile("Music/added.mp3", "added");
    volume.extension().clock().advance(AndroidVolume::listingLifetime + 1ms);
    EXPECT_EQ(sorted(volume.names(folder)), (std::vector<std::string>{"added.mp3", "kept.mp3"}));

    const auto rest = volume.read(keptItem, 4096, size);
    ASSERT_TRUE(rest.succeeded()) << rest.errorCode();
    EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.end(), kept.begin() + 4096));
    const auto gone = volume.read(removedItem, static_cast<off_t>(size - 4096), 4096);
    EXPECT_FALSE(gone.succeeded());
    EXPECT_EQ(gone.errorCode(), ENOENT);
    EXPECT_TRUE(volume.close(keptItem).succeeded());
    volume.close(removedItem);
}

} // namespace
} // namespace tandalo
