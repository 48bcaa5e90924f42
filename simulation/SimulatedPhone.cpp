/*
 * Simulates a PTP phone behind a USB link, driven by the host side through bulk-OUT transfers,
 * bulk-IN reads and control requests. receiveOut either parses a command container, which opens a
 * logged transaction with any scheduled faults and gate attached, or feeds the data phase of the
 * active transaction into a buffer, a stored object or nowhere. produceIn first drains the queue
 * of bulk-IN pieces and otherwise runs the active transaction once it is ready, its gate is
 * released and its delay has passed. Every piece of state is guarded by the mutex in the shared
 * PhoneSync, and each method whose name ends in Locked expects that mutex to be held already.
 * Mistakes by the host are collected as violation texts rather than thrown, so a test can inspect
 * them afterwards.
 */
#include "simulation/SimulatedPhone.h"

#include "Corvane/wire/PTPContainer.h"
#include "Corvane/wire/PTPError.h"
#include "simulation/SimulatedPhoneState.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace simulation {

using corvane::PTPContainer;
using corvane::PTPOperation;
using corvane::PTPResponseCode;

namespace {

/// Operations whose command is followed by a data phase from the host. Those the phone does not serve
/// are listed too, so that their data is taken off the pipe before the phone refuses them.
bool hostSendsData(std::uint16_t operation) {
    // The result decides in startTransactionLocked whether the transaction waits in the
    // receivingData phase or becomes ready at once.
    switch (operation) {
    case code(PTPOperation::sendObjectInfo):
    case code(PTPOperation::sendObject):
    case code(PTPOperation::setDevicePropValue):
    case code(PTPOperation::setObjectPropValue):
    case code(PTPOperation::androidSendPartialObject):
    case 0x9806: // SetObjectPropList
    case 0x9808: // SendObjectPropList
    case 0x9811: // SetObjectReferences
        return true;
    default:
        return false;
    }
}

// Builds the text used in violation messages, such as the operation name followed by "(transaction
// 7)".
std::string describe(std::uint16_t operation, std::uint32_t transactionID) {
    return corvane::name(static_cast<PTPOperation>(operation)) + " (transaction " +
           std::to_string(transactionID) + ")";
}

} // namespace

// The timer only calls wake; linkAllowsLocked and produceIn schedule it for the time a throttled
// transfer or a delayed answer becomes due.
SimulatedPhone::SimulatedPhone(platform::Clock& clock)
    : m_clock(clock), m_sync(std::make_shared<PhoneSync>()), m_timer(clock, [this] { wake(); }) {}

SimulatedPhone::~SimulatedPhone() = default;

// Called without the mutex held: from receiveOut after its lock scope ends, and from the timer.
void SimulatedPhone::wake() {
    m_sync->wakeUp();
}

// Taken under the mutex because the handler lives in the shared PhoneSync state.
void SimulatedPhone::setWakeHandler(std::function<void()> wake) {
    std::lock_guard lock(m_sync->mutex);
    m_sync->wake = std::move(wake);
}

// Violations are appended in the order they are detected; duplicates are kept.
void SimulatedPhone::violationLocked(std::string text) {
    m_violations.push_back(std::move(text));
}

// The log holds entry numbers from m_logBase on. Any number outside that range gets a freshly
// cleared scratch entry, so writes to it are lost. Example: m_logBase 10 with three entries
// accepts 10 to 12, while 9 or 13 return the scratch entry. Writing the test as a subtraction
// after the lower-bound check keeps it from overflowing.
PhoneTransaction& SimulatedPhone::entryLocked(std::size_t number) {
    if (number < m_logBase || number - m_logBase >= m_log.size()) {
        m_scratchEntry = PhoneTransaction{};
        return m_scratchEntry;
    }
    return m_log[number - m_logBase];
}

PhoneTransaction& SimulatedPhone::entryLocked(const Active& active) {
    return entryLocked(active.entry);
}

