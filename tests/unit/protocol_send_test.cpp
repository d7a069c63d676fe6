// The send path: refusals, sequence numbers, encoding, nets and ports.
#include <gtest/gtest.h>

#include "protocol/send.h"
#include "protocol_rig.h"

using namespace veltram;
using veltram::test::Hex;
using veltram::test::Pattern;
using veltram::test::Rig;

namespace {

// The port is stored in network byte order, so it is put together from its two bytes, high one
// first, which gives the same result on any host. The bytes 0x0C 0xE4 give 0x0CE4, which is 3300.
uint16_t PortOf(const SockAddrIn& a) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a.Port);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// StateA and StateB are put into the two nets' sockets before the send. Result is the expected
// return value and also the expected counter of the source afterwards; Datagrams counts both nets
// together.
struct RefusalCase {
    const char* Name;
    uint16_t Source, Length;
    int32_t StateA, StateB;
    uint16_t Result;
    size_t Datagrams;
};

TEST(SendPath, RefusalsAndWhichNetsTakeThePacket) {
    const RefusalCase cases[] = {
        {"496 bytes", 5, 496, 0, 0, 1, 2},
        {"497 bytes", 5, 497, 0, 0, 0, 0},
        {"source 127", 127, 10, 0, 0, 1, 2},
        {"source 128", 128, 10, 0, 0, 0, 0},
        {"source 0", 0, 10, 0, 0, 1, 2},
        {"neither net started", 5, 10, kStateNotStarted, kStateNotStarted, 0, 0},
        {"net A closed", 5, 10, kStateClosed, 0, 1, 1},
        {"net A set-up failed", 5, 10, kStateSetupFailed, 0, 1, 1},
        {"net B closed", 5, 10, 0, kStateClosed, 1, 1},
    };
    for (const RefusalCase& c : cases) {
        // A new rig for each row starts the counters at 0, which is why the counter can be
        // compared with Result: a refused packet takes no sequence number, an accepted one takes
        // exactly one.
        Rig r;
        r.Shared.NetSockets[0].State = c.StateA;
        r.Shared.NetSockets[1].State = c.StateB;
        std::vector<uint8_t> data = Pattern(c.Length);
        PacketInfo info{0xFFFF, c.Source, c.Length, 512, 0, 0};
        EXPECT_EQ(SendDataPacket(&r.St, &info, data.data()), c.Result) << c.Name;
        EXPECT_EQ(r.Sends.size(), c.Datagrams) << c.Name;
        // The counters are indexed by source node, so the row with source 128, outside the
        // accepted range, must not be looked up.
        if (c.Source < 128) {
            EXPECT_EQ(r.Shared.SendSeqTable[c.Source], c.Result) << c.Name << ": counter";
        }
        // With net A unusable, the one datagram must have left on net B's socket, which is 11 in
        // the rig; net A's is 10.
        if (c.StateA != 0 && c.Datagrams == 1) {
            EXPECT_EQ(r.Sends[0].Socket, 11) << c.Name;
        }
    }
}

// A null pointer is refused as long as the length says there is something to read, and the refusal
// leaves the counter at 0. With length 0 the pointer does not matter.
TEST(SendPath, NullPayloadWithLengthIsRefused) {
    Rig r;
    PacketInfo info{0xFFFF, 5, 4, 512, 0, 0};
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 0);
    EXPECT_EQ(r.Shared.SendSeqTable[5], 0);
    info.DataLength = 0;
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
}

