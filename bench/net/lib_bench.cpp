// The library side of the network benchmark: the station's own service
// (CreateBrdThread in this process, as an application starts it), packets
// sent with SendDataPacket as type 17 real-time data, and the RtdbQueue read
// with WaitQueueTail / GetQueueData as any reader does. The library is
// loaded at run time from the executable's folder and used only through its
// exports.
#include "netbench.h"

#include <cstddef>

#include "veltram.h"
#include "veltram_loader.h"

namespace {

using namespace netbench;

// The library beside this executable, never one from a search path.
bool Load(VeltramApi* api) {
    char why[600];
    if (VeltramLoadBesideExecutable(api, why, sizeof why)) return true;
    std::fprintf(stderr, "%s\n", why);
    return false;
}

constexpr uint16_t kRtdbType = 17;     // broadcast real-time data, filed in the RtdbQueue
constexpr uint16_t kMessageType = 5;   // a message: also passes a net whose link is down
constexpr uint64_t kHeartbeatWaitMs = 50;   // longest wait between two looks at the links

struct LibTransport {
    bool RepeatsExpected() const { return false; }
    VeltramApi api;
    uint16_t node = 0;
    uint16_t lanes[16] = {0};  // node of each sender; lane 0 is `node`
    unsigned laneCount = 1;

    bool Mine(uint16_t n) const {
        for (unsigned k = 0; k < laneCount; ++k)
            if (lanes[k] == n) return true;
        return false;
    }
    uint16_t size = 0;
    uint16_t pos = 0;
    uint64_t lastBeat = 0;
    uint16_t maxBacklog = 0;   // most entries ever waiting for this reader

    bool Send(const Msg& m, unsigned lane = 0) {
        PacketInfo info;
        info.DestNode = VELTRAM_BROADCAST;
        info.SourceNode = lanes[lane];
        info.DataLength = kPayloadSize;
        info.PacketType = kRtdbType;
        info.Param1 = static_cast<uint16_t>(m.kind);
        info.Param2 = static_cast<uint16_t>(m.seq);
        return api.SendDataPacket(&info, &m) == 1;
    }

    // The next entry of the other station's at or after our read position;
    // our own broadcasts come back too and are passed over.
    bool TryRecv(Msg* out) {
        uint16_t tail = api.GetQueueTail(VELTRAM_QUEUE_RTDB);
        if (tail != pos) {
            uint16_t backlog = static_cast<uint16_t>(tail > pos ? tail - pos : size - pos + tail);
            if (backlog > maxBacklog) maxBacklog = backlog;
        }
        while (pos != tail) {
            PacketInfo info;
            uint8_t data[VELTRAM_ENTRY_PAYLOAD_MAX];
            uint16_t at = pos;
            pos = static_cast<uint16_t>(pos + 1 >= size ? 0 : pos + 1);
            if (api.GetQueueData(VELTRAM_QUEUE_RTDB, at, &info, data) != 1) continue;
            if (Mine(info.SourceNode) || info.PacketType != kRtdbType ||
                info.DataLength != kPayloadSize)
                continue;
            std::memcpy(out, data, sizeof *out);
            return true;
        }
        return false;
    }

    // Waits in WaitQueueTail, as a reader that wants each packet at once
    // without burning a core does; the links' heartbeat between waits.
    bool Recv(Msg* out, uint64_t timeoutNs) {
        const uint64_t end = NowNs() + timeoutNs;
        for (;;) {
            if (TryRecv(out)) return true;
            uint64_t now = NowNs();
            if (now >= end) return false;
            uint64_t leftMs = (end - now + 999999) / 1000000;
            if (leftMs > kHeartbeatWaitMs) leftMs = kHeartbeatWaitMs;
            api.WaitQueueTail(VELTRAM_QUEUE_RTDB, pos, static_cast<uint32_t>(leftMs));
            Tick();
        }
    }

    bool LinksUp() {
        NetStatus a, b;
        if (api.GetNetStatus(0, &a) != 1 || api.GetNetStatus(1, &b) != 1) return false;
        return a.LinkState == VELTRAM_LINK_UP && b.LinkState == VELTRAM_LINK_UP;
    }