// Returns the first fault of that kind in the transaction's list. The pointer stays valid only
// while the Active and its fault vector are left unchanged.
const PhoneFault* SimulatedPhone::faultLocked(const Active& active, PhoneFault::Kind kind) const {
    for (const PhoneFault& fault : active.faults) {
        if (fault.kind == kind) {
            return &fault;
        }
    }
    return nullptr;
}

bool SimulatedPhone::hasFaultLocked(const Active& active, PhoneFault::Kind kind) const {
    return faultLocked(active, kind) != nullptr;
}

// With no per-transfer cost and no rate, the link never throttles. Otherwise the first call
// computes a due time and later polls reuse it. When that time has come, the link is marked free
// from then on and true is returned. Example: now 0 ms, m_linkFreeAt 5 ms and a transfer time of 2
// ms give a due time of 7 ms, so polls before 7 ms return false.
bool SimulatedPhone::linkAllowsLocked(std::optional<platform::Clock::TimePoint>& due, std::uint64_t bytes) {
    if (m_link.perTransfer == platform::Clock::Duration::zero() && m_link.bytesPerSecond == 0) {
        return true;
    }
    const auto now = m_clock.now();
    if (!due) {
        due = std::max(now, m_linkFreeAt) + m_link.transferTime(bytes);
    }
    // Clearing due lets the next transfer compute a fresh due time, queued behind m_linkFreeAt.
    if (now >= *due) {
        m_linkFreeAt = *due;
        due.reset();
        return true;
    }
    // A caller that gets false answers notYet, and the timer wakes the host when the transfer can
    // go.
    m_timer.schedule(*due);
    return false;
}

// USB side.

void SimulatedPhone::attached() {
    // Attaching also ends a hang, so a phone silenced by stopAnswering answers again after it is
    // reattached.
    std::lock_guard lock(m_sync->mutex);
    m_attached = true;
    m_hung = false;
    resetLocked("the phone was attached to a bus");
}

// While hung, receiveOut, produceIn and handleControl all answer notYet; only attached clears the
// flag.
void SimulatedPhone::stopAnswering() {
    std::lock_guard lock(m_sync->mutex);
    m_hung = true;
}

// The checks run in this order: detached, hung, halted, then link throttling. Only after all of
// them does the transfer reach the transaction logic.
usb::Reply SimulatedPhone::receiveOut(std::span<const std::byte> transfer) {
    usb::Reply reply = usb::Reply::done;
    bool answerable = false;
    {
        std::lock_guard lock(m_sync->mutex);
        if (!m_attached) {
            return usb::Reply::disconnect;
        }
        if (m_hung) {
            return usb::Reply::notYet;
        }
        if (m_outHalted) {
            return usb::Reply::stall;
        }
        // A retry of a different size drops the due time computed for the earlier size, so it is
        // recomputed for this one.
        if (m_outDue && m_outDueSize != transfer.size()) {
            m_outDue.reset();
        }
        m_outDueSize = transfer.size();
        if (!linkAllowsLocked(m_outDue, transfer.size())) {
            return usb::Reply::notYet;
        }
        // Recording whether the transaction was already ready lets the code below wake the host
        // only on the change into ready.
        const bool wasReady = m_active && m_active->phase == Active::Phase::ready;
        if (m_active && m_active->phase == Active::Phase::receivingData) {
            reply = receiveDataLocked(transfer);
        } else {
            reply = receiveCommandLocked(transfer);
        }
        answerable = !wasReady && m_active && m_active->phase == Active::Phase::ready;
    }
    // A host may already wait on bulk-IN (a read posted before the command, or another thread's): it
    // hears that the phone has something to say.
    if (answerable) {
        wake();
    }
    return reply;
}

