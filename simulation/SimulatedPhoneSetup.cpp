// The test's side of the phone: settings, building and reading back the tree, faults, gates and the log.

#include "simulation/SimulatedPhone.h"

#include "Corvane/wire/PTPConstants.h"
#include "platform/foundation/SHA256.h"
#include "simulation/SimulatedPhoneState.h"

#include <algorithm>
#include <stdexcept>

namespace simulation {

using corvane::PTPOperation;

namespace {

// Gives a test control over the simulated phone and a view into it: settings, storages, building
// and renaming the object tree, reading objects back, fault and gate scheduling, and the
// transaction log. Each method that reads or changes the phone's state does so under
// m_sync->mutex, so none of them interleaves with a transaction being answered; the helpers ending
// in Locked expect that lock to be held already. Tree building checks the storage and parent it is
// given, and readers check the handle; both throw std::invalid_argument before changing anything.
// Handles given by the test may use root for the top level, and normalisedParent turns that into
// the store's 0.
std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    // Splits on '/' and drops empty components, so "/a//b/" gives a and b, while an empty or
    // all-slash path gives none.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto component = path.substr(0, slash);
        if (!component.empty()) {
            components.push_back(component);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return components;
}

std::uint32_t normalisedParent(std::uint32_t parent) {
    // Maps the public root constant onto the 0 the store uses for top level; any other handle
    // passes through unchanged.
    return parent == SimulatedPhone::root ? 0 : parent;
}

// The largest object, 1 GiB, that contents() reads whole into one vector.
constexpr std::uint64_t maxWholeContents = 1ull << 30;

} // namespace

std::vector<std::uint16_t> PhoneDeviceInfo::defaultOperations() {
    // Lists the operation codes a default phone reports, as raw values in this fixed order,
    // Android extensions included.
    std::vector<std::uint16_t> operations;
    for (const PTPOperation operation : {PTPOperation::getDeviceInfo,
                                         PTPOperation::openSession,
                                         PTPOperation::closeSession,
                                         PTPOperation::getStorageIDs,
                                         PTPOperation::getStorageInfo,
                                         PTPOperation::getObjectHandles,
                                         PTPOperation::getObjectInfo,
                                         PTPOperation::getObject,
                                         PTPOperation::deleteObject,
                                         PTPOperation::sendObjectInfo,
                                         PTPOperation::sendObject,
                                         PTPOperation::getDevicePropDesc,
                                         PTPOperation::getDevicePropValue,
                                         PTPOperation::moveObject,
                                         PTPOperation::getPartialObject,
                                         PTPOperation::getObjectPropsSupported,
                                         PTPOperation::getObjectPropValue,
                                         PTPOperation::setObjectPropValue,
                                         PTPOperation::getObjectPropDesc,
                                         PTPOperation::getObjectPropList,
                                         PTPOperation::androidGetPartialObject64,
                                         PTPOperation::androidSendPartialObject,
                                         PTPOperation::androidTruncateObject,
                                         PTPOperation::androidBeginEditObject,
                                         PTPOperation::androidEndEditObject}) {
        operations.push_back(corvane::rawValue(operation));
    }
    return operations;
}

// Settings.

PhoneDeviceInfo SimulatedPhone::deviceInfo() const {
    std::lock_guard lock(m_sync->mutex);
    return m_info;
}

void SimulatedPhone::setDeviceInfo(PhoneDeviceInfo info) {
    std::lock_guard lock(m_sync->mutex);
    m_info = std::move(info);
}

void SimulatedPhone::setOperationSupported(PTPOperation operation, bool supported) {
    std::lock_guard lock(m_sync->mutex);
    auto& operations = m_info.operations;
    // Erasing first keeps a code from appearing twice, and a code that is supported again moves to
    // the end of the list.
    std::erase(operations, code(operation));
    if (supported) {
        operations.push_back(code(operation));
    }
}

void SimulatedPhone::setBattery(PhoneBattery battery) {
    std::lock_guard lock(m_sync->mutex);
    m_battery = std::move(battery);
}

void SimulatedPhone::setBatteryLevel(std::int64_t level) {
    std::lock_guard lock(m_sync->mutex);
    m_battery.current = level;
}

void SimulatedPhone::setAccessGranted(bool granted) {
    std::lock_guard lock(m_sync->mutex);
    m_accessGranted = granted;
}

void SimulatedPhone::setPropListDepthSupported(bool supported) {
    std::lock_guard lock(m_sync->mutex);
    m_propListDepthSupported = supported;
}

void SimulatedPhone::setLargeSizeInObjectInfo(LargeSizeInObjectInfo rule) {
    std::lock_guard lock(m_sync->mutex);
    m_largeSizeInObjectInfo = rule;
}

void SimulatedPhone::setSendObjectRule(SendObjectRule rule) {
    std::lock_guard lock(m_sync->mutex);
    m_sendObjectRule = rule;
}

void SimulatedPhone::setKeepsPartialObjects(bool keeps) {
    std::lock_guard lock(m_sync->mutex);
    m_keepsPartialObjects = keeps;
}

void SimulatedPhone::setSizeRecordLags(bool lags) {
    std::lock_guard lock(m_sync->mutex);
    m_sizeRecordLags = lags;
}

void SimulatedPhone::setRenumbersAfterDelete(std::uint32_t transactions) {
    std::lock_guard lock(m_sync->mutex);
    m_renumbersAfterDelete = transactions;
}

void SimulatedPhone::setModificationDatesSettable(bool settable) {
    std::lock_guard lock(m_sync->mutex);
    m_modificationDatesSettable = settable;
}

void SimulatedPhone::setPacketSize(std::size_t packetSize) {
    // Only the 64-byte full-speed and 512-byte high-speed USB bulk sizes are accepted. The check
    // runs before the lock is taken, so a bad value throws and leaves the setting unchanged.
    if (packetSize != 64 && packetSize != 512) {
        throw std::invalid_argument("a bulk endpoint's packet size is 64 or 512 bytes");
    }
    std::lock_guard lock(m_sync->mutex);
    m_packetSize = packetSize;
}

std::size_t SimulatedPhone::packetSize() const {
    std::lock_guard lock(m_sync->mutex);
    return m_packetSize;
}

void SimulatedPhone::setLink(PhoneLink link) {
    std::lock_guard lock(m_sync->mutex);
    m_link = link;
}

// Storages.

std::uint32_t SimulatedPhone::addStorage(PhoneStorage storage) {
    std::lock_guard lock(m_sync->mutex);
    return m_store.addStorage(std::move(storage)).id;
}

void SimulatedPhone::removeStorage(std::uint32_t id) {
    std::lock_guard lock(m_sync->mutex);
    m_store.removeStorage(id);
    // Once the storage is gone, any edit marks and any pending send whose objects went with it are
    // dropped, so neither names a missing handle.
    std::erase_if(m_edits, [this](std::uint32_t handle) { return m_store.find(handle) == nullptr; });
    if (m_pendingSend && m_store.find(m_pendingSend->handle) == nullptr) {
        m_pendingSend.reset();
    }
}

void SimulatedPhone::updateStorage(std::uint32_t id, const std::function<void(PhoneStorage&)>& change) {
    std::lock_guard lock(m_sync->mutex);
    PhoneStorage* storage = m_store.findStorage(id);
    if (storage == nullptr) {
        throw std::invalid_argument("the phone has no storage with this ID");
    }
    // The callback runs under the lock, and the ID is written back afterwards, so a callback
    // cannot move the storage to another ID.
    change(*storage);
    storage->id = id;
}

std::vector<PhoneStorage> SimulatedPhone::storages() const {
    std::lock_guard lock(m_sync->mutex);
    return m_store.storages();
}

// Building the tree.

std::uint32_t SimulatedPhone::addObjectLocked(std::uint32_t storage, std::uint32_t parent,
                                              std::string_view name, std::uint16_t format,
                                              PhoneContent content, const PhoneObjectOptions& options) {
    // The storage must exist and have logical storage, and a parent other than root must be a
    // folder on that same storage. Otherwise std::invalid_argument is thrown and nothing is
    // created.
    const PhoneStorage* target = m_store.findStorage(storage);
    if (target == nullptr || !target->hasLogicalStorage()) {
        throw std::invalid_argument("the phone has no storage with this ID that can hold objects");
    }
    parent = normalisedParent(parent);
    if (parent != 0) {
        const PhoneObject* folder = m_store.find(parent);
        if (folder == nullptr || !folder->isFolder() || folder->storageID != storage) {
            throw std::invalid_argument("the parent is not a folder on this storage");
        }
    }
    PhoneObject& object = m_store.create(storage, parent, std::string(name), format, std::move(content));
    object.protectionStatus = options.protectionStatus;
    object.modified = options.modified;
    object.created = options.created;
    return object.handle;
}

std::uint32_t SimulatedPhone::addFolder(std::uint32_t storage, std::uint32_t parent, std::string_view name,
                                        PhoneObjectOptions options) {
    std::lock_guard lock(m_sync->mutex);
    // A format of 0 means none was given, so folders default to association and files, below, to
    // undefined.
    const std::uint16_t format = options.format != 0 ? options.format : corvane::PTPObjectFormat::association;
    return addObjectLocked(storage, parent, name, format, PhoneContent{}, options);
}

// Walks the path the way mkdir -p does: components that exist are reused by name and missing ones
// are created as association folders. A path with no components returns root.
std::uint32_t SimulatedPhone::addFolders(std::uint32_t storage, std::string_view path) {
    std::lock_guard lock(m_sync->mutex);
    std::uint32_t parent = 0;
    for (const std::string_view component : pathComponents(path)) {
        const auto existing = m_store.childNamed(storage, parent, component);
        parent = existing ? *existing
                          : addObjectLocked(storage, parent, component, corvane::PTPObjectFormat::association,
                                            PhoneContent{}, {});
    }
    return parent == 0 ? root : parent;
}

std::uint32_t SimulatedPhone::addFile(std::uint32_t storage, std::uint32_t parent, std::string_view name,
                                      std::span<const std::byte> contents, PhoneObjectOptions options) {
    std::lock_guard lock(m_sync->mutex);
    const std::uint16_t format = options.format != 0 ? options.format : corvane::PTPObjectFormat::undefined;
    return addObjectLocked(storage, parent, name, format, PhoneContent::fromBytes(contents), options);
}

std::uint32_t SimulatedPhone::addFile(std::uint32_t storage, std::uint32_t parent, std::string_view name,
                                      std::string_view contents, PhoneObjectOptions options) {
    // Reads the text as raw bytes, without a terminator.
    return addFile(storage, parent, name, std::as_bytes(std::span(contents.data(), contents.size())),
                   std::move(options));
}

std::uint32_t SimulatedPhone::addGeneratedFile(std::uint32_t storage, std::uint32_t parent,
                                               std::string_view name, std::uint64_t size,
                                               PhoneObjectOptions options) {
    std::lock_guard lock(m_sync->mutex);
    const std::uint16_t format = options.format != 0 ? options.format : corvane::PTPObjectFormat::undefined;
    // The object is created empty first so that its handle exists. It then gets generated content
    // keyed by that handle, and a reported size equal to the real one.
    const std::uint32_t handle = addObjectLocked(storage, parent, name, format, PhoneContent{}, options);
    PhoneObject& object = *m_store.find(handle);
    object.content = PhoneContent::generated(handle, size);
    object.reportedSize = size;
    return handle;
}

std::vector<std::byte> SimulatedPhone::generatedBytes(std::uint32_t handle, std::uint64_t offset,
                                                      std::size_t length) {
    // Takes no lock, because it works from its arguments alone, so a test can compute what a
    // generated file should hold.
    return PhoneContent::generate(handle, offset, length);
}

void SimulatedPhone::removeObject(std::uint32_t handle) {
    std::lock_guard lock(m_sync->mutex);
    // An unknown handle throws before anything changes. Afterwards an edit mark is dropped for any
    // handle the store no longer finds.
    requireObjectLocked(handle);
    m_store.remove(handle);
    std::erase_if(m_edits, [this](std::uint32_t edited) { return m_store.find(edited) == nullptr; });
}

void SimulatedPhone::renameObject(std::uint32_t handle, std::string_view name) {
    std::lock_guard lock(m_sync->mutex);
    requireObjectLocked(handle);
    m_store.rename(handle, std::string(name));
}

std::uint32_t SimulatedPhone::renumberObject(std::uint32_t handle) {
    std::lock_guard lock(m_sync->mutex);
    requireObjectLocked(handle);
    // The edit mark goes with the old handle. The new handle, chosen by the store, is returned.
    std::erase(m_edits, handle);
    return m_store.renumber(handle);
}

void SimulatedPhone::setProtectionStatus(std::uint32_t handle, std::uint16_t status) {
    std::lock_guard lock(m_sync->mutex);
    requireObjectLocked(handle);
    m_store.find(handle)->protectionStatus = status;
}

void SimulatedPhone::setModified(std::uint32_t handle, std::optional<platform::Clock::WallTime> modified) {
    std::lock_guard lock(m_sync->mutex);
    requireObjectLocked(handle);
    m_store.find(handle)->modified = modified;
}

void SimulatedPhone::setModificationText(std::uint32_t handle, std::string text) {
    std::lock_guard lock(m_sync->mutex);
    requireObjectLocked(handle);
    m_store.find(handle)->modificationText = std::move(text);
}

// Reading the tree back.

const PhoneObject& SimulatedPhone::requireObjectLocked(std::uint32_t handle) const {
    const PhoneObject* object = m_store.find(handle);
    if (object == nullptr) {
        throw std::invalid_argument("the phone has no object with handle " + std::to_string(handle));
    }
    return *object;
}

PhoneObjectRecord SimulatedPhone::recordLocked(const PhoneObject& object) const {
    PhoneObjectRecord record;
    record.handle = object.handle;
    record.storageID = object.storageID;
    record.parent = object.parent;
    record.name = object.name;
    record.format = object.format;
    record.protectionStatus = object.protectionStatus;
    // size is the content's real size and reportedSize is the size the phone claims; generated
    // files set the two alike.
    record.size = object.content.size();
    record.reportedSize = object.reportedSize;
    record.modified = object.modified;
    record.isFolder = object.isFolder();
    // inEdit comes from a linear search of m_edits.
    record.inEdit = std::find(m_edits.begin(), m_edits.end(), object.handle) != m_edits.end();
    return record;
}

std::optional<PhoneObjectRecord> SimulatedPhone::object(std::uint32_t handle) const {
    std::lock_guard lock(m_sync->mutex);
    const PhoneObject* object = m_store.find(handle);
    return object ? std::optional(recordLocked(*object)) : std::nullopt;
}

std::vector<PhoneObjectRecord> SimulatedPhone::children(std::uint32_t storage, std::uint32_t parent) const {
    std::lock_guard lock(m_sync->mutex);
    std::vector<PhoneObjectRecord> records;
    for (const std::uint32_t handle : m_store.children(storage, normalisedParent(parent))) {
        records.push_back(recordLocked(*m_store.find(handle)));
    }
    return records;
}

std::optional<std::uint32_t> SimulatedPhone::find(std::uint32_t storage, std::string_view path) const {
    std::lock_guard lock(m_sync->mutex);
    std::uint32_t parent = 0;
    // Walks one component at a time from top level, and any missing component gives nullopt. A
    // path with no components also gives nullopt, because root is not an object.
    for (const std::string_view component : pathComponents(path)) {
        const auto child = m_store.childNamed(storage, parent, component);
        if (!child) {
            return std::nullopt;
        }
        parent = *child;
    }
    return parent == 0 ? std::nullopt : std::optional(parent);
}

std::vector<std::byte> SimulatedPhone::contents(std::uint32_t handle) const {
    std::lock_guard lock(m_sync->mutex);
    const PhoneObject& object = requireObjectLocked(handle);
    // Larger objects throw std::length_error rather than being read into one vector.
    if (object.content.size() > maxWholeContents) {
        throw std::length_error("the object is too large to read whole; read a range");
    }
    return object.content.read(0, static_cast<std::size_t>(object.content.size()));
}

std::vector<std::byte> SimulatedPhone::contents(std::uint32_t handle, std::uint64_t offset,
                                                std::size_t length) const {
    std::lock_guard lock(m_sync->mutex);
    return requireObjectLocked(handle).content.read(offset, length);
}

std::string SimulatedPhone::contentsText(std::uint32_t handle) const {
    const auto bytes = contents(handle);
    // Copies the bytes unchanged, including any zero bytes.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string SimulatedPhone::sha256(std::uint32_t handle) const {
    // Hashes the whole contents, so the cap in contents() applies here too. The digest is written
    // as lowercase hex, two digits per byte with the high nibble first.
    const auto digest = platform::SHA256::hash(contents(handle));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

std::size_t SimulatedPhone::storedBytes(std::uint32_t handle) const {
    std::lock_guard lock(m_sync->mutex);
    return requireObjectLocked(handle).content.storedBytes();
}

std::string SimulatedPhone::tree(std::uint32_t storage) const {
    std::lock_guard lock(m_sync->mutex);
    std::string text;
    // A generic lambda that passes itself in to recurse. Children are listed in the store's order:
    // a folder as its path with a trailing slash, followed by its contents, and a file as its path
    // and real content size. For example, folder DCIM holding a 10-byte a.jpg gives "DCIM/" and
    // then "DCIM/a.jpg 10".
    const auto walk = [&](const auto& self, std::uint32_t parent, const std::string& prefix) -> void {
        for (const std::uint32_t handle : m_store.children(storage, parent)) {
            const PhoneObject& object = *m_store.find(handle);
            if (object.isFolder()) {
                text += prefix + object.name + "/\n";
                self(self, handle, prefix + object.name + "/");
            } else {
                text += prefix + object.name + " " + std::to_string(object.content.size()) + "\n";
            }
        }
    };
    walk(walk, 0, "");
    return text;
}

// Faults and gates.

void SimulatedPhone::injectFault(PTPOperation operation, PhoneFault fault, std::uint32_t onCall,
                                 std::uint32_t times) {
    std::lock_guard lock(m_sync->mutex);
    // A fault scheduled zero times is not stored at all.
    if (times == 0) {
        return;
    }
    // An onCall of 0 is stored as 1.
    m_faults.push_back(ScheduledFault{code(operation), std::move(fault), onCall == 0 ? 1 : onCall, times});
}

void SimulatedPhone::clearFaults() {
    std::lock_guard lock(m_sync->mutex);
    m_faults.clear();
    // Pending reset failures are cancelled along with the faults.
    m_failingResets = 0;
}

void SimulatedPhone::failResets(std::uint32_t count) {
    std::lock_guard lock(m_sync->mutex);
    m_failingResets = count;
}

std::shared_ptr<PhoneGate> SimulatedPhone::addGate(PTPOperation operation, std::uint32_t onCall) {
    // The gate shares m_sync with the phone. It is built before the lock is taken, then kept in
    // m_gates and also handed to the caller.
    auto gate = std::make_shared<PhoneGate>(m_sync, code(operation), onCall);
    std::lock_guard lock(m_sync->mutex);
    m_gates.push_back(gate);
    return gate;
}

// The log.

std::vector<PhoneTransaction> SimulatedPhone::transactions() const {
    std::lock_guard lock(m_sync->mutex);
    return m_log;
}

std::vector<std::uint16_t> SimulatedPhone::operations() const {
    std::lock_guard lock(m_sync->mutex);
    std::vector<std::uint16_t> codes;
    for (const PhoneTransaction& entry : m_log) {
        codes.push_back(entry.operation);
    }
    return codes;
}

std::size_t SimulatedPhone::count(PTPOperation operation) const {
    std::lock_guard lock(m_sync->mutex);
    return static_cast<std::size_t>(
        std::count_if(m_log.begin(), m_log.end(), [operation](const PhoneTransaction& entry) {
            // Compares each entry's raw operation code with the code of the operation asked about.
            return entry.operation == code(operation);
        }));
}

std::vector<std::string> SimulatedPhone::violations() const {
    std::lock_guard lock(m_sync->mutex);
    return m_violations;
}

std::size_t SimulatedPhone::resetCount() const {
    std::lock_guard lock(m_sync->mutex);
    return m_resets;
}

void SimulatedPhone::clearLog() {
    std::lock_guard lock(m_sync->mutex);
    // Entries are numbered for good: a transaction under way keeps writing to its own, now off the log.
    m_logBase += m_log.size();
    m_log.clear();
    // Violations and the reset count are cleared along with the entries.
    m_violations.clear();
    m_resets = 0;
}

bool SimulatedPhone::isSessionOpen() const {
    std::lock_guard lock(m_sync->mutex);
    return m_sessionOpen;
}

std::vector<std::uint32_t> SimulatedPhone::objectsInEdit() const {
    std::lock_guard lock(m_sync->mutex);
    return m_edits;
}

bool SimulatedPhone::isAttached() const {
    std::lock_guard lock(m_sync->mutex);
    return m_attached;
}

} // namespace simulation
