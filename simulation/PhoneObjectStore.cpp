/*
 * Keeps a simulated phone's storages and object tree. Objects live in a map keyed by handle. A
 * second map, from (storage, parent handle) to child handles, gives each folder's children in the
 * order they were added. The mutators keep both maps in step, so that each object is listed under
 * the key of its own storage and parent. Handles come from a counter that starts at 1, which
 * leaves 0 free to stand for the top of a storage.
 */
#include "simulation/PhoneObjectStore.h"

#include <algorithm>
#include <stdexcept>

namespace simulation {

PhoneStorage& PhoneObjectStore::addStorage(PhoneStorage storage) {
    if (findStorage(storage.id) != nullptr) {
        throw std::invalid_argument("the phone already has a storage with this ID");
    }
    m_storages.push_back(std::move(storage));
    return m_storages.back();
}

void PhoneObjectStore::removeStorage(std::uint32_t id) {
    // This is a copy, not a reference: remove() unlinks each handle from this very list, which
    // would change it under the loop.
    const std::vector<std::uint32_t> topLevel = children(id, 0);
    for (const std::uint32_t handle : topLevel) {
        remove(handle);
    }
    // The top-level list is now empty, so its key is dropped as well; then the storage itself
    // goes.
    m_children.erase({id, 0});
    std::erase_if(m_storages, [id](const PhoneStorage& storage) { return storage.id == id; });
}

PhoneStorage* PhoneObjectStore::findStorage(std::uint32_t id) {
    const auto found = std::find_if(m_storages.begin(), m_storages.end(),
                                    [id](const PhoneStorage& s) { return s.id == id; });
    return found == m_storages.end() ? nullptr : &*found;
}

const PhoneStorage* PhoneObjectStore::findStorage(std::uint32_t id) const {
    return const_cast<PhoneObjectStore*>(this)->findStorage(id);
}

PhoneObject& PhoneObjectStore::create(std::uint32_t storage, std::uint32_t parent, std::string name,
                                      std::uint16_t format, PhoneContent content) {
    const std::uint32_t handle = m_nextHandle++;
    PhoneObject object;
    object.handle = handle;
    object.storageID = storage;
    object.parent = parent;
    object.name = std::move(name);
    object.format = format;
    // Folders report size 0, and a file starts with its content's size. The size is read here,
    // before the content is moved from.
    object.reportedSize = object.isFolder() ? 0 : content.size();
    object.content = std::move(content);
    // Appending keeps each folder's children in creation order.
    m_children[{storage, parent}].push_back(handle);
    return m_objects.emplace(handle, std::move(object)).first->second;
}

PhoneObject* PhoneObjectStore::find(std::uint32_t handle) {
    const auto found = m_objects.find(handle);
    return found == m_objects.end() ? nullptr : &found->second;
}

const PhoneObject* PhoneObjectStore::find(std::uint32_t handle) const {
    const auto found = m_objects.find(handle);
    return found == m_objects.end() ? nullptr : &found->second;
}

const std::vector<std::uint32_t>& PhoneObjectStore::children(std::uint32_t storage,
                                                             std::uint32_t parent) const {
    static const std::vector<std::uint32_t> none;
    const auto found = m_children.find({storage, parent});
    return found == m_children.end() ? none : found->second;
}

std::optional<std::uint32_t> PhoneObjectStore::childNamed(std::uint32_t storage, std::uint32_t parent,
                                                          std::string_view name) const {
    for (const std::uint32_t handle : children(storage, parent)) {
        // find() is not checked for null, because remove() and renumber() keep every listed handle
        // pointing at a live object.
        if (find(handle)->name == name) {
            return handle;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> PhoneObjectStore::objectsIn(std::uint32_t storage) const {
    std::vector<std::uint32_t> handles;
    for (const auto& [handle, object] : m_objects) {
        // 0xFFFFFFFF selects every storage; walking the map yields handles in ascending order.
        if (storage == 0xFFFFFFFF || object.storageID == storage) {
            handles.push_back(handle);
        }
    }
    return handles;
}

std::vector<std::uint32_t> PhoneObjectStore::subtree(std::uint32_t handle) const {
    // Breadth-first, with the vector as its own queue. It is walked by index because insert can
    // reallocate it. Example: folder 5 holds 6 and 7, and 6 holds 8; the result is 5, 6, 7, 8.
    std::vector<std::uint32_t> result{handle};
    for (std::size_t i = 0; i < result.size(); ++i) {
        const PhoneObject* object = find(result[i]);
        if (object != nullptr && object->isFolder()) {
            const auto& below = children(object->storageID, object->handle);
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    return result;
}

bool PhoneObjectStore::isWithin(std::uint32_t handle, std::uint32_t ancestor) const {
    // Walks up the parent chain, and an object counts as within itself. The parent == 0 check
    // stops at the top of the storage before find(0) is tried. Example: 8 under 6 under 5 gives
    // isWithin(8, 5) true and isWithin(5, 8) false.
    for (const PhoneObject* object = find(handle); object != nullptr; object = find(object->parent)) {
        if (object->handle == ancestor) {
            return true;
        }
        if (object->parent == 0) {
            return false;
        }
    }
    return false;
}

void PhoneObjectStore::unlink(const PhoneObject& object) {
    const auto siblings = m_children.find({object.storageID, object.parent});
    if (siblings != m_children.end()) {
        std::erase(siblings->second, object.handle);
    }
}

void PhoneObjectStore::remove(std::uint32_t handle) {
    const PhoneObject* object = find(handle);
    if (object == nullptr) {
        return;
    }
    // Only the top object leaves its parent's list. The objects below it go out with their
    // folders' lists, which the loop erases whole.
    unlink(*object);
    const std::vector<std::uint32_t> doomed = subtree(handle);
    for (const std::uint32_t each : doomed) {
        const PhoneObject* gone = find(each);
        // Each object's own child list is erased too, so that no folder key outlives its folder.
        m_children.erase({gone->storageID, gone->handle});
        m_objects.erase(each);
    }
}

void PhoneObjectStore::move(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent) {
    PhoneObject* object = find(handle);
    if (object == nullptr) {
        return;
    }
    const std::uint32_t oldStorage = object->storageID;
    // The subtree is taken before anything changes, and it includes the object itself, so the
    // storage update below also covers the moved object.
    const std::vector<std::uint32_t> moved = subtree(handle);
    unlink(*object);
    object->parent = parent;
    // The moved object goes to the end of its new parent's list.
    m_children[{storage, parent}].push_back(handle);
    // Within one storage, the folders below keep their (storage, handle) keys, so nothing more is
    // needed.
    if (oldStorage == storage) {
        return;
    }
    for (const std::uint32_t each : moved) {
        PhoneObject* below = find(each);
        below->storageID = storage;
        // A folder's child list is re-keyed from the old storage to the new one by extracting its
        // node, which moves the list without copying it.
        if (auto node = m_children.extract({oldStorage, each}); !node.empty()) {
            node.key() = {storage, each};
            m_children.insert(std::move(node));
        }
    }
}

std::uint32_t PhoneObjectStore::renumber(std::uint32_t handle) {
    const auto found = m_objects.find(handle);
    if (found == m_objects.end()) {
        // An unknown handle comes back unchanged.
        return handle;
    }
    // The object is moved out before its map entry is erased, so its data survives the erase.
    PhoneObject object = std::move(found->second);
    m_objects.erase(found);
    // The new handle is taken from the counter, so it is larger than every handle in use.
    object.handle = m_nextHandle++;
    auto& siblings = m_children[{object.storageID, object.parent}];
    // Replacing in place keeps the object's position among its siblings. Only the parent's list
    // learns the new handle; nothing keyed by the old handle as a parent is touched.
    std::replace(siblings.begin(), siblings.end(), handle, object.handle);
    const std::uint32_t renumbered = object.handle;
    m_objects.emplace(renumbered, std::move(object));
    return renumbered;
}

void PhoneObjectStore::rename(std::uint32_t handle, std::string name) {
    // An unknown handle is ignored.
    if (PhoneObject* object = find(handle)) {
        object->name = std::move(name);
    }
}

std::uint64_t PhoneObjectStore::usedBytes(std::uint32_t storage) const {
    std::uint64_t used = 0;
    for (const auto& [handle, object] : m_objects) {
        if (object.storageID == storage) {
            // The sum uses the reported sizes, which can trail the content during an edit.
            used += object.reportedSize;
        }
    }
    return used;
}

std::uint64_t PhoneObjectStore::freeSpace(const PhoneStorage& storage) const {
    // An explicit free space set by the test wins over the computed one.
    if (storage.freeSpace) {
        return *storage.freeSpace;
    }
    const std::uint64_t used = usedBytes(storage.id);
    // The result is clamped at 0. Example: with a capacity of 100 and 120 bytes used, it gives 0
    // instead of wrapping the unsigned subtraction.
    return used >= storage.maxCapacity ? 0 : storage.maxCapacity - used;
}

} // namespace simulation
