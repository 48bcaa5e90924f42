/*
 * Tests the conversions between the volume's item attributes, statistics and errors and the POSIX
 * and FUSE structures. statOf fills a stat from attributes, falling back to the node number and
 * StatDefaults for what is missing and clamping values the kernel cannot take. statvfsOf turns
 * byte counts into blocks of the volume's block size, and the mode type bits map both ways.
 * errnoOf maps errors and exception pointers to errno values, and setattr flags become a
 * set-attributes request whose unapplied parts refusalOf turns into an error or nothing.
 */
#include "platform/fuse/FuseConversions.h"

#include "platform/fskit/Error.h"
#include "platform/fuse/FuseError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fuse_lowlevel.h>
#include <new>
#include <stdexcept>

namespace fusehost {
namespace {

using fskit::FSItemAttribute;
using fskit::FSItemType;

TEST(FuseConversionsTests, StatCarriesTheVolumesAttributes) {
    fskit::FSItemAttributes attributes;
    attributes.setType(FSItemType::file);
    attributes.setMode(0100640); // type bits from the volume are replaced by those of the item type
    attributes.setSize(10'000);
    attributes.setAllocSize(12'288);
    attributes.setFileID(77);
    attributes.setUid(501);
    attributes.setGid(20);
    attributes.setLinkCount(1);
    attributes.setModifyTime({1'700'000'000, 5});
    attributes.setAccessTime({1'700'000'100, 0});
    // The third StatDefaults value becomes st_blksize here; the defaults test shows the first two
    // as uid and gid.
    const auto converted = statOf(attributes, 9, StatDefaults{1, 2, 1 << 20});
    EXPECT_EQ(converted.st_mode, S_IFREG | 0640U);
    EXPECT_EQ(converted.st_size, 10'000);
    // st_blocks counts 512-byte units: an allocation of 12288 bytes is 24 of them.
    EXPECT_EQ(converted.st_blocks, 24);
    EXPECT_EQ(converted.st_ino, 77U);
    EXPECT_EQ(converted.st_uid, 501U);
    EXPECT_EQ(converted.st_gid, 20U);
    EXPECT_EQ(converted.st_blksize, 1 << 20);
    EXPECT_EQ(converted.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(converted.st_mtim.tv_nsec, 5);
    EXPECT_EQ(converted.st_atim.tv_sec, 1'700'000'100);
    EXPECT_EQ(converted.st_ctim.tv_sec, 1'700'000'000); // no change time: the modification time
}

// A type and nothing else: directories get 0755, other types 0644, the node number becomes the
// inode, owner and group come from the defaults, and the link count is 1.
TEST(FuseConversionsTests, MissingAttributesGetSafeDefaults) {
    struct Case {
        FSItemType type;
        mode_t expectedMode;
    };
    for (const auto& testCase :
         {Case{FSItemType::directory, S_IFDIR | 0755U}, Case{FSItemType::file, S_IFREG | 0644U},
          Case{FSItemType::symlink, S_IFLNK | 0644U}}) {
        fskit::FSItemAttributes attributes;
        attributes.setType(testCase.type);
        const auto converted = statOf(attributes, 42, StatDefaults{1000, 1001, 4096});
        EXPECT_EQ(converted.st_mode, testCase.expectedMode);
        EXPECT_EQ(converted.st_ino, 42U) << "without a file ID the node stands in";
        EXPECT_EQ(converted.st_uid, 1000U);
        EXPECT_EQ(converted.st_gid, 1001U);
        EXPECT_EQ(converted.st_nlink, 1U);
    }
}

TEST(FuseConversionsTests, OutOfRangeValuesDoNotReachTheKernel) {
    fskit::FSItemAttributes attributes;
    attributes.setSize(~std::uint64_t{0});
    attributes.setModifyTime({5, 2'000'000'000});
    const auto converted = statOf(attributes, 3, {});
    // st_size is signed, so a size of all ones is clamped to the largest signed 64-bit value.
    EXPECT_EQ(converted.st_size, INT64_MAX);
    // Two billion nanoseconds is past the valid range, so the nanoseconds become 0.
    EXPECT_EQ(converted.st_mtim.tv_nsec, 0);
}

TEST(FuseConversionsTests, ModeTypesMapBothWays) {
    for (auto type : {FSItemType::file, FSItemType::directory, FSItemType::symlink, FSItemType::fifo,
                      FSItemType::charDevice, FSItemType::blockDevice, FSItemType::socket}) {
        // Each type survives the trip to mode type bits and back, whatever permission bits sit
        // beside them.
        EXPECT_EQ(itemTypeOfMode(modeTypeBits(type) | 0644), type);
    }
    // A mode without type bits gives the unknown type.
    EXPECT_EQ(itemTypeOfMode(0644), FSItemType::unknown);
}

TEST(FuseConversionsTests, StatisticsCountBlocksOfTheVolumesBlockSize) {
    fskit::FSStatFSResult statistics("tandalo");
    statistics.blockSize = 4096;
    statistics.ioSize = 1 << 20;
    statistics.totalBytes = 4096 * 100;
    statistics.freeBytes = 4096 * 40;
    statistics.availableBytes = 4096 * 30;
    statistics.totalFiles = 1000;
    statistics.freeFiles = 10;
    const auto converted = statvfsOf(statistics, 255);
    EXPECT_EQ(converted.f_frsize, 4096U);
    // The block size is the volume's block size, not its I/O size of 1 MiB.
    EXPECT_EQ(converted.f_bsize, 4096U);
    // Blocks are bytes divided by the block size: 409600 bytes at 4096 a block give 100.
    EXPECT_EQ(converted.f_blocks, 100U);
    EXPECT_EQ(converted.f_bfree, 40U);
    EXPECT_EQ(converted.f_bavail, 30U);
    EXPECT_EQ(converted.f_files, 1000U);
    EXPECT_EQ(converted.f_ffree, 10U);
    EXPECT_EQ(converted.f_namemax, 255U);

    const auto withoutBlockSize = statvfsOf(fskit::FSStatFSResult("x"), 255);
    // A volume that reports no block size is counted in 4096-byte blocks.
    EXPECT_EQ(withoutBlockSize.f_frsize, 4096U);
}

TEST(FuseConversionsTests, ErrorsBecomeErrnoValues) {
    EXPECT_EQ(errnoOf(fskit::fs_errorForPOSIXError(ENOENT)), ENOENT);
    // Zero, negative and out-of-range POSIX codes all become EIO, and so does a code from another
    // error domain.
    EXPECT_EQ(errnoOf(fskit::fs_errorForPOSIXError(0)), EIO);
    EXPECT_EQ(errnoOf(fskit::fs_errorForPOSIXError(-5)), EIO);
    EXPECT_EQ(errnoOf(fskit::fs_errorForPOSIXError(100'000)), EIO);
    EXPECT_EQ(errnoOf(fskit::Error("other.domain", ENOENT, "not POSIX")), EIO);
    EXPECT_EQ(errnoOf(std::make_exception_ptr(fskit::fs_errorForPOSIXError(EROFS))), EROFS);
    EXPECT_EQ(errnoOf(std::make_exception_ptr(FuseError(EBUSY, "busy"))), EBUSY);
    // An out-of-memory exception becomes ENOMEM; other exceptions, and thrown values that are not
    // exceptions, become EIO.
    EXPECT_EQ(errnoOf(std::make_exception_ptr(std::bad_alloc())), ENOMEM);
    EXPECT_EQ(errnoOf(std::make_exception_ptr(std::runtime_error("x"))), EIO);
    EXPECT_EQ(errnoOf(std::make_exception_ptr(42)), EIO);
}

TEST(FuseConversionsTests, SetattrBecomesTheVolumesRequest) {
    struct stat attributes {};
    attributes.st_mode = S_IFREG | 04751;
    attributes.st_size = 123;
    attributes.st_mtim = {1000, 7};
    const fskit::FSTimeSpec now{2000, 9};
    // Only the flagged fields are copied; the access time is set to now because of ATIME_NOW, with
    // no time taken from the stat.
    const auto changes = attributeChangesOf(
        attributes, FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW,
        now);
    const auto request = setAttributesRequestOf(changes);
    EXPECT_TRUE(request->isValid(FSItemAttribute::mode));
    // The mode keeps the setuid and permission bits, without the file type bits.
    EXPECT_EQ(request->mode(), 04751U);
    EXPECT_EQ(request->size(), 123U);
    EXPECT_EQ(request->modifyTime(), (fskit::FSTimeSpec{1000, 7}));
    EXPECT_FALSE(request->modifyTimeIsNow()) << "a time the caller chose";
    EXPECT_EQ(request->accessTime(), now);
    EXPECT_FALSE(request->isValid(FSItemAttribute::uid));
    EXPECT_FALSE(request->isValid(FSItemAttribute::changeTime));
    // With MTIME_NOW the given time is replaced by now and the request is marked as set to now.
    const auto touched = setAttributesRequestOf(
        attributeChangesOf(attributes, FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW, now));
    EXPECT_EQ(touched->modifyTime(), now);
    EXPECT_TRUE(touched->modifyTimeIsNow());
}

TEST(FuseConversionsTests, UnappliedChangesAreRefusedOnlyWhereSilenceWouldMislead) {
    struct Case {
        FSItemAttribute attribute;
        bool consumed;
        int expected;
    };
    // A size left unapplied gives ENOTSUP, and mode, owner, group or modification time left
    // unapplied give EPERM; an unapplied access time and an applied size give 0.
    const Case cases[] = {
        {FSItemAttribute::size, false, ENOTSUP}, {FSItemAttribute::size, true, 0},
        {FSItemAttribute::mode, false, EPERM},   {FSItemAttribute::uid, false, EPERM},
        {FSItemAttribute::gid, false, EPERM},    {FSItemAttribute::modifyTime, false, EPERM},
        {FSItemAttribute::accessTime, false, 0},
    };
    for (const auto& testCase : cases) {
        fskit::FSItemSetAttributesRequest request;
        switch (testCase.attribute) {
        case FSItemAttribute::size:
            request.setSize(1);
            break;
        case FSItemAttribute::mode:
            request.setMode(0600);
            break;
        case FSItemAttribute::uid:
            request.setUid(1);
            break;
        case FSItemAttribute::gid:
            request.setGid(1);
            break;
        case FSItemAttribute::modifyTime:
            request.setModifyTime({1, 0});
            break;
        // Only the access time case reaches the default.
        default:
            request.setAccessTime({1, 0});
            break;
        }
        if (testCase.consumed) {
            // Marks the attribute as applied by the volume.
            request.setConsumedAttributes(testCase.attribute);
        }
        EXPECT_EQ(refusalOf(request), testCase.expected) << static_cast<std::uint64_t>(testCase.attribute);
    }
}

} // namespace
} // namespace fusehost