usb::Reply SimulatedPhone::receiveCommandLocked(std::span<const std::byte> transfer) {
    // An empty transfer is expected only as the zero-length packet owed after a data phase that
    // filled whole packets. It is then recorded on that phase's log entry.
    if (transfer.empty()) {
        if (m_expectHostZLP) {
            entryLocked(m_zlpEntry).hostSentZLP = true;
            m_expectHostZLP = false;
        } else {
            violationLocked("the host sent a zero-length packet outside a data phase");
        }
        return usb::Reply::done;
    }
    // A non-empty transfer while a zero-length packet is owed means the host skipped it. The skip
    // is recorded, and the transfer is still treated as a command.
    if (m_expectHostZLP) {
        const PhoneTransaction& previous = entryLocked(m_zlpEntry);
        violationLocked("the host did not end the data phase of " +
                        describe(previous.operation, previous.transactionID) +
                        " with a zero-length packet, although it filled whole packets");
        m_expectHostZLP = false;
    }
    PTPContainer::Header header;
    try {
        header = PTPContainer::parseHeader(transfer);
    } catch (const corvane::PTPError& error) {
        violationLocked("the host sent a malformed command container: " + error.description());
        // Bulk-OUT then stalls every transfer until haltCleared for bulk-OUT or a reset.
        m_outHalted = true;
        return usb::Reply::stall;
    }
    if (header.kind != PTPContainer::Kind::command) {
        violationLocked("the host sent a " + std::string(corvane::name(header.kind)) +
                        " container where a command belongs");
        m_outHalted = true;
        return usb::Reply::stall;
    }
    std::size_t end = transfer.size();
    // Parameters are read only up to the announced length, clamped between the header size and the
    // transfer size. Example: a header announcing 20 bytes in a 24-byte transfer gives end 20, so
    // the last four bytes are not read as a parameter.
    if (header.length != transfer.size()) {
        violationLocked("the command container of " + describe(header.code, header.transactionID) +
                        " announces " + std::to_string(header.length) + " bytes in a transfer of " +
                        std::to_string(transfer.size()));
        end = std::clamp<std::size_t>(header.length, PTPContainer::headerSize, transfer.size());
    }
    std::vector<std::uint32_t> params;
    // Parameters are little-endian 32-bit words; trailing bytes that do not fill a whole word are
    // ignored.
    for (std::size_t at = PTPContainer::headerSize; at + 4 <= end; at += 4) {
        params.push_back(static_cast<std::uint32_t>(transfer[at]) |
                         static_cast<std::uint32_t>(transfer[at + 1]) << 8 |
                         static_cast<std::uint32_t>(transfer[at + 2]) << 16 |
                         static_cast<std::uint32_t>(transfer[at + 3]) << 24);
    }
    if (params.size() > 5) {
        violationLocked("the command of " + describe(header.code, header.transactionID) + " carries " +
                        std::to_string(params.size()) + " parameters; at most 5 are allowed");
        // Extra parameters are dropped after the violation is noted, and the command is still
        // served.
        params.resize(5);
    }
    // A new command ends the transaction still in progress before the new one is started.
    if (m_active) {
        const std::string interrupted = describe(m_active->code, m_active->transactionID);
        violationLocked("the command of " + describe(header.code, header.transactionID) + " arrived while " +
                        interrupted + " was still in progress");
        abandonLocked("interrupted by the command of " + describe(header.code, header.transactionID));
    }
    startTransactionLocked(header.code, header.transactionID, std::move(params));
    // A disconnect fault with byte count 0 drops the link at the command itself. Later calls then
    // answer disconnect until attached is called.
    if (const PhoneFault* fault = faultLocked(*m_active, PhoneFault::Kind::disconnect);
        fault != nullptr && fault->byteCount == 0) {
        entryLocked(m_active->entry).note = "disconnected at the command";
        m_active.reset();
        m_attached = false;
        return usb::Reply::disconnect;
    }
    return usb::Reply::done;
}

