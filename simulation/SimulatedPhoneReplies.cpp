// How the phone answers a transaction that is ready: it carries the operation out (or lets a fault answer
// instead) and queues the data container and the response on bulk-IN, shaped by the injected faults.

#include "simulation/SimulatedPhone.h"

#include "Corvane/wire/PTPContainer.h"
#include "simulation/SimulatedPhoneState.h"

#include <algorithm>

namespace simulation {

using corvane::PTPContainer;

namespace {

// Turns a transaction that is ready into bulk-IN writes. executeLocked first lets delayed deletes
// take effect, then picks the answer: silence ends the transaction with nothing queued, a respond
// fault or a refusal answers with that error code, and otherwise performLocked carries the
// operation out. queueReplyLocked then splits the data container into parts around the faults'
// byte positions, with empty packets, a stall or a disconnect between them, and ends with the
// response container. Each step records what the phone sent in the transaction's log entry, and a
// stall or disconnect marker ends the queue early, so no response follows it.
std::vector<std::byte> responseBytes(std::uint16_t code, std::uint32_t transactionID,
                                     const std::vector<std::uint32_t>& params) {
    return PTPContainer(PTPContainer::Kind::response, code, transactionID, std::span(params)).encoded();
}

} // namespace

// Counts each delayed delete down by one transaction. When one reaches zero, a file that now holds
// the deleted name (looked up by storage, parent and name) gets a new handle and leaves the edit
// list, while a folder keeps its handle. Entries still counting stay in the list, and finished
// ones are erased whether a file matched or not.
void SimulatedPhone::noticeDeletesLocked() {
    for (auto each = m_unnoticedDeletes.begin(); each != m_unnoticedDeletes.end();) {
        if (--each->remaining != 0) {
            ++each;
            continue;
        }
        if (const auto named = m_store.childNamed(each->storage, each->parent, each->name)) {
            // A file still being sent is the phone's own business: it is taken for new at its end.
            if (!m_store.find(*named)->isFolder() && !(m_pendingSend && m_pendingSend->handle == *named)) {
                std::erase(m_edits, *named);
                m_store.renumber(*named);
            }
        }
        // erase hands back the next element, so the loop moves on without the increment used
        // above.
        each = m_unnoticedDeletes.erase(each);
    }
}

void SimulatedPhone::executeLocked(Active& active) {
    // Deletes are noticed before anything else, so the reply is built against the store after any
    // renumbering they cause.
    noticeDeletesLocked();
    PhoneTransaction& entry = entryLocked(active);
    // A silent phone queues nothing, not even a response, and clearing m_active ends the
    // transaction at once. The data-out target is finished with false, as on the two error paths
    // below.
    if (hasFaultLocked(active, PhoneFault::Kind::silence)) {
        entry.note = "silent";
        finishDataOutTargetLocked(active, false);
        m_active.reset();
        return;
    }
    Reply reply;
    // An injected respond fault outranks a refusal. Both skip performLocked, so the operation
    // never runs against the store.
    if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::respond)) {
        reply = Reply::error(fault->responseCode);
        finishDataOutTargetLocked(active, false);
    } else if (active.refusal) {
        reply = Reply::error(*active.refusal);
        finishDataOutTargetLocked(active, false);
    } else {
        reply = performLocked(active);
    }
    // The phase is set before anything is queued, so writes pushed below belong to the answering
    // phase.
    active.phase = Active::Phase::answering;
    queueReplyLocked(active, std::move(reply));
}

