// Finding items: the children of a folder, one child by name, lookup, and FSKit letting go of items.
#include "FileSystemExtension/AndroidVolume.h"

#include "Corvane/wire/PTPError.h"
#include "FileSystemExtension/ErrorMapping.h"
#include "FileSystemExtension/VolumeOperationSupport.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace tandalo {

namespace {

// Copies the item's kind out under the lock, so callers can use it after the lock is released.
AndroidItem::Kind kindOf(AndroidVolume& volume, const AndroidItem& item) {
    return volume.withLock([&](AndroidVolume::Tables& tables) { return item.state(tables.lock).kind; });
}

} // namespace

// Every age cap on listings passes through here. It returns the lifetime unchanged, so listings
// age whether or not the device sends events.
platform::Clock::Duration AndroidVolume::listingLimit(platform::Clock::Duration lifetime) const {
    // Listings age on devices whose events are read too: some list events in their device info and send
    // none (a responder whose folder watching is off), and an event can be lost with a failed read.
    return lifetime;
}

// Each call marks a folder opening. A gap of at least workPause since the previous opening starts
// a new working spell. The age allowed is the larger of the listing lifetime and how long the
// spell has lasted. Example: with a 5 s lifetime and openings every second for 40 s, a reopened
// folder reuses a listing up to 40 s old; after a pause, the allowance drops back to 5 s. Values
// are raw tick counts of the clock's duration.
platform::Clock::Duration AndroidVolume::reopenedListingLimit() const {
    const auto now = clock().now().time_since_epoch().count();
    const auto last = m_lastOpened.exchange(now);
    if (now - last >= platform::Clock::Duration(workPause).count()) {
        m_workSince.store(now);
    }
    const platform::Clock::Duration working(now - m_workSince.load());
    return std::max(listingLimit(listingLifetime), working);
}

// Sets the oldest a cached listing may be and still count a name it lacks as absent. While
// something was created in this folder within missingNameLifetime, a listing of any age counts.
// Otherwise only one no older than listingLimit(missingNameLifetime) counts.
platform::Clock::Duration AndroidVolume::missingNameLimit(const AndroidItem& folder) {
    const auto now = clock().now();
    const bool creating = withLock([&](Tables& tables) {
        const auto found = tables.createdIn.find(folder.id());
        return found != tables.createdIn.end() && now - found->second <= missingNameLifetime;
    });
    return creating ? platform::Clock::Duration::max() : listingLimit(missingNameLifetime);
}

// Pruning entries older than missingNameLifetime keeps createdIn from growing. insert_or_assign
// moves a folder's time forward on each further create.
void AndroidVolume::noteCreating(const AndroidItem& folder) {
    const auto now = clock().now();
    withLock([&](Tables& tables) {
        std::erase_if(tables.createdIn,
                      [&](const auto& entry) { return now - entry.second > missingNameLifetime; });
        tables.createdIn.insert_or_assign(folder.id(), now);
    });
}

// A folder key with the root parent maps to its storage's identifier; any other maps to the parent
// object's identifier. Only folders whose listing was shown before are listed again, and
// noticeListing reports what changed. A failure is logged and the loop goes on to the next folder.
void AndroidVolume::deviceChanged(const corvane::MTPFileSystem::ChangedByEvent& changed) {
    for (const auto& key : changed.folders) {
        const auto id = key.parent == corvane::MTPFileSystem::rootParent
                            ? (AndroidItem::storageIdentifierBit | key.storage)
                            : (AndroidItem::objectIdentifierBit | key.parent);
        // The host keeps nothing of a folder it was never shown: that one is listed when it is opened.
        const auto folder = withLock([&](Tables& tables) -> std::shared_ptr<AndroidItem> {
            const auto found = tables.items.find(id);
            return found == tables.items.end() || !tables.seenListings.contains(id) ? nullptr : found->second;
        });
        if (!folder) {
            continue;
        }
        try {
            noticeListing(*folder, fs().list(key.storage, key.parent));
        } catch (const std::exception& error) {
            m_log.error("listing a folder again after the device's event failed: %{public}s", error.what());
        }
    }
    // A change of storages can alter the root's children and the free space, so both are reported.
    if (changed.storages) {
        itemChanged(*m_root);
        spaceChanged();
    }
}

// The root has no device folder, so its children are the storages. Any other folder is listed no
// older than maxAge and filtered through listedChildren.
std::vector<AndroidVolume::FolderChild> AndroidVolume::children(const AndroidItem& folder,
                                                                platform::Clock::Duration maxAge) {
    const auto kind = kindOf(*this, folder);
    const auto place = deviceFolder(kind);
    if (!place) {
        return storageChildren();
    }
    return listedChildren(folder, fs().list(place->storage, place->parent, maxAge));
}

