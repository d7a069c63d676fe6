// The receive path against forged datagrams: sources bound to their
// senders, jumps of the sequence number held until confirmed, commands
// only from trusted nodes, answers within a budget, and every datagram
// counted once.
#include <gtest/gtest.h>

#include <vector>

#include "netservice/counters.h"
#include "protocol/guard.h"
#include "protocol/receive.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "protocol_rig.h"
#include "veltram.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Pattern;
using veltram::test::Rig;

namespace {

const SockAddrIn kNode12A = Rig::Address(0, 12, 3300);
const SockAddrIn kNode12B = Rig::Address(1, 12, 3301);
const SockAddrIn kRogueA = Rig::Address(0, 66, 3300);
const SockAddrIn kRogueB = Rig::Address(1, 66, 3301);

void Deliver(Rig& r, const std::vector<uint8_t>& d, int net, const SockAddrIn& from) {
    uint8_t buffer[kReceiveBufferSize] = {};
    ASSERT_LE(d.size(), sizeof buffer);
    std::memcpy(buffer, d.data(), d.size());
    DispatchDatagram(&r.St, net, buffer, static_cast<int32_t>(d.size()), &from);
}

// A message whose payload names it, so that every filed entry can be told.
std::vector<uint8_t> Message(uint16_t seq, uint16_t source, uint32_t name) {
    std::vector<uint8_t> payload(4);
    Store32(payload.data(), name);
    return Datagram(0, seq, 0xFFFF, source, 512, payload);
}

// How often each name is in the message queue (which must not have wrapped).
std::vector<int> FiledNames(Rig& r, uint32_t names) {
    std::vector<int> filed(names, 0);
    EXPECT_LT(r.Shared.Counters.Entries[kQueueMsg], Rig::kSizes[kQueueMsg]);
    for (uint16_t i = 0; i < r.Tail(kQueueMsg); i++) {
        uint32_t name = Load32(r.Entry(kQueueMsg, i) + 12);
        if (name < names) filed[name]++;
    }
    return filed;
}

// Delivers node 12's message `seq` named `name` and adds what it filed to
// `filed` (by name), emptying the queue for the next: runs longer than it.
void DeliverCounted(Rig& r, uint16_t seq, uint32_t name, int net, std::vector<int>& filed) {
    static const SockAddrIn* const from[2] = {&kNode12A, &kNode12B};
    Deliver(r, Message(seq, 12, name), net, *from[net]);
    for (uint16_t i = 0; i < r.Tail(kQueueMsg); i++) {
        uint32_t got = Load32(r.Entry(kQueueMsg, i) + 12);
        if (got < filed.size()) filed[got]++;
    }
    r.Shared.Queues[kQueueMsg].Tail = 0;
}

// Of the names sent: how many were never filed, and how many more than once.
struct Tally {
    int Lost = 0, Twice = 0;
};
Tally Count(const std::vector<int>& sent, const std::vector<int>& filed) {
    Tally t;
    for (size_t n = 0; n < filed.size(); n++) {
        t.Lost += sent[n] && filed[n] == 0;
        t.Twice += filed[n] > 1;
    }
    return t;
}

uint32_t Outcomes(const Rig& r, int net) {
    const NetCounters& c = r.Shared.Counters.Nets[net];
    const GuardCounters& g = r.Shared.Counters.Guards[net];
    uint32_t n = c.Invalid + c.Repeats + c.NotForUs + c.Unfiled + g.WrongSender + g.Untrusted +
                 g.Unanswered + g.Empty + g.OverLong;
    for (uint32_t f : c.Filed) n += f;
    return n;
}

TEST(ReceiveGuard, ASourceIsBoundPerNetToItsFirstAddressUntilItFallsSilent) {
    Rig r;
    std::vector<std::string> log;
    r.Ops.AppendNoticeLine = [](Platform* p, const char* line, uint32_t length) -> int32_t {
        static_cast<std::vector<std::string>*>(Rig::Self(p)->UserData)->emplace_back(line, length);
        return kNoticeAppended;
    };
    r.UserData = &log;
    r.Ms = 5000;
    Deliver(r, Message(1, 12, 0), 0, kNode12A);
    Deliver(r, Message(2, 12, 1), 0, kRogueA);
    Deliver(r, Message(3, 12, 2), 0, kRogueA);
    // Net B binds on its own: the rogue is first there.
    Deliver(r, Message(4, 12, 3), 1, kRogueB);
    EXPECT_EQ(FiledNames(r, 4), (std::vector<int>{1, 0, 0, 1}));
    const SourceBinding& a = r.Shared.Counters.Bindings[12][0];
    EXPECT_EQ(a.Refused, 2u);
    EXPECT_EQ(a.RefusedAddr[3], 66);
    EXPECT_EQ(r.Shared.Counters.Guards[0].WrongSender, 2u);
    EXPECT_EQ(r.Shared.Counters.Sources[12].Received[0], 1u) << "the rogue's are not node 12's";
    EXPECT_EQ(r.RecvCount(0), 1u);
    ASSERT_EQ(log.size(), 1u) << "named once";
    EXPECT_NE(log[0].find("198.51.100.66"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("Node 12 on net A"), std::string::npos) << log[0];

    // The counters show the binding while it holds.
    VeltramCounters c{};
    c.Size = sizeof c;
    ASSERT_EQ(GetNetCounters(&r.St, &c), 1);
    EXPECT_EQ(c.Bindings[12].Addr[0][3], 12);
    EXPECT_EQ(c.Bindings[12].Addr[1][3], 66);
    EXPECT_EQ(c.Bindings[12].Refused[0], 2u);
    EXPECT_EQ(c.Guards[0].WrongSender, 2u);

    // Heard within three seconds, the binding holds; after a longer
    // silence, a replaced computer is heard from its new address, which is
    // counted and logged with both addresses.
    r.Ms += 2900;
    Deliver(r, Message(5, 12, 0), 0, kRogueA);
    EXPECT_EQ(FiledNames(r, 4), (std::vector<int>{1, 0, 0, 1}));
    r.Ms += 3001;
    Deliver(r, Message(100, 12, 1), 0, kRogueA);
    EXPECT_EQ(FiledNames(r, 4), (std::vector<int>{1, 1, 0, 1}));
    ASSERT_EQ(GetNetCounters(&r.St, &c), 1);
    EXPECT_EQ(c.Bindings[12].Addr[0][3], 66);
    EXPECT_EQ(c.SourceWatch[12].Rebound[0], 1u);
    EXPECT_EQ(c.SourceWatch[12].PrevAddr[0][3], 12);
    EXPECT_EQ(c.SourceWatch[12].ReboundAgeMs[0], 0);
    EXPECT_EQ(c.SourceWatch[12].Rebound[1], 0u) << "net B is bound to the rogue as first heard";
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("198.51.100.12"), std::string::npos) << "both named: " << log[0];
    EXPECT_NE(log[1].find("198.51.100.66"), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("198.51.100.12"), std::string::npos) << log[1];
}

TEST(ReceiveGuard, ALocalSourceFromAnotherComputerIsDroppedButItsClashNoticeIsFiled) {
    Rig r(0, 5);
    Deliver(r, Message(1, 5, 0), 0, kRogueA);
    EXPECT_EQ(r.Shared.AnyRepeated, 1);
    EXPECT_EQ(r.Tail(kQueueMsg), 0);
    // Our own echo is unaffected, and the other station's notice is filed.
    Deliver(r, Message(1, 5, 0), 0, Rig::Address(0, 1, 3300));
    EXPECT_EQ(r.Tail(kQueueMsg), 1);
    Deliver(r, Datagram(0, 7, 0xFFFF, 5, 4101, Pattern(24)), 0, kRogueA);
    EXPECT_EQ(r.Tail(kQueueAlarm), 1);
}

// Node 12 sends 500 messages on both nets, 8 ms apart; a rogue host sends
// forged numbers for node 12 in between.
struct AttackCase {
    const char* Name;
    bool RogueUsesNode12sAddress;   // a forger that also forges the IP source
    std::vector<uint16_t> Ahead;    // forged numbers: S + each, sent after packet 10
    bool RepeatEverySecond;         // the forgeries again every 500 ms
};

TEST(ReceiveGuard, ForgedSequenceNumbersCostNoPacketAndFileNoneTwice) {
    std::vector<uint16_t> burst;
    for (uint16_t k = 1; k <= 1000; k++) burst.push_back(k);
    const AttackCase cases[] = {
        {"a burst S+1 to S+1000 from another address", false, burst, false},
        {"S+0x7000 twice a second from another address", false, {0x7000}, true},
        {"a lone S+0x7000 twice a second from node 12's address", true, {0x7000}, true},
        {"a lone S+200 from node 12's address", true, {200}, false},
    };
    for (const AttackCase& c : cases) {
        Rig r;
        const uint16_t first = 40000;
        const uint32_t count = 500;
        std::vector<int> filed(count, 0);
        auto collect = [&]() {
            for (uint16_t i = 0; i < r.Tail(kQueueMsg); i++) {
                uint32_t name = Load32(r.Entry(kQueueMsg, i) + 12);
                if (name < count) filed[name]++;
            }
            // Start over so the ring never laps between two looks.
            r.Shared.Queues[kQueueMsg].Tail = 0;
        };
        uint16_t highest = first;
        uint32_t lastForgeMs = 0;
        for (uint32_t k = 0; k < count; k++) {
            r.Ms += 8;
            uint16_t seq = static_cast<uint16_t>(first + k);
            Deliver(r, Message(seq, 12, k), 0, kNode12A);
            Deliver(r, Message(seq, 12, k), 1, kNode12B);
            highest = seq;
            bool forge = k == 10 || (c.RepeatEverySecond && k > 10 && r.Ms - lastForgeMs >= 500);
            if (forge) {
                lastForgeMs = r.Ms;
                for (uint16_t ahead : c.Ahead)
                    Deliver(r, Message(static_cast<uint16_t>(highest + ahead), 12, 0xF0000000u), 0,
                            c.RogueUsesNode12sAddress ? kNode12A : kRogueA);
            }
            collect();
        }
        int lost = 0, twice = 0;
        for (uint32_t k = 0; k < count; k++) {
            lost += filed[k] == 0;
            twice += filed[k] > 1;
        }
        // A forger that also forges the address may cost one packet: the
        // real one with the forged number.
        int lostAllowed = c.RogueUsesNode12sAddress && !c.RepeatEverySecond ? 1 : 0;
        EXPECT_LE(lost, lostAllowed) << c.Name;
        EXPECT_EQ(twice, 0) << c.Name;
    }
}

// A real source's jumps: what is filed, and the window after them.
TEST(ReceiveGuard, ARealJumpIsConfirmedByTheNextNumberOrTheOtherNetsCopy) {
    struct Step {
        uint16_t Seq;
        int Net;
        bool Filed;
    };
    struct JumpCase {
        const char* Name;
        std::vector<Step> Steps;
    };
    const JumpCase cases[] = {
        {"confirmed by the other net's copy",
         {{100, 0, true}, {100, 1, false}, {400, 0, true}, {400, 1, false}, {401, 0, true},
          {401, 1, false}, {400, 0, false}}},
        {"confirmed by the next number",
         {{100, 0, true}, {400, 0, true}, {401, 0, true}, {400, 1, false}, {401, 1, false},
          {399, 1, true}}},
        {"the same number again on the same net is a repeat",
         {{100, 0, true}, {400, 0, true}, {400, 0, false}, {101, 0, true}, {101, 1, false}}},
        {"numbers in between come late on a slower net",
         {{100, 0, true}, {300, 0, true}, {101, 1, true}, {102, 1, true}, {301, 0, true},
          {103, 1, true}, {300, 1, false}, {301, 1, false}}},
        {"a short jump moves the window at once",
         {{100, 0, true}, {130, 0, true}, {130, 1, false}, {131, 1, true}}},
    };
    for (const JumpCase& c : cases) {
        Rig r;
        r.Ms = 1000;
        const SockAddrIn* from[2] = {&kNode12A, &kNode12B};
        int step = 0;
        for (const Step& s : c.Steps) {
            r.Ms += 5;
            uint16_t before = r.Tail(kQueueMsg);
            Deliver(r, Message(s.Seq, 12, s.Seq), s.Net, *from[s.Net]);
            EXPECT_EQ(r.Tail(kQueueMsg) != before, s.Filed) << c.Name << ", step " << step;
            step++;
        }
    }
}

// A net that leads the other by kJumpHeld or more files its numbers as
// held; gaps in what it brings must not make the held numbers forgotten
// (the lagging net's copies would be filed again) nor lose the gap numbers
// when the lagging net brings them.
TEST(ReceiveGuard, AHeldRunWithGapsFilesEveryNumberOnce) {
    struct Run {
        int Net;
        uint16_t First;
        uint16_t Count;
        std::vector<uint16_t> Missing;
        bool Forged = false;   // names outside the counted ones
    };
    struct GapCase {
        const char* Name;
        std::vector<Run> Runs;
        uint16_t HighestAfterForgery = 0;   // checked after the forged runs, where non-zero
    };
    const GapCase cases[] = {
        {"a gap in the leading net",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 300, 101, {361}}, {1, 101, 300, {}}}},
        {"a gap at the start of the held run",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 301, 100, {}}, {1, 101, 300, {}}}},
        {"the leading net's late number below its held run",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 301, 100, {}}, {0, 300, 1, {}},
          {1, 101, 300, {}}}},
        {"a gap at the end of the held run",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 300, 101, {399}}, {1, 101, 300, {}}}},
        {"the leading net's loss after the lagging net caught up",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 300, 101, {361}}, {1, 101, 250, {}},
          {0, 401, 10, {}}, {1, 351, 60, {}}}},
        {"a forged far-ahead number with a gap after it",
         {{0, 100, 1, {}}, {1, 100, 1, {}}, {0, 5100, 1, {}, true}, {0, 5102, 1, {}, true},
          {0, 101, 300, {}}, {1, 101, 300, {}}},
         100},
        {"the wrap from 65535 to 0 in the held run",
         {{0, 65400, 1, {}}, {1, 65400, 1, {}}, {0, 65500, 137, {65530, 0, 10}},
          {1, 65401, 236, {}}}},
    };
    for (const GapCase& c : cases) {
        Rig r;
        r.Ms = 1000;
        std::vector<int> filed(65536, 0), sent(65536, 0);
        bool forged = false;
        for (const Run& run : c.Runs) {
            if (forged && !run.Forged && c.HighestAfterForgery != 0) {
                EXPECT_EQ(r.Proc.DedupTable[12].Highest, c.HighestAfterForgery) << c.Name;
                forged = false;
            }
            forged = forged || run.Forged;
            for (uint16_t k = 0; k < run.Count; k++) {
                uint16_t seq = static_cast<uint16_t>(run.First + k);
                bool missing = false;
                for (uint16_t m : run.Missing) missing = missing || m == seq;
                if (missing) continue;
                r.Ms += 1;
                DeliverCounted(r, seq, run.Forged ? 0x10000u + seq : seq, run.Net, filed);
                if (!run.Forged) sent[seq] = 1;
            }
        }
        Tally t = Count(sent, filed);
        EXPECT_EQ(t.Lost, 0) << c.Name;
        EXPECT_EQ(t.Twice, 0) << c.Name;
    }
}