void SimulatedPhone::startTransactionLocked(std::uint16_t code, std::uint32_t transactionID,
                                            std::vector<std::uint32_t> params) {
    // Inside a session every transaction takes the next ID; OpenSession always takes 0 and starts the count.
    if (m_sessionOpen && code != simulation::code(PTPOperation::openSession) &&
        transactionID != m_lastTransactionID + 1) {
        violationLocked(describe(code, transactionID) + " follows transaction " +
                        std::to_string(m_lastTransactionID) + " in the session");
    }
    // The ID is taken as sent, even after a violation, so the next expected ID follows what the
    // host actually used.
    m_lastTransactionID = transactionID;

    PhoneTransaction entry;
    entry.operation = code;
    entry.transactionID = transactionID;
    entry.params = params;
    entry.started = m_clock.now();
    m_log.push_back(std::move(entry));

    auto active = std::make_unique<Active>();
    // The number is absolute, counted from m_logBase, so entryLocked can map it back to the same
    // log slot.
    active->entry = m_logBase + m_log.size() - 1;
    active->code = code;
    active->transactionID = transactionID;
    active->params = std::move(params);

    // A phone forgets an announced object when anything but its SendObject comes next.
    if (m_pendingSend && m_sendObjectRule == SendObjectRule::immediatelyAfterInfo &&
        code != simulation::code(PTPOperation::sendObject)) {
        // With m_keepsPartialObjects set, the object stays in the store and only the pending
        // announcement is dropped.
        if (!m_keepsPartialObjects) {
            m_store.remove(m_pendingSend->handle);
        }
        m_pendingSend.reset();
    }

    // Only schedules for this operation that still have uses left are considered. callsUntilFirst
    // skips matching calls: with 3, the first two calls only count it down to 1, and the third
    // call receives the fault. Several schedules can attach faults to the same transaction.
    for (ScheduledFault& scheduled : m_faults) {
        if (scheduled.operation != code || scheduled.timesLeft == 0) {
            continue;
        }
        if (scheduled.callsUntilFirst > 1) {
            --scheduled.callsUntilFirst;
            continue;
        }
        active->faults.push_back(scheduled.fault);
        // A schedule set to always is never used up; the others are removed just below once their
        // count reaches 0.
        if (scheduled.timesLeft != always) {
            --scheduled.timesLeft;
        }
    }
    std::erase_if(m_faults, [](const ScheduledFault& scheduled) { return scheduled.timesLeft == 0; });
    // Only the first gate that claims the call is attached. Gates already released are removed
    // afterwards.
    for (const auto& gate : m_gates) {
        if (gate->claimsCallLocked(code)) {
            active->gate = gate;
            break;
        }
    }
    std::erase_if(m_gates, [](const std::shared_ptr<PhoneGate>& gate) { return gate->isReleasedLocked(); });
    m_log.back().faulted = !active->faults.empty();
    m_log.back().gated = active->gate != nullptr;

    m_active = std::move(active);
    // Operations with a host data phase wait for their data. All others complete their nonexistent
    // data phase at once and become ready after the turnaround time.
    if (hostSendsData(code)) {
        m_active->phase = Active::Phase::receivingData;
        prepareDataOutLocked(*m_active);
    } else {
        completeDataOutLocked(*m_active, false);
    }
}

// Chooses where the incoming data goes. If a fault replaces the operation or the phone refuses it
// in advance, the data is still read off the pipe but discarded, which keeps the host's transfers
// in step.
void SimulatedPhone::prepareDataOutLocked(Active& active) {
    const bool skipped = std::any_of(active.faults.begin(), active.faults.end(),
                                     [](const PhoneFault& fault) { return fault.replacesOperation(); });
    if (skipped) {
        active.target = Active::Target::discard;
        return;
    }
    if (auto refusal = refuseBeforeDataLocked(active)) {
        active.refusal = refusal;
        active.target = Active::Target::discard;
        return;
    }
    // SendObject writes from offset 0 into the object announced by the pending send.
    if (active.code == code(PTPOperation::sendObject)) {
        active.target = Active::Target::object;
        active.targetHandle = m_pendingSend->handle;
        active.targetOffset = 0;
    } else if (active.code == code(PTPOperation::androidSendPartialObject)) {
        active.target = Active::Target::object;
        active.targetHandle = active.param(0);
        active.targetOffset = active.param64(1);
    } else {
        active.target = Active::Target::buffer;
    }
}

