// The device's events: what each one makes stale in the caches.

#include "Corvane/filesystem/MTPFileSystem.h"

#include "Corvane/device/MTPDevice.h"
#include "Corvane/wire/PTPError.h"
#include "Corvane/wire/PTPEventCode.h"
#include "Corvane/wire/PTPResponseCode.h"

#include <algorithm>

namespace corvane {

namespace {

/// The folder whose cached listing holds the handle, if one does.
template <typename Folders>
std::optional<MTPFileSystem::DirectoryKey> folderListing(const Folders& folders, std::uint32_t handle) {
    for (const auto& [key, cached] : folders) {
        if (std::ranges::any_of(cached.listing,
                                [&](const MTPObject& object) { return object.handle() == handle; })) {
            return key;
        }
    }
    return std::nullopt;
}

} // namespace

MTPFileSystem::ChangedByEvent MTPFileSystem::forgetChanged(const PTPContainer& event) {
    ChangedByEvent changed;
    const auto parameters = event.params();
    const std::uint32_t handle = parameters.empty() ? 0 : parameters.front();
    switch (static_cast<PTPEventCode>(event.code())) {
    case PTPEventCode::objectAdded: {
        // A new object is in no listing yet: only its record says which folder it joined.
        std::optional<MTPObject> record =
            m_state.withLock([&](const State& state) -> std::optional<MTPObject> {
                const auto found = state.objects.find(handle);
                return found == state.objects.end() ? std::nullopt : std::optional(found->second);
            });
        if (!record) {
            try {
                record = m_device->hold()->object(handle);
            } catch (const PTPError& error) {
                // Gone again before it could be asked about: it changed nothing that is listed.
                if (error.kind() == PTPError::Kind::responseError &&
                    error.code() == rawValue(PTPResponseCode::invalidObjectHandle)) {
                    return changed;
                }
                throw;
            }
        }
        const DirectoryKey key = folderKeyOf(*record);
        folderChanged(key);
        changed.folders.push_back(key);
        return changed;
    }
    case PTPEventCode::objectRemoved:
    case PTPEventCode::objectInfoChanged:
    case PTPEventCode::objectPropChanged: {
        const bool removed = static_cast<PTPEventCode>(event.code()) == PTPEventCode::objectRemoved;
        m_state.withLock([&](State& state) {
            const auto found = state.objects.find(handle);
            std::optional<DirectoryKey> key;
            if (found != state.objects.end()) {
                const MTPObject record = found->second;
                key = folderKeyOf(record);
                if (removed) {
                    // A folder takes everything below it along.
                    invalidateIn(state, record);
                    if (record.isDirectory()) {
                        changed.folders.push_back({record.storageID(), record.handle()});
                    }
                } else {
                    // A folder's new name or dates leave what lies below it as it was.
                    state.objects.erase(found);
                    dropFolder(state, *key);
                    ++state.generation;
                }
            } else if ((key = folderListing(state.folders, handle))) {
                dropFolder(state, *key);
                ++state.generation;
            }
            if (key) {
                changed.folders.insert(changed.folders.begin(), *key);
            }
        });
        return changed;
    }
    case PTPEventCode::storeAdded:
    case PTPEventCode::storeRemoved:
    case PTPEventCode::storageInfoChanged:
        refreshStorages();
        changed.storages = true;
        return changed;
    default:
        return changed;
    }
}

bool MTPFileSystem::followsEvents() const {
    return m_events->following.load();
}

void MTPFileSystem::setEventObserver(std::function<void(const ChangedByEvent&)> observer) {
    const std::lock_guard guard(m_events->lock);
    m_events->observer = std::move(observer);
}

void MTPFileSystem::followEvents() {
    const auto info = deviceInfo();
    const auto lists = [&](PTPEventCode code) {
        return info && info->eventsSupported.contains(rawValue(code));
    };
    // Without both, a listing could not be trusted to stay true until an event says otherwise.
    if (!lists(PTPEventCode::objectAdded) || !lists(PTPEventCode::objectRemoved)) {
        return;
    }
    {
        const std::lock_guard guard(m_events->lock);
        m_events->fileSystem = this;
        m_events->following = true;
    }
    const std::weak_ptr<EventSink> sink = m_events;
    m_device->readEvents(
        [sink](const PTPContainer& event) {
            const auto events = sink.lock();
            if (!events) {
                return;
            }
            ChangedByEvent changed;
            std::function<void(const ChangedByEvent&)> observer;
            {
                const std::lock_guard guard(events->lock);
                if (events->fileSystem == nullptr) {
                    return;
                }
                try {
                    changed = events->fileSystem->forgetChanged(event);
                } catch (...) {
                    // What the event concerns could not be learned: nothing cached can be trusted now.
                    events->fileSystem->invalidateAll();
                    changed.storages = true;
                }
                observer = events->observer;
            }
            // Told without the lock: the observer may be what keeps this file system alive, and its end
            // takes the lock.
            if (observer) {
                observer(changed);
            }
        },
        [sink] {
            // From now on the listings age again, as on a device that announces nothing.
            if (const auto events = sink.lock()) {
                events->following = false;
            }
        });
}

} // namespace corvane