// Returns nullopt when the device would have to be asked: the folder has no listing, it is older
// than maxAge, or the cache no longer holds it. The root is answered from the storages.
std::optional<std::vector<AndroidVolume::FolderChild>>
AndroidVolume::cachedChildren(const AndroidItem& folder, platform::Clock::Duration maxAge) {
    const auto kind = kindOf(*this, folder);
    const auto place = deviceFolder(kind);
    if (!place) {
        return storageChildren();
    }
    if (const auto age = fs().listingAge(place->storage, place->parent); !age || *age > maxAge) {
        return std::nullopt;
    }
    auto listing = fs().cachedListing(place->storage, place->parent);
    if (!listing) {
        return std::nullopt;
    }
    return listedChildren(folder, *listing);
}

std::vector<AndroidVolume::FolderChild> AndroidVolume::storageChildren() const {
    std::vector<FolderChild> found;
    for (const auto& storage : fs().storages()) {
        found.push_back({AndroidItem::Kind::storage(storage), fs().storageName(storage)});
    }
    return found;
}

// Reports changes against the previous listing first, then drops device objects that in-memory
// items stand for: same name, or the handle an in-memory file was already sent to. This way a
// folder never shows one file twice.
std::vector<AndroidVolume::FolderChild>
AndroidVolume::listedChildren(const AndroidItem& folder, const corvane::DirectoryListing& listing) {
    noticeListing(folder, listing);
    struct Shadowing {
        std::set<std::string, std::less<>> names;
        /// The objects of new files that are not whole yet: they stand in the folder under their own name.
        std::set<std::uint32_t> handles;
    };
    const auto shadowing = withLock([&](Tables& tables) {
        Shadowing found;
        if (const auto inMemory = tables.ephemeral.find(folder.id()); inMemory != tables.ephemeral.end()) {
            for (const auto& [name, item] : inMemory->second) {
                found.names.insert(name);
                // A sent item's object handle is read through its own state under the same lock,
                // so it matches the tables at this instant.
                if (const auto& sent = item->state(tables.lock).sent) {
                    found.handles.insert(sent->state(tables.lock).kind.object()->handle());
                }
            }
        }
        return found;
    });
    std::vector<FolderChild> found;
    found.reserve(listing.size());
    for (const auto& object : listing) {
        // Metadata that another computer left on the device stays out of sight: Finder would take it for
        // its own and read or overwrite it.
        if (isEphemeralName(object.name()) || shadowing.names.contains(object.name()) ||
            shadowing.handles.contains(object.handle())) {
            continue;
        }
        found.push_back({AndroidItem::Kind::object(object), object.name()});
    }
    return found;
}

// At the root, the name is matched exactly against the storages' names. Elsewhere, metadata names
// never come from the device. maxAgeOnMiss bounds how old a listing may be to answer that the name
// is absent. Whatever listing the look-up left cached is then compared, so changes it brought in
// are reported.
std::shared_ptr<AndroidItem> AndroidVolume::deviceChild(const std::string& name, const AndroidItem& folder,
                                                        platform::Clock::Duration maxAgeOnMiss) {
    const auto kind = kindOf(*this, folder);
    if (kind.isRoot()) {
        for (auto& child : children(folder)) {
            if (child.name == name) {
                return item(std::move(child.kind), child.name, folder);
            }
        }
        return nullptr;
    }
    const auto place = deviceFolder(kind);
    if (isEphemeralName(name)) {
        return nullptr;
    }
    const auto object = fs().child(place->storage, place->parent, name, maxAgeOnMiss);
    if (const auto listing = fs().cachedListing(place->storage, place->parent)) {
        noticeListing(folder, *listing);
    }
    if (!object) {
        return nullptr;
    }
    return item(AndroidItem::Kind::object(*object), object->name(), folder);
}

namespace {

// Only name, size and modification time count as a change; other fields of the record are ignored.
bool recordDiffers(const corvane::MTPObject& before, const corvane::MTPObject& after) {
    return before.name() != after.name() || before.size() != after.size() ||
           before.modified() != after.modified();
}

} // namespace

