// The protocol's own services: notice, net type, time answer, ping.
#include <gtest/gtest.h>

#include <string>

#include "protocol/services.h"
#include "protocol_rig.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Hex;
using veltram::test::Rig;

namespace {

// The text begins with the node in decimal without padding, so the length depends on the node. It
// includes the closing zero: 22 characters for node 7 make 23 bytes.
TEST(Services, StationRepeatedNoticeText) {
    struct Case {
        uint16_t Node;
        const char* Text;
        uint16_t Length;
    } cases[] = {
        {7, "7# Station is repeated", 23},
        {100, "100# Station is repeated", 25},
        {0, "0# Station is repeated", 23},
    };
    for (const auto& c : cases) {
        Rig r(0);
        SendStationRepeatedNotice(&r.St, c.Node);
        ASSERT_EQ(r.Sends.size(), 2u) << c.Node;
        const std::vector<uint8_t>& d = r.Sends[0].Bytes;
        EXPECT_EQ(Load16(d.data() + kOffDataLength), c.Length);
        EXPECT_EQ(Load16(d.data() + kOffPacketType), 4101);
        // The notice is a broadcast: 0xFFFF plus the 200 of net type 0 wraps round to 199.
        EXPECT_EQ(Load16(d.data() + kOffDestNode), 199);
        EXPECT_EQ(Load16(d.data() + kOffSourceNode), 200 + c.Node);
        ASSERT_EQ(d.size(), 16u + c.Length);
        // The string is read from the raw payload up to its first zero, so this relies on the
        // terminator being sent; the check of the last byte below confirms that it sits at the
        // very end.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 16)), c.Text);
        EXPECT_EQ(d.back(), 0);
    }
}

TEST(Services, SetNetTypeLocally) {
    // Values 0 and 1 change the net type in memory and leave the file alone. Values 2 and 3 stand
    // for 0 and 1 as well but are also stored, so 3 gives net type 1 and the line NetType=1. From
    // 4 on the call returns 1 and changes nothing; a local success is 0.
    struct Case {
        uint16_t Start, Value, Result, NetType;
        const char* Stored;   // "NetType" afterwards, null when never written
    } cases[] = {
        {0, 1, 0, 1, nullptr}, {1, 0, 0, 0, nullptr}, {0, 3, 0, 1, "1"},
        {1, 2, 0, 0, "0"},     {0, 4, 1, 0, nullptr}, {1, 65535, 1, 1, nullptr},
    };
    for (const auto& c : cases) {
        Rig r(c.Start);
        r.ConfigExists = true;
        // The file starts without a NetType line, so finding one afterwards proves that the call
        // wrote it. The name Node_Type does not match the search text.
        r.Config = "# plant settings\nNode_Type=VMB\n";
        EXPECT_EQ(SetNetType(&r.St, c.Value, 0), c.Result) << c.Value;
        EXPECT_EQ(r.Shared.NetType, c.NetType) << c.Value;
        EXPECT_EQ(GetNetType(&r.St, 0), c.NetType);
        bool written = r.Config.find("NetType=") != std::string::npos;
        EXPECT_EQ(written, c.Stored != nullptr) << c.Value;
        if (c.Stored) {
            EXPECT_NE(r.Config.find(std::string("NetType=") + c.Stored), std::string::npos)
                << r.Config;
        }
        EXPECT_NE(r.Config.find("Node_Type=VMB"), std::string::npos) << "other lines stay";
        // A change on this computer, asked for with station 0, sends nothing.
        EXPECT_TRUE(r.Sends.empty());
    }
}

TEST(Services, SetNetTypeOnARemoteStation) {
    Rig r(0);
    // For another station the result is 1 and the local net type stays as it is. The request
    // travels as a packet of type 1576 to node 12, which is 212 (0xD4) on the wire, with the value
    // as its two payload bytes.
    EXPECT_EQ(SetNetType(&r.St, 1, 12), 1);
    EXPECT_EQ(r.Shared.NetType, 0);
    ASSERT_EQ(r.Sends.size(), 2u);
    // From this computer's first node (5), for a receiver's trusted list.
    EXPECT_EQ(r.Sends[0].Bytes, Hex("0000 2806 d400 cd00 0200 2806 0000 0000 0100"));
    Rig none(0, 0);
    EXPECT_EQ(SetNetType(&none.St, 1, 12), 1);
    ASSERT_EQ(none.Sends.size(), 2u);
    EXPECT_EQ(Load16(none.Sends[0].Bytes.data() + kOffSourceNode), 200) << "node 0 with no node here";
    // The value is not tested here, and nothing sent is still a 1.
    Rig down(0);
    down.Shared.NetSockets[0].State = kStateClosed;
    down.Shared.NetSockets[1].State = kStateClosed;
    EXPECT_EQ(SetNetType(&down.St, 9, 12), 1);
    EXPECT_TRUE(down.Sends.empty());
}

TEST(Services, GetNetTypeGivesTheNetTypeForAnyArgument) {
    Rig r(1);
    for (uint16_t which : {0, 1, 2, 0xFFFF}) EXPECT_EQ(GetNetType(&r.St, which), 1) << which;
}

TEST(Services, TimeAnswerNeedsALocalNode) {
    Rig r(0, 0);
    ReplyTimeRequest(&r.St);
    EXPECT_TRUE(r.Sends.empty());
    // Without a local node the answer is dropped before a sequence number is taken, so no gap
    // appears in source 0's numbers.
    EXPECT_EQ(r.Shared.SendSeqTable[0], 0);
    // The one node sits in slot 15, so the search has to pass the free slots before it.
    r.Shared.LocalNodeTable[15] = 3;
    ReplyTimeRequest(&r.St);
    ASSERT_EQ(r.Sends.size(), 2u);
    EXPECT_EQ(Load16(r.Sends[0].Bytes.data() + kOffSourceNode), 203);
}

TEST(Services, PingIsAnsweredForAListedGroupOrALocalNode) {
    std::vector<uint8_t> ping = Datagram(0, 0, 0xFFFF, 9, 34952, Hex("0300"));
    // AnswerPing expects plain node numbers, as the receive path leaves them, so the 200 that net
    // type 0 adds is overwritten here. The payload word asks for group 3.
    Store16(ping.data() + kOffDestNode, 0xFFFF);
    Store16(ping.data() + kOffSourceNode, 9);

    Rig r(0);   // as loaded: count 0, first value -1
    AnswerPing(&r.St, ping.data(), static_cast<int32_t>(ping.size()));
    EXPECT_TRUE(r.Sends.empty());

    std::strcpy(r.Shared.NetStatusTable[0].IpAddress, "198.51.100.1");
    std::strcpy(r.Shared.NetStatusTable[1].IpAddress, "203.0.113.1");
    // Group 3 is second in the list, behind a -1, so the search must not stop at the first entry
    // that does not match.
    r.Shared.PingGroupList[0] = -1;
    r.Shared.PingGroupList[1] = 3;
    r.Shared.PingGroupCount = 2;
    AnswerPing(&r.St, ping.data(), static_cast<int32_t>(ping.size()));
    ASSERT_EQ(r.Sends.size(), 2u);
    const std::vector<uint8_t>& d = r.Sends[0].Bytes;
    ASSERT_EQ(d.size(), 16u + 34);
    // The answer's type is the request's plus one. It goes to the asker alone, 9 + 200, and names
    // the group as its source, 3 + 200.
    EXPECT_EQ(Load16(d.data() + kOffPacketType), 34953);
    EXPECT_EQ(Load16(d.data() + kOffDestNode), 209);
    EXPECT_EQ(Load16(d.data() + kOffSourceNode), 203);
    // The dotted text of each net's address is sent as four binary bytes, net A's at payload
    // offset 4 and net B's at payload offset 20; the 16 header bytes come before both.
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 20, d.begin() + 24), Hex("c6336401"));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 36, d.begin() + 40), Hex("cb007101"));

    // A group that is a node of this computer is answered for that node,
    // with the asker's Param1 and Param2; node 0 marks a free slot only.
    std::vector<uint8_t> forNode = Datagram(0, 0, 0xFFFF, 9, 34952, Hex("0500"), 77, 4321);
    Store16(forNode.data() + kOffDestNode, 0xFFFF);
    Store16(forNode.data() + kOffSourceNode, 9);
    // This rig hosts node 5 and has no ping list filled in, so the answer can come from the node
    // table alone.
    Rig hosts(0, 5);
    AnswerPing(&hosts.St, forNode.data(), static_cast<int32_t>(forNode.size()));
    ASSERT_EQ(hosts.Sends.size(), 2u);
    const std::vector<uint8_t>& a = hosts.Sends[0].Bytes;
    EXPECT_EQ(Load16(a.data() + kOffSourceNode), 205);
    EXPECT_EQ(Load16(a.data() + kOffDestNode), 209);
    EXPECT_EQ(Load16(a.data() + kOffParam1), 77);
    EXPECT_EQ(Load16(a.data() + kOffParam2), 4321);
    Rig freeSlots(0, 5);
    // A ping for group 0 has the same value as a free slot in the node table and must not match
    // it.
    std::vector<uint8_t> forZero = Datagram(0, 0, 0xFFFF, 9, 34952, Hex("0000"));
    Store16(forZero.data() + kOffDestNode, 0xFFFF);
    Store16(forZero.data() + kOffSourceNode, 9);
    AnswerPing(&freeSlots.St, forZero.data(), static_cast<int32_t>(forZero.size()));
    EXPECT_TRUE(freeSlots.Sends.empty());

    // A count beyond the list reads no further than the list.
    Rig big(0);
    big.Shared.PingGroupCount = 60000;
    AnswerPing(&big.St, ping.data(), static_cast<int32_t>(ping.size()));
    EXPECT_TRUE(big.Sends.empty());
}

}  // namespace