TEST(ReceiveGuard, TimeAndNetTypeSetsObeyTheTrustedList) {
    struct TrustCase {
        const char* List;   // null: the key is not set
        uint16_t Source;
        bool Obeyed;
    };
    const TrustCase cases[] = {
        {nullptr, 9, true}, {"3", 9, false}, {"3", 3, true},
        {"0, 3 7", 7, true}, {"0,3", 0, true}, {"", 9, false},
    };
    for (const TrustCase& c : cases) {
        Rig r;
        if (c.List) ASSERT_EQ(ParseTrustedSources(c.List, &r.Shared.Trusted), 0) << c.List;
        const SockAddrIn from = Rig::Address(0, static_cast<uint8_t>(c.Source + 20), 3300);
        Deliver(r, Datagram(0, 1, 0xFFFF, c.Source, 6, Pattern(18)), 0, from);
        std::vector<uint8_t> value(2);
        Store16(value.data(), 1);
        Deliver(r, Datagram(0, 2, 5, c.Source, 1576, value), 0, from);
        const char* name = c.List ? c.List : "(unset)";
        EXPECT_EQ(r.TimeSets, c.Obeyed ? 1 : 0) << name << " / " << c.Source;
        EXPECT_EQ(r.Shared.NetType, c.Obeyed ? 1 : 0) << name << " / " << c.Source;
        EXPECT_EQ(r.Shared.Counters.Guards[0].Untrusted, c.Obeyed ? 0u : 2u) << name;
    }
}