usb::Reply SimulatedPhone::receiveDataLocked(std::span<const std::byte> transfer) {
    Active& active = *m_active;
    PhoneTransaction& entry = entryLocked(active);
    std::span<const std::byte> payload = transfer;
    // The first transfer of a data phase must start with a container header. Later transfers are
    // plain payload.
    if (!active.dataStarted) {
        if (transfer.empty()) {
            violationLocked("the host sent a zero-length packet where the data container of " +
                            describe(active.code, active.transactionID) + " belongs");
            return usb::Reply::done;
        }
        PTPContainer::Header header;
        try {
            header = PTPContainer::parseHeader(transfer);
        } catch (const corvane::PTPError& error) {
            violationLocked("the host sent a malformed data container for " +
                            describe(active.code, active.transactionID) + ": " + error.description());
            m_outHalted = true;
            abandonLocked("malformed data container");
            return usb::Reply::stall;
        }
        // A command in place of data ends this transaction and is handled as a new one. m_active
        // is already empty when receiveCommandLocked runs.
        if (header.kind == PTPContainer::Kind::command) {
            violationLocked("the host sent the command of " + describe(header.code, header.transactionID) +
                            " instead of the data phase of " + describe(active.code, active.transactionID));
            abandonLocked("no data phase");
            return receiveCommandLocked(transfer);
        }
        if (header.kind != PTPContainer::Kind::data) {
            violationLocked("the host sent a " + std::string(corvane::name(header.kind)) +
                            " container where the data container of " +
                            describe(active.code, active.transactionID) + " belongs");
            m_outHalted = true;
            abandonLocked("unexpected container in the data phase");
            return usb::Reply::stall;
        }
        // A stallOut fault halts bulk-OUT at the data header and ends the transaction without a
        // response.
        if (hasFaultLocked(active, PhoneFault::Kind::stallOut)) {
            entry.note = "stalled bulk-OUT at the data phase";
            m_outHalted = true;
            finishDataOutTargetLocked(active, false);
            m_active.reset();
            return usb::Reply::stall;
        }
        // A wrong transaction ID leads to an invalidTransactionID response unless another refusal
        // was already chosen. The data that follows is discarded.
        if (header.transactionID != active.transactionID) {
            violationLocked("the data container of " + describe(active.code, active.transactionID) +
                            " carries transaction ID " + std::to_string(header.transactionID));
            if (!active.refusal) {
                active.refusal = code(PTPResponseCode::invalidTransactionID);
            }
            active.target = Active::Target::discard;
        }
        if (header.code != active.code) {
            violationLocked("the data container of " + describe(active.code, active.transactionID) +
                            " carries the code " + corvane::hexCode(header.code));
        }
        active.dataStarted = true;
        entry.hostSentData = true;
        // With an unknown length, the phase ends on a short packet or a zero-length packet instead
        // of a byte count.
        if (header.length == PTPContainer::unknownLength) {
            active.lengthKnown = false;
        } else if (header.length < PTPContainer::headerSize) {
            violationLocked("the data container of " + describe(active.code, active.transactionID) +
                            " announces only " + std::to_string(header.length) + " bytes");
            // An announced length shorter than a header leaves nothing to expect, so the phase
            // completes on this transfer.
            active.expected = 0;
        } else {
            active.expected = header.length - PTPContainer::headerSize;
        }
        payload = transfer.subspan(PTPContainer::headerSize);
    } else if (transfer.empty()) {
        if (!active.lengthKnown) {
            completeDataOutLocked(active, true);
            return usb::Reply::done;
        }
        violationLocked("the host ended the data phase of " + describe(active.code, active.transactionID) +
                        " with a zero-length packet after " + std::to_string(active.received) + " of " +
                        std::to_string(active.expected) + " bytes");
        active.refusal = active.refusal.value_or(code(PTPResponseCode::incompleteTransfer));
        completeDataOutLocked(active, true);
        return usb::Reply::done;
    } else if (active.lengthKnown && transfer.size() >= PTPContainer::headerSize &&
               transfer.size() <= PTPContainer::headerSize + 20 &&
               active.expected - active.received > transfer.size()) {
        // A host that gives up in the middle of its data phase (its data source failed) goes on with the
        // next command. A phone cannot tell and would swallow it as data; the simulation notices, so
        // that the test sees the abandoned phase instead of a mysterious time-out.
        try {
            const auto header = PTPContainer::parseHeader(transfer);
            // Only an exact-length command with a different transaction ID counts as a new
            // command. Anything else is kept as data.
            if (header.kind == PTPContainer::Kind::command && header.length == transfer.size() &&
                header.transactionID != active.transactionID) {
                violationLocked("the host abandoned the data phase of " +
                                describe(active.code, active.transactionID) + " after " +
                                std::to_string(active.received) + " of " + std::to_string(active.expected) +
                                " bytes");
                abandonLocked("data phase abandoned by the host");
                return receiveCommandLocked(transfer);
            }
        } catch (const corvane::PTPError&) {
            // Not a container: ordinary data.
        }
    }

    std::span<const std::byte> taken = payload;
    // Bytes beyond the announced length are noted and cut off, so received never exceeds expected.
    if (active.lengthKnown && taken.size() > active.expected - active.received) {
        violationLocked("the host sent " +
                        std::to_string(taken.size() - (active.expected - active.received)) +
                        " bytes beyond the data container of " + describe(active.code, active.transactionID));
        taken = taken.first(static_cast<std::size_t>(active.expected - active.received));
    }
    // A disconnect fault lets through only the bytes before its byte count. Example: byte count
    // 1000, 900 received and a 512-byte transfer give before = 100, so 100 bytes are taken,
    // received reaches 1000, and the link drops below.
    if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::disconnect);
        fault != nullptr && active.received + taken.size() >= fault->byteCount) {
        const auto before =
            static_cast<std::size_t>(fault->byteCount - std::min(fault->byteCount, active.received));
        taken = taken.first(std::min(before, taken.size()));
    }
    switch (active.target) {
    case Active::Target::discard:
        break;
    case Active::Target::buffer:
        // The dataset buffer is capped at maxDatasetBytes. A chunk that would pass the cap is not
        // stored and sets bufferOverflowed, but its bytes still count as received.
        if (active.buffer.size() + taken.size() > maxDatasetBytes) {
            active.bufferOverflowed = true;
        } else {
            active.buffer.insert(active.buffer.end(), taken.begin(), taken.end());
        }
        break;
    case Active::Target::object:
        // Writes land at the target offset plus the bytes received so far. If the handle is no
        // longer in the store, the bytes are counted but dropped.
        if (PhoneObject* object = m_store.find(active.targetHandle)) {
            object->content.write(active.targetOffset + active.received, taken);
        }
        break;
    }
    active.received += taken.size();
    entry.dataOutBytes = active.received;

    if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::disconnect);
        fault != nullptr && active.received >= fault->byteCount) {
        entry.note = "disconnected after " + std::to_string(active.received) + " bytes of the data phase";
        finishDataOutTargetLocked(active, false);
        m_active.reset();
        m_attached = false;
        return usb::Reply::disconnect;
    }
    // A known length completes at the exact byte count. An unknown length completes on a short
    // packet. Example: with 512-byte packets, a 300-byte transfer ends the phase and a 1024-byte
    // one does not.
    if (active.lengthKnown ? active.received == active.expected : transfer.size() % m_packetSize != 0) {
        completeDataOutLocked(active, false);
    }
    return usb::Reply::done;
}

