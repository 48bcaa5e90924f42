/*
 * Checks how the volume reports and changes item attributes through VolumeHost, which drives the
 * extension's host interface over a simulated phone: allocation rounding, modes by kind and write
 * access, times and their split into seconds, size changes by the device's truncate or in memory,
 * and when a requested modification date is taken. A set-attributes request marks each attribute
 * it consumed, and tests read wasAttributeConsumed to tell a kept change from one left unapplied.
 * The phone's log is cleared before the step under test, so the operations checked, or their
 * absence, belong to that step alone.
 */
#include "ExtensionScenario.h"

#include "FileSystemExtension/VolumeOperationSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>

namespace tandalo {
namespace {

using corvane::PTPOperation;
using fskit::FSItemAttribute;
using testing::VolumeHost;

// A set-attributes request that asks for a size change and nothing else.
std::shared_ptr<fskit::FSItemSetAttributesRequest> sizeRequest(std::uint64_t size) {
    auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    request->setSize(size);
    return request;
}

TEST(VolumeAttributesTests, RoundsTheAllocationUpToWholeBlocks) {
    // The allocation is the size rounded up to a multiple of 4096: 5000 gives 8192. Near the top
    // it saturates: UINT64_MAX - 4094 is 2^64 - 4095, which would round to 2^64 and wrap, so
    // UINT64_MAX is returned.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{{0, 0},
                                                                     {1, 4096},
                                                                     {4096, 4096},
                                                                     {5000, 8192},
                                                                     {UINT64_MAX, UINT64_MAX},
                                                                     {UINT64_MAX - 4094, UINT64_MAX}};
    for (const auto& [size, allocation] : cases) {
        EXPECT_EQ(allocationSize(size), allocation) << size;
    }
    VolumeHost volume;
    volume.scenario().addFile("a.bin", std::string(5000, 'a'));
    const auto attributes = volume.attributes(volume.item("a.bin")).attributes;
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size(), 5000u);
    // A 5000-byte file on the phone reports its exact size and a two-block allocation.
    EXPECT_EQ(attributes->allocSize(), 8192u);
}

TEST(VolumeAttributesTests, ModesFollowTheKindAndWhatMayBeWritten) {
    VolumeHost volume(VolumeHost::Options{.prepare = [](simulation::SimulatedPhone& phone) {
        // A second storage named "Card" with access capability 1; the modes below show it with no
        // write bits.
        simulation::PhoneStorage card;
        card.id = 0x00020001;
        card.description = "Card";
        card.accessCapability = 1;
        const auto storage = phone.addStorage(card);
        phone.addFolder(storage, simulation::SimulatedPhone::root, "Music");
        // Listed object by object, the records carry the protection status.
        phone.setPropListDepthSupported(false);
    }});
    volume.scenario().addFolder("DCIM");
    volume.scenario().addFile("notes.txt", "n");
    const auto locked = volume.scenario().addFile("locked.txt", "l");
    volume.phone().setProtectionStatus(locked, 1);
    const auto card = volume.lookupIn(volume.root(), "Card").item;
    const auto mode = [&](const std::shared_ptr<fskit::FSItem>& item) {
        return volume.attributes(item).attributes->mode();
    };
    // The root takes no writes, whatever storages it holds.
    EXPECT_EQ(mode(volume.root()), 0555u);
    EXPECT_EQ(mode(volume.storage()), 0755u);
    // A storage shows its own access: the default storage 0755, the card 0555.
    EXPECT_EQ(mode(card), 0555u);
    // Only the object's own protection counts; the device refuses writes on a read-only storage itself.
    EXPECT_EQ(mode(volume.lookupIn(card, "Music").item), 0755u);
    EXPECT_EQ(mode(volume.item("DCIM")), 0755u);
    EXPECT_EQ(mode(volume.item("notes.txt")), 0644u);
    // Protection status 1 removes every write bit: 0444.
    EXPECT_EQ(mode(volume.item("locked.txt")), 0444u);
    EXPECT_EQ(volume.attributes(volume.item("DCIM")).attributes->type(), fskit::FSItemType::directory);
    EXPECT_EQ(volume.attributes(volume.item("notes.txt")).attributes->type(), fskit::FSItemType::file);
    // A metadata file created in memory is a plain writable file, 0644.
    EXPECT_EQ(mode(volume.create(volume.storage(), ".DS_Store").item), 0644u);
}

