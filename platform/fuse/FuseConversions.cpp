/*
 * Converts between the fskit item model and the kernel structures FUSE replies with. statOf and
 * statvfsOf fill stat and statvfs from fskit attributes and volume statistics, and each attribute
 * the volume did not mark valid gets a default. For a setattr, attributeChangesOf picks out the
 * fields the kernel asked to set, and setAttributesRequestOf turns them into an fskit request.
 * refusalOf reads back which of that request's valid attributes were not consumed and turns them
 * into an errno. errnoOf maps fskit errors and caught exceptions to an errno for a reply.
 */
#include "platform/fuse/FuseConversions.h"

#include "platform/fskit/Error.h"
#include "platform/fuse/FuseError.h"

#include <cerrno>
#include <fuse_lowlevel.h>
#include <new>

namespace fusehost {

namespace {

struct timespec timespecOf(fskit::FSTimeSpec time) {
    struct timespec converted {};
    converted.tv_sec = static_cast<time_t>(time.seconds);
    // A volume that hands out nanoseconds outside one second would make the kernel reject the reply.
    converted.tv_nsec = (time.nanoseconds >= 0 && time.nanoseconds < 1'000'000'000) ? time.nanoseconds : 0;
    return converted;
}

// Holds the permission bits plus setuid, setgid and sticky. The file type bits come from the item
// type instead.
constexpr std::uint32_t permissionBits = 07777;

} // namespace

fskit::FSTimeSpec timeSpecOf(const struct timespec& time) {
    return fskit::FSTimeSpec{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
}

// A file and an unknown type both fall through to S_IFREG, so an unknown item is shown as a
// regular file.
mode_t modeTypeBits(fskit::FSItemType type) {
    switch (type) {
    case fskit::FSItemType::directory:
        return S_IFDIR;
    case fskit::FSItemType::symlink:
        return S_IFLNK;
    case fskit::FSItemType::fifo:
        return S_IFIFO;
    case fskit::FSItemType::charDevice:
        return S_IFCHR;
    case fskit::FSItemType::blockDevice:
        return S_IFBLK;
    case fskit::FSItemType::socket:
        return S_IFSOCK;
    case fskit::FSItemType::file:
    case fskit::FSItemType::unknown:
        break;
    }
    return S_IFREG;
}

fskit::FSItemType itemTypeOfMode(mode_t mode) {
    // Only the S_IFMT bits decide. A mode with no known type, such as 0, gives unknown.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return fskit::FSItemType::file;
    case S_IFDIR:
        return fskit::FSItemType::directory;
    case S_IFLNK:
        return fskit::FSItemType::symlink;
    case S_IFIFO:
        return fskit::FSItemType::fifo;
    case S_IFCHR:
        return fskit::FSItemType::charDevice;
    case S_IFBLK:
        return fskit::FSItemType::blockDevice;
    case S_IFSOCK:
        return fskit::FSItemType::socket;
    default:
        return fskit::FSItemType::unknown;
    }
}

struct stat statOf(const fskit::FSItemAttributes& attributes, NodeID node, const StatDefaults& defaults) {
    using fskit::FSItemAttribute;
    struct stat result {};
    // Without a valid type the item counts as a file. Without valid permissions a directory gets
    // 0755 and anything else gets 0644.
    const auto type = attributes.isValid(FSItemAttribute::type) ? attributes.type() : fskit::FSItemType::file;
    const bool isDirectory = type == fskit::FSItemType::directory;
    const std::uint32_t permissions = attributes.isValid(FSItemAttribute::mode)
                                          ? (attributes.mode() & permissionBits)
                                          : (isDirectory ? 0755U : 0644U);
    result.st_mode = modeTypeBits(type) | permissions;
    // An invalid or missing file ID falls back to the FUSE node ID as the inode number.
    result.st_ino =
        attributes.isValid(FSItemAttribute::fileID) && attributes.fileID() != fskit::FSItemIDInvalid
            ? attributes.fileID()
            : node;
    // A missing or zero link count is reported as 1.
    result.st_nlink = attributes.isValid(FSItemAttribute::linkCount) && attributes.linkCount() > 0
                          ? attributes.linkCount()
                          : 1;
    result.st_uid = attributes.isValid(FSItemAttribute::uid) ? attributes.uid() : defaults.uid;
    result.st_gid = attributes.isValid(FSItemAttribute::gid) ? attributes.gid() : defaults.gid;
    const std::uint64_t size = attributes.isValid(FSItemAttribute::size) ? attributes.size() : 0;
    // off_t is signed: a size beyond its range would read as negative, so it is held at the largest.
    result.st_size = size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<off_t>(size);
    const std::uint64_t allocated =
        attributes.isValid(FSItemAttribute::allocSize) ? attributes.allocSize() : size;
    // st_blocks counts 512-byte units, rounded up: 1000 bytes give 2 and 1024 give 2. Without an
    // allocated size, the file size is used.
    result.st_blocks = static_cast<blkcnt_t>(allocated / 512 + (allocated % 512 != 0 ? 1 : 0));
    result.st_blksize = defaults.ioBlockSize;
    // A missing modification time gives the zero FSTimeSpec. Missing access and change times copy
    // the modification time.
    const auto modified =
        attributes.isValid(FSItemAttribute::modifyTime) ? attributes.modifyTime() : fskit::FSTimeSpec{};
    result.st_mtim = timespecOf(modified);
    result.st_atim =
        timespecOf(attributes.isValid(FSItemAttribute::accessTime) ? attributes.accessTime() : modified);
    result.st_ctim =
        timespecOf(attributes.isValid(FSItemAttribute::changeTime) ? attributes.changeTime() : modified);
    return result;
}

struct statvfs statvfsOf(const fskit::FSStatFSResult& statistics, std::uint32_t maximumNameLength) {
    struct statvfs result {};
    // A zero block size is treated as 4096.
    const std::uint64_t blockSize = statistics.blockSize != 0 ? statistics.blockSize : 4096;
    // A block count from the volume wins. Otherwise bytes are divided and rounded down: 10000
    // bytes at 4096 give 2 blocks.
    const auto blocks = [&](std::uint64_t count, std::uint64_t bytes) {
        return count != 0 ? count : bytes / blockSize;
    };
    // Readers count the blocks in either size: df in f_frsize, GIO (and so the file managers) in f_bsize.
    // Two sizes made one of them multiply the capacity; the preferred I/O size is each file's st_blksize.
    result.f_bsize = blockSize;
    result.f_frsize = blockSize;
    result.f_blocks = blocks(statistics.totalBlocks, statistics.totalBytes);
    result.f_bfree = blocks(statistics.freeBlocks, statistics.freeBytes);
    result.f_bavail = blocks(statistics.availableBlocks, statistics.availableBytes);
    result.f_files = statistics.totalFiles;
    result.f_ffree = statistics.freeFiles;
    // Files available to unprivileged users are reported as equal to all free files.
    result.f_favail = statistics.freeFiles;
    result.f_namemax = maximumNameLength;
    return result;
}

int errnoOf(const fskit::Error& error) noexcept {
    // Codes above 4095 cannot be told apart from addresses in the kernel's replies; 0 would read as success.
    if (error.isPOSIX() && error.code() > 0 && error.code() < 4096) {
        return error.code();
    }
    return EIO;
}

int errnoOf(const std::exception_ptr& error) noexcept {
    // The exception is rethrown only to dispatch on its type. Unknown exceptions become EIO.
    try {
        std::rethrow_exception(error);
    } catch (const fskit::Error& fsError) {
        return errnoOf(fsError);
    } catch (const FuseError& fuseError) {
        // A FuseError's code is passed on as it stands.
        return fuseError.code();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// Only fields whose flag is in toSet are filled; the rest stay empty optionals.
AttributeChanges attributeChangesOf(const struct stat& attributes, int toSet, fskit::FSTimeSpec now) {
    AttributeChanges changes;
    if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
        changes.mode = attributes.st_mode;
    }
    if ((toSet & FUSE_SET_ATTR_UID) != 0) {
        changes.uid = attributes.st_uid;
    }
    if ((toSet & FUSE_SET_ATTR_GID) != 0) {
        changes.gid = attributes.st_gid;
    }
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
        // A negative size becomes 0.
        changes.size = attributes.st_size < 0 ? 0 : static_cast<std::uint64_t>(attributes.st_size);
    }
    // A NOW flag takes precedence over an explicit time and uses the caller's now. Only the
    // modification time records that it was "now".
    if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
        changes.accessTime = now;
    } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
        changes.accessTime = timeSpecOf(attributes.st_atim);
    }
    if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
        changes.modifyTime = now;
        changes.modifyTimeIsNow = true;
    } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
        changes.modifyTime = timeSpecOf(attributes.st_mtim);
    }
    if ((toSet & FUSE_SET_ATTR_CTIME) != 0) {
        changes.changeTime = timeSpecOf(attributes.st_ctim);
    }
    return changes;
}

