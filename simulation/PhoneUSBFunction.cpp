/*
 * Adapts a simulated phone to the bus as a USB function. It routes the bulk OUT, bulk IN and
 * interrupt endpoints to the phone's data and event paths and passes class requests for its
 * interface on to the phone. Other pipes get notYet and other control requests a stall. plugPhone
 * builds the device spec from an identity: an MTP or still-image interface, an optional ADB
 * interface, and this function behind them.
 */
#include "simulation/PhoneUSBFunction.h"

#include "simulation/SimulatedBus.h"
#include "simulation/SimulatedPhone.h"

#include <utility>

namespace simulation {

PhoneUSBFunction::PhoneUSBFunction(std::shared_ptr<SimulatedPhone> phone, std::uint8_t interfaceNumber)
    : m_phone(std::move(phone)), m_interfaceNumber(interfaceNumber) {}

void PhoneUSBFunction::attached(std::shared_ptr<usb::FunctionLink> link) {
    // The handler keeps the link, so that the phone can tell the bus it has data. It is set before
    // attached(), so any wake the phone raises from then on reaches the link.
    m_phone->setWakeHandler([link = std::move(link)] { link->dataReady(); });
    m_phone->attached();
}

usb::Reply PhoneUSBFunction::receiveOut(std::uint8_t endpoint, std::span<const std::byte> data) {
    if (endpoint != bulkOutEndpoint) {
        // Another interface's pipe (the debugging interface): nothing behind it answers.
        return usb::Reply::notYet;
    }
    return m_phone->receiveOut(data);
}

usb::InReply PhoneUSBFunction::produceIn(std::uint8_t endpoint, std::size_t packetSize) {
    (void)packetSize; // the endpoints were declared with the phone's own packet size
    if (endpoint == interruptEndpoint) {
        return m_phone->produceEvent();
    }
    if (endpoint != bulkInEndpoint) {
        // Nothing answers on another interface's pipes.
        return usb::InReply::of(usb::Reply::notYet);
    }
    return m_phone->produceIn();
}

usb::ControlReply PhoneUSBFunction::handleControl(const usb::ControlSetup& setup,
                                                  std::span<const std::byte> data) {
    // Class requests go to the interface they name; anything else is not this function's.
    const bool toThisInterface = (setup.requestType & 0x1F) == 0x01 && setup.index == m_interfaceNumber;
    if (!toThisInterface) {
        return usb::ControlReply::of(usb::Reply::stall);
    }
    usb::ControlSetup forPhone = setup;
    // The phone sees index 0, so its answer does not depend on the interface number it was plugged
    // at.
    forPhone.index = 0;
    return m_phone->handleControl(forPhone, data);
}

void PhoneUSBFunction::haltCleared(std::uint8_t endpoint) {
    // Only the bulk pipes map to phone pipes; a cleared halt on any other endpoint is ignored.
    if (endpoint == bulkInEndpoint) {
        m_phone->haltCleared(PhonePipe::bulkIn);
    } else if (endpoint == bulkOutEndpoint) {
        m_phone->haltCleared(PhonePipe::bulkOut);
    }
}

void PhoneUSBFunction::configurationChanged(std::uint8_t value) {
    m_phone->configurationChanged(value);
}

PluggedDevice plugPhone(SimulatedBus& bus, std::shared_ptr<SimulatedPhone> phone, PhoneUSBIdentity identity) {
    const auto packetSize = static_cast<std::uint16_t>(phone->packetSize());
    DeviceSpec spec;
    spec.vendorID = identity.vendorID;
    spec.productID = identity.productID;
    spec.vendorName = identity.vendorName;
    spec.productName = identity.productName;
    spec.serialNumber = identity.serialNumber ? identity.serialNumber : phone->deviceInfo().serialNumber;
    // Only file-transfer mode gets a data interface; otherwise the device has at most the ADB
    // interface.
    if (identity.mode == PhoneUSBIdentity::Mode::fileTransfer) {
        spec.interfaces.push_back(identity.interfaceKind == PhoneUSBIdentity::InterfaceKind::stillImage
                                      ? InterfaceSpec::stillImage(identity.interfaceNumber, packetSize)
                                      : InterfaceSpec::vendorMTP(identity.interfaceNumber, packetSize));
    }
    if (identity.withADB) {
        spec.interfaces.push_back(
            InterfaceSpec::adb(static_cast<std::uint8_t>(identity.interfaceNumber + 1), packetSize));
    }
    // The function is given the same interface number, so that handleControl accepts class
    // requests for it.
    spec.function = std::make_shared<PhoneUSBFunction>(std::move(phone), identity.interfaceNumber);
    return bus.plug(std::move(spec));
}

} // namespace simulation
