// What no receiver could ever file, judged before a packet is sent: by
// `veltram send` and by the bridge's --send, so that both refuse alike.
#pragma once

#include <cstddef>

#include "protocol/packet_format.h"
#include "veltram.h"

enum class Undeliverable {
    kNone,
    kSource,      // no node 128 and up sends
    kDest,        // stations host nodes 1 to 127: no one files it
    kLength,      // longer than a packet carries
    kMsgLength,   // a broadcast message longer than a message entry holds
};

// `longest`: the most payload bytes a packet of the series carries.
inline Undeliverable JudgeDeliverable(const PacketInfo& info, size_t longest) {
    using namespace veltram;
    bool broadcast = info.DestNode == VELTRAM_BROADCAST;
    if (info.SourceNode >= kSourceNodeLimit) return Undeliverable::kSource;
    if (!broadcast && (info.DestNode == 0 || info.DestNode >= kSourceNodeLimit)) return Undeliverable::kDest;
    if (longest > kDataLengthMax) return Undeliverable::kLength;
    if (broadcast && PacketTypeProps(info.PacketType).Route == BroadcastRoute::Msg &&
        longest > VELTRAM_MSG_PAYLOAD_MAX)
        return Undeliverable::kMsgLength;
    return Undeliverable::kNone;
}