    // A down link carries only messages, and a link is up only while the
    // other station is heard: a small message now and then keeps both up
    // while one side only listens.
    void Tick() {
        uint64_t now = NowNs();
        uint64_t every = LinksUp() ? 300000000ull : 100000000ull;
        if (now - lastBeat < every) return;
        lastBeat = now;
        PacketInfo info;
        info.DestNode = VELTRAM_BROADCAST;
        info.SourceNode = node;
        info.DataLength = 4;
        info.PacketType = kMessageType;
        info.Param1 = 0;
        info.Param2 = 0;
        api.SendDataPacket(&info, "hb\0");
    }

    void Flush() { pos = api.GetQueueTail(VELTRAM_QUEUE_RTDB); }

    // What the library counted as sent on both nets.
    uint64_t Sent() {
        NetStatus a, b;
        if (api.GetNetStatus(0, &a) != 1 || api.GetNetStatus(1, &b) != 1) return 0;
        return static_cast<uint64_t>(a.SendCount) + b.SendCount;
    }

    unsigned Nets() const { return 2; }

    // The library's own count of each net's datagrams from other stations.
    uint32_t Arrived(unsigned net) {
        NetStatus s;
        return api.GetNetStatus(static_cast<uint16_t>(net), &s) == 1 ? s.RecvCount : 0;
    }

    uint32_t Backlog() {
        uint32_t b = maxBacklog;
        maxBacklog = 0;
        return b;
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: netbench_veltram drive|echo --node N [--senders N] [--samples K] [--no-rate] [--for SECONDS]\n"
                 "       [--min-rate R] [--max-rate R] [--tries N] [--step-seconds S] [--lane-base N] [--target NAME]\n"
                 "       [--label NAME]\n"
                 "The station's addresses come from the configuration (VELTRAM_CONFIG).\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.label = "veltram";
    if (!ParseRole(&o, argc, argv)) return Usage();
    for (int i = 2; i < argc; ++i)
        if (!ParseCommon(&o, argc, argv, &i)) return Usage();
    if (o.node == 0) return Usage();
    const unsigned node = o.node;
    setvbuf(stdout, nullptr, _IOLBF, 4096);

    LibTransport t;
    if (!Load(&t.api)) return 1;
    t.node = static_cast<uint16_t>(node);
    if (t.api.CreateBrdThread(t.node, 0) == 0) {
        std::fprintf(stderr, "CreateBrdThread(%u, 0) refused\n", node);
        return 1;
    }
    // Each further sender thread sends as one more node of this station.
    t.lanes[0] = t.node;
    if (!std::strcmp(o.role, "drive")) t.laneCount = o.senders;
    for (unsigned k = 1; k < t.laneCount; ++k) {
        t.lanes[k] = static_cast<uint16_t>(o.laneBase + k);
        if (t.api.CreateBrdThread(t.lanes[k], 0) == 0) {
            std::fprintf(stderr, "CreateBrdThread(%u, 0) refused\n", t.lanes[k]);
            t.api.DeleteBrdThread(t.node);
            return 1;
        }
    }
    t.size = t.api.GetQueueSize(VELTRAM_QUEUE_RTDB);
    t.Flush();
    int rc = 1;
    if (t.size == 0) {
        std::fprintf(stderr, "the RtdbQueue has no entries\n");
    } else {
        rc = !std::strcmp(o.role, "drive") ? RunDriver(t, o) : RunEcho(t, o);
    }
    NetStatus a, b;
    if (t.api.GetNetStatus(0, &a) == 1 && t.api.GetNetStatus(1, &b) == 1)
        std::fprintf(stderr, "# node %u: net A %.20s link %d recv %u sent %u; net B %.20s link %d recv %u sent %u\n",
                     node, a.IpAddress, a.LinkState, a.RecvCount, a.SendCount, b.IpAddress,
                     b.LinkState, b.RecvCount, b.SendCount);
    t.api.DeleteBrdThread(t.node);
    return rc;
}