TEST(ReceiveGuard, TheTrustedListIsReadEntryByEntry) {
    struct ListCase {
        const char* Text;
        int32_t Bad;
        std::vector<int> Nodes;
    };
    const ListCase cases[] = {
        {"1,2,3", 0, {1, 2, 3}},         {" 0 127 ", 0, {0, 127}}, {"5,,6", 0, {5, 6}},
        {"5,128,6", 2, {5, 6}},          {"x,4", 1, {4}},          {"12a 13", 1, {13}},
        {"99999999999", 1, {}},          {"", 0, {}},
    };
    for (const ListCase& c : cases) {
        TrustedSources t;
        EXPECT_EQ(ParseTrustedSources(c.Text, &t), c.Bad) << c.Text;
        EXPECT_EQ(t.Set, 1u);
        std::vector<int> nodes;
        for (int n = 0; n < kSourceNodes; n++)
            if ((t.Nodes[n / 32] >> (n % 32)) & 1) nodes.push_back(n);
        EXPECT_EQ(nodes, c.Nodes) << c.Text;
    }
}

TEST(ReceiveGuard, TimeRequestsAndPingsAreAnsweredWithinABudget) {
    Rig r(0, 5);
    r.Ms = 10000;
    // One requester asks 50 times at once, then 30 others once each.
    for (uint16_t k = 0; k < 50; k++)
        Deliver(r, Datagram(0, k, 0xFFFF, 9, 161, {}), 0, Rig::Address(0, 9, 3300));
    EXPECT_EQ(r.Sends.size(), 2u * kAnswerBurstPerSource[kAnswerTime]);
    for (uint16_t n = 30; n < 60; n++)
        Deliver(r, Datagram(0, 0, 0xFFFF, n, 161, {}), 0, Rig::Address(0, static_cast<uint8_t>(n), 3300));
    EXPECT_EQ(r.Sends.size(), 2u * kAnswersInAll[kAnswerTime]);
    EXPECT_EQ(r.Shared.Counters.Guards[0].Unanswered, 80u - kAnswersInAll[kAnswerTime]);
    // A second later the buckets have filled again.
    r.Ms += 1000;
    Deliver(r, Datagram(0, 60, 0xFFFF, 9, 161, {}), 0, Rig::Address(0, 9, 3300));
    EXPECT_EQ(r.Sends.size(), 2u * kAnswersInAll[kAnswerTime] + 2);

    // Pings for node 5: the same rule with their own budget.
    r.Sends.clear();
    std::vector<uint8_t> group(2);
    Store16(group.data(), 5);
    for (uint16_t k = 0; k < 50; k++)
        Deliver(r, Datagram(0, static_cast<uint16_t>(100 + k), 0xFFFF, 9, 34952, group), 0,
                Rig::Address(0, 9, 3300));
    EXPECT_EQ(r.Sends.size(), 2u * kAnswerBurstPerSource[kAnswerPing]);
}

