// The wire format: headers in both net types, validation, record maps, ports.
#include <gtest/gtest.h>

#include "protocol/packet_format.h"
#include "protocol_rig.h"

using namespace veltram;
using veltram::test::Hex;
using veltram::test::Pattern;

namespace {

// Bytes is the expected 16-byte header in hex, low byte first in each 16-bit field: Seq, Magic,
// destination, source, data length, type and two parameters. Hex skips the spaces, so they only
// group the fields.
struct HeaderCase {
    const char* Name;
    uint16_t NetType;
    PacketInfo Info;
    uint16_t Seq;
    const char* Bytes;
};

TEST(PacketFormat, HeaderBytesInBothNetTypes) {
    // Net type 0 puts 1576 (2806) in Magic and adds 200 to both nodes modulo 65536: source 5 goes
    // out as 205 (cd00), broadcast 0xFFFF wraps to 199 (c700) and 65400 to 64 (4000). The other
    // net types leave Magic zero and send plain node numbers.
    const HeaderCase cases[] = {
        {"nt0 broadcast from 5", 0, {0xFFFF, 5, 30, 17, 0x1234, 0xABCD}, 7,
         "0700 2806 c700 cd00 1e00 1100 3412 cdab"},
        {"nt0 remote net type set", 0, {12, 0, 2, 1576, 0, 0}, 0,
         "0000 2806 d400 c800 0200 2806 0000 0000"},
        {"nt0 node 127 to node 1", 0, {1, 127, 0, 512, 0, 0}, 0xFFFF,
         "ffff 2806 c900 4701 0000 0002 0000 0000"},
        {"nt0 destination wraps", 0, {65400, 0, 0, 3, 0, 0}, 1,
         "0100 2806 4000 c800 0000 0300 0000 0000"},
        {"nt1 broadcast from 5", 1, {0xFFFF, 5, 24, 1, 9, 8}, 0x0102,
         "0201 0000 ffff 0500 1800 0100 0900 0800"},
        {"nt2 is sent like nt1", 2, {0xFFFF, 5, 0, 5, 0, 0}, 3,
         "0300 0000 ffff 0500 0000 0500 0000 0000"},
    };
    for (const HeaderCase& c : cases) {
        uint8_t out[16];
        EncodeHeader(out, c.Info, c.Seq, c.NetType);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex(c.Bytes)) << c.Name;
    }
}

// Dest and Source are the plain node numbers expected after decoding; they are compared only for
// valid cases, so refused ones hold zeros.
struct DecodeCase {
    const char* Name;
    uint16_t ReceiverNetType;
    std::vector<uint8_t> Datagram;
    bool Valid;
    uint16_t Dest, Source;
};

