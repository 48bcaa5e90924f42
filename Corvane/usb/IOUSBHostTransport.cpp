/*
 * Opens one USB interface of a device by its registry entry, finds its bulk and interrupt
 * endpoints, and moves PTP traffic over them: bulk writes and reads, zero-length writes, class
 * requests for reset, cancel and status, and event reads from the interrupt pipe. m_lock
 * serialises every transfer and guards the interface, the pipes and m_connected, while the atomic
 * m_closing flag can be read without the lock. close() sets m_closing and destroys the interface
 * through m_canceller before it takes the lock, which ends any transfer in progress. Library
 * errors become PTPError through convert(), except that once closing has begun every failure reads
 * as closed.
 */
#include "Corvane/usb/IOUSBHostTransport.h"

#include "Corvane/usb/TransportSupport.h"
#include "Corvane/wire/PTPError.h"
#include "platform/iousbhost/IOUSBHostError.h"

#include <array>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvane {

namespace {

using iousbhost::IOUSBHostError;

// The library reports codes as signed 64-bit values. The cast goes through uint64 so the low 32
// bits keep their bit pattern whatever the sign, and these bits are compared with the 32-bit
// IOReturn constants.
std::uint32_t low32(std::int64_t code) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(code));
}

bool isCode(const IOUSBHostError& error, iokit::IOReturn code) {
    return low32(error.code()) == static_cast<std::uint32_t>(code);
}

// Codes the session may treat specially get fixed texts: timeout, three codes meaning the device
// has gone, and aborted, which becomes a cancellation. Any other code keeps the library's
// description and its hex value.
PTPError convert(const IOUSBHostError& error, const std::string& operation) {
    if (isCode(error, iokit::kIOReturnTimeout)) {
        return PTPError::usb(operation + " timed out");
    }
    if (isCode(error, iokit::kIOReturnNotResponding) || isCode(error, iokit::kIOReturnNoDevice) ||
        isCode(error, iokit::kIOReturnNotAttached)) {
        return PTPError::usb(operation + ": device disconnected");
    }
    if (isCode(error, iokit::kIOReturnAborted)) {
        return PTPError::cancelled();
    }
    return PTPError::usb(operation + " failed: " + error.localizedDescription() + " (0x" +
                         transport::hex32(low32(error.code())) + ")");
}

// Grows the buffer to the length, or throws the library's error when there is no memory for it.
void reserveAtLeast(std::vector<std::byte>& buffer, std::size_t length) {
    // The buffer only grows, so after a large write later writes reuse its memory. Both allocation
    // failures are reported as a USB error, so callers see a single error type.
    try {
        if (buffer.size() < length) {
            buffer.resize(length);
        }
    } catch (const std::bad_alloc&) {
        throw PTPError::usb("allocation failed");
    } catch (const std::length_error&) {
        throw PTPError::usb("allocation failed");
    }
}

} // namespace

