#include "protocol/send.h"

#include <cstring>

#include "protocol/auth.h"
#include "protocol/packet_format.h"
#include "protocol/send_sockets.h"
#include "shared/answer_window.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/service_owner.h"

namespace veltram {

int32_t SendPacket(Station* st, PacketInfo* info, const void* data, SendOutcome* outcome) {
    SharedNodeState* sh = st->Shared;
    if (!info) return VELTRAM_E_ARGUMENT;
    if (AtomicLoad(&sh->NetSockets[0].State) != kStateUsable &&
        AtomicLoad(&sh->NetSockets[1].State) != kStateUsable)
        return VELTRAM_E_NOT_RUNNING;
    if (info->DataLength > kDataLengthMax) return VELTRAM_E_LENGTH;
    if (info->SourceNode >= kSourceNodeLimit) return VELTRAM_E_NODE;
    // A payload promised but not given is refused like any bad request.
    if (info->DataLength > 0 && !data) return VELTRAM_E_ARGUMENT;
    // Nothing is sent for an owner that has ended: its nets are gone. The
    // answer is at most kLivenessMs old, so for that long after an owner
    // died a send may still return 1 (from this process's own sockets).
    if (!ServiceRunsLately(st)) return VELTRAM_E_NOT_RUNNING;

    // Taken and advanced in one step: two senders in two processes never
    // share a Seq. The 16-bit word wraps from 65535 to 0 by itself.
    uint16_t seq = AtomicFetchAdd(&sh->SendSeqTable[info->SourceNode], static_cast<uint16_t>(1));
    // One reading of the net type for the whole packet.
    uint16_t netType = AtomicLoad(&sh->NetType);

    uint8_t packet[kDatagramMax];
    uint16_t length = info->DataLength;
    const PacketTypeInfo& type = PacketTypeProps(info->PacketType);
    const uint8_t* payload = static_cast<const uint8_t*>(data);
    if (netType == 1 && type.Compact != Compaction::None) {
        length = CompactRecords(type.Compact, payload, length, packet + kHeaderSize);
        info->DataLength = length;
    } else if (length > 0) {
        std::memcpy(packet + kHeaderSize, payload, length);
    }
    EncodeHeader(packet, *info, seq, netType);
    SendOutcome sent = SendPacketOnNets(st, packet, kHeaderSize + length);
    StampLocalSend(st);
    if (outcome) *outcome = sent;
    return 0;
}

namespace {

// One net's send. `own` holds this process's send sockets, taken by the
// caller, where it does not own the service; null in the owner.
SendOutcome SendOnNet(Station* st, int32_t net, const uint8_t* packet, int32_t length,
                      SocketHandle* own) {
    SharedNodeState* sh = st->Shared;
    Platform* os = st->Os;
    SendOutcome outcome{0, 0, 0};
    uint8_t bit = static_cast<uint8_t>(1u << net);
    uint16_t type = Load16(packet + kOffPacketType);
    NetSocket& ns = sh->NetSockets[net];
    NetStatus& status = sh->NetStatusTable[net];
    // State 0 is stored last at start-up, so the addresses below are set.
    if (AtomicLoad(&ns.State) != kStateUsable) {
        outcome.NoSocket = bit;
        AtomicFetchAdd(&sh->Counters.NotSentSocket[net], 1u);
        return outcome;
    }
    if (AtomicLoad(&status.LinkState) == kLinkDown && sh->SingleComputer == 0 &&
        !PacketTypeProps(type).PassesDownLink) {
        outcome.LinkDown = bit;
        AtomicFetchAdd(&sh->Counters.NotSentLinkDown[net], 1u);
        return outcome;
    }

    // Where it goes is what the owner recorded where only the station's
    // user can write, never the shared words, which any process of the
    // group could have pointed at one host.
    StationSteering steering;
    if (!ReadSteering(st, &steering) || steering.State[net] != kStateUsable) {
        outcome.NoSocket = bit;
        AtomicFetchAdd(&sh->Counters.NotSentSocket[net], 1u);
        return outcome;
    }
    SockAddrIn to = steering.BroadcastAddr[net];
    SetAddrPort(&to, PacketPort(steering.BasePort, net, type));

    // The owner sends on its own record of its socket, never on the shared
    // word, which any local process could have written.
    SocketHandle s = own ? own[net] : OwnSocket(st, net);
    int32_t sent = s == kNoSocket ? -1 : OsSocketSendTo(os, s, packet, length, &to);
    if (sent < 0 && own && s != kNoSocket && OsSocketGone(os)) {
        // Closed under us (an application that closed a descriptor not its
        // own, say): opened anew and tried once more.
        GiveSendSockets(st);
        MarkSendSocketsStale(st);
        TakeSendSockets(st, own);
        if (own[net] != kNoSocket) sent = OsSocketSendTo(os, own[net], packet, length, &to);
    }
    if (sent >= 0) {
        AtomicFetchAdd(&status.SendCount, 1u);
        outcome.Sent = bit;
    } else {
        outcome.NoSocket = bit;
        AtomicFetchAdd(&sh->Counters.NotSentSocket[net], 1u);
    }
    return outcome;
}

}  // namespace

// A process that does not own the service sends from its own sockets at
// the nets' addresses, so the datagram leaves from the same source as the
// owner's; they are taken once for all nets of the packet.
SendOutcome SendPacketOnNet(Station* st, int32_t net, const uint8_t* packet, int32_t length) {
    uint8_t sealed[kSealedDatagramMax];
    int32_t sealedLength = SealDatagram(st, packet, length, sealed, net);
    if (sealedLength < 0) return SendOutcome{0, 0, static_cast<uint8_t>(1u << net)};
    if (sealedLength > 0) {
        packet = sealed;
        length = sealedLength;
    }
    if (st->Process->IsOwner == 1) return SendOnNet(st, net, packet, length, nullptr);
    SocketHandle own[kNetCount];
    TakeSendSockets(st, own);
    SendOutcome outcome = SendOnNet(st, net, packet, length, own);
    GiveSendSockets(st);
    return outcome;
}

SendOutcome SendPacketOnNets(Station* st, const uint8_t* packet, int32_t length) {
    // Sealed once: both nets carry the same bytes and the same counter,
    // each with a MAC of its own net.
    uint8_t sealed[kSealedDatagramMax];
    static_assert(kNetCount == 2, "a MAC for each of nets A and B");
    uint8_t macB[kTrailerMacBytes];
    int32_t sealedLength = SealDatagram(st, packet, length, sealed, 0, macB);
    if (sealedLength < 0) return SendOutcome{0, 0, static_cast<uint8_t>((1u << kNetCount) - 1)};
    if (sealedLength > 0) {
        packet = sealed;
        length = sealedLength;
    }
    bool owner = st->Process->IsOwner == 1;
    SocketHandle own[kNetCount];
    if (!owner) TakeSendSockets(st, own);
    SendOutcome all{0, 0, 0};
    for (int32_t net = 0; net < kNetCount; net++) {
        if (net == 1 && sealedLength > 0)
            std::memcpy(sealed + sealedLength - kTrailerSize + kTrailerOffMac, macB, kTrailerMacBytes);
        SendOutcome one = SendOnNet(st, net, packet, length, owner ? nullptr : own);
        all.Sent |= one.Sent;
        all.LinkDown |= one.LinkDown;
        all.NoSocket |= one.NoSocket;
    }
    if (!owner) GiveSendSockets(st);
    return all;
}

int32_t NotSentReason(const SendOutcome& outcome) {
    if (outcome.Sent != 0) return 0;
    return outcome.LinkDown != 0 ? kReasonNotSentLinkDown : kReasonNotSentSocket;
}

uint16_t SendDataPacket(Station* st, PacketInfo* info, const void* data) {
    SendOutcome outcome{0, 0, 0};
    int32_t refused = SendPacket(st, info, data, &outcome);
    if (refused != 0) return DoneResult(refused);
    RecordReason(NotSentReason(outcome));
    return 1;
}

}  // namespace veltram