TEST(PacketFormat, DecodeValidatesInOrder) {
    using veltram::test::Datagram;
    // Encoding in net type 1 leaves Magic 0. With 1576 written over it, Magic no longer tells the
    // two net types apart for a net type 0 receiver, and the refusal has to come from node numbers
    // that lack the added 200.
    std::vector<uint8_t> nt1WithMagic = Datagram(1, 0, 0xFFFF, 5, 5, {});
    Store16(nt1WithMagic.data() + kOffMagic, 1576);
    std::vector<uint8_t> badMagic = Datagram(0, 0, 0xFFFF, 5, 5, {});
    Store16(badMagic.data() + kOffMagic, 1577);
    // 496 payload bytes and the 16-byte header make exactly 512, and source 127 is the highest
    // accepted here; the 128 case fails.
    std::vector<uint8_t> longest = Datagram(0, 0, 0xFFFF, 127, 3, Pattern(496));
    std::vector<uint8_t> shortByOne = Datagram(0, 0, 0xFFFF, 5, 5, Pattern(10));
    // DataLength still says 10 while only 25 of the 26 bytes remain, so the length check must be
    // exact. The next vector tests the same from the other side with 27 bytes.
    shortByOne.pop_back();
    std::vector<uint8_t> longByOne = Datagram(0, 0, 0xFFFF, 5, 5, Pattern(10));
    longByOne.push_back(0);
    const DecodeCase cases[] = {
        {"15 bytes", 0, std::vector<uint8_t>(15, 0), false, 0, 0},
        {"nt0 valid", 0, Datagram(0, 0, 0xFFFF, 5, 5, {1, 2}), true, 0xFFFF, 5},
        {"nt0 addressed", 0, Datagram(0, 0, 12, 0, 1576, {1, 0}), true, 12, 0},
        {"nt0 wrong Magic", 0, badMagic, false, 0, 0},
        {"nt0 source 128", 0, Datagram(0, 0, 0xFFFF, 128, 5, {}), false, 0, 0},
        {"nt1 valid", 1, Datagram(1, 0, 0xFFFF, 127, 5, {}), true, 0xFFFF, 127},
        {"nt1 receiver, nt0 packet", 1, Datagram(0, 0, 0xFFFF, 5, 5, {}), false, 0, 0},
        {"nt0 receiver, nt1 packet with Magic 1576", 0, nt1WithMagic, false, 0, 0},
        {"nt0 receiver, nt1 packet", 0, Datagram(1, 0, 0xFFFF, 5, 5, {}), false, 0, 0},
        {"other net types read as nt1", 3, Datagram(1, 0, 0xFFFF, 5, 5, {}), true, 0xFFFF, 5},
        {"512 bytes", 0, longest, true, 0xFFFF, 127},
        {"one byte short", 0, shortByOne, false, 0, 0},
        {"one byte long", 0, longByOne, false, 0, 0},
    };
    for (const DecodeCase& c : cases) {
        // DecodeHeader writes into the buffer it is given, so each case works on its own copy of
        // the const datagram.
        std::vector<uint8_t> d = c.Datagram;
        PacketHeader h{};
        bool ok = DecodeHeader(d.data(), static_cast<int32_t>(d.size()), c.ReceiverNetType, &h);
        EXPECT_EQ(ok, c.Valid) << c.Name;
        // A wrong verdict is already reported above; the fields mean something only when the
        // datagram was both expected and found to be valid.
        if (ok && c.Valid) {
            EXPECT_EQ(h.DestNode, c.Dest) << c.Name;
            EXPECT_EQ(h.SourceNode, c.Source) << c.Name;
            // Plain node numbers are written back for everything after.
            EXPECT_EQ(Load16(d.data() + kOffDestNode), c.Dest) << c.Name;
            EXPECT_EQ(Load16(d.data() + kOffSourceNode), c.Source) << c.Name;
        }
    }
}

TEST(PacketFormat, RtdbRecordMaps) {
    // Wide: first 0x00012345, second 0x89ABCDEF, third 0x5566.
    std::vector<uint8_t> wide = Hex("45230100 efcdab89 6655");
    // A wide record takes 10 bytes in full form and 8 on the wire: the low half of the first
    // value, then the third, then the second. The upper half of the first is not sent, so
    // 0x00012345 comes back as 0x00002345.
    uint8_t wire[8], back[10];
    CompactRecord(Compaction::RtdbWide, wide.data(), wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 8), Hex("4523 6655 efcdab89"));
    ExpandRecord(Compaction::RtdbWide, wire, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 10), Hex("45230000 efcdab89 6655"));

    // A narrow record shrinks from 6 bytes to 4 by the same cut: 0x0001FFFF travels as 0xFFFF.
    std::vector<uint8_t> narrow = Hex("ffff0100 3412");
    CompactRecord(Compaction::RtdbNarrow, narrow.data(), wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), Hex("ffff 3412"));
    ExpandRecord(Compaction::RtdbNarrow, wire, back);
    // 0xFFFF comes back as 65535, extended with zeros.
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), Hex("ffff0000 3412"));
}