// The transport is built only once the interface is open and both bulk pipes are copied. On every
// failure after initWithIOService, the interface is destroyed before the throw.
std::unique_ptr<IOUSBHostTransport> IOUSBHostTransport::open(const USBDeviceDescriptor& descriptor,
                                                             std::function<void()> onDisconnect,
                                                             const iokit::MainPort& port) {
    const auto service = iokit::IOServiceGetMatchingService(
        port, iokit::IORegistryEntryIDMatching(descriptor.registryEntryID));
    if (!service) {
        throw PTPError::deviceNotFound();
    }
    std::shared_ptr<iousbhost::IOUSBHostInterface> interface;
    try {
        // The handler holds the creator's closure only; it runs on the interface's queue and never
        // touches the transport, which may be closing meanwhile.
        interface = iousbhost::IOUSBHostInterface::initWithIOService(
            service, iousbhost::IOUSBHostObjectInitOptions::none, nullptr,
            [onDisconnect = std::move(onDisconnect)](std::uint32_t message) {
                if (message == iousbhost::kIOMessageServiceIsTerminated && onDisconnect) {
                    onDisconnect();
                }
            });
    } catch (const IOUSBHostError& error) {
        // Another client holds the interface exclusively, which is reported as busy rather than as
        // a USB failure.
        if (isCode(error, iokit::kIOReturnExclusiveAccess)) {
            throw PTPError::deviceBusy(transport::busyText);
        }
        throw PTPError::usb("open failed: " + error.localizedDescription() + " (0x" +
                            transport::hex32(low32(error.code())) + ")");
    }

    const auto& configuration = interface->configurationDescriptor();
    const auto& interfaceDescriptor = interface->interfaceDescriptor();
    std::optional<std::uint8_t> bulkIn;
    std::optional<std::uint8_t> bulkOut;
    std::optional<std::uint8_t> interruptIn;
    // This default only remains if no bulk-in endpoint is found, and in that case open throws
    // anyway.
    std::size_t packetSize = 512;
    std::optional<iousbhost::IOUSBEndpointDescriptor> endpoint;
    // Each call is given the previous descriptor, and nullptr asks for the first. The loop ends
    // when none is left. If there are several endpoints of one kind, the last one found is used.
    while (true) {
        auto next = iousbhost::IOUSBGetNextEndpointDescriptor(configuration, interfaceDescriptor,
                                                              endpoint ? &*endpoint : nullptr);
        if (!next) {
            break;
        }
        endpoint = next;
        // The low two bits of bmAttributes give the transfer type, and bit 7 of the address marks
        // an IN endpoint.
        const auto type = static_cast<usb::TransferType>(endpoint->bmAttributes & 0x03);
        const bool in = (endpoint->bEndpointAddress & 0x80) != 0;
        if (type == usb::TransferType::bulk && in) {
            bulkIn = endpoint->bEndpointAddress;
            // Only the low 11 bits of wMaxPacketSize hold the packet size. The bits above it are
            // masked off.
            packetSize = endpoint->wMaxPacketSize & 0x7FF;
        } else if (type == usb::TransferType::bulk) {
            bulkOut = endpoint->bEndpointAddress;
        } else if (type == usb::TransferType::interrupt && in) {
            interruptIn = endpoint->bEndpointAddress;
        }
    }
    // Nothing owns the interface yet, so it must be destroyed here or it stays open.
    if (!bulkIn || !bulkOut) {
        interface->destroy();
        throw PTPError::usb(transport::noBulkPairText);
    }
    Pipes pipes;
    try {
        pipes.bulkIn = interface->copyPipeWithAddress(*bulkIn);
        pipes.bulkOut = interface->copyPipeWithAddress(*bulkOut);
    } catch (const IOUSBHostError& error) {
        interface->destroy();
        throw PTPError::usb("pipe setup failed: " + error.localizedDescription());
    }
    if (interruptIn) {
        try {
            pipes.interrupt = interface->copyPipeWithAddress(*interruptIn);
        } catch (const IOUSBHostError&) {
            // The interrupt pipe carries only events, which the session does not read: it may be missing.
        }
    }
    // The packet size has a floor of 64. For example, a descriptor that reports 0 yields 64.
    return std::unique_ptr<IOUSBHostTransport>(new IOUSBHostTransport(
        descriptor, std::move(interface), std::move(pipes), std::max<std::size_t>(packetSize, 64)));
}

// m_canceller is the handle that close() destroys without holding the lock.
IOUSBHostTransport::IOUSBHostTransport(USBDeviceDescriptor descriptor,
                                       std::shared_ptr<iousbhost::IOUSBHostInterface> interface, Pipes pipes,
                                       std::size_t maxPacketSize)
    : m_descriptor(std::move(descriptor)), m_maxPacketSize(maxPacketSize), m_canceller(interface),
      m_interface(std::move(interface)), m_pipes(std::move(pipes)) {}

IOUSBHostTransport::~IOUSBHostTransport() {
    close();
}

