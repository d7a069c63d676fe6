// The send path: SendDataPacket numbers, encodes and broadcasts a packet.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

// 1 when the packet was handed to the nets, 0 when refused.
uint16_t SendDataPacket(Station* st, PacketInfo* info, const void* data);
// Sends the finished datagram on net A, then net B.
void SendPacketOnNets(Station* st, const uint8_t* packet, int32_t length);

}  // namespace veltram