// The budget is charged only for what would be answered, per requesting
// address as well as node, and what an operator's tool sends is answered.
TEST(ReceiveGuard, TheBudgetsLeaveTheHonestRequesterAnswered) {
    std::vector<uint8_t> ours(2), nobodys(2);
    Store16(ours.data(), 5);
    Store16(nobodys.data(), 77);
    struct BudgetCase {
        const char* Name;
        uint16_t Type;                 // 161 time request, 34952 ping
        std::vector<uint8_t> Flood;    // the rogue's payload
        bool RogueRotatesNodes;        // a new node number for every request
        uint32_t FloodPerSecond;       // from one address, .66
        uint32_t HonestAnswered;       // of the honest requester's, every 50 ms (pings) or 500 ms
    };
    const BudgetCase cases[] = {
        {"200 pings a second for a group nobody hosts", 34952, nobodys, false, 200, 20},
        {"200 pings a second for node 5 under one node", 34952, ours, false, 200, 20},
        {"200 pings a second for node 5, a node number each", 34952, ours, true, 200, 20},
        {"200 time requests a second under one node", 161, {}, false, 200, 4},
        {"200 time requests a second, a node number each", 161, {}, true, 200, 4},
        {"no flood: the tool's pings after others just before", 34952, ours, false, 0, 20},
    };
    for (const BudgetCase& c : cases) {
        Rig r(0, 5);
        r.Ms = 10000;
        const bool ping = c.Type == 34952;
        const SockAddrIn honest = Rig::Address(0, 11, 3300);
        // Just before: the honest requester's earlier run, at its pace.
        uint16_t hseq = 1;
        for (int k = 0; k < 10; k++, r.Ms += 50)
            Deliver(r, Datagram(0, hseq++, 0xFFFF, 11, c.Type, ping ? ours : std::vector<uint8_t>{}), 0, honest);
        r.Sends.clear();
        uint32_t answered = 0;
        uint16_t rseq = 1;
        uint32_t floodGap = c.FloodPerSecond ? 1000 / c.FloodPerSecond : 0;
        const uint32_t honestGap = ping ? 50 : 500;
        for (uint32_t t = 0; t < 2000; t++) {
            r.Ms++;
            if (floodGap && t % floodGap == 0) {
                uint16_t node = c.RogueRotatesNodes ? static_cast<uint16_t>(30 + t / floodGap % 90) : 99;
                Deliver(r, Datagram(0, rseq++, 0xFFFF, node, c.Type, c.Flood), 0, kRogueA);
            }
            if (t % honestGap == 0 && t / honestGap < 20) {
                size_t before = r.Sends.size();
                Deliver(r, Datagram(0, hseq++, 0xFFFF, 11, c.Type, ping ? ours : std::vector<uint8_t>{}), 0, honest);
                // An answer goes on both nets to the requester.
                answered += r.Sends.size() > before;
            }
        }
        EXPECT_EQ(answered, c.HonestAnswered) << c.Name;
        uint32_t unanswered = r.Shared.Counters.Guards[0].Unanswered;
        if (c.Flood == nobodys)
            EXPECT_EQ(unanswered, 0u) << c.Name << ": a ping nobody answers costs no budget";
        else if (c.FloodPerSecond)
            EXPECT_GT(unanswered, 300u) << c.Name;
        if (c.RogueRotatesNodes)
            EXPECT_GT(r.Shared.Watch.Nets[0].UnansweredByAddress, 300u) << c.Name;
    }
}