TEST(SendPath, DownLinksPassOnlyTypes5To7UnlessSingleComputer) {
    for (int single = 0; single <= 1; single++) {
        // Types 4 and 8 are the neighbours just outside the range that passes a down link, so a
        // bound that is off by one shows up here.
        for (uint16_t type : {3, 4, 5, 6, 7, 8, 161}) {
            Rig r;
            r.Shared.SingleComputer = single;
            r.Shared.NetStatusTable[0].LinkState = kLinkDown;
            r.Shared.NetStatusTable[1].LinkState = kLinkDown;
            PacketInfo info{0xFFFF, 5, 0, type, 0, 0};
            // The result is 1 even when both links are down: it tells that the packet was
            // accepted, not that a datagram went out.
            EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
            bool passes = single || type == 5 || type == 6 || type == 7;
            EXPECT_EQ(r.Sends.size(), passes ? 2u : 0u) << type << " single " << single;
            EXPECT_EQ(r.Shared.SendSeqTable[5], 1) << "a packet sent nowhere still takes its Seq";
        }
    }
    // One link down: only the other net.
    Rig r;
    r.Shared.NetStatusTable[0].LinkState = kLinkDown;
    PacketInfo info{0xFFFF, 5, 0, 3, 0, 0};
    SendDataPacket(&r.St, &info, nullptr);
    ASSERT_EQ(r.Sends.size(), 1u);
    EXPECT_EQ(r.Sends[0].Socket, 11);
}

TEST(SendPath, NetType0BroadcastBytes) {
    Rig r(0);
    std::vector<uint8_t> data = Pattern(30);
    PacketInfo info{0xFFFF, 5, 30, 17, 0x0102, 0x0304};
    // Two different bytes in the counter show the byte order of Seq on the wire: 0x1234 goes out
    // as 34 12.
    r.Shared.SendSeqTable[5] = 0x1234;
    ASSERT_EQ(SendDataPacket(&r.St, &info, data.data()), 1);
    ASSERT_EQ(r.Sends.size(), 2u);
    // Eight words, low byte first: Seq, the magic 1576 (0x0628), destination, source, length 30,
    // type 17, Param1 and Param2. Net type 0 adds 200 to both nodes in 16 bits, so source 5
    // becomes 205 (0xCD) and the broadcast 0xFFFF wraps round to 199 (0xC7).
    std::vector<uint8_t> expected = Hex("3412 2806 c700 cd00 1e00 1100 0201 0403");
    expected.insert(expected.end(), data.begin(), data.end());
    // Both nets carry the same bytes, Seq included; a receiver needs that to recognise the second
    // copy as one it already has.
    for (const auto& s : r.Sends) EXPECT_EQ(s.Bytes, expected);
    EXPECT_EQ(r.Sends[0].Socket, 10);
    EXPECT_EQ(r.Sends[1].Socket, 11);
    EXPECT_EQ(PortOf(r.Sends[0].To), 3300);
    EXPECT_EQ(PortOf(r.Sends[1].To), 3301);
    EXPECT_EQ(r.Sends[0].To.Addr[3], 255);
    EXPECT_EQ(r.Sends[1].To.Addr[0], 203);
    EXPECT_EQ(info.DataLength, 30) << "net type 0 leaves the caller's PacketInfo alone";
    EXPECT_EQ(r.Shared.NetStatusTable[0].SendCount, 1u);
    EXPECT_EQ(r.Shared.NetStatusTable[1].SendCount, 1u);
}

// Length is what the caller passes and WireLength what is left of it on the wire. PortA is net A's
// port; net B's is expected to be one higher.
struct CompactCase {
    const char* Name;
    uint16_t NetType, Type, Length;
    uint16_t WireLength;
    uint16_t PortA;
};

