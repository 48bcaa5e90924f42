/*
 * Runs the transfers of one endpoint of an open interface by handing them to the usb::USBBus. A
 * HostClient holds the bus and the handle that the interface and its pipes share. Each
 * IOUSBHostPipe call reads that handle first and then makes one bus call for its endpoint address.
 * Once close() has zeroed the handle, every later call throws kIOReturnNotOpen.
 */
#include "platform/iousbhost/IOUSBHostPipe.h"

#include "platform/foundation/Clock.h"
#include "platform/iousbhost/IOUSBHostError.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace iousbhost {

namespace detail {

HostClient::HostClient(std::shared_ptr<usb::USBBus> bus, usb::RegistryEntryID id) noexcept
    : m_bus(std::move(bus)), m_id(id) {}

HostClient::~HostClient() {
    // A client dropped while still open releases its bus open here; a client already closed does
    // nothing.
    close();
}

void HostClient::setHandle(usb::HandleID handle) {
    std::lock_guard guard(m_mutex);
    m_handle = handle;
}

usb::HandleID HostClient::handle() const {
    std::lock_guard guard(m_mutex);
    // A handle of 0 marks the closed state, both before setHandle and after close().
    if (m_handle == 0) {
        throw IOUSBHostError(iokit::kIOReturnNotOpen);
    }
    return m_handle;
}

void HostClient::close() noexcept {
    usb::HandleID closing = 0;
    {
        std::lock_guard guard(m_mutex);
        // The handle is taken and zeroed under the lock, so two racing closes pass it to the bus
        // only once. The bus call runs outside the lock, so a transfer blocked in the bus can be
        // ended without a deadlock.
        closing = std::exchange(m_handle, 0);
    }
    if (closing != 0) {
        m_bus->close(closing);
    }
}

usb::Timeout busTimeout(double seconds) {
    // As on the platform, no time-out at all: the transfer ends with its data, an abort or a close.
    if (seconds <= 0) {
        return usb::noTimeout;
    }
    const auto duration = platform::Clock::toDuration(platform::Seconds(seconds));
    // Rounds up to a whole usb::Timeout tick, so a small positive wait such as 0.0004 s becomes
    // one tick rather than zero.
    return std::chrono::ceil<usb::Timeout>(duration);
}

} // namespace detail

IOUSBHostPipe::IOUSBHostPipe(std::shared_ptr<detail::HostClient> client,
                             usb::EndpointDescriptor endpoint) noexcept
    : m_client(std::move(client)), m_endpoint(endpoint) {}

std::size_t IOUSBHostPipe::sendIORequestWithData(std::span<std::byte> data, double completionTimeout) {
    // This call sits outside the try, so its own IOUSBHostError(kIOReturnNotOpen) reaches the
    // caller as thrown.
    const usb::HandleID handle = m_client->handle();
    try {
        if (m_endpoint.direction() == usb::Direction::in) {
            return m_client->bus().readPipe(handle, m_endpoint.address, data,
                                            detail::busTimeout(completionTimeout));
        }
        // Every direction other than IN is written, and the count the bus returns is passed back
        // as the bytes transferred.
        return m_client->bus().writePipe(handle, m_endpoint.address, data,
                                         detail::busTimeout(completionTimeout));
    } catch (...) {
        rethrowAsIOUSBHostError();
    }
}

void IOUSBHostPipe::clearStall() {
    const usb::HandleID handle = m_client->handle();
    try {
        m_client->bus().clearStall(handle, m_endpoint.address);
    } catch (...) {
        rethrowAsIOUSBHostError();
    }
}

void IOUSBHostPipe::abort() {
    const usb::HandleID handle = m_client->handle();
    try {
        m_client->bus().abortPipe(handle, m_endpoint.address);
    } catch (...) {
        rethrowAsIOUSBHostError();
    }
}

} // namespace iousbhost