TEST(ReceiveGuard, EveryDatagramIsCountedOnceEmptyAndOverLongIncluded) {
    Rig r(0, 5);
    r.Ms = 3000;
    ParseTrustedSources("3", &r.Shared.Trusted);
    const SockAddrIn other = Rig::Address(0, 9, 3300);
    std::vector<uint8_t> tooShort(15, 0);
    const std::vector<std::vector<uint8_t>> datagrams = {
        Message(1, 9, 0),                             // filed
        Message(1, 9, 0),                             // repeat
        tooShort,                                     // invalid
        Datagram(0, 2, 44, 9, 300, Pattern(4)),       // for no node here
        Datagram(0, 3, 0xFFFF, 9, 300, Pattern(4)),   // no route
        Datagram(0, 4, 0xFFFF, 9, 6, Pattern(18)),    // untrusted time set
        Message(5, 9, 1),                             // from the wrong address, below
    };
    for (size_t i = 0; i < datagrams.size(); i++) {
        r.NextDatagram = datagrams[i];
        r.NextFrom = i + 1 == datagrams.size() ? kRogueA : other;
        ASSERT_EQ(ReceivePacket(&r.St, 0), 1);
    }
    // An empty datagram and one longer than 512 bytes are read, and counted.
    r.NextReceiveResult = 0;
    EXPECT_EQ(ReceivePacket(&r.St, 0), 1);
    r.NextDatagram = std::vector<uint8_t>(513, 0);
    EXPECT_EQ(ReceivePacket(&r.St, 2), 1);   // net C counts for net A
    r.NextReceiveResult = -1;
    EXPECT_EQ(ReceivePacket(&r.St, 0), 0) << "a failed read is no datagram";

    const GuardCounters& g = r.Shared.Counters.Guards[0];
    EXPECT_EQ(g.Empty, 1u);
    EXPECT_EQ(g.OverLong, 1u);
    EXPECT_EQ(g.Untrusted, 1u);
    EXPECT_EQ(g.WrongSender, 1u);
    EXPECT_EQ(Outcomes(r, 0), datagrams.size() + 2);
    EXPECT_EQ(Outcomes(r, 1), 0u);
}

