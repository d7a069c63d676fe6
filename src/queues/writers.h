// The four queue writers. Each takes a received datagram (header first, node
// numbers already plain) and its length, and files it at the queue's Tail.
// Only the OwnerProcess's service thread calls them.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// 0, or 1 / 2 when a net type 1 packet holds more wide / narrow records
// than one entry takes (the receive path files the rest as a second entry).
uint16_t WriteRtdbEntry(Station* st, const uint8_t* packet, int32_t length);
void WriteAlarmRecords(Station* st, const uint8_t* packet, int32_t length);
void WritePtpEntry(Station* st, const uint8_t* packet, int32_t length);
void WriteMsgEntry(Station* st, const uint8_t* packet, int32_t length);

// The same two, for a packet that the receive path decoded in `netType`: a
// net type switched by another process meanwhile never applies halfway.
uint16_t WriteRtdbEntryAs(Station* st, const uint8_t* packet, int32_t length, uint16_t netType);
void WriteAlarmRecordsAs(Station* st, const uint8_t* packet, int32_t length, uint16_t netType);

}  // namespace veltram
