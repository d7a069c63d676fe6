// The service's counters: every datagram counted once, where it belongs,
// and the record that hands them to callers.
#include <gtest/gtest.h>

#include "netservice/counters.h"
#include "netservice/supervision.h"
#include "protocol/receive.h"
#include "protocol_rig.h"
#include "veltram.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Pattern;
using veltram::test::Rig;

namespace {

const SockAddrIn kOther = Rig::Address(0, 2, 3300);

void Deliver(Rig& r, const std::vector<uint8_t>& d, int net) {
    uint8_t buffer[kReceiveBufferSize] = {};
    ASSERT_LE(d.size(), sizeof buffer);
    std::memcpy(buffer, d.data(), d.size());
    DispatchDatagram(&r.St, net, buffer, static_cast<int32_t>(d.size()), &kOther);
}

VeltramCounters Read(Rig& r) {
    VeltramCounters c;
    std::memset(&c, 0xAB, sizeof c);
    c.Size = sizeof c;
    EXPECT_EQ(GetNetCounters(&r.St, &c), 1);
    EXPECT_EQ(c.Size, sizeof c);
    EXPECT_EQ(c.Version, static_cast<uint32_t>(VELTRAM_COUNTERS_VERSION));
    return c;
}

TEST(Counters, GarbageAndRepeatsAreCountedWhereTheyBelong) {
    Rig r;   // hosts node 5, RTDB receive mode
    r.Ms = 10000;
    // Garbage on net A: short, wrong magic, length not DataLength + 16,
    // source out of range; and two more on net B.
    std::vector<uint8_t> badMagic = Datagram(0, 0, 0xFFFF, 9, 512, Pattern(4));
    Store16(badMagic.data() + kOffMagic, 1);
    std::vector<uint8_t> mismatch = Datagram(0, 1, 0xFFFF, 9, 512, Pattern(4));
    mismatch.push_back(0);
    for (const auto& d : {std::vector<uint8_t>(15, 0xFF), badMagic, mismatch,
                          Datagram(0, 2, 0xFFFF, 128, 512, {})})
        Deliver(r, d, 0);
    Deliver(r, std::vector<uint8_t>(3, 0), 1);
    Deliver(r, Datagram(1, 3, 0xFFFF, 9, 512, {}), 1);

    // A burst of 10 messages from node 9 on net A, and the same copies on
    // net B: the first filed, the second repeats.
    for (uint16_t seq = 100; seq < 110; seq++) Deliver(r, Datagram(0, seq, 0xFFFF, 9, 512, Pattern(8)), 0);
    r.Ms += 200;
    for (uint16_t seq = 100; seq < 110; seq++) Deliver(r, Datagram(0, seq, 0xFFFF, 9, 512, Pattern(8)), 1);

    // Node 7: addressed to node 5 (filed), to 33 (no node here takes it),
    // a broadcast type with no route, a message too long for its entry,
    // and RTDB records on net C, which counts for net A.
    Deliver(r, Datagram(0, 0, 5, 7, 300, Pattern(4)), 1);
    Deliver(r, Datagram(0, 1, 33, 7, 300, Pattern(4)), 1);
    Deliver(r, Datagram(0, 2, 0xFFFF, 7, 300, Pattern(4)), 1);
    Deliver(r, Datagram(0, 3, 0xFFFF, 7, 512, Pattern(117)), 1);
    Deliver(r, Datagram(0, 4, 0xFFFF, 7, 1, Pattern(10)), 2);

    r.Ms += 1300;
    VeltramCounters c = Read(r);
    const VeltramNetCounters& a = c.Nets[0];
    const VeltramNetCounters& b = c.Nets[1];
    EXPECT_EQ(a.Invalid, 4u);
    EXPECT_EQ(b.Invalid, 2u);
    EXPECT_EQ(a.Repeats, 0u);
    EXPECT_EQ(b.Repeats, 10u);
    EXPECT_EQ(a.Filed[VELTRAM_QUEUE_MSG], 10u);
    EXPECT_EQ(b.Filed[VELTRAM_QUEUE_MSG], 0u);
    EXPECT_EQ(a.Filed[VELTRAM_QUEUE_RTDB], 1u);
    EXPECT_EQ(b.Filed[VELTRAM_QUEUE_PTP], 1u);
    EXPECT_EQ(b.NotForUs, 1u);
    EXPECT_EQ(b.Unfiled, 2u);
    EXPECT_EQ(a.NotForUs + a.Unfiled, 0u);
    EXPECT_EQ(c.Entries[VELTRAM_QUEUE_MSG], 10u);
    EXPECT_EQ(c.Entries[VELTRAM_QUEUE_PTP], 1u);

    // Per source: what came on each net, and how long ago.
    EXPECT_EQ(c.Sources[9].Received[0], 10u);
    EXPECT_EQ(c.Sources[9].Received[1], 10u);
    EXPECT_EQ(c.Sources[9].HeardAgeMs[0], 1500);
    EXPECT_EQ(c.Sources[9].HeardAgeMs[1], 1300);
    EXPECT_EQ(c.Sources[7].Received[0], 1u);
    EXPECT_EQ(c.Sources[7].Received[1], 4u);
    EXPECT_EQ(c.Sources[8].HeardAgeMs[0], VELTRAM_NEVER_HEARD);
    EXPECT_EQ(c.Sources[8].Received[0], 0u);
    // Garbage is nobody's: the source of a bad datagram is not believed.
    EXPECT_EQ(c.Sources[128 - 1].Received[0], 0u);

    EXPECT_EQ(c.Running, 1u);
    EXPECT_EQ(c.LocalNodes[0], 5);
    EXPECT_EQ(c.NetState[0], VELTRAM_NET_USABLE);
    EXPECT_EQ(c.RtdbReceiveMode, 1);
}

// The ticks a watchdog outside the service thread reads: one per
// supervision tick, none while the thread does not tick.
TEST(Counters, EachSupervisionTickCountsOnce) {
    Rig r;
    EXPECT_EQ(Read(r).Ticks, 0u);
    for (int i = 0; i < 3; i++) OnSupervisionTick(&r.St);
    EXPECT_EQ(Read(r).Ticks, 3u);
    EXPECT_EQ(Read(r).Ticks, 3u);
}

TEST(Counters, TheRecordIsFilledUpToTheCallersSize) {
    Rig r;
    r.Shared.Counters.Nets[0].Invalid = 3;
    // An older caller's shorter record: only what it has room for.
    uint8_t small[16];
    std::memset(small, 0xAB, sizeof small);
    uint32_t size = 12;
    std::memcpy(small, &size, 4);
    ASSERT_EQ(GetNetCounters(&r.St, reinterpret_cast<VeltramCounters*>(small)), 1);
    uint32_t got[3];
    std::memcpy(got, small, sizeof got);
    EXPECT_EQ(got[0], 12u);
    EXPECT_EQ(got[1], static_cast<uint32_t>(VELTRAM_COUNTERS_VERSION));
    EXPECT_EQ(got[2], 1u);   // Running
    EXPECT_EQ(small[12], 0xAB);
    // Too small for its size and version, or no record: refused.
    size = 7;
    std::memcpy(small, &size, 4);
    EXPECT_EQ(GetNetCounters(&r.St, reinterpret_cast<VeltramCounters*>(small)), 0);
    EXPECT_EQ(GetNetCounters(&r.St, nullptr), 0);
    // Not running: no net usable.
    r.Shared.NetSockets[0].State = kStateClosed;
    r.Shared.NetSockets[1].State = kStateSetupFailed;
    VeltramCounters c = Read(r);
    EXPECT_EQ(c.Running, 0u);
    EXPECT_EQ(c.UpSeconds, 0u);
    EXPECT_EQ(c.NetState[1], VELTRAM_NET_FAILED);
    EXPECT_EQ(c.Nets[0].Invalid, 3u);
}

}  // namespace