TEST(ReceiveGuard, TheOwnerReadsAndSendsOnItsOwnSocketsWhateverTheSharedWordsSay) {
    Rig r;
    static SocketHandle readFrom;
    readFrom = kNoSocket;
    r.Ops.SocketReceive = [](Platform*, SocketHandle s, uint8_t*, int32_t, SockAddrIn*) -> int32_t {
        readFrom = s;
        return -1;
    };
    r.Shared.NetSockets[0].Socket = 4;
    r.Shared.ExtraSockets[1] = 4;
    ReceivePacket(&r.St, 0);
    EXPECT_EQ(readFrom, 10);
    ReceivePacket(&r.St, 3);
    EXPECT_EQ(readFrom, 13);
    PacketInfo info{0xFFFF, 5, 0, 5, 0, 0};
    ASSERT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    ASSERT_EQ(r.Sends.size(), 2u);
    EXPECT_EQ(r.Sends[0].Socket, 10);
    EXPECT_EQ(r.Sends[1].Socket, 11);
}

}  // namespace

namespace {

// A datagram that fails the sender test or the sequence test changes
// nothing: no binding, no window, no link count, no "heard" time; a
// keep-alive no more than any other.
TEST(ReceiveGuard, NothingChangesBeforeBothTestsArePassedKeepAlivesIncluded) {
    const std::vector<uint8_t> keepAlivePayload(kKeepAlivePayload, kKeepAlivePayload + kKeepAliveLength);
    struct FailCase {
        const char* Name;
        bool KeepAlive;
        bool FromRogue;      // else from node 12's address, numbered far behind
    };
    const FailCase cases[] = {
        {"a message from another address", false, true},
        {"a keep-alive from another address", true, true},
        {"a message numbered far behind", false, false},
        {"a keep-alive numbered far behind", true, false},
    };
    for (const FailCase& c : cases) {
        Rig r;
        r.Ms = 5000;
        for (uint16_t k = 0; k < 1500; k++) {
            r.Ms++;
            Deliver(r, Message(static_cast<uint16_t>(3000 + k), 12, k), 0, kNode12A);
            r.Shared.Queues[kQueueMsg].Tail = 0;
        }
        r.Ms += 500;
        const SourceBinding before = r.Shared.Counters.Bindings[12][0];
        const SourceCounters heard = r.Shared.Counters.Sources[12];
        const uint32_t recv = r.RecvCount(0);
        const DedupEntry window = r.Proc.DedupTable[12];
        uint16_t seq = c.FromRogue ? 4500 : 3100;
        std::vector<uint8_t> d = c.KeepAlive ? Datagram(0, seq, 12, 12, 5, keepAlivePayload)
                                             : Message(seq, 12, 0xF0000000u);
        Deliver(r, d, 0, c.FromRogue ? kRogueA : kNode12A);
        const SourceBinding& after = r.Shared.Counters.Bindings[12][0];
        EXPECT_EQ(after.HeardMs, before.HeardMs) << c.Name;
        EXPECT_EQ(std::memcmp(after.Addr, before.Addr, 4), 0) << c.Name;
        EXPECT_EQ(r.Shared.Counters.Sources[12].HeardMs[0], heard.HeardMs[0]) << c.Name;
        EXPECT_EQ(r.Shared.Counters.Sources[12].Received[0], heard.Received[0]) << c.Name;
        EXPECT_EQ(r.RecvCount(0), recv) << c.Name;
        EXPECT_EQ(r.Proc.DedupTable[12].Highest, window.Highest) << c.Name;
        EXPECT_EQ(r.Proc.DedupTable[12].LastAcceptedMs, window.LastAcceptedMs) << c.Name;
        EXPECT_EQ(r.Tail(kQueueMsg), 0) << c.Name;
        const uint32_t dropped = c.FromRogue ? r.Shared.Counters.Guards[0].WrongSender
                                             : r.Shared.Watch.Nets[0].Stale;
        EXPECT_EQ(dropped, 1u) << c.Name;
    }
}

}  // namespace