std::shared_ptr<fskit::FSItemSetAttributesRequest> setAttributesRequestOf(const AttributeChanges& changes) {
    auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    if (changes.mode) {
        // st_mode carries type bits, which are masked off so only permissions reach the volume.
        request->setMode(*changes.mode & permissionBits);
    }
    if (changes.uid) {
        request->setUid(*changes.uid);
    }
    if (changes.gid) {
        request->setGid(*changes.gid);
    }
    if (changes.size) {
        request->setSize(*changes.size);
    }
    if (changes.accessTime) {
        request->setAccessTime(*changes.accessTime);
    }
    if (changes.modifyTime) {
        request->setModifyTime(*changes.modifyTime);
        // The "is now" mark is passed only together with a modification time.
        request->setModifyTimeIsNow(changes.modifyTimeIsNow);
    }
    if (changes.changeTime) {
        request->setChangeTime(*changes.changeTime);
    }
    return request;
}

int refusalOf(const fskit::FSItemSetAttributesRequest& request) {
    using fskit::FSItemAttribute;
    const auto unapplied = [&](FSItemAttribute attribute) {
        return request.isValid(attribute) && !request.wasAttributeConsumed(attribute);
    };
    // Size is checked first, so an unapplied size gives ENOTSUP even when other attributes were
    // refused too.
    if (unapplied(FSItemAttribute::size)) {
        return ENOTSUP;
    }
    // A modification time that the volume did not keep is no success: rsync and cp -p would take the file
    // for unchanged when it is not, or copy it again every time.
    if (unapplied(FSItemAttribute::mode) || unapplied(FSItemAttribute::uid) ||
        unapplied(FSItemAttribute::gid) || unapplied(FSItemAttribute::modifyTime)) {
        return EPERM;
    }
    // Unconsumed access or change times are not checked, so they still give 0.
    return 0;
}

} // namespace fusehost
