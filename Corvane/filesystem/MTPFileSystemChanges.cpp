// Changes to the device's tree: creating folders and files, edits in place, removing, renaming, moving,
// and keeping the caches truthful after each of them.

#include "Corvane/filesystem/MTPFileSystem.h"

#include "Corvane/device/MTPDevice.h"
#include "Corvane/wire/MTPDate.h"
#include "Corvane/wire/PTPConstants.h"
#include "Corvane/wire/PTPError.h"
#include "Corvane/wire/PTPReader.h"
#include "Corvane/wire/PTPWriter.h"
#include "platform/foundation/Unicode.h"

#include <algorithm>

namespace corvane {

namespace {

/// Runs one change inside an edit session of its own. The end edit is sent even when the change fails,
/// so the object is not left open on the device; the change's error is the one the caller sees then.
template <typename Change>
void changeInEditSession(MTPDevice::Session& session, std::uint32_t handle, Change&& change) {
    // The edit session is opened before the try, so a failed beginEdit throws straight out and no
    // endEdit is sent for an object whose edit never began.
    session.beginEdit(handle);
    try {
        std::forward<Change>(change)();
    } catch (...) {
        try {
            // The session is closed even on failure. Any error from closing it is swallowed so it
            // cannot replace the change's own exception.
            session.endEdit(handle);
        } catch (...) {
            // Deliberately dropped: the change's failure is what the caller must hear about.
        }
        // The bare rethrow passes on the change's original exception object, with its kind and
        // response code.
        throw;
    }
    // On the success path an endEdit failure is not caught, so the caller sees it even though the
    // change itself went through.
    session.endEdit(handle);
}

} // namespace

// Creating

MTPObject MTPFileSystem::createDirectory(std::string_view at) {
    // For "/Phone/DCIM/new" the parent is the looked-up node "/Phone/DCIM" and the name is "new".
    // folderOf then throws notADirectory if that parent is a file, and invalidPath if it is the
    // root "/".
    ParentAndName split = parentAndName(at);
    const DirectoryKey key = folderOf(split.parent, at);
    return createDirectory(key.storage, key.parent, split.name);
}

MTPObject MTPFileSystem::createDirectory(std::uint32_t storage, std::uint32_t parent, std::string_view name) {
    const DirectoryKey key{storage, parent};
    // The existence check goes through child, so an uncached parent is listed first. Names match
    // by canonical key, not byte for byte.
    if (child(storage, parent, name)) {
        throw PTPError::alreadyExists(std::string(name));
    }
    const std::uint32_t handle = m_device->hold()->createFolder(storage, parent, name);
    // Reached only after the device returned a handle, so a refused create leaves the parent's
    // cached state untouched.
    folderChanged(key);
    // Returns the cached record for the handle if there is one, otherwise fetches it from the
    // device.
    return object(handle);
}

MTPObject MTPFileSystem::createFile(std::uint32_t storage, std::uint32_t parent, std::string_view name,
                                    std::optional<TimePoint> modified) {
    const DirectoryKey key{storage, parent};
    if (child(storage, parent, name)) {
        throw PTPError::alreadyExists(std::string(name));
    }
    // The empty file is sent with a declared size of zero and an empty data phase.
    const std::uint32_t handle = sendObject(key, name, 0, modified, DataPhase::send({}));
    folderChanged(key);
    return object(handle);
}

MTPObject MTPFileSystem::createFile(std::uint32_t storage, std::uint32_t parent, std::string_view name,
                                    std::span<const std::byte> contents, std::optional<TimePoint> modified,
                                    const std::optional<MTPObject>& replacing) {
    const DirectoryKey key{storage, parent};
    // Only the cache is asked: the caller flushes a file it wrote in memory, and a listing just for this
    // check would cost a transaction on every flush.
    const std::optional<MTPObject> existing = replacing ? replacing : cachedChild(key, name);
    // A folder under the name cannot be overwritten by a file. A file under the name is handed on
    // as the object being replaced.
    if (existing && existing->isDirectory()) {
        throw PTPError::alreadyExists(std::string(name));
    }
    // The lambda holds only a span, so the bytes must outlive the calls that use it. Here that
    // holds, because sendPartial and completeSent both run before this function returns.
    const ContentSource source = [contents] { return DataPhase::send(contents); };
    const PartialFile sent =
        sendPartial(key, name, contents.size(), modified, source, existing, Completion::now);
    // The same source is given to completeSent, unlike completeFile, which passes none.
    return completeSent(sent, source);
}

MTPFileSystem::PartialFile MTPFileSystem::createPartialFile(std::uint32_t storage, std::uint32_t parent,
                                                            std::string_view name,
                                                            std::span<const std::byte> contents,
                                                            std::optional<TimePoint> modified,
                                                            const std::optional<MTPObject>& replacing) {
    // Unlike createFile, no cache look-up is done here: only an explicitly given object to replace
    // is checked.
    if (replacing && replacing->isDirectory()) {
        throw PTPError::alreadyExists(std::string(name));
    }
    return sendPartial(
        {storage, parent}, name, contents.size(), modified, [contents] { return DataPhase::send(contents); },
        replacing, Completion::later);
}

MTPObject MTPFileSystem::completeFile(const PartialFile& file) {
    // A file started with createPartialFile is finished without any content source.
    return completeSent(file, nullptr);
}

// Editing in place

void MTPFileSystem::requireSupport(PTPOperation operation) const {
    m_device->requireOperation(operation);
}

void MTPFileSystem::truncate(const MTPObject& object, std::uint64_t size) {
    // The device's support is checked before the exclusive session is taken, so an unsupported
    // device sends nothing.
    requireSupport(PTPOperation::androidTruncateObject);
    m_device->exclusive([&](MTPDevice::Session& session) {
        changeInEditSession(session, object.handle(), [&] { session.truncate(object.handle(), size); });
    });
    // The record is invalidated only after the edit session has closed without an error.
    invalidate(object);
}

void MTPFileSystem::write(const MTPObject& object, std::uint64_t offset, std::span<const std::byte> data) {
    requireSupport(PTPOperation::androidSendPartialObject);
    m_device->exclusive([&](MTPDevice::Session& session) {
        changeInEditSession(session, object.handle(),
                            [&] { session.writePartial(object.handle(), offset, data); });
    });
    invalidate(object);
}

void MTPFileSystem::beginEdit(const MTPObject& object) {
    requireSupport(PTPOperation::androidSendPartialObject);
    // Leaves the edit session open. writeOpen and truncateOpen are meant to run between this call
    // and endEdit, and neither of them invalidates the record.
    m_device->hold()->beginEdit(object.handle());
}

void MTPFileSystem::writeOpen(const MTPObject& object, std::uint64_t offset,
                              std::span<const std::byte> data) {
    m_device->hold()->writePartial(object.handle(), offset, data);
}

void MTPFileSystem::truncateOpen(const MTPObject& object, std::uint64_t size) {
    m_device->hold()->truncate(object.handle(), size);
}

void MTPFileSystem::resize(const MTPObject& object, std::uint64_t from, std::uint64_t to, Edit edit) {
    requireSupport(PTPOperation::androidTruncateObject);
    const auto change = [&](MTPDevice::Session& session) {
        // Example, growing from 10 to 16 bytes: truncate to 16, then write one zero byte at offset
        // 15. Shrinking from 16 to 10 only truncates.
        session.truncate(object.handle(), to);
        if (to > from) {
            const std::byte zero{0};
            session.writePartial(object.handle(), to - 1, std::span(&zero, 1));
        }
    };
    m_device->exclusive([&](MTPDevice::Session& session) {
        // Edit::open means the caller already holds an edit session on the object, so no begin or
        // end is sent around the change.
        if (edit == Edit::open) {
            change(session);
        } else {
            changeInEditSession(session, object.handle(), [&] { change(session); });
        }
    });
    // Only Edit::own drops the cached record. An open edit is invalidated later, by endEdit.
    if (edit == Edit::own) {
        invalidate(object);
    }
}

std::optional<MTPObject> MTPFileSystem::freshChild(std::uint32_t storage, std::uint32_t parent,
                                                   std::string_view named) {
    m_state.withLock([&](State& state) {
        const DirectoryKey key{storage, parent};
        // The records of its children may carry the handles the device gave up.
        if (const auto cached = state.folders.find(key); cached != state.folders.end()) {
            for (const MTPObject& each : cached->second.listing) {
                // The cached records of the folder's children are erased along with its listing,
                // so object() asks the device again for each of those handles.
                state.objects.erase(each.handle());
            }
        }
        dropFolder(state, key);
        // Bumping the generation keeps any listing or record fetch that began before this point
        // out of the cache.
        ++state.generation;
    });
    // With the listing gone, child lists the folder anew on the device.
    return child(storage, parent, named);
}

void MTPFileSystem::endEdit(const MTPObject& object) {
    m_device->hold()->endEdit(object.handle());
    invalidate(object);
}

// Removing, renaming and moving

void MTPFileSystem::remove(const MTPObject& object) {
    m_device->hold()->deleteObject(object.handle());
    // Runs only if the device accepted the delete.
    invalidate(object);
}

void MTPFileSystem::remove(std::string_view at) {
    const Node node = lookup(at);
    // Paths that resolve to the root or to a storage are refused, since neither is a deletable
    // object.
    if (node.kind() != Node::Kind::object) {
        throw PTPError::invalidPath(std::string(at));
    }
    remove(node.object());
}

void MTPFileSystem::rename(const MTPObject& object, std::string_view to) {
    m_device->hold()->rename(object.handle(), to);
    invalidate(object);
}

bool MTPFileSystem::canSetModified(std::uint16_t format) {
    // Answers are cached per object format, including negative ones, so each format is asked at
    // most once unless the question fails.
    const std::optional<bool> known = m_state.withLock([&](const State& state) -> std::optional<bool> {
        const auto found = state.settableDates.find(format);
        return found == state.settableDates.end() ? std::nullopt : std::optional(found->second);
    });
    if (known) {
        return *known;
    }
    const std::optional<DeviceInfo> info = m_device->info();
    bool settable = false;
    // Without device info the description is still asked for. With device info, a device that
    // lacks either operation is taken as not settable without any transaction.
    if (!info || (info->supports(PTPOperation::getObjectPropDesc) &&
                  info->supports(PTPOperation::setObjectPropValue))) {
        try {
            // The description starts with the property's code (16 bits), its data type (16 bits) and
            // whether it may be set (8 bits: 1 for get and set).
            const MTPDevice::Response response = m_device->hold()->transaction(
                PTPOperation::getObjectPropDesc, {MTPObjectProperty::dateModified, format},
                DataPhase::receive(4096));
            PTPReader reader(response.data);
            const std::uint16_t property = reader.u16();
            // This is the data type field, which is skipped.
            reader.u16();
            // Settable only if the reply names dateModified as its property and its get/set byte
            // is 1.
            settable = property == MTPObjectProperty::dateModified && reader.u8() == 1;
        } catch (const PTPError& error) {
            // A device that refuses to describe the property, or describes it badly, is not trusted to
            // keep it. Anything else (a busy device, a failing link) says nothing, and is asked again.
            const bool answered = (error.kind() == PTPError::Kind::responseError &&
                                   error.responseCode() != PTPResponseCode::deviceBusy) ||
                                  error.kind() == PTPError::Kind::truncatedData;
            if (!answered) {
                throw;
            }
        }
    }
    m_state.withLock([&](State& state) { state.settableDates.insert_or_assign(format, settable); });
    return settable;
}

void MTPFileSystem::setModified(const MTPObject& object, TimePoint date) {
    if (!canSetModified(object.format())) {
        throw PTPError::notSupported(PTPOperation::setObjectPropValue);
    }
    PTPWriter writer;
    // The date is sent as a single PTP string in the MTP date text form.
    writer.string(MTPDate::format(date));
    m_device->hold()->transaction(PTPOperation::setObjectPropValue,
                                  {object.handle(), MTPObjectProperty::dateModified},
                                  DataPhase::send(writer.data()));
    invalidate(object);
}

bool MTPFileSystem::refusesRenames() const {
    const std::optional<DeviceInfo> info = m_device->info();
    // The device's own operation list overrides anything learned. Without device info, only the
    // recorded refusal is consulted.
    if (info && !info->supports(PTPOperation::setObjectPropValue)) {
        return true;
    }
    return m_state.withLock([](const State& state) { return state.renames == Renames::refused; });
}

void MTPFileSystem::move(const MTPObject& object, std::uint32_t toStorage, std::uint32_t parent) {
    m_device->hold()->moveObject(object.handle(), toStorage, parent);
    m_state.withLock([&](State& state) {
        invalidateIn(state, object);
        // The destination's listing is dropped too, since it now lacks the moved object.
        dropFolder(state, {toStorage, parent});
        ++state.generation;
    });
}

void MTPFileSystem::move(const MTPObject& object, std::string_view toDirectory) {
    const Node node = lookup(toDirectory);
    // folderOf rejects the root and any file as a destination.
    const DirectoryKey key = folderOf(node, toDirectory);
    move(object, key.storage, key.parent);
}

MTPObject MTPFileSystem::place(const MTPObject& object, std::uint32_t storage, std::uint32_t parent,
                               std::string_view name, const std::optional<MTPObject>& replacing) {
    const DirectoryKey destination{storage, parent};
    // True when the object's current folder differs from the destination.
    const bool moves = !(folderKeyOf(object) == destination);
    MTPObject latest = object;
    if (!replacing) {
        if (moves) {
            move(latest, storage, parent);
            // After each step the record is read again, so the next step works from the device's
            // current state.
            latest = this->object(latest.handle());
        }
        if (latest.name() != name) {
            rename(latest, name);
            latest = this->object(latest.handle());
        }
        return latest;
    }
    // The replaced file goes only once this one lies beside it, under a name of its own: the last step is
    // a rename, which a device that renames at all does not refuse after the first.
    if (refusesRenames()) {
        throw PTPError::notSupported(PTPOperation::setObjectPropValue);
    }
    // Order of steps for replacing a.txt in folder D with b.tmp from folder E: rename b.tmp to a
    // temporary name, move it to D, delete a.txt, then rename it to a.txt.
    const std::string temporary = temporaryNameIn(destination, name, "replacing");
    // renameLearning hands back the failure instead of throwing it, and the failure is rethrown
    // here unchanged.
    if (const std::exception_ptr refused = renameLearning(latest, temporary)) {
        std::rethrow_exception(refused);
    }
    latest = this->object(latest.handle());
    // Undo moves the object back to the folder it came from if it was moved, then restores its
    // original name. Failures inside the undo are swallowed.
    const auto undo = [&](bool moved) {
        try {
            if (moved) {
                move(latest, object.storageID(), folderKeyOf(object).parent);
            }
            rename(this->object(latest.handle()), object.name());
        } catch (...) {
            // Deliberately dropped: the failure that made the undo necessary is what the caller must hear.
        }
    };
    if (moves) {
        try {
            move(latest, storage, parent);
        } catch (...) {
            undo(false);
            throw;
        }
        latest = this->object(latest.handle());
    }
    try {
        // If deleting the replaced file fails, the object returns to where it came from under its
        // old name.
        deleteReplaced(*replacing, destination, latest.handle());
    } catch (...) {
        undo(moves);
        throw;
    }
    // A failure at this last step is not undone: the replaced file is already gone and the object
    // keeps its temporary name.
    if (const std::exception_ptr refused = renameLearning(latest, name)) {
        std::rethrow_exception(refused);
    }
    return renamedRecord(latest.handle(), destination, name);
}

void MTPFileSystem::deleteReplaced(const MTPObject& replaced, const DirectoryKey& key, std::uint32_t kept) {
    try {
        deleteIfThere(replaced);
    } catch (const PTPError& error) {
        // An invalid handle means the replaced file is no longer known under that handle. Its name
        // is looked up again freshly, and a file found there is deleted unless it is the kept
        // object or a folder.
        if (error.responseCode() != PTPResponseCode::invalidObjectHandle) {
            throw;
        }
        const std::optional<MTPObject> standing = freshChild(key.storage, key.parent, replaced.name());
        if (standing && standing->handle() != kept && !standing->isDirectory()) {
            deleteIfThere(*standing);
        }
    }
}

MTPObject MTPFileSystem::renamedRecord(std::uint32_t handle, const DirectoryKey& key, std::string_view name) {
    try {
        return object(handle);
    } catch (const PTPError& error) {
        // If the handle went invalid after the rename, the record is found again by its new name
        // in a fresh listing. If the name is absent, the original error is rethrown.
        if (error.responseCode() != PTPResponseCode::invalidObjectHandle) {
            throw;
        }
        if (std::optional<MTPObject> found = freshChild(key.storage, key.parent, name)) {
            return *found;
        }
        throw;
    }
}

MTPFileSystem::ParentAndName MTPFileSystem::parentAndName(std::string_view of) {
    std::vector<std::string> parts = components(of);
    // Both "" and "/" have no components, so there is nothing to name.
    if (parts.empty()) {
        throw PTPError::invalidPath(std::string(of));
    }
    std::string name = std::move(parts.back());
    parts.pop_back();
    // Example: "/Phone/DCIM/a.jpg" splits into name "a.jpg" and parent "/Phone/DCIM". The path
    // "/a" gives parent "/", which lookup resolves to the root.
    std::string parentPath = "/";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index != 0) {
            parentPath += '/';
        }
        parentPath += parts[index];
    }
    return {lookup(parentPath), std::move(name)};
}

} // namespace corvane