TEST(SendPath, CompactionByTypeAndNetType) {
    // Compaction saves two bytes per record or item: wide records go from 10 to 8 bytes, narrow
    // ones from 6 to 4, alarm items from 36 to 34 or from 28 to 26. So 492 bytes of narrow records
    // are 82 records and take 82 * 4 = 328 bytes. The last rows show that net types 0 and 2 leave
    // the same data at full length.
    const CompactCase cases[] = {
        {"nt1 type 1, three wide records", 1, 1, 30, 24, 3302},
        {"nt1 type 17, compacted as 1", 1, 17, 30, 24, 3300},
        {"nt1 type 257", 1, 257, 50, 40, 3300},
        {"nt1 type 273", 1, 273, 10, 8, 3300},
        {"nt1 type 2, narrow", 1, 2, 36, 24, 3302},
        {"nt1 type 18", 1, 18, 6, 4, 3300},
        {"nt1 type 258", 1, 258, 12, 8, 3300},
        {"nt1 type 274", 1, 274, 492, 328, 3300},
        {"nt1 type 4097, two wide items", 1, 4097, 72, 68, 3302},
        {"nt1 type 4098", 1, 4098, 56, 52, 3302},
        {"nt1 type 4100", 1, 4100, 28, 26, 3302},
        {"nt1 type 4101 is not compacted", 1, 4101, 24, 24, 3302},
        {"nt1 type 3 is not compacted", 1, 3, 30, 30, 3300},
        {"nt0 type 1", 0, 1, 30, 30, 3302},
        {"nt2 type 1: no compaction", 2, 1, 30, 30, 3302},
    };
    for (const CompactCase& c : cases) {
        Rig r(c.NetType);
        std::vector<uint8_t> data = Pattern(c.Length);
        const std::vector<uint8_t> before = data;
        PacketInfo info{0xFFFF, 5, c.Length, c.Type, 0, 0};
        ASSERT_EQ(SendDataPacket(&r.St, &info, data.data()), 1) << c.Name;
        ASSERT_EQ(r.Sends.size(), 2u) << c.Name;
        const std::vector<uint8_t>& d = r.Sends[0].Bytes;
        EXPECT_EQ(d.size(), 16u + c.WireLength) << c.Name;
        EXPECT_EQ(Load16(d.data() + kOffDataLength), c.WireLength) << c.Name;
        // DataLength is both input and output here: after a compacted send it holds the wire
        // length, so a caller that sends the same PacketInfo again has to set it anew.
        EXPECT_EQ(info.DataLength, c.WireLength) << c.Name << ": written back";
        EXPECT_EQ(data, before) << c.Name << ": the payload is never changed";
        EXPECT_EQ(PortOf(r.Sends[0].To), c.PortA) << c.Name;
        EXPECT_EQ(PortOf(r.Sends[1].To), c.PortA + 1) << c.Name;
        // The magic and the 200 added to the nodes belong to net type 0; the other net types send
        // a zero word and the plain node.
        EXPECT_EQ(Load16(d.data() + kOffMagic), c.NetType == 0 ? 1576 : 0) << c.Name;
        EXPECT_EQ(Load16(d.data() + kOffSourceNode), c.NetType == 0 ? 205 : 5) << c.Name;
    }
}

TEST(SendPath, NetType1PayloadBytes) {
    Rig r(1);
    // Three wide records: first words 0x00012345, 2, 3.
    std::vector<uint8_t> data = Hex(
        "45230100 11111111 aaaa"
        "02000000 22222222 bbbb"
        "03000000 33333333 cccc");
    PacketInfo info{0xFFFF, 5, 30, 1, 0, 0};
    SendDataPacket(&r.St, &info, data.data());
    // In each compacted record the low half of the first word comes first, then the third word,
    // then the second. The high half is dropped, so 0x00012345 arrives as 0x2345. The length word
    // is 0x18, three records of 8 bytes.
    std::vector<uint8_t> expected = Hex(
        "0000 0000 ffff 0500 1800 0100 0000 0000"
        "4523 aaaa 11111111"
        "0200 bbbb 22222222"
        "0300 cccc 33333333");
    EXPECT_EQ(r.Sends[0].Bytes, expected);

    // Two alarm items of 36 bytes: the second starts at payload offset 34.
    Rig a(1);
    std::vector<uint8_t> items(72);
    // Each byte holds its own offset, so a value found on the wire tells which payload byte it
    // came from.
    for (int i = 0; i < 72; i++) items[i] = static_cast<uint8_t>(i);
    PacketInfo alarm{0xFFFF, 5, 72, 4097, 0, 0};
    SendDataPacket(&a.St, &alarm, items.data());
    const uint8_t* payload = a.Sends[0].Bytes.data() + 16;
    EXPECT_EQ(payload[0], 0);
    EXPECT_EQ(payload[34], 36);
    // Byte 18 of the item on the wire is byte 20 of the original: bytes 18 and 19 are the two left
    // out.
    EXPECT_EQ(payload[34 + 18], 36 + 20);
    EXPECT_EQ(payload[67], 71);
}