// Both nets with random losses, net A losing bursts of 64 to 363 numbers
// and leading B by up to 700 packets: every number that came on either net
// is filed exactly once. The same pseudo-random draws every run.
TEST(ReceiveGuard, TwoNetsWithLossBurstsAndALeadFileEveryNumberOnce) {
    for (int trial = 0; trial < 80; trial++) {
        Rig r;
        r.Ms = 1000;
        uint32_t rnd = 12345u + static_cast<uint32_t>(trial) * 7919u;
        auto draw = [&](uint32_t below) {
            rnd = rnd * 1103515245u + 12345u;
            return static_cast<int>(((rnd >> 8) & 0xFFFF) % below);
        };
        const int count = 3000;
        uint16_t base = static_cast<uint16_t>(draw(65536));
        int lag = draw(400) + (trial % 2 ? 300 : 0);
        int lossA = draw(20), lossB = draw(20);
        std::vector<int> onA, onB, filed(65536, 0), sent(65536, 0);
        int burstEnd = -1;
        for (int k = 0; k < count; k++) {
            if (k > burstEnd && draw(500) == 0) burstEnd = k + 64 + draw(300);
            if (k > burstEnd && draw(100) >= lossA) onA.push_back(k);
            if (draw(100) >= lossB) onB.push_back(k);
        }
        size_t a = 0, b = 0;
        while (a < onA.size() || b < onB.size()) {
            bool takeA = b >= onB.size() || (a < onA.size() && onA[a] <= onB[b] + lag + draw(50) - 25);
            int net = takeA ? 0 : 1;
            uint16_t seq = static_cast<uint16_t>(base + (takeA ? onA[a++] : onB[b++]));
            sent[seq] = 1;
            r.Ms += 1;
            DeliverCounted(r, seq, seq, net, filed);
        }
        Tally t = Count(sent, filed);
        EXPECT_EQ(t.Lost, 0) << "trial " << trial << ", lag " << lag;
        EXPECT_EQ(t.Twice, 0) << "trial " << trial << ", lag " << lag;
    }
}