// The first listing seen for a folder is only stored, and an identical snapshot reports nothing.
// Otherwise old and new are matched by handle. A handle that is gone or renamed reports its old
// name. A handle that is gone or has a changed record reports its interned item. New handles
// report nothing here. Notifications go out after the lock is released.
void AndroidVolume::noticeListing(const AndroidItem& folder, const corvane::DirectoryListing& listing) {
    struct Changes {
        std::vector<std::string> names;
        std::vector<std::shared_ptr<AndroidItem>> items;
    };
    const auto changes = withLock([&](Tables& tables) {
        Changes found;
        auto [seen, first] = tables.seenListings.try_emplace(folder.id(), listing);
        if (first || seen->second.isSameSnapshot(listing)) {
            return found;
        }
        // Pointers into the listing argument, which outlives this lambda.
        std::unordered_map<std::uint32_t, const corvane::MTPObject*> now;
        now.reserve(listing.size());
        for (const auto& object : listing) {
            now.emplace(object.handle(), &object);
        }
        for (const auto& before : seen->second) {
            const auto after = now.find(before.handle());
            const bool gone = after == now.end();
            if (gone || after->second->name() != before.name()) {
                found.names.push_back(before.name());
            }
            if (gone || recordDiffers(before, *after->second)) {
                const auto item = tables.items.find(AndroidItem::objectIdentifierBit | before.handle());
                if (item != tables.items.end()) {
                    found.items.push_back(item->second);
                }
            }
        }
        // Stored so the next comparison is made against this listing.
        seen->second = listing;
        return found;
    });
    for (const auto& name : changes.names) {
        nameChanged(folder, name);
    }
    for (const auto& item : changes.items) {
        itemChanged(*item);
    }
}

// Only an invalidObjectHandle error leads to relearning the object by name in its parent and one
// retry with the new record. Any other error, or a failure of the retry, propagates. ENOENT
// results when the name is no longer there.
void AndroidVolume::onObject(AndroidItem& item, const corvane::MTPObject& object,
                             const std::function<void(const corvane::MTPObject&)>& use) {
    try {
        use(object);
        return;
    } catch (const corvane::PTPError& error) {
        if (error.responseCode() != corvane::PTPResponseCode::invalidObjectHandle) {
            throw;
        }
    }
    const auto found = relearn(item, object);
    if (!found) {
        throw posixError(ENOENT);
    }
    log().info("%{public}s has a new handle on the device: %u, was %u", found->name(), found->handle(),
               object.handle());
    use(*found);
}

std::optional<corvane::MTPObject> AndroidVolume::relearn(AndroidItem& item,
                                                         const corvane::MTPObject& object) {
    const auto storage = object.storageID();
    // A parent of 0 means the object sits at the storage's top, which the file system addresses as
    // rootParent.
    const auto parent = object.parent() == 0 ? corvane::MTPFileSystem::rootParent : object.parent();
    auto found = fs().freshChild(storage, parent, object.name());
    const auto folder = withLock([&](Tables& tables) -> std::shared_ptr<AndroidItem> {
        const auto entry = tables.items.find(item.state(tables.lock).parentID);
        return entry == tables.items.end() ? nullptr : entry->second;
    });
    // The fresh look-up may have listed the parent again, so that listing is compared here to
    // report what else changed.
    if (folder) {
        if (const auto listing = fs().cachedListing(storage, parent)) {
            noticeListing(*folder, *listing);
        }
    }
    // A folder now under the old name does not stand for the file item, so it counts as not found.
    if (!found || found->isDirectory()) {
        return std::nullopt;
    }
    withLock([&](Tables& tables) {
        auto& state = item.state(tables.lock);
        state.kind = AndroidItem::Kind::object(*found);
        state.name = found->name();
        // What was fetched of the object under its old handle is of another object, for all we know.
        if (found->handle() != object.handle()) {
            state.readCache.reset();
        }
    });
    return found;
}

// Tells FSKit about an item only when a refetched record differs from the one it had.
void AndroidVolume::noticeRecord(const AndroidItem& item, const corvane::MTPObject& before,
                                 const corvane::MTPObject& after) {
    if (recordDiffers(before, after)) {
        itemChanged(item);
    }
}