void SimulatedPhone::queueReplyLocked(Active& active, Reply reply) {
    PhoneTransaction& entry = entryLocked(active);
    const std::size_t entryIndex = active.entry;
    using Write = PhoneBulkInQueue::Write;

    // Injected parameters replace whatever the reply carried, and error replies get them too.
    if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::responseParams)) {
        reply.params = fault->params;
    }
    // Ties the marker to this log entry through ends and notes in the entry whether the phone
    // stalled or left.
    auto pushMarker = [&](Write::Marker marker) {
        Write write;
        write.marker = marker;
        write.ends = entryIndex;
        m_in.push(std::move(write));
        entry.note =
            marker == Write::Marker::stall ? "stalled bulk-IN" : "disconnected during the data phase";
    };
    auto pushEmptyPackets = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            m_in.push(Write{});
        }
    };

    // Where the data container breaks: empty packets inside it, or the point where the phone stalls or
    // leaves. Positions count payload bytes; 0 is before the container.
    struct Break {
        std::uint64_t payloadBytes = 0;
        std::size_t emptyPackets = 0;
        std::optional<Write::Marker> marker;
    };
    // Only emptyPackets, stallIn and disconnect faults make breaks. The stable sort orders them by
    // byte position and keeps injection order among breaks at the same position.
    std::vector<Break> breaks;
    for (const PhoneFault& fault : active.faults) {
        if (fault.kind == PhoneFault::Kind::emptyPackets) {
            breaks.push_back({fault.byteCount, fault.count, std::nullopt});
        } else if (fault.kind == PhoneFault::Kind::stallIn) {
            breaks.push_back({fault.byteCount, 0, Write::Marker::stall});
        } else if (fault.kind == PhoneFault::Kind::disconnect) {
            breaks.push_back({fault.byteCount, 0, Write::Marker::disconnect});
        }
    }
    std::stable_sort(breaks.begin(), breaks.end(),
                     [](const Break& a, const Break& b) { return a.payloadBytes < b.payloadBytes; });

    // A transform works on bytes in memory, so an object-backed reply is first read into
    // reply.data (empty if the object is gone) and then switched off fromObject.
    if (reply.hasData) {
        if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::transformData);
            fault && fault->transform) {
            if (reply.fromObject) {
                const PhoneObject* object = m_store.find(reply.objectHandle);
                reply.data = object ? object->content.read(reply.objectOffset,
                                                           static_cast<std::size_t>(reply.objectLength))
                                    : std::vector<std::byte>{};
                reply.fromObject = false;
            }
            fault->transform(reply.data);
        }
        // payload is what is actually sent and announced is what the length field claims. For
        // example, a 100-byte reply with truncatedDataContainer of 8 announces 108 but sends 100,
        // and shortData of 40 sends 40 while still announcing 100.
        std::uint64_t payload = reply.dataSize();
        std::uint64_t announced = payload;
        if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::truncatedDataContainer)) {
            announced += fault->byteCount;
        }
        if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::shortData)) {
            payload = std::min(payload, fault->byteCount);
        }
        std::uint32_t transactionID = active.transactionID;
        // The data container carries an ID one above the command's, and the response is untouched
        // by this fault.
        if (hasFaultLocked(active, PhoneFault::Kind::wrongDataTransactionID)) {
            ++transactionID;
        }
        const auto header = PTPContainer::header(PTPContainer::Kind::data, active.code, transactionID,
                                                 PTPContainer::lengthField(announced));

        auto container = std::make_shared<Write>();
        container->prefix.assign(header.begin(), header.end());
        container->sourceLength = payload;
        if (reply.fromObject) {
            const std::uint32_t handle = reply.objectHandle;
            const std::uint64_t offset = reply.objectOffset;
            // Captures handle and offset rather than bytes, so the container streams from the
            // store as the host reads it.
            container->source = [this, handle, offset](std::uint64_t at, std::span<std::byte> out) {
                // Read live, under the phone's lock: an object removed meanwhile reads as zeros.
                if (const PhoneObject* object = m_store.find(handle)) {
                    object->content.read(offset + at, out);
                } else {
                    std::fill(out.begin(), out.end(), std::byte{0});
                }
            };
        } else {
            // A shared pointer lets every copy of this source, and every part cut from the
            // container, read the same single buffer.
            auto bytes = std::make_shared<const std::vector<std::byte>>(std::move(reply.data));
            container->source = [bytes](std::uint64_t at, std::span<std::byte> out) {
                std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
            };
        }
        if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::oversizedDataContainer)) {
            // The filler goes after the payload, past what the length field announces.
            container->suffix.assign(static_cast<std::size_t>(fault->byteCount), std::byte{0xEE});
        }
        container->zeroLengthPacketWhenAligned = !hasFaultLocked(active, PhoneFault::Kind::missingZLP);
        const std::uint64_t total = container->size();
        entry.phoneSentData = true;
        entry.dataInBytes = payload;
        // A ZLP is logged only when the whole container, prefix, payload and suffix together,
        // fills whole packets; for example, 1024 bytes with 512-byte packets.
        entry.phoneSentZLP = container->zeroLengthPacketWhenAligned && total % m_packetSize == 0;

        // Each part is one device transfer over a range of the one container.
        auto pushPart = [&](std::uint64_t from, std::uint64_t to, bool last) {
            if (to <= from) {
                return;
            }
            Write part;
            part.sourceLength = to - from;
            part.source = [container, from](std::uint64_t at, std::span<std::byte> out) {
                PhoneBulkInQueue::copyOut(*container, from + at, out);
            };
            part.zeroLengthPacketWhenAligned = last && container->zeroLengthPacketWhenAligned;
            m_in.push(std::move(part));
        };
        std::uint64_t sent = 0;
        for (const Break& at : breaks) {
            // A break at payload 0 falls before the header. Any other break falls after the header
            // plus that many payload bytes, capped at the container's total, so a break at 100
            // lands at headerSize + 100.
            const std::uint64_t position =
                at.payloadBytes == 0 ? 0 : std::min(total, PTPContainer::headerSize + at.payloadBytes);
            if (position > sent) {
                pushPart(sent, position, false);
                sent = position;
            }
            pushEmptyPackets(at.emptyPackets);
            if (at.marker) {
                // Once the phone stalls or leaves, the log counts only the payload bytes pushed
                // before the break and no ZLP. Returning here leaves the response unqueued.
                entry.dataInBytes = sent > PTPContainer::headerSize ? sent - PTPContainer::headerSize : 0;
                entry.phoneSentZLP = false;
                pushMarker(*at.marker);
                return;
            }
        }
        pushPart(sent, total, true);
    } else {
        // With no data phase, the breaks can only add empty packets or stop before the response.
        for (const Break& at : breaks) {
            pushEmptyPackets(at.emptyPackets);
            if (at.marker) {
                pushMarker(*at.marker);
                return;
            }
        }
    }

    // These empty packets sit between the data phase and the response.
    if (const PhoneFault* fault = faultLocked(active, PhoneFault::Kind::emptyPacketsBeforeResponse)) {
        for (std::size_t i = 0; i < fault->count; ++i) {
            m_in.push(Write{});
        }
    }
    if (hasFaultLocked(active, PhoneFault::Kind::stallResponse)) {
        pushMarker(Write::Marker::stall);
        return;
    }
    std::uint32_t transactionID = active.transactionID;
    if (hasFaultLocked(active, PhoneFault::Kind::wrongResponseTransactionID)) {
        ++transactionID;
    }
    Write response;
    response.prefix = responseBytes(reply.code, transactionID, reply.params);
    // Rewrites the length field, the first four bytes with the low byte first, so it claims four
    // bytes more than the container holds.
    if (hasFaultLocked(active, PhoneFault::Kind::truncatedResponse)) {
        const std::uint32_t length = static_cast<std::uint32_t>(response.prefix.size() + 4);
        for (int i = 0; i < 4; ++i) {
            response.prefix[static_cast<std::size_t>(i)] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
        }
    }
    // ends marks the write that closes this log entry's transaction.
    response.ends = entryIndex;
    m_in.push(std::move(response));
    entry.responseCode = reply.code;
    entry.responseParams = reply.params;
}

} // namespace simulation
