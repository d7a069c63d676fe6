#include "protocol/services.h"

#include <cstdio>
#include <cstring>

#include "protocol/packet_format.h"
#include "protocol/send.h"
#include "shared/config_store.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/settings.h"
#include "shared/text.h"

namespace veltram {

namespace {

constexpr uint16_t kTimeAnswerLength = 64;
constexpr uint16_t kPingReplyLength = 34;
constexpr int32_t kNoticeBufferSize = 160;

PacketInfo Info(uint16_t dest, uint16_t source, uint16_t length, uint16_t type) {
    PacketInfo info{};
    info.DestNode = dest;
    info.SourceNode = source;
    info.DataLength = length;
    info.PacketType = type;
    return info;
}

}  // namespace

void ReplyTimeRequest(Station* st) {
    // The answer speaks for the node in the highest occupied slot; with no
    // local node there is nobody to answer for.
    uint16_t source = 0;
    bool any = false;
    for (int i = 0; i < kLocalNodeSlots; i++) {
        uint16_t node = AtomicLoad(&st->Shared->LocalNodeTable[i]);
        if (node != 0) {
            source = node;
            any = true;
        }
    }
    if (!any) return;
    uint8_t payload[kTimeAnswerLength] = {};
    SystemTime now{};
    OsGetLocalTime(st->Os, &now);
    StoreSystemTime(payload, now);
    PacketInfo info = Info(kAllStations, source, kTimeAnswerLength, kTypeTimeAnswer);
    SendPacket(st, &info, payload);
}

void SendStationRepeatedNotice(Station* st, uint16_t node) {
    char text[kNoticeBufferSize] = {};
    int n = std::snprintf(text, sizeof text, "%d# Station is repeated", static_cast<int>(node));
    if (n < 0) return;
    // Param1 and Param2 are 0: no receiver reads them for this type.
    PacketInfo info = Info(kAllStations, node, static_cast<uint16_t>(n + 1), kTypeStationRepeated);
    SendPacket(st, &info, text);
}

int32_t SetLocalNetType(Station* st, uint16_t value) {
    if (value > 3) return VELTRAM_E_VALUE;
    if (value <= 1) {
        AtomicStore(&st->Shared->NetType, value);
        return 0;
    }
    uint16_t netType = static_cast<uint16_t>(value - 2);
    AtomicStore(&st->Shared->NetType, netType);
    // 2 and 3 also make it the net type of later loads; a failed write
    // leaves the change in memory all the same (done), and says so.
    ConfigStore store(st->Os);
    return store.SetInt(SettingOf(kSetNetType).Key, netType);
}

// Every argument reads the current net type: 0 is the only defined use, and
// callers that pass anything else get the one value there is to give.
int32_t ReadNetType(Station* st, uint16_t which) { return AtomicLoad(&st->Shared->NetType); }

int32_t ChangeNetType(Station* st, uint16_t value, uint16_t station) {
    if (station == 0) return SetLocalNetType(st, value);
    uint8_t payload[2];
    Store16(payload, value);
    // It speaks for this computer's first node, so that a receiver that
    // obeys only its trusted nodes can tell whose request it is; 0 while
    // the computer hosts none. No receiver reads the source otherwise, nor
    // Param1 and Param2 (0).
    uint16_t source = 0;
    for (int i = 0; i < kLocalNodeSlots && source == 0; i++)
        source = AtomicLoad(&st->Shared->LocalNodeTable[i]);
    PacketInfo info = Info(station, source, sizeof payload, kTypeNetTypeSet);
    return SendPacket(st, &info, payload);
}

const uint8_t kKeepAlivePayload[kKeepAliveLength] = {'V', 'T', 'L', 'K', 'A', 'L', 'V', 0};

bool SendKeepAlive(Station* st, int32_t net) {
    SharedNodeState* sh = st->Shared;
    uint16_t node = 0;
    for (int i = 0; i < kLocalNodeSlots && node == 0; i++)
        node = AtomicLoad(&sh->LocalNodeTable[i]);
    if (node == 0 || node >= kSourceNodeLimit || net < 0 || net >= kNetCount) return false;
    PacketInfo info = Info(node, node, kKeepAliveLength, kTypeMessage5);
    uint16_t seq = AtomicFetchAdd(&sh->SendSeqTable[node], static_cast<uint16_t>(1));
    uint8_t packet[kHeaderSize + kKeepAliveLength];
    EncodeHeader(packet, info, seq, AtomicLoad(&sh->NetType));
    std::memcpy(packet + kHeaderSize, kKeepAlivePayload, kKeepAliveLength);
    SendPacketOnNet(st, net, packet, sizeof packet);
    AtomicFetchAdd(&sh->Counters.KeepAlivesSent[net], 1u);
    return true;
}

bool IsKeepAlive(uint16_t dest, uint16_t source, uint16_t type, uint16_t length,
                 const uint8_t* payload) {
    return type == kTypeMessage5 && dest == source && length == kKeepAliveLength &&
           std::memcmp(payload, kKeepAlivePayload, kKeepAliveLength) == 0;
}

bool HostsAnyNode(const SharedNodeState* sh) {
    for (int i = 0; i < kLocalNodeSlots; i++)
        if (AtomicLoad(&sh->LocalNodeTable[i]) != 0) return true;
    return false;
}

namespace {

// The group a ping request asks for: its first two payload bytes, the
// bytes a short request lacks read as zeros.
uint16_t PingGroup(const uint8_t* packet, int32_t length) {
    uint8_t groupBytes[2] = {0, 0};
    int32_t have = length - kHeaderSize;
    if (have > 0) groupBytes[0] = packet[kHeaderSize];
    if (have > 1) groupBytes[1] = packet[kHeaderSize + 1];
    return Load16(groupBytes);
}

}  // namespace

bool PingForUs(const SharedNodeState* sh, const uint8_t* packet, int32_t length) {
    if (length < kHeaderSize) return false;
    uint16_t group = PingGroup(packet, length);
    // Answered for a listed group, and for a node this computer hosts: a
    // ping for node N is answered by the station of node N, as node N.
    uint16_t count = sh->PingGroupCount;
    if (count > kPingGroupSlots) count = kPingGroupSlots;
    for (uint16_t i = 0; i < count; i++)
        if (static_cast<uint16_t>(sh->PingGroupList[i]) == group) return true;
    for (int i = 0; i < kLocalNodeSlots; i++)
        if (group != 0 && AtomicLoad(&sh->LocalNodeTable[i]) == group) return true;
    return false;
}

void AnswerPing(Station* st, const uint8_t* packet, int32_t length) {
    const SharedNodeState* sh = st->Shared;
    if (!PingForUs(sh, packet, length)) return;
    uint16_t group = PingGroup(packet, length);

    uint8_t payload[kPingReplyLength] = {};
    int32_t k = 0;
    for (int32_t net = 0; net < kNetCount; net++) {
        char text[sizeof sh->NetStatusTable[net].IpAddress + 1] = {};
        std::memcpy(text, sh->NetStatusTable[net].IpAddress, sizeof text - 1);
        uint8_t addr[4];
        if (ParseDottedQuad(addr, text)) {
            std::memcpy(payload + 4 + 16 * k, addr, 4);
            k++;
        }
    }
    PacketInfo info = Info(Load16(packet + kOffSourceNode), group, kPingReplyLength, kTypePingReply);
    // The asker's words come back, so it can tell which request this answers.
    info.Param1 = Load16(packet + kOffParam1);
    info.Param2 = Load16(packet + kOffParam2);
    SendPacket(st, &info, payload);
}

uint16_t GetNetType(Station* st, uint16_t which) { return ValueResult(ReadNetType(st, which)); }

uint16_t SetNetType(Station* st, uint16_t value, uint16_t station) {
    int32_t reason = ChangeNetType(st, value, station);
    RecordReason(reason);
    // Here 0 is done, also when the configuration could not keep it; a
    // request to another station is 1, sent or not.
    if (station != 0) return 1;
    return reason == 0 || reason == VELTRAM_E_CONFIG_WRITE ? 0 : 1;
}

}  // namespace veltram