void SimulatedPhone::completeDataOutLocked(Active& active, bool endedByZLP) {
    PhoneTransaction& entry = entryLocked(active);
    if (endedByZLP) {
        entry.hostSentZLP = true;
    } else if (active.dataStarted && active.lengthKnown &&
               (PTPContainer::headerSize + active.expected) % m_packetSize == 0) {
        // The host owes a zero-length packet after a container that filled whole packets.
        m_expectHostZLP = true;
        m_zlpEntry = active.entry;
    }
    // The answer waits for the link turnaround plus the sum of all delay faults on this
    // transaction.
    platform::Clock::Duration delay = m_link.turnaround;
    for (const PhoneFault& fault : active.faults) {
        if (fault.kind == PhoneFault::Kind::delay) {
            delay += fault.delay;
        }
    }
    active.readyAt = m_clock.now() + delay;
    active.phase = Active::Phase::ready;
}

// Only a failure has an effect here; a succeeded call changes nothing.
void SimulatedPhone::finishDataOutTargetLocked(Active& active, bool succeeded) {
    // A SendObject uses up its object information whatever happens; an object whose data never arrived
    // whole does not stay behind, as a phone removes the partial file.
    if (!succeeded && active.code == code(PTPOperation::sendObject) && m_pendingSend) {
        if (!m_keepsPartialObjects) {
            m_store.remove(m_pendingSend->handle);
        }
        m_pendingSend.reset();
    }
}

