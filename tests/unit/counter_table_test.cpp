// The counter table: each row reads the field it names, a library's Size
// decides which rows are there, and the JSON of the rows keeps its shape.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "netservice/counter_table.h"

using namespace veltram;

namespace {

// A record whose every 32-bit word holds its own index + 1000.
VeltramCounters Patterned() {
    // The record is built as an array of 32-bit words of the same size and copied in, so no field
    // is set by name. Word 5, for example, holds 1005. Since no two words are equal, a row that
    // reads a neighbour's field gives a wrong number instead of passing by chance.
    VeltramCounters c;
    uint32_t words[sizeof c / 4];
    for (uint32_t i = 0; i < sizeof c / 4; i++) words[i] = 1000 + i;
    std::memcpy(&c, words, sizeof c);
    // Size has to be set after the copy, which overwrites it with a pattern value. The rows are
    // judged by Size, so it must hold the true length.
    c.Size = sizeof c;
    return c;
}

// Names are compared exactly. An unknown name marks the test as failed but does not stop it, so
// the first row is returned to keep the reference valid.
const CounterRow& Row(const char* name) {
    for (int i = 0; i < kCounterRowCount; i++)
        if (std::strcmp(kCounterRows[i].Name, name) == 0) return kCounterRows[i];
    ADD_FAILURE() << "no row " << name;
    return kCounterRows[0];
}

TEST(CounterTable, EachRowReadsItsField) {
    VeltramCounters c = Patterned();
    // Index picks the element of a row's array (a queue, slot or node) and Net the net. A row that
    // lacks one of them gets 0 there. {"filed", 3, 1} must give Nets[1].Filed[3], and Want is read
    // through that field, so it follows the record's layout when fields move.
    struct Case {
        const char* Name;
        int Index, Net;
        uint32_t Want;
    } cases[] = {
        {"invalid", 0, 1, c.Nets[1].Invalid},        {"repeats", 0, 0, c.Nets[0].Repeats},
        {"not_for_us", 0, 1, c.Nets[1].NotForUs},    {"filed", 3, 1, c.Nets[1].Filed[3]},
        {"unfiled", 0, 0, c.Nets[0].Unfiled},        {"link_down", 0, 1, c.NotSentLinkDown[1]},
        {"socket", 0, 0, c.NotSentSocket[0]},        {"keepalives_sent", 0, 1, c.KeepAlivesSent[1]},
        {"wrong_sender", 0, 1, c.Guards[1].WrongSender}, {"untrusted", 0, 0, c.Guards[0].Untrusted},
        {"unanswered", 0, 1, c.Guards[1].Unanswered}, {"empty", 0, 0, c.Guards[0].Empty},
        {"over_long", 0, 1, c.Guards[1].OverLong},   {"entries", 2, 0, c.Entries[2]},
        {"foreign_use", 15, 0, c.ForeignUse[15]},    {"ticks", 0, 0, c.Ticks},
        {"received", 127, 1, c.Sources[127].Received[1]}, {"refused", 127, 1, c.Bindings[127].Refused[1]},
    };
    for (const Case& k : cases) EXPECT_EQ(CounterValue(c, Row(k.Name), k.Index, k.Net), k.Want) << k.Name;
    // Out of its range a row reads 0, never beyond the record.
    EXPECT_EQ(CounterValue(c, Row("refused"), 128, 0), 0u);
    // Net 2 is one past the two nets. The 0 cannot come from the record, whose pattern starts at
    // 1000.
    EXPECT_EQ(CounterValue(c, Row("filed"), 0, 2), 0u);
}

TEST(CounterTable, EveryRowFitsTheRecordAndFamiliesStayTogether) {
    VeltramCounters c = Patterned();
    for (int i = 0; i < kCounterRowCount; i++) {
        const CounterRow& r = kCounterRows[i];
        // With the full Size no row may be left out, whatever its version.
        EXPECT_TRUE(CounterFilled(c, r)) << r.Name;
        EXPECT_LE(r.Version, static_cast<uint32_t>(VELTRAM_COUNTERS_VERSION)) << r.Name;
        EXPECT_TRUE(r.Help && r.Help[0]) << r.Name;
        // A family's rows follow each other (Prometheus wants its samples together).
        for (int j = i + 2; j < kCounterRowCount; j++) {
            // The search starts at i + 2 because row i + 1 has row i itself before it. For metrics
            // A, B, A the third row matches the first, but the row before it is B, so the check
            // fails; A, A, A passes.
            if (std::strcmp(kCounterRows[j].Metric, r.Metric) != 0) continue;
            EXPECT_EQ(std::strcmp(kCounterRows[j - 1].Metric, r.Metric), 0)
                << r.Name << " and " << kCounterRows[j].Name;
        }
    }
}

TEST(CounterTable, SizeOfAnOlderLibraryLeavesItsLaterRowsOut) {
    VeltramCounters c = Patterned();
    // Each Size is the offset of a field where a later version's part begins, so the record ends
    // just before it. At the offset of Ticks, rows of versions 1 and 2 must be filled and those of
    // version 3 and up must not.
    struct Case {
        uint32_t Size, Version;
    } cases[] = {
        {offsetof(VeltramCounters, NotSentLinkDown), 1},
        {offsetof(VeltramCounters, Ticks), 2},
        {offsetof(VeltramCounters, Guards), 3},
        {offsetof(VeltramCounters, Restored), 4},
        {offsetof(VeltramCounters, AuthMode), 5},
        {offsetof(VeltramCounters, AuthKeyReloads), 6},
        {sizeof c, 7},
    };
    for (const Case& k : cases) {
        // Only Size changes between cases. The comparison works both ways: an early row that is
        // missing fails as surely as a late row that is present.
        c.Size = k.Size;
        for (int i = 0; i < kCounterRowCount; i++)
            EXPECT_EQ(CounterFilled(c, kCounterRows[i]), kCounterRows[i].Version <= k.Version)
                << kCounterRows[i].Name << " at size " << k.Size;
    }
}

TEST(CounterTable, JsonOfANet) {
    VeltramCounters c;
    // The expected text shows untouched counters as 0, so the record is cleared first, and Size is
    // set after that.
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    c.Nets[1].Invalid = 4;
    c.Nets[1].Filed[3] = 17;
    c.NotSentSocket[1] = 2;
    c.Guards[1].OverLong = 9;
    char out[1024];
    // The text starts with a comma because it continues an object that the caller has already
    // opened. Its length n leaves out the terminating zero.
    size_t n = CountersJson(out, sizeof out, c, CounterPart::Net, 1);
    EXPECT_EQ(std::string(out, n),
              ",\"invalid\":4,\"repeats\":0,\"not_for_us\":0,\"wrong_sender\":0,\"untrusted\":0,"
              "\"unanswered\":0,\"empty\":0,\"over_long\":9,\"stale\":0,\"auth\":{\"plain\":0,"
              "\"unknown_key\":0,\"bad_mac\":0,\"replayed\":0,\"old_run\":0,\"not_control\":0,\"accepted\":0},"
              "\"filed\":{\"rtdb\":0,\"alarm\":0,"
              "\"ptp\":0,\"msg\":17},\"unfiled\":0,\"not_sent\":{\"link_down\":0,\"socket\":2},"
              "\"keepalives_sent\":0,\"unconfirmed\":0,\"own_node_notices\":0,\"unanswered_by_address\":0");
    // A version 1 library: no group, no later rows.
    c.Size = offsetof(VeltramCounters, NotSentLinkDown);
    // The 9 in OverLong and the 2 in NotSentSocket are still in memory but lie past Size, so they
    // must not appear. The "auth" and "not_sent" objects go completely instead of staying as empty
    // braces.
    n = CountersJson(out, sizeof out, c, CounterPart::Net, 1);
    EXPECT_EQ(std::string(out, n),
              ",\"invalid\":4,\"repeats\":0,\"not_for_us\":0,\"filed\":{\"rtdb\":0,\"alarm\":0,\"ptp\":0,"
              "\"msg\":17},\"unfiled\":0");
    // Too little room: nothing rather than half an object.
    EXPECT_EQ(CountersJson(out, 20, c, CounterPart::Net, 1), 0u);
    EXPECT_STREQ(out, "");
}

TEST(CounterTable, JsonOfTheStationAndItsSources) {
    VeltramCounters c;
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    // "foreign_use" is keyed by the node in the slot, not by the slot: slot 3 holds node 40, so
    // ForeignUse[3] appears as "40":5. Slot 0 is shown with its count of 0 because it has a node,
    // while slots holding 0 are left out.
    c.LocalNodes[0] = 11;
    c.LocalNodes[3] = 40;
    c.ForeignUse[3] = 5;
    c.Ticks = 12;
    c.Entries[0] = 3;
    c.Sources[12].Received[1] = 7;
    c.Bindings[12].Refused[0] = 1;
    char out[4096];
    size_t n = CountersJson(out, sizeof out, c, CounterPart::Station, 0);
    EXPECT_EQ(std::string(out, n),
              ",\"entries\":{\"rtdb\":3,\"alarm\":0,\"ptp\":0,\"msg\":0},\"foreign_use\":{\"11\":0,\"40\":5},"
              "\"ticks\":12,\"restored\":0,\"auth_key_reloads\":0,\"auth_key_refusals\":0");
    // Only sources with a count are listed, as [net 0, net 1], so node 12 gives [0,7] under
    // "received". A group with no such source stays as an empty object.
    n = CountersJson(out, sizeof out, c, CounterPart::Sources, 0);
    EXPECT_EQ(std::string(out, n), ",\"received\":{\"12\":[0,7]},\"refused\":{\"12\":[1,0]},\"rebound\":{}");
}

TEST(CounterTable, NetStateWords) {
    EXPECT_STREQ(NetStateWord(VELTRAM_NET_USABLE), "open");
    EXPECT_STREQ(NetStateWord(VELTRAM_NET_FAILED), "failed");
    EXPECT_STREQ(NetStateWord(VELTRAM_NET_NOT_STARTED), "not started");
    EXPECT_STREQ(NetStateWord(VELTRAM_NET_CLOSED), "closed");
    EXPECT_STREQ(NetStateWord(-2), "?");
}

}  // namespace