// Order matters: in-memory items are tried first, so metadata files and unsent files resolve. A
// metadata name not in memory is then refused without asking the device. Then "." and "..", then a
// cached listing, and last a task that asks the device.
void AndroidVolume::lookupItem(fskit::FSFileName name, std::shared_ptr<fskit::FSItem> directory,
                               fskit::ItemNameReply reply) {
    const auto folder = std::dynamic_pointer_cast<AndroidItem>(directory);
    const auto text = name.string();
    if (!folder || !text) {
        reply(nullptr, std::nullopt, posixError(EINVAL));
        return;
    }
    struct Local {
        std::shared_ptr<fskit::FSItem> item;
        std::string name;
    };
    const auto local = withLock([&](Tables& tables) -> std::optional<Local> {
        // The reply carries the item's stored name, not the name asked for.
        if (auto inMemory = tables.ephemeralChild(*text, folder->id())) {
            auto itemName = inMemory->state(tables.lock).name;
            return Local{std::move(inMemory), std::move(itemName)};
        }
        return std::nullopt;
    });
    if (local) {
        reply(local->item, fskit::FSFileName(local->name), std::nullopt);
        return;
    }
    if (isEphemeralName(*text)) {
        reply(nullptr, std::nullopt, posixError(ENOENT));
        return;
    }
    if (*text == ".") {
        reply(folder, std::move(name), std::nullopt);
        return;
    }
    if (*text == "..") {
        auto parent = withLock([&](Tables& tables) -> std::shared_ptr<AndroidItem> {
            const auto found = tables.items.find(folder->state(tables.lock).parentID);
            return found == tables.items.end() ? nullptr : found->second;
        });
        if (!parent) {
            reply(nullptr, std::nullopt, posixError(ENOENT));
        } else {
            reply(std::move(parent), std::move(name), std::nullopt);
        }
        return;
    }
    // A folder whose listing is cached answers on the calling thread: a task's thread costs more than
    // the look-up itself.
    // A name the listing lacks is answered from it only while the listing is young enough to say that
    // the device lacks it too.
    const auto missAge = missingNameLimit(*folder);
    std::shared_ptr<AndroidItem> cached;
    try {
        if (const auto place = deviceFolder(kindOf(*this, *folder))) {
            if (const auto listed = fs().cachedChild(place->storage, place->parent, *text)) {
                const auto age = fs().listingAge(place->storage, place->parent);
                // A cached listing that has the name is used at any age. One that lacks it answers
                // ENOENT only when its age is within missAge. Example: with missAge at 5 s and a
                // 10 s old listing lacking the name, the look-up goes to the task, which asks the
                // device.
                if (*listed || (age && *age <= missAge)) {
                    if (const auto listing = fs().cachedListing(place->storage, place->parent)) {
                        noticeListing(*folder, *listing);
                    }
                    if (!*listed) {
                        reply(nullptr, std::nullopt, posixError(ENOENT));
                        return;
                    }
                    cached = item(AndroidItem::Kind::object(**listed), (*listed)->name(), *folder);
                }
            }
        }
    } catch (...) {
        reply(nullptr, std::nullopt, fsError(std::current_exception()));
        return;
    }
    if (cached) {
        const auto itemName = withLock([&](Tables& tables) { return cached->state(tables.lock).name; });
        reply(cached, fskit::FSFileName(itemName), std::nullopt);
        return;
    }
    // The task is given the same missAge, so the device is asked again only when the cached
    // listing is too old to rule the name out.
    startTask([this, folder, wanted = *text, missAge, reply] {
        std::shared_ptr<AndroidItem> found;
        try {
            found = deviceChild(wanted, *folder, missAge);
        } catch (...) {
            reply(nullptr, std::nullopt, fsError(std::current_exception()));
            return;
        }
        if (!found) {
            reply(nullptr, std::nullopt, posixError(ENOENT));
            return;
        }
        const auto itemName = withLock([&](Tables& tables) { return found->state(tables.lock).name; });
        reply(found, fskit::FSFileName(itemName), std::nullopt);
    });
}

// The root is never dropped. The table entry is cleared only if it still holds this very item, so
// a newer item under the same identifier stays.
void AndroidVolume::reclaimItem(std::shared_ptr<fskit::FSItem> item, fskit::StatusReply reply) {
    // In-memory items stay until remove or rename takes them out: they are the only copy of their contents.
    if (const auto device = std::dynamic_pointer_cast<AndroidItem>(item); device && device != root()) {
        withLock([&](Tables& tables) {
            const auto& state = device->state(tables.lock);
            // An open item, or one in an edit session, must keep its state until its last close.
            if (state.openCount != 0 || state.isEditing) {
                return;
            }
            if (const auto entry = tables.items.find(device->id());
                entry != tables.items.end() && entry->second == device) {
                tables.setItem(nullptr, device->id());
            }
        });
    }
    reply(std::nullopt);
}

// No item is a link, so reading one is an invalid request.
void AndroidVolume::readSymbolicLink(std::shared_ptr<fskit::FSItem>, fskit::NameReply reply) {
    reply(std::nullopt, posixError(EINVAL));
}

} // namespace tandalo
