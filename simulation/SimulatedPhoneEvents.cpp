// Events: what the phone announces on its interrupt endpoint while a session is open.

#include "simulation/SimulatedPhone.h"

#include "Corvane/wire/PTPContainer.h"

#include <algorithm>

namespace simulation {

namespace {

/// Events that belong to no transaction carry this transaction ID.
constexpr std::uint32_t noTransaction = 0xFFFFFFFF;

} // namespace

bool SimulatedPhone::sendEvent(corvane::PTPEventCode code, std::vector<std::uint32_t> parameters) {
    {
        std::lock_guard lock(m_sync->mutex);
        const auto raw = corvane::rawValue(code);
        if (!m_attached || !m_sessionOpen || std::ranges::find(m_info.events, raw) == m_info.events.end()) {
            return false;
        }
        const corvane::PTPContainer event(corvane::PTPContainer::Kind::event, raw, noTransaction,
                                          std::span<const std::uint32_t>(parameters));
        m_events.push_back(event.encoded());
        if (m_events.size() > eventQueueLimit) {
            m_events.pop_front();
        }
        ++m_eventsSent;
    }
    wake();
    return true;
}

std::size_t SimulatedPhone::eventsSent() const {
    std::lock_guard lock(m_sync->mutex);
    return m_eventsSent;
}

usb::InReply SimulatedPhone::produceEvent() {
    std::lock_guard lock(m_sync->mutex);
    if (!m_attached) {
        return usb::InReply::of(usb::Reply::disconnect);
    }
    if (m_hung || m_events.empty()) {
        return usb::InReply::of(usb::Reply::notYet);
    }
    auto event = std::move(m_events.front());
    m_events.pop_front();
    return usb::InReply::send(std::move(event));
}

} // namespace simulation
