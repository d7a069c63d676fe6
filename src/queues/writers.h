// The four queue writers. Each takes a received packet as the receive path
// decoded it (PacketView) and files it at the queue's Tail. Only the
// OwnerProcess's service thread calls them.
#pragma once

#include <cstdint>

#include "queues/record_forms.h"
#include "shared/node_state.h"

namespace veltram {

// A received packet, decoded once by the receive path.
struct PacketView {
    // Its PacketInfo as it came (header offset 4), node numbers plain, and
    // right after it the DataLength payload bytes.
    const uint8_t* Info;
    uint16_t DestNode, SourceNode, DataLength, PacketType;   // node numbers plain
    uint16_t NetType;      // the net type it was decoded in, for the whole packet
    Compaction Records;    // the records or items it carries
    bool RtdbAsItCame;     // an RTDB type without records: filed as it came in both net types
    AlarmKind Alarm;       // how it becomes AlarmRecords
};

// What a writer returns when it filed nothing: the packet does not fit its
// entry, carries nothing to file, or this process has no queue memory.
constexpr int32_t kFiledNowhere = -1;

// Each writer returns the queue it filed into, or kFiledNowhere, so the
// receive path counts the packet without looking at the queues.

// Files an RTDB packet: one entry, or two for a net type 1 packet that holds
// more records than one entry takes.
int32_t WriteRtdbEntries(Station* st, const PacketView& p);
// The first entry alone: 0, or 1 / 2 when a net type 1 packet holds more
// wide / narrow records than the entry took.
uint16_t WriteRtdbEntry(Station* st, const PacketView& p);
// Every record the packet makes; kQueueAlarm when at least one was filed.
int32_t WriteAlarmRecords(Station* st, const PacketView& p);
int32_t WritePtpEntry(Station* st, const PacketView& p);
int32_t WriteMsgEntry(Station* st, const PacketView& p);

}  // namespace veltram
