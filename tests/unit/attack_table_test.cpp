// The attacks of a rogue host without the plant's key, one row each: what a
// receiving station still loses or files twice, whether it obeys a forged
// command or hears a phantom node, and what its counters show an operator.
// The rogue is at .66 on both nets; node 12 is a real station at .12; the
// receiver hosts node 5 at .1. Every datagram counts once (see
// ReceiveGuard); this table is about what each attack costs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netservice/counters.h"
#include "protocol/receive.h"
#include "protocol/services.h"
#include "protocol_rig.h"
#include "veltram.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Pattern;
using veltram::test::Rig;

namespace {

void Deliver(Rig& r, const std::vector<uint8_t>& d, int net, const SockAddrIn& from) {
    uint8_t buffer[kReceiveBufferSize] = {};
    std::memcpy(buffer, d.data(), d.size());
    DispatchDatagram(&r.St, net, buffer, static_cast<int32_t>(d.size()), &from);
}

std::vector<uint8_t> Named(uint16_t seq, uint16_t source, uint32_t name, uint16_t type = 512) {
    std::vector<uint8_t> payload(4);
    Store32(payload.data(), name);
    return Datagram(0, seq, 0xFFFF, source, type, payload);
}

std::vector<uint8_t> KeepAlive(uint16_t seq, uint16_t node) {
    return Datagram(0, seq, node, node, 5,
                    std::vector<uint8_t>(kKeepAlivePayload, kKeepAlivePayload + kKeepAliveLength));
}

constexpr uint32_t kForged = 0xF0000000u;

// What the rogue sends at its turn, given the real source's last number.
enum class Rogue {
    AfterEachReal,     // a message numbered S+1 right after each real S
    Chain63,           // messages each 63 ahead of the rogue's last
    ReplayFar,         // the real source's first message again, once it is far behind
    TimeSet200Ahead,   // a time set 200 ahead of the real source's number
    NetType200Ahead,   // a net type set to node 5, 200 ahead
    KeepAlives,        // keep-alives for node 12 at 5 a second
    Messages,          // messages for node 12 at 5 a second, its own numbers
    OwnNotice,         // "station is repeated" under node 5, ahead of node 5's echo
    OwnKeepAlive,      // one keep-alive 5 -> 5
    Phantom40,         // one keep-alive 40 -> 40
};

// What an operator is shown, from the counters record.
enum class Shown { Nothing, Contested, Moved, Stale, Unconfirmed, ForeignUse, OwnNotice };

struct AttackRow {
    const char* Name;
    uint16_t RealNode;        // 12, or 5 for this station's own echo
    uint32_t RealGapMs;       // between two of its messages (both nets)
    uint32_t RealCount;
    uint32_t StopFromMs, StopToMs;   // the real source silent in between (0, 0: never)
    uint32_t CutBFromMs, CutBToMs;   // its net B copies lost in between
    Rogue Attack;
    bool ForgesAddress;       // the rogue sends from the real source's address
    int RogueNets;            // 1 net A, 3 both
    uint32_t RogueFromMs, RogueToMs, RogueGapMs;
    // Expected.
    int Lost, Twice, ClockCalls, NetType;
    bool Phantom;
    Shown Shows;
};

struct Outcome {
    int Lost = 0, Twice = 0, ClockCalls = 0, NetType = 0;
    bool Phantom = false;
    Shown Shows = Shown::Nothing;
};

Shown WhatIsShown(Rig& r) {
    VeltramCounters c{};
    c.Size = sizeof c;
    EXPECT_EQ(GetNetCounters(&r.St, &c), 1);
    // As status judges them: within the last 20 s.
    auto recent = [](int32_t age) { return age >= 0 && age < 20000; };
    for (int n = 0; n < 2; n++) {
        if (recent(c.SourceWatch[12].ReboundAgeMs[n])) return Shown::Moved;
        if (recent(c.SourceWatch[12].RefusedAgeMs[n])) return Shown::Contested;
    }
    for (int n = 0; n < 2; n++) {
        if (recent(c.Watch[n].StaleAgeMs)) return Shown::Stale;
        if (c.Watch[n].Unconfirmed) return Shown::Unconfirmed;
    }
    if (recent(c.ForeignAgeMs[0])) return Shown::ForeignUse;
    if (c.Watch[0].OwnNodeNotices) return Shown::OwnNotice;
    return Shown::Nothing;
}

Outcome RunAttack(const AttackRow& a) {
    Rig r(0, 5);
    r.Ms = 100000;
    const uint32_t start = r.Ms;
    const uint8_t host = a.RealNode == 5 ? 1 : 12;
    const SockAddrIn real[2] = {Rig::Address(0, host, 3300), Rig::Address(1, host, 3301)};
    const SockAddrIn rogue[2] = {Rig::Address(0, 66, 3300), Rig::Address(1, 66, 3301)};
    const SockAddrIn* from = a.ForgesAddress ? real : rogue;
    std::vector<int> filed(a.RealCount, 0);
    auto collect = [&]() {
        for (uint16_t i = 0; i < r.Tail(kQueueMsg); i++) {
            uint32_t name = Load32(r.Entry(kQueueMsg, i) + 12);
            if (name < a.RealCount) filed[name]++;
        }
        r.Shared.Queues[kQueueMsg].Tail = 0;
    };
    // The real source's first number, high enough that a replay of it
    // can be far behind.
    const uint16_t first = 40000;
    uint16_t realSeq = first, rogueSeq = 7, chain = 0;
    bool replayed = false, once = false;
    uint32_t sent = 0, nextReal = 0, nextRogue = a.RogueFromMs;
    for (uint32_t t = 0; sent < a.RealCount || t < a.RogueToMs; t++) {
        r.Ms = start + t;
        bool stopped = t >= a.StopFromMs && t < a.StopToMs;
        if (sent < a.RealCount && t >= nextReal && !stopped) {
            nextReal = t + a.RealGapMs;
            uint16_t seq = realSeq++;
            Deliver(r, Named(seq, a.RealNode, sent), 0, real[0]);
            if (!(t >= a.CutBFromMs && t < a.CutBToMs)) Deliver(r, Named(seq, a.RealNode, sent), 1, real[1]);
            sent++;
            if (a.Attack == Rogue::AfterEachReal && t >= a.RogueFromMs && t < a.RogueToMs)
                for (int n = 0; n < 2; n++)
                    if (a.RogueNets >> n & 1)
                        Deliver(r, Named(static_cast<uint16_t>(seq + 1), 12, kForged), n, from[n]);
        }
        if (a.Attack != Rogue::AfterEachReal && t >= nextRogue && t < a.RogueToMs) {
            nextRogue = t + a.RogueGapMs;
            std::vector<uint8_t> d;
            switch (a.Attack) {
                case Rogue::AfterEachReal: break;
                case Rogue::Chain63:
                    if (chain == 0) chain = realSeq;
                    chain = static_cast<uint16_t>(chain + 63);
                    d = Named(chain, 12, kForged);
                    break;
                case Rogue::ReplayFar:
                    if (!replayed && static_cast<uint16_t>(realSeq - first) > 1100) {
                        d = Named(first, 12, 0);
                        replayed = true;
                    }
                    break;
                case Rogue::TimeSet200Ahead:
                    d = Datagram(0, static_cast<uint16_t>(realSeq + 200), 0xFFFF, 12, 6, Pattern(18));
                    break;
                case Rogue::NetType200Ahead: {
                    std::vector<uint8_t> value(2);
                    Store16(value.data(), 1);
                    d = Datagram(0, static_cast<uint16_t>(realSeq + 200), 5, 12, 1576, value);
                    break;
                }
                case Rogue::KeepAlives: d = KeepAlive(rogueSeq++, 12); break;
                case Rogue::Messages: d = Named(rogueSeq++, 12, kForged); break;
                case Rogue::OwnNotice:
                    d = Datagram(0, static_cast<uint16_t>(realSeq + 5), 0xFFFF, 5, 4101, Pattern(24));
                    break;
                case Rogue::OwnKeepAlive:
                    if (!once) d = KeepAlive(rogueSeq++, 5), once = true;
                    break;
                case Rogue::Phantom40:
                    if (!once) d = KeepAlive(rogueSeq++, 40), once = true;
                    break;
            }
            if (!d.empty())
                for (int n = 0; n < 2; n++)
                    if (a.RogueNets >> n & 1) Deliver(r, d, n, from[n]);
        }
        collect();
    }
    Outcome o;
    for (uint32_t k = 0; k < a.RealCount; k++) {
        o.Lost += filed[k] == 0;
        o.Twice += filed[k] > 1;
    }
    o.ClockCalls = r.TimeSets;
    o.NetType = r.Shared.NetType;
    o.Phantom = r.Shared.Counters.Sources[40].Received[0] != 0;
    o.Shows = WhatIsShown(r);
    return o;
}

const char* ShownName(Shown s) {
    static const char* const names[] = {"nothing",     "contested",  "moved",     "stale",
                                        "unconfirmed", "foreign use", "own notice"};
    return names[static_cast<int>(s)];
}

TEST(AttackTable, WithoutAKeyEachAttackCostsAtMostWhatAddressesAllowAndIsShown) {
    const AttackRow rows[] = {
        // 1. A quiet node 12 (a message a second, as its keep-alives) and a
        // rogue sending as node 12 from its own address.
        {"1 a quiet node, a rogue at 5/s from its own address", 12, 1000, 10, 0, 0, 0, 0,
         Rogue::Messages, false, 3, 500, 10000, 200, 0, 0, 0, 0, false, Shown::Contested},
        // ... that takes node 12 while node 12 is stopped: the rogue binds
        // on the net it reaches first after node 12's silence of 3 s, its
        // numbers hold the window, and what node 12 sends after its restart
        // is refused as far behind them until the rogue stops.
        {"1 taken while stopped 4 s, then the real node is dropped", 12, 250, 40, 2000, 6000, 0, 0,
         Rogue::Messages, false, 3, 2000, 12000, 200, 28, 0, 0, 0, false, Shown::Moved},
        // 2. A time set 200 ahead with node 12's address: filed as held,
        // never obeyed.
        {"2 a time set 200 ahead from node 12's address", 12, 8, 300, 0, 0, 0, 0,
         Rogue::TimeSet200Ahead, true, 3, 100, 2000, 300, 3, 0, 0, 0, false, Shown::Unconfirmed},
        // ... from the rogue's own address while node 12 is absent: obeyed,
        // and node 12's new address shown. Net A binds to the rogue; net B,
        // with net A's binding fresh, stays node 12's, so nothing is lost.
        {"2 a time set while node 12 is stopped", 12, 250, 20, 1000, 5000, 0, 0,
         Rogue::TimeSet200Ahead, false, 3, 4500, 4600, 1000, 0, 0, 1, 0, false, Shown::Moved},
        // 3. Node 12's address forged: S+1 after each S costs each one.
        {"2 a net type set 200 ahead from node 12's address", 12, 8, 300, 0, 0, 0, 0,
         Rogue::NetType200Ahead, true, 3, 100, 2000, 300, 3, 0, 0, 0, false, Shown::Unconfirmed},
        {"3 S+1 after each real S, node 12's address", 12, 8, 300, 0, 0, 0, 0,
         Rogue::AfterEachReal, true, 3, 0, 100000, 0, 299, 0, 0, 0, false, Shown::Nothing},
        // The chain outruns node 12 until its numbers fall behind the window.
        {"3 steps of 63 chained, node 12's address", 12, 8, 300, 0, 0, 0, 0, Rogue::Chain63, true,
         3, 100, 2400, 100, 40, 0, 0, 0, false, Shown::Stale},
        {"3 a genuine datagram replayed far behind", 12, 2, 1200, 0, 0, 0, 0, Rogue::ReplayFar,
         true, 3, 0, 2400, 10, 0, 0, 0, 0, false, Shown::Stale},
        // 4. A stopped node 12 kept alive by forged keep-alives.
        {"4 keep-alives for a stopped node, from the rogue's address", 12, 250, 8, 2000, 100000, 0,
         0, Rogue::KeepAlives, false, 3, 2000, 9000, 200, 0, 0, 0, 0, false, Shown::Moved},
        {"4 keep-alives for a stopped node, from its own address", 12, 250, 8, 2000, 100000, 0, 0,
         Rogue::KeepAlives, true, 3, 2000, 9000, 200, 0, 0, 0, 0, false, Shown::Nothing},
        // 5. This station's own node: its echo is never touched.
        {"5 'station is repeated' under our node, ahead of our echo", 5, 8, 300, 0, 0, 0, 0,
         Rogue::OwnNotice, false, 3, 100, 2000, 100, 0, 0, 0, 0, false, Shown::OwnNotice},
        {"5 one keep-alive under our node", 5, 8, 100, 0, 0, 0, 0, Rogue::OwnKeepAlive, false, 3,
         100, 200, 100, 0, 0, 0, 0, false, Shown::ForeignUse},
        {"5 one keep-alive 40 -> 40", 12, 8, 100, 0, 0, 0, 0, Rogue::Phantom40, false, 3, 100, 200,
         100, 0, 0, 0, 0, true, Shown::Nothing},
        // 6. Net B captured while node 12's copies there are cut: they are
        // dropped once the cut heals, and shown.
        {"6 net B captured during a cut of 4 s, own numbers", 12, 8, 1000, 0, 0, 1000, 5000,
         Rogue::Messages, false, 2, 1000, 9000, 200, 0, 0, 0, 0, false, Shown::Contested},
        {"6 net B captured during a cut of 4 s, S+1 after each S", 12, 8, 1000, 0, 0, 1000, 5000,
         Rogue::AfterEachReal, false, 2, 1000, 9000, 0, 0, 0, 0, 0, false, Shown::Contested},
    };
    for (const AttackRow& a : rows) {
        Outcome o = RunAttack(a);
        EXPECT_EQ(o.Lost, a.Lost) << a.Name;
        EXPECT_EQ(o.Twice, a.Twice) << a.Name;
        EXPECT_EQ(o.ClockCalls, a.ClockCalls) << a.Name;
        EXPECT_EQ(o.NetType, a.NetType) << a.Name;
        EXPECT_EQ(o.Phantom, a.Phantom) << a.Name;
        EXPECT_STREQ(ShownName(o.Shows), ShownName(a.Shows)) << a.Name;
        std::printf("  %-62s lost %3d  twice %d  clock %d  net type %d  phantom %d  shown %s\n",
                    a.Name, o.Lost, o.Twice, o.ClockCalls, o.NetType, o.Phantom, ShownName(o.Shows));
    }
}

}  // namespace