TEST(VolumeAttributesTests, ReadOnlyVolumesShowNoWriteBitsExceptOnMetadataFiles) {
    VolumeHost volume(VolumeHost::Options{.taskOptions = {"--rdonly"}});
    volume.scenario().addFile("notes.txt", "n");
    // On a read-only volume a device file loses its write bits and a storage shows 0555.
    EXPECT_EQ(volume.attributes(volume.item("notes.txt")).attributes->mode(), 0444u);
    EXPECT_EQ(volume.attributes(volume.storage()).attributes->mode(), 0555u);
}

TEST(VolumeAttributesTests, AFileWithoutADateShowsTheMountTime) {
    VolumeHost volume;
    const auto handle = volume.scenario().addFile("undated.txt", "u");
    // With neither a date nor modification text, the file has no date of its own.
    volume.phone().setModified(handle, std::nullopt);
    volume.phone().setModificationText(handle, "");
    const auto attributes = volume.attributes(volume.item("undated.txt")).attributes;
    ASSERT_TRUE(attributes);
    const auto mounted = timeSpec(volume.volume()->mountTime());
    // All four times fall back to the mount time.
    EXPECT_EQ(attributes->modifyTime(), mounted);
    EXPECT_EQ(attributes->changeTime(), mounted);
    EXPECT_EQ(attributes->accessTime(), mounted);
    EXPECT_EQ(attributes->birthTime(), mounted);
    EXPECT_TRUE(attributes->supportsLimitedXAttrs());
    EXPECT_EQ(attributes->linkCount(), 1u);
}