TEST(SendPath, SequenceNumbersPerSource) {
    Rig r;
    // Three sends from 65534 cross the 16-bit wrap: they use 65534, 65535 and 0, and leave the
    // counter at 1.
    r.Shared.SendSeqTable[9] = 65534;
    PacketInfo info{0xFFFF, 9, 0, 512, 0, 0};
    for (int i = 0; i < 3; i++) SendDataPacket(&r.St, &info, nullptr);
    PacketInfo other{0xFFFF, 10, 0, 512, 0, 0};
    SendDataPacket(&r.St, &other, nullptr);
    ASSERT_EQ(r.Sends.size(), 8u);
    // The numbers come in pairs, since one send gives a datagram per net with the same Seq. The
    // last pair belongs to source 10, whose counter starts at its own 0.
    const uint16_t expected[] = {65534, 65534, 65535, 65535, 0, 0, 0, 0};
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(Load16(r.Sends[i].Bytes.data()), expected[i]) << i;
    EXPECT_EQ(r.Shared.SendSeqTable[9], 1);
    EXPECT_EQ(r.Shared.SendSeqTable[10], 1);
}

TEST(SendPath, NonOwnerSendsFromItsOwnSocketsKeptFromSendToSend) {
    Rig r;
    r.Proc.IsOwner = 0;
    r.Proc.ServiceClaim = 0;
    r.Shared.ServiceOwner = 777;   // another process runs the service
    r.RecordSteering(777);
    PacketInfo info{0xFFFF, 5, 0, 512, 0, 0};
    for (int i = 0; i < 3; i++) EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    EXPECT_EQ(r.OpensAt, 2) << "one socket per net, opened once";
    EXPECT_EQ(r.Closes, 0);
    ASSERT_EQ(r.Sends.size(), 6u);
    EXPECT_EQ(r.Sends[0].Socket, 101);
    EXPECT_EQ(r.Sends[1].Socket, 112);
    EXPECT_EQ(r.Sends[5].Socket, 112);

    // A send that fails for another reason keeps the sockets and is not counted.
    r.FailSend = true;
    uint32_t sentA = r.Shared.NetStatusTable[0].SendCount;
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    EXPECT_EQ(r.OpensAt, 2);
    EXPECT_EQ(r.Shared.NetStatusTable[0].SendCount, sentA);
    r.FailSend = false;

    // A socket found gone is opened anew and the datagram sent on it.
    r.GoneSends = 1;
    r.Sends.clear();
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    EXPECT_EQ(r.OpensAt, 4);
    EXPECT_EQ(r.Closes, 2);
    ASSERT_EQ(r.Sends.size(), 2u);
    EXPECT_EQ(r.Sends[0].Socket, 121);
    EXPECT_EQ(r.Sends[1].Socket, 132);
}

TEST(SendPath, NonOwnerWithoutASocketSkipsTheNetAndTriesAgainNextTime) {
    Rig r;
    r.Proc.IsOwner = 0;
    r.Proc.ServiceClaim = 0;
    r.Shared.ServiceOwner = 777;   // another process runs the service
    r.RecordSteering(777);
    PacketInfo info{0xFFFF, 5, 0, 512, 0, 0};
    r.FailOpenAt = true;
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    EXPECT_EQ(r.Sends.size(), 0u);
    EXPECT_EQ(r.OpenAtFailures, 2);
    r.FailOpenAt = false;
    EXPECT_EQ(SendDataPacket(&r.St, &info, nullptr), 1);
    EXPECT_EQ(r.Sends.size(), 2u);
}

}  // namespace
