// The operations that move object data or change objects: reading, creating, deleting, moving, renaming
// and the Android edit operations.

#include "simulation/SimulatedPhone.h"

#include "Corvane/wire/MTPDate.h"
#include "Corvane/wire/ObjectInfo.h"
#include "Corvane/wire/PTPConstants.h"
#include "Corvane/wire/PTPError.h"
#include "Corvane/wire/PTPReader.h"
#include "simulation/SimulatedPhoneState.h"

#include <algorithm>

namespace simulation {

using corvane::PTPOperation;
using corvane::PTPResponseCode;

namespace {

/// A name the phone's file system can hold: not empty, not "." or "..", without "/" or NUL.
bool isValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

/// Parent 0 and 0xFFFFFFFF both name the top of a storage in commands.
std::uint32_t normalisedParent(std::uint32_t parent) {
    return parent == 0xFFFFFFFF ? 0 : parent;
}

} // namespace

// Runs before an operation's data phase and returns a response code to refuse it, or nullopt to
// accept the data. General admission comes first, then the checks each data-carrying operation
// needs. An operation the switch does not name is refused, so its data is never used.
std::optional<std::uint16_t> SimulatedPhone::refuseBeforeDataLocked(Active& active) {
    if (const auto refusal = admissionLocked(active.code)) {
        return refusal;
    }
    switch (active.code) {
    case code(PTPOperation::sendObjectInfo): {
        const std::uint32_t storage = active.param(0);
        // The visibility check comes first and short-circuits, so findStorage is only dereferenced
        // for a storage that exists.
        if (!storageVisibleLocked(storage) || !m_store.findStorage(storage)->hasLogicalStorage()) {
            return code(PTPResponseCode::invalidStorageID);
        }
        if (m_store.findStorage(storage)->isReadOnly()) {
            return code(PTPResponseCode::storeReadOnly);
        }
        // A normalised parent of 0 is the top of the storage, which needs no folder check.
        const std::uint32_t parent = normalisedParent(active.param(1));
        if (parent != 0) {
            const PhoneObject* folder = visibleObjectLocked(parent);
            // The parent must be a visible folder on the same storage the object is being created
            // on.
            if (folder == nullptr || !folder->isFolder() || folder->storageID != storage) {
                return code(PTPResponseCode::invalidParentObject);
            }
        }
        return std::nullopt;
    }
    case code(PTPOperation::sendObject):
        // SendObject needs the pending send left by an earlier SendObjectInfo, and its object must
        // still exist, since a delete in between can remove it.
        if (!m_pendingSend || m_store.find(m_pendingSend->handle) == nullptr) {
            return code(PTPResponseCode::noValidObjectInfo);
        }
        return std::nullopt;
    case code(PTPOperation::setObjectPropValue): {
        const PhoneObject* object = visibleObjectLocked(active.param(0));
        if (object == nullptr) {
            return code(PTPResponseCode::invalidObjectHandle);
        }
        const std::uint32_t property = active.param(1);
        // Only the file name is always writable; the modification date is writable only when
        // m_modificationDatesSettable is set.
        const bool settable =
            property == corvane::MTPObjectProperty::objectFileName ||
            (property == corvane::MTPObjectProperty::dateModified && m_modificationDatesSettable);
        if (!settable) {
            // The other properties the phone knows are read-only; the rest it does not know.
            const bool known = property == corvane::MTPObjectProperty::storageID ||
                               (property >= corvane::MTPObjectProperty::objectFormat &&
                                property <= corvane::MTPObjectProperty::objectSize) ||
                               property == corvane::MTPObjectProperty::dateCreated ||
                               property == corvane::MTPObjectProperty::dateModified ||
                               property == corvane::MTPObjectProperty::parentObject ||
                               property == corvane::MTPObjectProperty::persistentUID ||
                               property == corvane::MTPObjectProperty::name;
            return code(known ? PTPResponseCode::accessDenied : PTPResponseCode::objectPropNotSupported);
        }
        // The object was found through visibleObjectLocked, so its storage exists and findStorage
        // is not null here.
        if (m_store.findStorage(object->storageID)->isReadOnly()) {
            return code(PTPResponseCode::storeReadOnly);
        }
        if (object->protectionStatus != 0) {
            return code(PTPResponseCode::objectWriteProtected);
        }
        return std::nullopt;
    }
    case code(PTPOperation::androidSendPartialObject): {
        const PhoneObject* object = visibleObjectLocked(active.param(0));
        if (object == nullptr) {
            return code(PTPResponseCode::invalidObjectHandle);
        }
        // Android refuses a write to an object without an open edit, and one that would leave a gap.
        if (std::find(m_edits.begin(), m_edits.end(), object->handle) == m_edits.end() ||
            active.param64(1) > object->content.size()) {
            return code(PTPResponseCode::generalError);
        }
        return std::nullopt;
    }
    default:
        // Operations the phone does not serve with a data phase: their data is taken and dropped.
        return code(PTPResponseCode::operationNotSupported);
    }
}

// Answers with the object's whole content, from offset 0 to its current size; folders have no
// content to send.
SimulatedPhone::Reply SimulatedPhone::getObjectLocked(const Active& active) {
    const PhoneObject* object = visibleObjectLocked(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    if (object->isFolder()) {
        return Reply::error(PTPResponseCode::invalidParameter);
    }
    return Reply::objectRange(object->handle, 0, object->content.size());
}

SimulatedPhone::Reply SimulatedPhone::getPartialObjectLocked(const Active& active, bool wide) {
    const PhoneObject* object = visibleObjectLocked(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    if (object->isFolder()) {
        return Reply::error(PTPResponseCode::invalidParameter);
    }
    // The 64-bit form takes its offset from params 1 and 2 and its byte limit from param 3; the
    // 32-bit form takes them from params 1 and 2.
    const std::uint64_t offset = wide ? active.param64(1) : active.param(1);
    const std::uint32_t maxBytes = active.param(wide ? 3 : 2);
    // When a lagging recordedSize is set, reads stop at whichever is smaller. With 500 bytes of
    // content and recordedSize 300, size is 300; offset 400 then gets an empty range with
    // parameter 0, and the same offset without a record gets invalidParameter.
    const std::uint64_t size = std::min<std::uint64_t>(object->content.size(),
                                                       object->recordedSize.value_or(object->content.size()));
    if (offset > size) {
        // A record that lags ends the reads where it says the file ends.
        if (object->recordedSize) {
            return Reply::objectRange(object->handle, offset, 0, {0});
        }
        return Reply::error(PTPResponseCode::invalidParameter);
    }
    // The length is clipped to what is left: with size 300, offset 250 and maxBytes 100, 50 bytes
    // are sent and 50 is returned as the response parameter. It always fits in 32 bits because
    // maxBytes does.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(maxBytes, size - offset));
    return Reply::objectRange(object->handle, offset, length, {length});
}

SimulatedPhone::Reply SimulatedPhone::deleteObjectLocked(const Active& active) {
    const std::uint32_t handle = active.param(0);
    // The all-objects handle is refused, so one call can never delete everything.
    if (handle == 0xFFFFFFFF) {
        return Reply::error(PTPResponseCode::parameterNotSupported);
    }
    // Param 1 is a format filter; any nonzero value is refused.
    if (active.param(1) != 0) {
        return Reply::error(PTPResponseCode::specificationByFormatUnsupported);
    }
    const PhoneObject* object = visibleObjectLocked(handle);
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    // Deletion is checked with allowsDeletion, not isReadOnly, so a storage can refuse one kind of
    // change and allow the other.
    if (!m_store.findStorage(object->storageID)->allowsDeletion()) {
        return Reply::error(PTPResponseCode::storeReadOnly);
    }
    if (object->protectionStatus != 0) {
        return Reply::error(PTPResponseCode::objectWriteProtected);
    }
    // When m_renumbersAfterDelete is nonzero, each deleted file, but no folder, is recorded in
    // m_unnoticedDeletes with its storage, parent, name and that count.
    if (m_renumbersAfterDelete != 0 && !object->isFolder()) {
        m_unnoticedDeletes.push_back(
            {object->storageID, object->parent, object->name, m_renumbersAfterDelete});
    }
    // A folder goes with everything below it, except protected objects and the folders that hold them.
    std::vector<std::uint32_t> subtree = m_store.subtree(handle);
    // For each protected object, the walk climbs from that object to the deleted handle and keeps
    // every step. Deleting F, which holds G, which holds protected P, keeps P, G and F. Duplicates
    // in kept are harmless because it is only searched.
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t each : subtree) {
        if (m_store.find(each)->protectionStatus != 0) {
            for (const PhoneObject* up = m_store.find(each); up != nullptr && up->handle != handle;
                 up = up->parent == 0 ? nullptr : m_store.find(up->parent)) {
                kept.push_back(up->handle);
            }
            kept.push_back(handle);
        }
    }
    if (kept.empty()) {
        // Nothing is protected, so the whole removal is one call on the top handle.
        m_store.remove(handle);
    } else {
        // Children before parents, so that removing a folder never takes a kept object with it.
        std::reverse(subtree.begin(), subtree.end());
        for (const std::uint32_t each : subtree) {
            if (std::find(kept.begin(), kept.end(), each) == kept.end()) {
                m_store.remove(each);
            }
        }
    }
    // Open edits and the pending send are dropped for objects that no longer exist, so later
    // truncate, edit or SendObject calls cannot reach a removed handle.
    std::erase_if(m_edits, [this](std::uint32_t edited) { return m_store.find(edited) == nullptr; });
    if (m_pendingSend && m_store.find(m_pendingSend->handle) == nullptr) {
        m_pendingSend.reset();
    }
    // If anything was kept, the deletion still happened but is reported as partial.
    return kept.empty() ? Reply::ok() : Reply::error(PTPResponseCode::partialDeletion);
}

// Runs after the data phase, so refuseBeforeDataLocked has already checked the storage and the
// parent. A data phase that overflowed the buffer, a dataset that fails to parse and a file name
// the file system cannot hold all give invalidDataset.
SimulatedPhone::Reply SimulatedPhone::sendObjectInfoLocked(Active& active) {
    if (active.bufferOverflowed) {
        return Reply::error(PTPResponseCode::invalidDataset);
    }
    corvane::ObjectInfo info;
    try {
        info = corvane::ObjectInfo::parse(active.buffer);
    } catch (const corvane::PTPError&) {
        return Reply::error(PTPResponseCode::invalidDataset);
    }
    if (!isValidName(info.filename)) {
        return Reply::error(PTPResponseCode::invalidDataset);
    }
    const std::uint32_t storage = active.param(0);
    const std::uint32_t parent = normalisedParent(active.param(1));
    // A name already used under the same parent is refused with generalError.
    if (m_store.childNamed(storage, parent, info.filename)) {
        return Reply::error(PTPResponseCode::generalError);
    }
    // A folder is an association. Folders skip the space check and leave no pending send.
    const bool folder = info.format == corvane::PTPObjectFormat::association;
    const PhoneStorage& target = *m_store.findStorage(storage);
    // A size of sizeUnknown32 announces no size, so only a known size is checked against free
    // space.
    if (!folder && info.compressedSize != corvane::PTPConstants::sizeUnknown32 &&
        info.compressedSize > m_store.freeSpace(target)) {
        return Reply::error(PTPResponseCode::storeFull);
    }
    // The object is created at once with empty content; its data arrives later.
    PhoneObject& object = m_store.create(storage, parent, info.filename, info.format, PhoneContent{});
    // The announced modification date is used if it parses; otherwise the clock's current time is
    // used. The creation date is set to the same value.
    const auto announced = corvane::MTPDate::parse(info.modificationDate);
    object.modified = announced ? announced : std::optional(m_clock.wallNow());
    object.created = object.modified;
    if (!folder) {
        // Only files wait for a SendObject, keyed by the new handle and the announced size.
        m_pendingSend = PendingSend{object.handle, info.compressedSize};
    }
    // The response returns the storage, the parent as the host sent it (0xFFFFFFFF stays
    // 0xFFFFFFFF), and the new handle.
    return Reply::ok({storage, active.param(1), object.handle});
}

SimulatedPhone::Reply SimulatedPhone::sendObjectLocked(Active& active) {
    PhoneObject* object = m_store.find(active.targetHandle);
    // The pending send is cleared whatever the outcome, so a second SendObject needs a new
    // SendObjectInfo.
    m_pendingSend.reset();
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::noValidObjectInfo);
    }
    // The size the phone reports becomes the number of bytes actually received.
    object->reportedSize = object->content.size();
    const PhoneStorage& storage = *m_store.findStorage(object->storageID);
    // When the storage has no freeSpace set and the used bytes now exceed maxCapacity, the new
    // object is removed again and storeFull is returned.
    if (!storage.freeSpace && m_store.usedBytes(storage.id) > storage.maxCapacity) {
        m_store.remove(object->handle);
        return Reply::error(PTPResponseCode::storeFull);
    }
    return Reply::ok();
}

