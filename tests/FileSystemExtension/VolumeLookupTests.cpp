/*
 * Tests how the volume answers look-ups by name. Metadata names are answered from memory, storages
 * are found in the root, and "." and ".." walk the tree. A bad folder, a bad name or a failed
 * listing is refused with an errno code. Each test builds its own VolumeHost over a simulated
 * phone and checks the result, and where it matters, which PTP operations the phone logged.
 * Further tests cover reclaiming items and operations on an item whose handle the phone renumbered
 * or removed.
 */
#include "ExtensionScenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace tandalo {
namespace {

using corvane::PTPOperation;
using testing::VolumeHost;

TEST(VolumeLookupTests, MetadataNamesAreAnsweredFromMemoryWithoutTheDevice) {
    VolumeHost volume;
    volume.scenario().addFile("._photo.jpg", "appledouble left by another Mac");
    volume.phone().clearLog();
    // The four names include "._" alone and "._photo.jpg", which the phone really holds, yet each
    // answers ENOENT with no phone operation, so the answer goes by the name and not by what the
    // phone has.
    for (const auto* name : {".DS_Store", "._photo.jpg", "._", ".Trashes"}) {
        EXPECT_EQ(volume.lookupIn(volume.storage(), name).errorCode(), ENOENT) << name;
    }
    EXPECT_TRUE(volume.phone().operations().empty());

    // Once created, such a name lives only in memory: the look-up returns that same item under
    // that name, and the phone still sees no operation.
    const auto created = volume.create(volume.storage(), ".DS_Store");
    ASSERT_TRUE(created.succeeded());
    const auto found = volume.lookupIn(volume.storage(), ".DS_Store");
    ASSERT_TRUE(found.succeeded());
    EXPECT_EQ(found.item, created.item);
    EXPECT_EQ(found.name->data(), ".DS_Store");
    EXPECT_TRUE(volume.phone().operations().empty());
}

TEST(VolumeLookupTests, FindsStoragesByDisplayNameInTheRoot) {
    VolumeHost volume;
    const auto storageID = volume.scenario().storage();
    const auto attributes = volume.attributes(volume.storage());
    ASSERT_TRUE(attributes.attributes);
    // The storage's file ID is its storage ID with bit 40 set (0x100'0000'0000 is 2^40), so
    // storage 0x10001 would give 0x100'0001'0001. Its parent is 2, the identifier the reclaim test
    // shows the root keeps in the item table.
    EXPECT_EQ(attributes.attributes->fileID(), std::uint64_t{storageID} | 0x100'0000'0000);
    EXPECT_EQ(attributes.attributes->parentID(), 2u);
    EXPECT_EQ(volume.lookupIn(volume.root(), "No such storage").errorCode(), ENOENT);
}

TEST(VolumeLookupTests, LooksUpTheSameItemTwiceWithItsRecordRefreshed) {
    VolumeHost volume;
    const auto handle = volume.scenario().addFile("DCIM/a.jpg", "12345");
    const auto first = volume.item("DCIM/a.jpg");
    ASSERT_TRUE(first);
    EXPECT_EQ(volume.size(first), 5u);

    // Another program changes the file; the cached listing is dropped by a change made through the volume.
    volume.phone().renameObject(handle, "b.jpg");
    const auto folder = volume.item("DCIM");
    // Creating "sub" is the change made through the volume that drops the cached listing, so
    // looking up "b.jpg" reads the folder again and finds the renamed object as the same item as
    // before.
    ASSERT_TRUE(volume.create(folder, "sub", fskit::FSItemType::directory).succeeded());
    const auto again = volume.lookupIn(folder, "b.jpg");
    ASSERT_TRUE(again.succeeded());
    EXPECT_EQ(again.item, first);
    EXPECT_EQ(again.name->data(), "b.jpg");
}

TEST(VolumeLookupTests, InMemoryItemsHideDeviceObjectsOfTheSameName) {
    VolumeHost volume;
    volume.scenario().addFile("report.txt", "on the device");
    // The in-memory item shadows the phone's object of the same name: look-up returns it, and the
    // listing shows the name only once.
    const auto created = volume.create(volume.storage(), "report.txt");
    ASSERT_TRUE(created.succeeded());
    const auto found = volume.lookupIn(volume.storage(), "report.txt");
    EXPECT_EQ(found.item, created.item);
    EXPECT_EQ(volume.names(volume.storage()), std::vector<std::string>{"report.txt"});
}

TEST(VolumeLookupTests, DotIsTheFolderAndDotDotItsParent) {
    VolumeHost volume;
    volume.scenario().addFolder("DCIM");
    const auto folder = volume.item("DCIM");
    EXPECT_EQ(volume.lookupIn(folder, ".").item, folder);
    EXPECT_EQ(volume.lookupIn(folder, "..").item, volume.storage());
    EXPECT_EQ(volume.lookupIn(volume.storage(), "..").item, volume.root());
    // The root has no parent, so ".." from it is ENOENT rather than the root itself.
    EXPECT_EQ(volume.lookupIn(volume.root(), "..").errorCode(), ENOENT);
}

TEST(VolumeLookupTests, RefusesWhatIsNoFolderOrNoName) {
    VolumeHost volume;
    const auto file = volume.addFile("a.txt", "a");
    const auto memory = volume.create(volume.storage(), "._a.txt").item;
    struct Case {
        std::shared_ptr<fskit::FSItem> directory;
        std::string name;
        int error;
    };
    // A file as folder gives ENOTDIR, an in-memory "._" item as folder gives EINVAL, a name
    // holding the byte 0xff gives EINVAL, and only a well-formed name that is absent gives ENOENT.
    const std::vector<Case> cases{
        {file, "child", ENOTDIR},
        {memory, "child", EINVAL},
        {volume.storage(), std::string("bad\xff", 4), EINVAL},
        {volume.storage(), "missing.txt", ENOENT},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(volume.lookupIn(each.directory, each.name).errorCode(), each.error) << each.name;
    }
}

TEST(VolumeLookupTests, MapsAListingFailure) {
    VolumeHost volume;
    volume.scenario().addFolder("DCIM");
    // Both ways of listing a folder fail busy, so whichever one the volume uses, the look-up sees
    // the fault and maps it to EBUSY.
    volume.phone().injectFault(PTPOperation::getObjectPropList, simulation::PhoneFault::busy(), 1,
                               simulation::SimulatedPhone::always);
    volume.phone().injectFault(PTPOperation::getObjectHandles, simulation::PhoneFault::busy(), 1,
                               simulation::SimulatedPhone::always);
    EXPECT_EQ(volume.lookupIn(volume.storage(), "DCIM").errorCode(), EBUSY);
}

TEST(VolumeLookupTests, ReclaimKeepsTheRootAndItemsThatAreOpenOrEditing) {
    VolumeHost volume;
    volume.scenario().addFile("open.txt", "o");
    volume.scenario().addFile("edited.txt", "e");
    volume.scenario().addFile("idle.txt", "i");
    const auto open = volume.item("open.txt");
    const auto edited = volume.item("edited.txt");
    const auto idle = volume.item("idle.txt");
    ASSERT_TRUE(volume.open(open).succeeded());
    ASSERT_TRUE(volume.write(edited, 0, "E").succeeded());
    // Reclaim succeeds for all four, the root included, but afterwards only the idle item has left
    // the table; the root (identifier 2), the open file and the file with unsaved writes stay.
    for (const auto& item : {volume.root(), open, edited, idle}) {
        EXPECT_TRUE(volume.host().reclaimItem(item).wait().succeeded());
    }
    const auto id = [](const std::shared_ptr<fskit::FSItem>& item) {
        return std::dynamic_pointer_cast<AndroidItem>(item)->id();
    };
    volume.volume()->withLock([&](AndroidVolume::Tables& tables) {
        EXPECT_TRUE(tables.items.contains(2));
        EXPECT_TRUE(tables.items.contains(id(open)));
        EXPECT_TRUE(tables.items.contains(id(edited)));
        EXPECT_FALSE(tables.items.contains(id(idle)));
    });
    // A reclaimed item comes back as a new item with the same identifier.
    const auto again = volume.item("idle.txt");
    EXPECT_EQ(id(again), id(idle));
    EXPECT_EQ(volume.host().readSymbolicLink(idle).wait().errorCode(), EINVAL);
}

// A responder that watches its disk may renumber a file it noticed a change of, or drop it: an operation
// on an item whose handle the device no longer knows lists the folder again and goes on with the object
// under the item's name, once; a name that is really gone fails with ENOENT and leaves the listing.
TEST(VolumeLookupTests, AnOperationOnAHandleTheDeviceForgotGoesOnUnderTheNameOrFindsItGone) {
    using Operation = std::function<int(VolumeHost&, const std::shared_ptr<fskit::FSItem>&)>;
    struct Case {
        const char* what;
        Operation operation;
        std::string contentsAfter;
    };
    const std::vector<Case> cases{
        {"read", [](VolumeHost& volume, const auto& item) { return volume.read(item, 0, 100).errorCode(); },
         "0123456789"},
        {"write",
         [](VolumeHost& volume, const auto& item) {
             // Closing after the write is what sends the bytes to the phone; the write's error is
             // returned first, and the close's only when the write succeeded.
             const int written = volume.write(item, 0, "ab").errorCode();
             const int closed = volume.close(item).errorCode();
             return written != 0 ? written : closed;
         },
         "ab23456789"},
        {"truncate", [](VolumeHost& volume, const auto& item) { return volume.resize(item, 4).errorCode(); },
         "0123"},
        {"remove",
         [](VolumeHost& volume, const auto& item) {
             return volume.remove(item, volume.storage(), "a.txt").errorCode();
         },
         ""},
    };
    // Every operation runs on a fresh volume twice: with the handle renumbered it must succeed
    // under the name "a.txt", and with the object removed it must fail with ENOENT.
    for (const bool gone : {false, true}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(each.what) + (gone ? ", gone" : ", renumbered"));
            VolumeHost volume;
            const auto item = volume.addFile("a.txt", "0123456789");
            ASSERT_EQ(volume.names(volume.storage()), std::vector<std::string>{"a.txt"});
            const auto handle = volume.scenario().handle("a.txt");
            if (gone) {
                volume.phone().removeObject(handle);
            } else {
                volume.phone().renumberObject(handle);
            }
            EXPECT_EQ(each.operation(volume, item), gone ? ENOENT : 0);
            // An empty expected content marks the "remove" case, so a removal by the phone or by
            // the volume both leave the storage listing empty. Otherwise "a.txt" remains, and its
            // bytes on the phone show the operation's effect: truncating to 4 leaves "0123", and
            // writing "ab" at 0 leaves "ab23456789".
            if (gone || each.contentsAfter.empty()) {
                EXPECT_TRUE(volume.names(volume.storage()).empty());
            } else {
                EXPECT_EQ(volume.names(volume.storage()), std::vector<std::string>{"a.txt"});
                const auto bytes = volume.phoneBytes("a.txt");
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          each.contentsAfter);
            }
        }
    }
}

} // namespace
} // namespace tandalo