// Does nothing when no transaction is active. Otherwise it also clears the whole bulk-IN queue and
// its due time, so nothing queued is sent afterwards.
void SimulatedPhone::abandonLocked(const std::string& reason) {
    if (!m_active) {
        return;
    }
    entryLocked(m_active->entry).note = reason;
    // Once the phone is answering, the data phase is over, so the pending send is not undone here.
    if (m_active->phase != Active::Phase::answering) {
        finishDataOutTargetLocked(*m_active, false);
    }
    m_active.reset();
    m_in.clear();
    m_inDue.reset();
}

usb::InReply SimulatedPhone::produceIn() {
    // A unique_lock is used because this path notifies waiters on the changed condition variable.
    std::unique_lock lock(m_sync->mutex);
    if (!m_attached) {
        return usb::InReply::of(usb::Reply::disconnect);
    }
    if (m_hung) {
        return usb::InReply::of(usb::Reply::notYet);
    }
    if (m_inHalted) {
        return usb::InReply::of(usb::Reply::stall);
    }
    // Queued pieces are always sent before the active transaction is run. After executeLocked, the
    // loop returns to the queue check within the same call.
    while (true) {
        if (!m_in.empty()) {
            // Each piece is throttled by the link like an OUT transfer, using its own due time
            // m_inDue.
            if (!linkAllowsLocked(m_inDue, m_in.nextPieceSize())) {
                return usb::InReply::of(usb::Reply::notYet);
            }
            PhoneBulkInQueue::Piece piece = m_in.next();
            // The piece that ends a transaction stamps its finish time. The transaction counts as
            // completed only if that piece was delivered normally, and it stops being the active
            // one.
            if (piece.ends) {
                PhoneTransaction& entry = entryLocked(*piece.ends);
                if (piece.reply.reply == usb::Reply::done) {
                    entry.completed = true;
                }
                entry.finished = m_clock.now();
                if (m_active && m_active->entry == *piece.ends) {
                    m_active.reset();
                }
            }
            if (piece.reply.reply == usb::Reply::stall) {
                m_inHalted = true;
            } else if (piece.reply.reply == usb::Reply::disconnect) {
                m_attached = false;
                m_in.clear();
            }
            return piece.reply;
        }
        if (!m_active || m_active->phase != Active::Phase::ready) {
            return usb::InReply::of(usb::Reply::notYet);
        }
        Active& active = *m_active;
        // A gate holds the answer until it is released. The first time the gate is reached, it
        // records the transaction and wakes the threads waiting on changed.
        if (active.gate && !active.gate->isReleasedLocked()) {
            if (!active.gate->isReachedLocked()) {
                active.gate->markReachedLocked(active.transactionID);
                m_sync->changed.notify_all();
            }
            return usb::InReply::of(usb::Reply::notYet);
        }
        // Before readyAt the host is told notYet, and the timer is set to wake it when the delay
        // has passed.
        if (m_clock.now() < active.readyAt) {
            m_timer.schedule(active.readyAt);
            return usb::InReply::of(usb::Reply::notYet);
        }
        executeLocked(active);
    }
}

