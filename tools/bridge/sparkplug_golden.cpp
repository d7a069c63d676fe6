// Writes one example of each message the Sparkplug B form sends, at fixed
// times, as "TOPIC HEX" lines: the docs show them decoded, and a test
// decodes them with an independent implementation and compares.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sparkplug.h"

using namespace sparkplug;

namespace {

void Line(const Edge& e, Kind kind, int node, const uint8_t* p, size_t n) {
    char topic[kTopicRoom];
    if (!n || !Topic(topic, sizeof topic, e, kind, node)) std::exit(1);
    std::printf("%s ", topic);
    for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
    std::printf("\n");
}

void Put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int main() {
    static uint8_t out[1 << 18];
    Edge* e = static_cast<Edge*>(std::calloc(1, sizeof(Edge)));
    if (!e || !Init(e, "plant", "host1")) return 1;
    NewSession(e);
    const uint64_t t = 1798160523000ull;   // 2026-12-25T01:02:03Z
    Line(*e, Kind::NDeath, -1, out, NodeDeath(*e, t, out, sizeof out));
    SetNodeMetric(e, "station/running", kBoolean, 1, t);
    SetNodeMetric(e, "net/A/link", kBoolean, 1, t);
    SetNodeMetric(e, "net/B/link", kBoolean, 1, t);
    Line(*e, Kind::NBirth, -1, out, NodeBirth(e, t, out, sizeof out));

    // Node 12 files two wide RTDB records (ids 7 and 8).
    PacketInfo info = {};
    info.SourceNode = 12;
    info.DestNode = VELTRAM_BROADCAST;
    info.PacketType = 17;
    info.DataLength = 20;
    uint8_t rtdb[20] = {};
    Put32(rtdb, 7), Put32(rtdb + 4, 1500), Put16(rtdb + 8, 1);
    Put32(rtdb + 10, 8), Put32(rtdb + 14, 2500), Put16(rtdb + 18, 0);
    EntryMetrics m;
    if (!TakeEntry(e, VELTRAM_QUEUE_RTDB, info, rtdb, t + 100, &m)) return 1;
    Line(*e, Kind::DBirth, 12, out, DeviceBirth(e, 12, t + 101, out, sizeof out));
    Line(*e, Kind::DData, 12, out, DeviceData(e, m, t + 101, out, sizeof out));

    // A text message of type 5 from node 12: a new metric, so a new DBIRTH first.
    info.PacketType = 5;
    info.DataLength = 10;
    const uint8_t text[10] = {'p', 'u', 'm', 'p', ' ', 'o', 'n', 0, 0, 0};
    if (!TakeEntry(e, VELTRAM_QUEUE_MSG, info, text, t + 200, &m)) return 1;
    Line(*e, Kind::DBirth, 12, out, DeviceBirth(e, 12, t + 201, out, sizeof out));
    Line(*e, Kind::DData, 12, out, DeviceData(e, m, t + 201, out, sizeof out));

    // Net B goes down; then the station loses node 12.
    SetNodeMetric(e, "net/B/link", kBoolean, 0, t + 300);
    Line(*e, Kind::NData, -1, out, NodeData(e, t, t + 300, out, sizeof out));
    Line(*e, Kind::DDeath, 12, out, DeviceDeath(e, 12, t + 400, out, sizeof out));
    std::free(e);
    return 0;
}
