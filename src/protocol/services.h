// The protocol's own services: time, station-repeated notice, net type, ping.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

void ReplyTimeRequest(Station* st);
void SendStationRepeatedNotice(Station* st, uint16_t node);
// 0 done, VELTRAM_E_VALUE for a value above 3; VELTRAM_E_CONFIG_WRITE when
// 2 or 3 switched it but the configuration could not keep it.
int32_t SetLocalNetType(Station* st, uint16_t value);
// GetNetType: the net type, whatever `which`.
int32_t ReadNetType(Station* st, uint16_t which);
// SetNetType: the local change, or the request sent to `station`; 0 or the
// reason the change or the send was refused.
int32_t ChangeNetType(Station* st, uint16_t value, uint16_t station);
// The exports' documented results, the reason kept: the local SetNetType
// gives 0 when done, 1 when refused; a request to another station gives 1
// (its reason tells whether it was sent).
uint16_t GetNetType(Station* st, uint16_t which);
uint16_t SetNetType(Station* st, uint16_t value, uint16_t station);
void AnswerPing(Station* st, const uint8_t* packet, int32_t length);
// Would AnswerPing answer this request (its group listed, or a node here)?
bool PingForUs(const SharedNodeState* sh, const uint8_t* packet, int32_t length);
// Does this computer host a node, in whose name a time answer goes?
bool HostsAnyNode(const SharedNodeState* sh);

// The keep-alive: a message from this computer's first node to that same
// node, with a fixed payload, sent on each net once a period whatever else
// this computer sends there. Other stations count it as traffic and drop
// it, as it is addressed to none of their nodes; its sender drops its echo.
constexpr uint16_t kKeepAliveLength = 8;
extern const uint8_t kKeepAlivePayload[kKeepAliveLength];
// Sends one on net `net` (0 or 1); false when there is no local node to
// send as.
bool SendKeepAlive(Station* st, int32_t net);
// Is this received packet a keep-alive (its header, type and payload)?
bool IsKeepAlive(uint16_t dest, uint16_t source, uint16_t type, uint16_t length,
                 const uint8_t* payload);

}  // namespace veltram
