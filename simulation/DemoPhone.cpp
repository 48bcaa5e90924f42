/*
 * Builds the demo's simulated phone: it fills a phone with a sample tree of folders, three
 * embedded JPEG photos, a text file and a generated large file, then plugs it into a simulated
 * bus. make() runs addSampleTree and then plugInto, with a fresh bus and the default identity.
 */
#include "simulation/DemoPhone.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace simulation {

namespace {

// simulation/photos/*.jpg, pictures that viewers show and file managers thumbnail.
#include "simulation/DemoPhotos.inc"

} // namespace

std::string DemoPhone::photoBytes(int index) {
    // Photos are numbered from 1, so an index of 0, or one past the table's end, throws instead of
    // reading outside the table.
    if (index < 1 || static_cast<std::size_t>(index) > std::size(demoPhotos)) {
        throw std::out_of_range("the demo phone has no photo " + std::to_string(index));
    }
    const auto& [bytes, size] = demoPhotos[index - 1];
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::uint32_t DemoPhone::addSampleTree(SimulatedPhone& phone, std::uint64_t largeFileSize) {
    const auto storage = phone.addStorage();
    const auto camera = phone.addFolders(storage, "DCIM/Camera");
    for (int index = 1; index <= 3; ++index) {
        phone.addFile(storage, camera, "IMG_2026120" + std::to_string(index) + ".jpg", photoBytes(index));
    }
    const auto download = phone.addFolders(storage, "Download");
    phone.addFile(storage, download, "readme.txt",
                  std::string_view("This file lives on the simulated phone.\n"));
    phone.addFolders(storage, "Music");
    phone.addGeneratedFile(storage, SimulatedPhone::root, "video.mp4", largeFileSize);
    return storage;
}

DemoPhone DemoPhone::plugInto(std::shared_ptr<SimulatedBus> bus, std::shared_ptr<SimulatedPhone> phone,
                              const PhoneUSBIdentity& identity) {
    DemoPhone demo;
    demo.bus = std::move(bus);
    demo.phone = std::move(phone);
    // A phone without storages leaves storage at 0.
    demo.storage = demo.phone->storages().empty() ? 0 : demo.phone->storages().front().id;
    // The identity's serial number wins; without one, the phone's own is used, the same fallback
    // plugPhone applies.
    demo.serialNumber = identity.serialNumber.value_or(demo.phone->deviceInfo().serialNumber);
    demo.deviceName = identity.productName.value_or("Phone");
    demo.plugged = plugPhone(*demo.bus, demo.phone, identity);
    return demo;
}

DemoPhone DemoPhone::make(std::uint64_t largeFileSize) {
    auto phone = std::make_shared<SimulatedPhone>();
    addSampleTree(*phone, largeFileSize);
    return plugInto(std::make_shared<SimulatedBus>(), std::move(phone), PhoneUSBIdentity{});
}

} // namespace simulation