// Params are the object, the target storage and the target parent. Both the source and the target
// storage must be writable, and the object must not be protected.
SimulatedPhone::Reply SimulatedPhone::moveObjectLocked(const Active& active) {
    const PhoneObject* object = visibleObjectLocked(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    const std::uint32_t storage = active.param(1);
    if (!storageVisibleLocked(storage) || !m_store.findStorage(storage)->hasLogicalStorage()) {
        return Reply::error(PTPResponseCode::invalidStorageID);
    }
    if (m_store.findStorage(object->storageID)->isReadOnly() || m_store.findStorage(storage)->isReadOnly()) {
        return Reply::error(PTPResponseCode::storeReadOnly);
    }
    if (object->protectionStatus != 0) {
        return Reply::error(PTPResponseCode::objectWriteProtected);
    }
    const std::uint32_t parent = normalisedParent(active.param(2));
    if (parent != 0) {
        const PhoneObject* folder = visibleObjectLocked(parent);
        if (folder == nullptr || !folder->isFolder() || folder->storageID != storage ||
            m_store.isWithin(parent, object->handle)) {
            return Reply::error(PTPResponseCode::invalidParentObject);
        }
    }
    // A move to where the object already is succeeds before the name check, which would otherwise
    // find the object itself.
    if (object->storageID == storage && object->parent == parent) {
        return Reply::ok();
    }
    if (m_store.childNamed(storage, parent, object->name)) {
        return Reply::error(PTPResponseCode::generalError);
    }
    m_store.move(object->handle, storage, parent);
    return Reply::ok();
}

// The value arrives as a PTP string. refuseBeforeDataLocked has already limited the property to
// the file name or the modification date.
SimulatedPhone::Reply SimulatedPhone::setObjectPropValueLocked(Active& active) {
    if (active.bufferOverflowed) {
        return Reply::error(PTPResponseCode::invalidObjectPropValue);
    }
    std::string newName;
    try {
        corvane::PTPReader reader(active.buffer);
        newName = reader.string();
    } catch (const corvane::PTPError&) {
        return Reply::error(PTPResponseCode::invalidObjectPropValue);
    }
    PhoneObject* object = m_store.find(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    if (active.param(1) == corvane::MTPObjectProperty::dateModified) {
        const auto date = corvane::MTPDate::parse(newName);
        if (!date) {
            return Reply::error(PTPResponseCode::invalidObjectPropValue);
        }
        object->modified = date;
        // Clearing modificationText makes dateTextLocked format the new date instead of a stored
        // text.
        object->modificationText.reset();
        return Reply::ok();
    }
    if (!isValidName(newName)) {
        return Reply::error(PTPResponseCode::invalidObjectPropValue);
    }
    // A clash with the object's own handle is allowed, so renaming an object to its current name
    // succeeds.
    if (const auto other = m_store.childNamed(object->storageID, object->parent, newName);
        other && *other != object->handle) {
        return Reply::error(PTPResponseCode::generalError);
    }
    object->name = std::move(newName);
    return Reply::ok();
}

// Param 3 is the announced length. A mismatch with the bytes received is recorded through
// violationLocked, but the write still succeeds, and the received count is returned.
SimulatedPhone::Reply SimulatedPhone::sendPartialObjectLocked(Active& active) {
    const std::uint32_t announced = active.param(3);
    if (active.received != announced) {
        violationLocked("SendPartialObject announced " + std::to_string(announced) + " bytes and sent " +
                        std::to_string(active.received));
    }
    // A write that reaches the file's end is one the phone's record learns of.
    if (PhoneObject* object = m_store.find(active.param(0));
        object != nullptr && active.param64(1) + active.received >= object->content.size()) {
        object->recordedSize.reset();
    }
    return Reply::ok({static_cast<std::uint32_t>(active.received)});
}

SimulatedPhone::Reply SimulatedPhone::truncateObjectLocked(const Active& active) {
    PhoneObject* object = visibleObjectLocked(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    // Truncation needs an edit opened by BeginEditObject.
    if (std::find(m_edits.begin(), m_edits.end(), object->handle) == m_edits.end()) {
        return Reply::error(PTPResponseCode::generalError);
    }
    // With m_sizeRecordLags set, the size before the first truncation is kept as recordedSize.
    // Growing 100 bytes to 200 then still reads and reports 100 until the record is cleared.
    if (m_sizeRecordLags && !object->recordedSize) {
        object->recordedSize = object->content.size();
    }
    object->content.resize(active.param64(1));
    return Reply::ok();
}

SimulatedPhone::Reply SimulatedPhone::beginEditObjectLocked(const Active& active) {
    const PhoneObject* object = visibleObjectLocked(active.param(0));
    if (object == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    if (object->isFolder()) {
        return Reply::error(PTPResponseCode::invalidParameter);
    }
    if (m_store.findStorage(object->storageID)->isReadOnly()) {
        return Reply::error(PTPResponseCode::storeReadOnly);
    }
    if (object->protectionStatus != 0) {
        return Reply::error(PTPResponseCode::objectWriteProtected);
    }
    // Only one open edit is allowed per object; a second begin is refused.
    if (std::find(m_edits.begin(), m_edits.end(), object->handle) != m_edits.end()) {
        return Reply::error(PTPResponseCode::generalError);
    }
    m_edits.push_back(object->handle);
    return Reply::ok();
}

// The object must be visible and have an open edit; endEditLocked then commits it.
SimulatedPhone::Reply SimulatedPhone::endEditObjectLocked(const Active& active) {
    const std::uint32_t handle = active.param(0);
    if (visibleObjectLocked(handle) == nullptr) {
        return Reply::error(PTPResponseCode::invalidObjectHandle);
    }
    if (std::find(m_edits.begin(), m_edits.end(), handle) == m_edits.end()) {
        return Reply::error(PTPResponseCode::generalError);
    }
    endEditLocked(handle);
    return Reply::ok();
}

// Closes the edit even if the object is gone. When the object exists, its reported size becomes
// the content size and its modified date becomes now, and any stored date text is dropped.
void SimulatedPhone::endEditLocked(std::uint32_t handle) {
    std::erase(m_edits, handle);
    if (PhoneObject* object = m_store.find(handle)) {
        // The phone's database learns the new size and date when the edit is committed.
        object->reportedSize = object->content.size();
        object->modified = m_clock.wallNow();
        object->modificationText.reset();
    }
}

void SimulatedPhone::endAllEditsLocked() {
    // Iterates over a copy because endEditLocked erases from m_edits.
    const std::vector<std::uint32_t> edits = m_edits;
    for (const std::uint32_t handle : edits) {
        endEditLocked(handle);
    }
}

} // namespace simulation
