// The send path: SendDataPacket numbers, encodes and broadcasts a packet.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

// Why a packet went out on no net (SendDataPacket still reports it handed
// over, as it always has, and keeps the reason for GetLastReason).
constexpr int32_t kReasonNotSentLinkDown = VELTRAM_E_NOT_SENT_LINK_DOWN;
constexpr int32_t kReasonNotSentSocket = VELTRAM_E_NOT_SENT_SOCKET;

// What a send did, one bit per net (bit 0 net A, bit 1 net B): the nets it
// went out on, and of the others, why not.
struct SendOutcome {
    uint8_t Sent;
    uint8_t LinkDown;   // the link was down and the type does not pass it
    uint8_t NoSocket;   // no usable socket, or the system refused the send
};

// SendDataPacket: 0 when the packet was handed to the nets, else why it
// was refused; `outcome`, when given, tells which nets it went out on.
int32_t SendPacket(Station* st, PacketInfo* info, const void* data, SendOutcome* outcome = nullptr);
// The export's documented result: 1 handed over, 0 refused. A packet handed
// over that went out on no net is 1 all the same; its reason says so.
uint16_t SendDataPacket(Station* st, PacketInfo* info, const void* data);
// Sends the finished datagram on net A, then net B.
SendOutcome SendPacketOnNets(Station* st, const uint8_t* packet, int32_t length);
// Sends it on one net only; counts it there when it does not go out.
SendOutcome SendPacketOnNet(Station* st, int32_t net, const uint8_t* packet, int32_t length);
// The reason of a send that went out on no net: 0 when it went out on one.
int32_t NotSentReason(const SendOutcome& outcome);

}  // namespace veltram
