// What the service thread's event loop delivers to the core: socket events
// and the one-second supervision tick; and GetNetStatus.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

constexpr uint32_t kTickMilliseconds = 1000;

// One event of the socket of `net` (0, 1; 2, 3 for nets C and D), as the
// platform watches it: kFdRead or kFdClose in the low half, an error code in
// the high half. A read event reads one datagram.
void OnNetEvent(Station* st, int32_t net, int32_t event);
// One datagram of `net` read and handled, as a read event does; 1 when one
// was read, 0 when none was waiting or the read failed.
int32_t OnNetRead(Station* st, int32_t net);
// The sockets of the nets in `nets` (bit n for net n) have data, as a poll
// reports them: reads what they hold, the nets in turn, a few datagrams
// of each per round, so that the two copies of a packet meet the repeat test
// close together; A and B (and C and D), both ready, are read together and
// handled in their sources' order (ReceivePacketsMerged), so that a packet
// lost on one net is filed from the other before the later ones; at most
// kDrainRounds rounds, so that the tick and the other nets are never kept
// waiting long. A net with more left is reported again at the next poll.
constexpr int32_t kDrainRounds = 8;
void OnNetsReadable(Station* st, uint32_t nets);
void OnSupervisionTick(Station* st);
// GetNetStatus: copies the 94-byte NetStatus of net 0 or 1; 0, or the
// reason it copied nothing.
int32_t CopyNetStatus(Station* st, uint16_t net, void* status);
// The export's documented result (1 copied, 0 not), the reason kept.
uint16_t GetNetStatus(Station* st, uint16_t net, void* status);

}  // namespace veltram