TEST(VolumeAttributesTests, TimesSplitIntoSecondsAndNanosecondsRoundedDown) {
    using std::chrono::nanoseconds;
    const platform::Clock::WallTime after(nanoseconds(1'700'000'000'250'000'000));
    // 1700000000250000000 ns splits into 1700000000 s and 250000000 ns.
    EXPECT_EQ(timeSpec(after), (fskit::FSTimeSpec{1'700'000'000, 250'000'000}));
    const platform::Clock::WallTime before(nanoseconds(-1'500'000'000));
    // Times before the epoch round down, not toward zero: -1.5 s is -2 s plus 500000000 ns.
    EXPECT_EQ(timeSpec(before), (fskit::FSTimeSpec{-2, 500'000'000}));
}

TEST(VolumeAttributesTests, SettingTheCurrentSizeSendsNothing) {
    VolumeHost volume;
    const auto item = volume.addFile("a.txt", "12345");
    volume.phone().clearLog();
    const auto request = sizeRequest(5);
    const auto outcome = volume.host().setAttributes(item, request).wait();
    ASSERT_TRUE(outcome.succeeded());
    // The size already matches, so the attribute is consumed without any request to the phone.
    EXPECT_TRUE(request->wasAttributeConsumed(FSItemAttribute::size));
    EXPECT_TRUE(volume.phone().operations().empty());
}

TEST(VolumeAttributesTests, TruncatesAFileInItsOpenEditSessionWithTheDevicesOwnTruncate) {
    VolumeHost volume;
    const auto item = volume.addFile("a.txt", "0123456789");
    ASSERT_TRUE(volume.open(item).succeeded());
    // Three bytes written at offset 10, held by the volume rather than sent yet.
    ASSERT_TRUE(volume.write(item, 10, "abc").succeeded());
    volume.phone().clearLog();
    const auto outcome = volume.host().setAttributes(item, sizeRequest(0)).wait();
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.attributes->size(), 0u);
    // The bytes that waited are sent first; the truncate joins the open session, which stays open.
    EXPECT_EQ(volume.phone().operations(),
              (std::vector<std::uint16_t>{static_cast<std::uint16_t>(PTPOperation::androidSendPartialObject),
                                          static_cast<std::uint16_t>(PTPOperation::androidTruncateObject)}));
    EXPECT_EQ(volume.phone().objectsInEdit().size(), 1u);
    EXPECT_EQ(volume.size(item), 0u);
    ASSERT_TRUE(volume.close(item).succeeded());
    // The file is empty on the phone once closed, so the earlier write did not come back after the
    // truncate.
    EXPECT_TRUE(volume.phoneBytes("a.txt").empty());
}

TEST(VolumeAttributesTests, TruncatesAClosedFileInASessionOfItsOwn) {
    VolumeHost volume;
    const auto item = volume.addFile("a.txt", "0123456789");
    // The read fills the read-ahead window that the truncate must drop.
    ASSERT_EQ(volume.read(item, 0, 4).count, 4u);
    // With no edit open, the truncate runs in a session of its own that is ended before the reply.
    ASSERT_TRUE(volume.host().setAttributes(item, sizeRequest(3)).wait().succeeded());
    EXPECT_EQ(volume.scenario().contents("a.txt"), "012");
    EXPECT_TRUE(volume.phone().objectsInEdit().empty());
    // The read-ahead window from before the truncate is gone.
    EXPECT_EQ(volume.readText(item), "012");
}

// A responder may answer a truncate with success and keep the file as it was, or grow it on its disk while
// its reads still end at the old size: the size change is checked against the record the device gives
// afterwards, and a grow writes its last byte, which every responder records.
TEST(VolumeAttributesTests, ASizeChangeIsWholeOnTheDeviceOrTheTruncateFails) {
    // error is the errno the set-attributes call reports, 0 for success; contents is what the
    // phone, the reported size and a read must all show afterwards.
    struct Case {
        const char* what;
        std::uint64_t size;
        bool ignoresTruncate;
        bool recordLags;
        int error;
        std::string contents;
    };
    const std::string before = "0123456789";
    const std::vector<Case> cases{
        {"shrink", 4, false, false, 0, "0123"},
        {"grow", 16, false, false, 0, before + std::string(6, '\0')},
        {"grow with a lagging record", 16, false, true, 0, before + std::string(6, '\0')},
        {"shrink that the device ignores", 4, true, false, EIO, before},
        {"grow that the device ignores", 16, true, false, EIO, before},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        VolumeHost volume;
        // When the record lags, the grow must still be seen as whole, which its written last byte
        // makes sure of.
        volume.phone().setSizeRecordLags(each.recordLags);
        const auto item = volume.addFile("a.txt", before);
        if (each.ignoresTruncate) {
            // Success, and nothing done.
            volume.phone().injectFault(PTPOperation::androidTruncateObject,
                                       simulation::PhoneFault::respond(0x2001));
        }
        // A truncate the device answers with success but does not carry out is reported as EIO,
        // and the file stays as it was.
        EXPECT_EQ(volume.host().setAttributes(item, sizeRequest(each.size)).wait().errorCode(), each.error);
        EXPECT_EQ(volume.scenario().contents("a.txt"), each.contents);
        EXPECT_EQ(volume.size(item), each.contents.size());
        EXPECT_EQ(volume.readText(item), each.contents);
    }
}

TEST(VolumeAttributesTests, ATruncateTheDeviceCannotDoIsENOTSUP) {
    VolumeHost volume(VolumeHost::Options{.prepare = [](simulation::SimulatedPhone& phone) {
        // The phone does not support the truncate operation at all.
        phone.setOperationSupported(PTPOperation::androidTruncateObject, false);
    }});
    volume.scenario().addFile("a.txt", "0123456789");
    // Without the operation the size change is refused with ENOTSUP and the file is untouched.
    EXPECT_EQ(volume.host().setAttributes(volume.item("a.txt"), sizeRequest(3)).wait().errorCode(), ENOTSUP);
    EXPECT_EQ(volume.scenario().contents("a.txt"), "0123456789");
}

// A metadata file is resized in its in-memory buffer: 3 bytes grown to 10 read as "abc" and seven
// NULs, and nothing is sent.
TEST(VolumeAttributesTests, MetadataFilesAreResizedInMemoryWithZeros) {
    VolumeHost volume;
    const auto item = volume.create(volume.storage(), ".DS_Store").item;
    ASSERT_TRUE(volume.write(item, 0, "abc").succeeded());
    const auto request = sizeRequest(10);
    // A mode change rides along and is consumed too, though the tests above show metadata files
    // keep mode 0644.
    request->setMode(0600);
    const auto outcome = volume.host().setAttributes(item, request).wait();
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.attributes->size(), 10u);
    EXPECT_TRUE(request->wasAttributeConsumed(FSItemAttribute::size));
    EXPECT_TRUE(request->wasAttributeConsumed(FSItemAttribute::mode));
    EXPECT_EQ(volume.readText(item), std::string("abc") + std::string(7, '\0'));
    EXPECT_TRUE(volume.phone().operations().empty());
}

TEST(VolumeAttributesTests, AHugeSizeIsNeverAllocatedInMemory) {
    VolumeHost volume;
    // 1 << 40 bytes, one TiB, far more than a buffer should hold.
    constexpr std::uint64_t huge = 1ull << 40;
    const auto metadata = volume.create(volume.storage(), "._big").item;
    // An in-memory metadata file refuses the size with EFBIG and keeps size 0.
    EXPECT_EQ(volume.host().setAttributes(metadata, sizeRequest(huge)).wait().errorCode(), EFBIG);
    EXPECT_EQ(volume.size(metadata), 0u);

    // A new file is sent with what it holds and given its size on the device, where it stays sparse.
    const auto file = volume.create(volume.storage(), "sparse.bin").item;
    ASSERT_TRUE(volume.write(file, 0, "head").succeeded());
    // The same size on a new file succeeds, since it is applied on the device and not in memory.
    ASSERT_TRUE(volume.host().setAttributes(file, sizeRequest(huge)).wait().succeeded());
    EXPECT_EQ(volume.size(file), huge);
    ASSERT_TRUE(volume.close(file).succeeded());
    const auto handle = volume.scenario().handle("sparse.bin");
    EXPECT_EQ(volume.phone().object(handle)->size, huge);
    // The phone's object has the full size and still begins with the four bytes written.
    EXPECT_EQ(volume.phone().contents(handle, 0, 4), testsupport::bytesOf("head"));
}

// How the file stands when a date is asked for: on the phone and open but unwritten, on the phone
// with a write open, created and written but never closed, or closed and sent a second earlier.
enum class DatedFile { onDevice, beingWritten, newInMemory, justSent };

/// The time a caller gives: long past; "now" as touch(1) asks for it; the clock's time of a moment ago, as
/// a kernel that dates a touch itself sends it; or of a minute ago, as rsync gives a file made just before.
enum class AskedTime { past, now, momentAgo, minuteAgo };

// One row of the date table: whether the phone lets dates be set, the file's state, the time asked
// for, and whether the date must be taken.
struct DateCase {
    const char* name;
    // Lets the test framework print a case by its name.
    friend void PrintTo(const DateCase& value, std::ostream* out) { *out << value.name; }
    bool settable; // the phone lists the modification date as settable
    DatedFile file;
    AskedTime asked;
    bool kept; // the date is taken
};

// Parameterised over the DateCase rows listed in the instantiation below.
class VolumeDateTests : public ::testing::TestWithParam<DateCase> {};

// A modification date is set on the device where it keeps one; elsewhere the caller hears that it was not
// (the attribute stays unconsumed), rather than a success that changed nothing. "Now" on a file being
// written, or sent a moment ago, is true without asking the device, which dates the file itself.
TEST_P(VolumeDateTests, SetsTheModificationDateOnlyWhereItIsTrue) {
    using namespace std::chrono_literals;
    const auto& date = GetParam();
    VolumeHost volume(VolumeHost::Options{.prepare = [&](simulation::SimulatedPhone& phone) {
        phone.setModificationDatesSettable(date.settable);
    }});
    // Device files begin with this old date, set on the phone before the volume first sees them.
    const fskit::FSTimeSpec old{1400000000, 0};
    std::shared_ptr<fskit::FSItem> item;
    // New and just-sent files are created through the volume and given one byte.
    if (date.file == DatedFile::newInMemory || date.file == DatedFile::justSent) {
        item = volume.create(volume.storage(), "a.txt").item;
        ASSERT_TRUE(volume.write(item, 0, "a").succeeded());
    } else {
        volume.phone().setModified(volume.scenario().addFile("a.txt", "a"), wallTime(old));
        item = volume.item("a.txt");
        ASSERT_TRUE(volume.open(item).succeeded());
        if (date.file == DatedFile::beingWritten) {
            // A write at offset 1 leaves the file with a write open.
            ASSERT_TRUE(volume.write(item, 1, "b").succeeded());
        }
    }
    // A just-sent file is closed now and one second passes; the other states wait thirty seconds,
    // so a time near now stays well outside the two-second tolerance used against their earlier
    // date.
    if (date.file == DatedFile::justSent) {
        ASSERT_TRUE(volume.close(item).succeeded()); // touch closes its first descriptor first
        volume.extension().clock().advance(std::chrono::seconds(1));
    } else {
        volume.extension().clock().advance(std::chrono::seconds(30));
    }
    const auto before = volume.attributes(item).attributes->modifyTime();
    const auto clockNow = volume.extension().clock().wallNow();
    // Past is a fixed 1500000000 s; a moment ago is 20 ms before the clock, a minute ago 60 s
    // before it, and now is the clock's time.
    const fskit::FSTimeSpec wanted = date.asked == AskedTime::past        ? fskit::FSTimeSpec{1500000000, 0}
                                     : date.asked == AskedTime::momentAgo ? timeSpec(clockNow - 20ms)
                                     : date.asked == AskedTime::minuteAgo ? timeSpec(clockNow - 1min)
                                                                          : timeSpec(clockNow);
    // A time 20 ms old counts as asking for now; a minute-old time does not.
    const bool asksForNow = date.asked == AskedTime::now || date.asked == AskedTime::momentAgo;
    volume.phone().clearLog();
    const auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    request->setModifyTime(wanted);
    // Only an explicit "now" sets the flag; a moment-ago time has to be recognised by how close it
    // is to the clock.
    request->setModifyTimeIsNow(date.asked == AskedTime::now);
    // An access time is asked for as well, and it is consumed in every case.
    request->setAccessTime(wanted);
    const auto outcome = volume.host().setAttributes(item, request).wait();
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(request->wasAttributeConsumed(FSItemAttribute::modifyTime), date.kept);
    EXPECT_TRUE(request->wasAttributeConsumed(FSItemAttribute::accessTime)) << "devices keep no access time";
    // A date that is not taken leaves the shown modification time as it was before the request.
    EXPECT_EQ(outcome.attributes->modifyTime(), date.kept ? wanted : before);
    // When "now" is taken, nothing about the file is asked or set on the phone.
    if (asksForNow && date.kept) {
        // The space figures may be read meanwhile, after the send; nothing asks about the file.
        for (const auto operation : {PTPOperation::getObjectPropDesc, PTPOperation::setObjectPropValue,
                                     PTPOperation::getObjectInfo, PTPOperation::getObjectPropList}) {
            EXPECT_EQ(volume.phone().count(operation), 0u) << volume.scenario().operationNames();
        }
    }
    // Closing sends whatever is still unsent, so the phone's date can be checked.
    ASSERT_TRUE(volume.close(item).succeeded());
    const auto onPhone = volume.phone().object(volume.scenario().handle("a.txt"))->modified;
    ASSERT_TRUE(onPhone.has_value());
    // The phone's date lies within two seconds of the time asked exactly when the case expects the
    // date to be taken.
    EXPECT_EQ(std::chrono::abs(*onPhone - wallTime(wanted)) < std::chrono::seconds(2), date.kept);
    const auto shown = volume.attributes(volume.item("a.txt")).attributes->modifyTime();
    // The time shown after looking the file up again agrees with the phone.
    EXPECT_EQ(std::chrono::abs(wallTime(shown) - wallTime(wanted)) < std::chrono::seconds(2), date.kept);
}

// A device file on a phone without settable dates never takes a date, not even "now". A file being
// written, new or just sent takes "now" or a moment ago, but not a past time or one a minute old.
// Settable dates let a past time be taken.
INSTANTIATE_TEST_SUITE_P(
    Dates, VolumeDateTests,
    ::testing::Values(
        DateCase{"DeviceFileSettable", true, DatedFile::onDevice, AskedTime::past, true},
        DateCase{"DeviceFileReadOnly", false, DatedFile::onDevice, AskedTime::past, false},
        DateCase{"DeviceFileNowReadOnly", false, DatedFile::onDevice, AskedTime::now, false},
        DateCase{"WrittenFileReadOnly", false, DatedFile::beingWritten, AskedTime::past, false},
        DateCase{"WrittenFileNowReadOnly", false, DatedFile::beingWritten, AskedTime::now, true},
        DateCase{"NewFileSettable", true, DatedFile::newInMemory, AskedTime::past, true},
        DateCase{"NewFileReadOnly", false, DatedFile::newInMemory, AskedTime::past, false},
        DateCase{"NewFileNowReadOnly", false, DatedFile::newInMemory, AskedTime::now, true},
        DateCase{"NewFileNowSettable", true, DatedFile::newInMemory, AskedTime::now, true},
        DateCase{"SentFileNowReadOnly", false, DatedFile::justSent, AskedTime::now, true},
        DateCase{"SentFileReadOnly", false, DatedFile::justSent, AskedTime::past, false},
        DateCase{"NewFileMomentAgoReadOnly", false, DatedFile::newInMemory, AskedTime::momentAgo, true},
        DateCase{"NewFileMinuteAgoReadOnly", false, DatedFile::newInMemory, AskedTime::minuteAgo, false},
        DateCase{"WrittenFileMomentAgoReadOnly", false, DatedFile::beingWritten, AskedTime::momentAgo, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeAttributesTests, TimeChangesAreRefusedOnAReadOnlyVolumeAndKeptOnMetadataFiles) {
    VolumeHost readOnly(VolumeHost::Options{.taskOptions = {"--rdonly"}});
    readOnly.scenario().addFile("a.txt", "a");
    const auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    request->setModifyTime({12, 0});
    // On a read-only volume a time change on a device file is refused with EROFS.
    EXPECT_EQ(readOnly.host().setAttributes(readOnly.item("a.txt"), request).wait().errorCode(), EROFS);

    VolumeHost volume;
    const auto metadata = volume.create(volume.storage(), ".DS_Store").item;
    const auto kept = std::make_shared<fskit::FSItemSetAttributesRequest>();
    kept->setModifyTime({12, 0});
    // A metadata file keeps any time in memory, is reported with it and sends nothing to the
    // phone.
    const auto outcome = volume.host().setAttributes(metadata, kept).wait();
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_TRUE(kept->wasAttributeConsumed(FSItemAttribute::modifyTime));
    EXPECT_EQ(outcome.attributes->modifyTime(), (fskit::FSTimeSpec{12, 0}));
    EXPECT_TRUE(volume.phone().operations().empty());
}

TEST(VolumeAttributesTests, AFolderHasNoSizeToSetAndNothingIsSentToFindThatOut) {
    VolumeHost volume;
    volume.scenario().addFolder("DCIM");
    const auto folder = volume.item("DCIM");
    volume.phone().clearLog();
    // A folder, the storage and the root all refuse a size change with EISDIR.
    for (const auto& item : {folder, volume.storage(), volume.root()}) {
        EXPECT_EQ(volume.resize(item, 0).errorCode(), EISDIR);
    }
    // The refusal is decided from the item's kind, without asking the phone anything.
    EXPECT_TRUE(volume.phone().operations().empty()) << volume.scenario().operationNames();
}

} // namespace
} // namespace tandalo
