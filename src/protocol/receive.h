// The receive side: one datagram read, validated, counted, de-duplicated,
// tested for its destination and routed.
#pragma once

#include <cstdint>

#include "protocol/auth.h"
#include "protocol/packet_format.h"
#include "shared/node_state.h"

namespace veltram {

// Room for the longest datagram the protocol has, with the trailer of an
// authenticated one; a longer one is dropped (and in Node_Auth=off, any
// longer than kDatagramMax, as ever).
constexpr int32_t kReceiveBufferSize = kSealedDatagramMax;

// Reads one datagram from the socket of `net` (0, 1; 2, 3 for nets C, D)
// and handles it. The number of datagrams read: 1 (whatever became of
// it), or 0 when the read failed (nothing waiting, or no socket).
int32_t ReceivePacket(Station* st, int32_t net);
// Datagrams read in one call by ReceivePackets.
constexpr int32_t kReceiveBatch = 32;
// Reads what the socket of `net` holds, up to kReceiveBatch datagrams in one
// call where the platform can, else one, and handles each in order. Returns
// how many were read: fewer than asked for when no more was waiting.
int32_t ReceivePackets(Station* st, int32_t net);
// ReceivePackets for two nets that carry copies of one another (A and B, or
// C and D), handled as one stream: per source a lower number first (round
// the 16-bit circle, as the repeat test reads it), each net's own order
// kept otherwise. So a packet lost on one net and read from the other is
// filed before the later ones the first net's batch holds. Where the
// platform reads one at a time, one of each. `read`: how many each gave.
void ReceivePacketsMerged(Station* st, int32_t first, int32_t second, int32_t read[2]);
// Everything after the read: `buffer` holds kReceiveBufferSize bytes, the
// datagram's `length` bytes first and zeros after them.
void DispatchDatagram(Station* st, int32_t net, uint8_t* buffer, int32_t length,
                      const SockAddrIn* from);

}  // namespace veltram