usb::ControlReply SimulatedPhone::handleControl(const usb::ControlSetup& setup,
                                                std::span<const std::byte> data) {
    std::lock_guard lock(m_sync->mutex);
    if (!m_attached) {
        return usb::ControlReply::of(usb::Reply::disconnect);
    }
    if (m_hung) {
        return usb::ControlReply::of(usb::Reply::notYet);
    }
    // The PTP class request Device Reset: class request to the interface, no data stage.
    if (setup.requestType == 0x21 && setup.request == 0x66 && setup.value == 0 && setup.index == 0 &&
        setup.length == 0) {
        // m_failingResets counts the upcoming resets that stall before one succeeds.
        if (m_failingResets > 0) {
            --m_failingResets;
            return usb::ControlReply::of(usb::Reply::stall);
        }
        ++m_resets;
        resetLocked("Device Reset");
        return usb::ControlReply::accept();
    }
    // Cancel: the cancellation code 0x4001 and the transaction ID. The phone drops what it still had to
    // send for that transaction, response included, as the still image class asks.
    if (setup.requestType == 0x21 && setup.request == 0x64 && setup.value == 0 && setup.index == 0 &&
        setup.length == 6 && data.size() == 6 && m_cancelSupported) {
        const auto at = [&](std::size_t index) { return std::to_integer<std::uint32_t>(data[index]); };
        // Both fields are little-endian: a 16-bit code followed by a 32-bit transaction ID.
        const std::uint32_t code = at(0) | (at(1) << 8);
        const std::uint32_t transactionID = at(2) | (at(3) << 8) | (at(4) << 16) | (at(5) << 24);
        if (code != 0x4001) {
            return usb::ControlReply::of(usb::Reply::stall);
        }
        // A Cancel naming any other transaction is still accepted but has no effect on the phone.
        if (m_active && m_active->transactionID == transactionID) {
            abandonLocked("cancelled");
        }
        // Starts the count of status reads that report the other code. Example: with
        // m_busyAfterCancel at 2, two reads report 0x2019 and the third reports 0x2001.
        m_busyStatusReads = m_busyAfterCancel;
        return usb::ControlReply::accept();
    }
    // Get Device Status: the length of the status, then its code; the phone halts no pipe of its own.
    if (setup.requestType == 0xA1 && setup.request == 0x67 && setup.value == 0 && setup.index == 0 &&
        setup.length >= 4) {
        std::uint16_t code = 0x2001;
        if (m_busyStatusReads > 0) {
            --m_busyStatusReads;
            code = 0x2019;
        }
        // The answer is four bytes: the 16-bit length 4 followed by the 16-bit code, low byte
        // first.
        return usb::ControlReply::accept({std::byte{4}, std::byte{0}, static_cast<std::byte>(code & 0xFF),
                                          static_cast<std::byte>(code >> 8)});
    }
    // Every other control request stalls.
    return usb::ControlReply::of(usb::Reply::stall);
}

void SimulatedPhone::setCancelSupported(bool supported) {
    std::lock_guard lock(m_sync->mutex);
    m_cancelSupported = supported;
}

void SimulatedPhone::setBusyAfterCancel(std::uint32_t statusReads) {
    std::lock_guard lock(m_sync->mutex);
    m_busyAfterCancel = statusReads;
}

// Clears the halt only for the named pipe; any value other than bulkIn counts as bulk-OUT.
void SimulatedPhone::haltCleared(PhonePipe pipe) {
    std::lock_guard lock(m_sync->mutex);
    if (pipe == PhonePipe::bulkIn) {
        m_inHalted = false;
    } else {
        m_outHalted = false;
    }
}

// The new value is ignored; every configuration change resets the phone the same way.
void SimulatedPhone::configurationChanged(std::uint8_t value) {
    std::lock_guard lock(m_sync->mutex);
    (void)value;
    resetLocked("configuration changed");
}

// Unlike the SendObject paths, a reset removes the announced object even when
// m_keepsPartialObjects is set. It also closes the session and drops pending events.
void SimulatedPhone::resetLocked(const std::string& reason) {
    abandonLocked(reason);
    m_in.clear();
    m_inDue.reset();
    m_outDue.reset();
    m_inHalted = false;
    m_outHalted = false;
    m_expectHostZLP = false;
    if (m_pendingSend) {
        m_store.remove(m_pendingSend->handle);
        m_pendingSend.reset();
    }
    endAllEditsLocked();
    m_sessionOpen = false;
    m_sessionID = 0;
    m_events.clear();
}

} // namespace simulation