// This always throws. During close, destroying the interface makes pending transfers fail with
// their own codes, and those codes are reported as the transport being closed instead.
void IOUSBHostTransport::fail(const IOUSBHostError& error, const char* operation) const {
    if (m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    throw convert(error, operation);
}

bool IOUSBHostTransport::isConnected() const {
    std::lock_guard lock(m_lock);
    return m_connected && m_interface && !m_closing.load();
}

// The lock lets only one transfer run at a time. A write that fails or is refused before sending
// throws, and a write that sends only part of the data throws with both byte counts.
void IOUSBHostTransport::write(std::span<const std::byte> data, Seconds timeout) {
    std::lock_guard lock(m_lock);
    if (!m_pipes.bulkOut || !m_connected || m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    // The pipe takes a mutable buffer, as the framework's requests do; one is kept for every write.
    reserveAtLeast(m_writeBuffer, data.size());
    const std::span<std::byte> copy(m_writeBuffer.data(), data.size());
    std::copy(data.begin(), data.end(), copy.begin());
    std::size_t transferred = 0;
    try {
        transferred = m_pipes.bulkOut->sendIORequestWithData(copy, transport::requestSeconds(timeout));
    } catch (const IOUSBHostError& error) {
        if (!m_closing.load()) {
            try {
                // After a failed transfer the pipe may be stalled, and the stall is cleared so
                // that the next transfer can run. This is skipped while closing, because the pipes
                // are being torn down.
                m_pipes.bulkOut->clearStall();
            } catch (const IOUSBHostError&) {
                // Best effort: the write's own error is the one to report.
            }
        }
        fail(error, "write");
    }
    // For example, 100 bytes sent out of 512 throws "short write: 100/512".
    if (transferred != data.size()) {
        throw PTPError::usb("short write: " + std::to_string(transferred) + "/" +
                            std::to_string(data.size()));
    }
}

// This sends an empty data stage. As with the other transfers, it throws once the transport is
// closed.
void IOUSBHostTransport::writeZeroLength(Seconds timeout) {
    std::lock_guard lock(m_lock);
    if (!m_pipes.bulkOut || !m_connected || m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    try {
        m_pipes.bulkOut->sendIORequestWithData({}, transport::requestSeconds(timeout));
    } catch (const IOUSBHostError& error) {
        fail(error, "write ZLP");
    }
}

std::size_t IOUSBHostTransport::read(std::span<std::byte> buffer, Seconds timeout) {
    std::lock_guard lock(m_lock);
    if (!m_pipes.bulkIn || !m_connected || m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    // The request length comes from the buffer size and the packet size. Only the first `length`
    // bytes of the buffer are handed to the pipe.
    const std::size_t length =
        transport::readRequestLength(buffer.size(), m_maxPacketSize, std::numeric_limits<std::size_t>::max());
    std::size_t transferred = 0;
    try {
        transferred =
            m_pipes.bulkIn->sendIORequestWithData(buffer.first(length), transport::requestSeconds(timeout));
    } catch (const IOUSBHostError& error) {
        if (!m_closing.load()) {
            try {
                m_pipes.bulkIn->clearStall();
            } catch (const IOUSBHostError&) {
                // Best effort, as for a write.
            }
        }
        fail(error, "read");
    }
    // The count is capped at the requested length, so callers never read beyond what was asked
    // for.
    return std::min(transferred, length);
}

// Callers hold m_lock. The request is addressed to this interface through wIndex. wLength is the
// data size cut to 16 bits, and the timeout is a fixed five seconds.
std::size_t IOUSBHostTransport::classRequest(std::uint8_t requestType, std::uint8_t request,
                                             std::span<std::byte> data, const char* operation) {
    if (!m_interface || !m_connected || m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    iousbhost::IOUSBDeviceRequest setup;
    setup.bmRequestType = requestType;
    setup.bRequest = request;
    setup.wValue = 0;
    setup.wIndex = m_descriptor.interfaceNumber;
    setup.wLength = static_cast<std::uint16_t>(data.size());
    try {
        return m_interface->sendDeviceRequest(setup, data, 5.0);
    } catch (const IOUSBHostError& error) {
        // fail() always throws, so no value is returned on this path.
        fail(error, operation);
    }
}

// Callers hold m_lock. The interrupt pipe is not cleared here.
void IOUSBHostTransport::clearStallsLocked() {
    for (const auto& pipe : {m_pipes.bulkIn, m_pipes.bulkOut}) {
        if (pipe) {
            try {
                pipe->clearStall();
            } catch (const IOUSBHostError&) {
                // Best effort: a pipe that cannot be cleared fails its next transfer, which says why.
            }
        }
    }
}

// After the reset, any stalls left on both bulk pipes are cleared, so the next transfer does not
// fail on them.
void IOUSBHostTransport::resetDevice() {
    std::lock_guard lock(m_lock);
    classRequest(transport::classToInterface, transport::deviceResetRequest, {}, "device reset");
    clearStallsLocked();
}

void IOUSBHostTransport::cancelTransaction(std::uint32_t transactionID) {
    std::lock_guard lock(m_lock);
    auto data = transport::cancelData(transactionID);
    classRequest(transport::classToInterface, transport::cancelRequest, data, "cancel");
}

// The stage starts zeroed. The parser sees only as many bytes as the device returned, capped at
// the stage's size.
PTPDeviceStatus IOUSBHostTransport::deviceStatus() {
    std::lock_guard lock(m_lock);
    std::array<std::byte, transport::deviceStatusLength> stage{};
    const auto count =
        classRequest(transport::classFromInterface, transport::deviceStatusRequest, stage, "device status");
    return transport::parseDeviceStatus(std::span(stage).first(std::min(count, stage.size())));
}

void IOUSBHostTransport::clearStalls() {
    std::lock_guard lock(m_lock);
    if (!m_connected || m_closing.load()) {
        throw PTPError::usb(transport::closedText);
    }
    clearStallsLocked();
}

// Returns nothing when the interface has no interrupt pipe. Otherwise it waits for one event and
// returns its bytes.
std::optional<std::vector<std::byte>> IOUSBHostTransport::readEvent() {
    std::shared_ptr<iousbhost::IOUSBHostPipe> pipe;
    {
        std::lock_guard lock(m_lock);
        if (!m_connected || m_closing.load()) {
            throw PTPError::usb(transport::closedText);
        }
        // This copy keeps the pipe alive after close() empties m_pipes, so the wait below never
        // uses a freed pipe.
        pipe = m_pipes.interrupt;
    }
    if (!pipe) {
        return std::nullopt;
    }
    // Without the lock: the wait lasts as long as the session, beside its transactions, and close() ends
    // it by destroying the interface. An event container holds at most three parameters.
    std::vector<std::byte> buffer(std::max<std::size_t>(m_maxPacketSize, 64));
    std::size_t transferred = 0;
    try {
        // The wait is made with a timeout of 0.
        transferred = pipe->sendIORequestWithData(buffer, 0);
    } catch (const IOUSBHostError& error) {
        fail(error, "read event");
    }
    // The buffer shrinks to the bytes that arrived. The min guards against a count larger than the
    // buffer.
    buffer.resize(std::min(transferred, buffer.size()));
    return buffer;
}

// Also called by the destructor. Once m_closing is set, every entry point throws the closed text,
// and failures report it too.
void IOUSBHostTransport::close() noexcept {
    // Destroying the interface ends a transfer that holds the lock at once and stops the interest
    // handler; it runs before the lock is taken, so a handler that asks isConnected() cannot deadlock.
    m_closing.store(true);
    if (m_canceller) {
        m_canceller->destroy();
    }
    std::lock_guard lock(m_lock);
    m_connected = false;
    // Releasing the interface and pipes under the lock means no transfer is still using them.
    m_interface.reset();
    m_pipes = {};
}

} // namespace corvane