TEST(PacketFormat, AlarmItemMaps) {
    // Item bytes numbered by their full-form offset.
    std::vector<uint8_t> wide(36), narrow(28);
    // Each byte's value is its own offset, so the expected wire bytes below can be read as a list
    // of source offsets.
    for (int i = 0; i < 36; i++) wide[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 28; i++) narrow[i] = static_cast<uint8_t>(i);

    uint8_t wire[34], back[36];
    CompactRecord(Compaction::AlarmWide, wide.data(), wire);
    std::vector<uint8_t> expected;
    for (int i = 0; i <= 17; i++) expected.push_back(static_cast<uint8_t>(i));
    // Bytes 18 and 19 are not sent, and 32 and 33 move ahead of 24 to 31. That gives 18 + 6 + 8 +
    // 2 = 34 wire bytes for a 36-byte item.
    for (int i : {20, 21, 22, 23, 32, 33}) expected.push_back(static_cast<uint8_t>(i));
    for (int i = 24; i <= 31; i++) expected.push_back(static_cast<uint8_t>(i));
    for (int i : {34, 35}) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 34), expected);
    ExpandRecord(Compaction::AlarmWide, wire, back);
    std::vector<uint8_t> whole = wide;
    // The two unsent bytes come back as zero; everything else must survive the round trip in its
    // old place.
    whole[18] = whole[19] = 0;
    EXPECT_EQ(std::vector<uint8_t>(back, back + 36), whole);

    CompactRecord(Compaction::AlarmNarrow, narrow.data(), wire);
    expected.clear();
    for (int i = 0; i <= 17; i++) expected.push_back(static_cast<uint8_t>(i));
    // The narrow item drops the same two bytes but keeps its order, so 28 bytes become 26.
    for (int i = 20; i <= 27; i++) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 26), expected);
    ExpandRecord(Compaction::AlarmNarrow, wire, back);
    whole = narrow;
    whole[18] = whole[19] = 0;
    EXPECT_EQ(std::vector<uint8_t>(back, back + 28), whole);
}

TEST(PacketFormat, CompactionKeepsBytesAfterTheLastWholeRecord) {
    // Two wide records and 3 loose bytes: 23 -> 19, the loose bytes follow.
    std::vector<uint8_t> in = Pattern(23);
    uint8_t out[32] = {};
    EXPECT_EQ(CompactRecords(Compaction::RtdbWide, in.data(), 23, out), 19);
    // The loose input bytes at offsets 20 to 22 hold 21, 22 and 23, and land right after the two
    // 8-byte wire records.
    EXPECT_EQ(std::vector<uint8_t>(out + 16, out + 19), Hex("151617"));
    EXPECT_EQ(CompactRecords(Compaction::None, in.data(), 23, out), 23);
}

TEST(PacketFormat, PortRule) {
    // The port is base + net, plus 2 for these types. The second list holds their close
    // neighbours, such as 0, 3, 4096, 4102, 8464 and 8466, so a range drawn too wide fails.
    const uint16_t plus2[] = {1, 2, 4097, 4098, 4099, 4100, 4101, 8465};
    const uint16_t plus0[] = {0,   3,   4,    5,    6,    7,    17,   18,   161,   162,  257,
                              258, 273, 274,  512,  767,  1576, 4096, 4102, 8208,  8209, 8464,
                              8466, 34952, 34953, 65535};
    for (uint16_t t : plus2) {
        EXPECT_EQ(PacketPort(3300, 0, t), 3302) << t;
        EXPECT_EQ(PacketPort(3300, 1, t), 3303) << t;
    }
    for (uint16_t t : plus0) {
        EXPECT_EQ(PacketPort(3300, 0, t), 3300) << t;
        EXPECT_EQ(PacketPort(4000, 1, t), 4001) << t;
    }
    SockAddrIn a{};
    SetAddrPort(&a, 3302);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a.Port);
    // The port is stored in network byte order: 3302 is 0x0CE6, high byte first whatever the
    // host's own order.
    EXPECT_EQ(p[0], 0x0C);
    EXPECT_EQ(p[1], 0xE6);
}

}  // namespace
