// The queue writers: expansion, alarm records, bounds and the tail.
#include <gtest/gtest.h>

#include "protocol_rig.h"
#include "queues/writers.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Hex;
using veltram::test::Pattern;
using veltram::test::Rig;
using veltram::test::ViewOf;

namespace {

// n wide records in net type 1 wire form; record i has first word i + 1,
// third word 0x100 + i and second word 0x01000000 * i + 0x42.
std::vector<uint8_t> WideWire(int n) {
    std::vector<uint8_t> v(n * 8);
    for (int i = 0; i < n; i++) {
        // Record 2 comes out as 03 00, 02 01, 42 00 00 02. The fields are all different, so an
        // expansion that swaps the second and third word is caught.
        Store16(&v[i * 8], static_cast<uint16_t>(i + 1));
        Store16(&v[i * 8 + 2], static_cast<uint16_t>(0x100 + i));
        Store32(&v[i * 8 + 4], 0x01000000u * i + 0x42);
    }
    return v;
}

// Narrow records take 4 bytes on the wire: a first word i + 1 and a second word 0x200 + i. Record
// 0 is 01 00 00 02.
std::vector<uint8_t> NarrowWire(int n) {
    std::vector<uint8_t> v(n * 4);
    for (int i = 0; i < n; i++) {
        Store16(&v[i * 4], static_cast<uint16_t>(i + 1));
        Store16(&v[i * 4 + 2], static_cast<uint16_t>(0x200 + i));
    }
    return v;
}

// EntryLength is the payload length stored in the queue after expansion. Result is 0 if all
// records fitted, 1 if wide records were cut off and 2 if narrow ones were.
struct RtdbCase {
    uint16_t Type;
    int Records;   // wire records
    uint16_t EntryLength;
    uint16_t Result;
};

TEST(QueueWriters, RtdbNetType1ExpandsAndReportsLongPackets) {
    // An entry holds at most 496 payload bytes and takes whole records only. 49 wide records make
    // 490 bytes and fit; 50 would make 500, so 49 are kept and 1 is returned. 82 narrow records
    // make 492 and fit, 83 would make 498. 62 wide or 124 narrow records are a full wire payload
    // of 496 bytes.
    const RtdbCase cases[] = {
        {1, 3, 30, 0},     {17, 49, 490, 0}, {273, 50, 490, 1}, {257, 62, 490, 1},
        {2, 83, 492, 2},   {18, 82, 492, 0}, {274, 124, 492, 2}, {258, 1, 6, 0},
    };
    for (const RtdbCase& c : cases) {
        Rig r(1);
        bool wide = c.Type == 1 || c.Type == 17 || c.Type == 257 || c.Type == 273;
        std::vector<uint8_t> d =
            Datagram(1, 0, 0xFFFF, 9, c.Type, wide ? WideWire(c.Records) : NarrowWire(c.Records));
        EXPECT_EQ(WriteRtdbEntry(&r.St, ViewOf(&r.St, d)), c.Result) << c.Type << "/" << c.Records;
        EXPECT_EQ(r.Tail(0), 1);
        const uint8_t* e = r.Entry(0, 0);
        EXPECT_EQ(Load16(e + 4), c.EntryLength) << c.Type << "/" << c.Records;
        EXPECT_EQ(Load16(e + 2), 9);
        EXPECT_EQ(Load16(e + 6), c.Type);
        // The count comes from the expected length, so records that were cut off are not looked
        // for.
        int stored = wide ? c.EntryLength / 10 : c.EntryLength / 6;
        for (int i = 0; i < stored; i++) {
            // An entry is the datagram without its first 4 bytes, Seq and magic, so 12 header
            // bytes come before the records and the header fields sit 4 lower than on the wire.
            const uint8_t* rec = e + 12 + i * (wide ? 10 : 6);
            ASSERT_EQ(Load32(rec), static_cast<uint32_t>(i + 1)) << i;
            if (wide) {
                ASSERT_EQ(Load32(rec + 4), 0x01000000u * i + 0x42) << i;
                ASSERT_EQ(Load16(rec + 8), 0x100 + i) << i;
            } else {
                ASSERT_EQ(Load16(rec + 4), 0x200 + i) << i;
            }
        }
    }
}

TEST(QueueWriters, RtdbNetType1FirstWordIsExtendedWithZeros) {
    Rig r(1);
    // 0xFFFF has its top bit set, so an extension with sign would give ffffffff instead of
    // ffff0000.
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 2, Hex("ffff 0700"));
    WriteRtdbEntry(&r.St, ViewOf(&r.St, d));
    EXPECT_EQ(std::vector<uint8_t>(r.Entry(0, 0) + 12, r.Entry(0, 0) + 18), Hex("ffff0000 0700"));
}

TEST(QueueWriters, RtdbNetType0IsAByteCopy) {
    for (uint16_t type : {1, 2, 3, 17, 274}) {
        Rig r(0);
        std::vector<uint8_t> d = Datagram(0, 0, 0xFFFF, 9, type, Pattern(496));
        Store16(d.data() + 4, 0xFFFF);   // plain, as the receive path leaves it
        Store16(d.data() + 6, 9);
        EXPECT_EQ(WriteRtdbEntry(&r.St, ViewOf(&r.St, d)), 0);
        // 12 header bytes and the full 496 of payload. Types that hold records are copied like the
        // rest, since net type 0 does not compact them.
        EXPECT_EQ(std::vector<uint8_t>(r.Entry(0, 0), r.Entry(0, 0) + 508),
                  std::vector<uint8_t>(d.begin() + 4, d.end()))
            << type;
    }
}

TEST(QueueWriters, RtdbNetType1StoresType3AsItCame) {
    Rig r(1);
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 3, Pattern(41));
    // Type 3 has no records to expand, and the odd length of 41 shows that nothing is rounded: 12
    // + 41 = 53 bytes.
    EXPECT_EQ(WriteRtdbEntry(&r.St, ViewOf(&r.St, d)), 0);
    EXPECT_EQ(r.Tail(0), 1);
    EXPECT_EQ(std::vector<uint8_t>(r.Entry(0, 0), r.Entry(0, 0) + 53),
              std::vector<uint8_t>(d.begin() + 4, d.end()));
    // Any other type without records is not filed in net type 1.
    std::vector<uint8_t> other = Datagram(1, 1, 0xFFFF, 9, 4, Pattern(8));
    EXPECT_EQ(WriteRtdbEntry(&r.St, ViewOf(&r.St, other)), 0);
    // The writer returns 0 here too, so the unchanged tail is what shows that nothing was filed.
    EXPECT_EQ(r.Tail(0), 1);
}

TEST(QueueWriters, RtdbLooseBytesAfterTheLastRecordAreKept) {
    Rig r(1);
    Store32(r.Entry(0, 0) + 12 + 20, 0xDEADBEEF);   // an older entry's leftovers
    // Two records take 16 bytes on the wire and 20 in the entry. The three loose bytes therefore
    // move to entry offset 12 + 20 = 32, right where the old content was put.
    std::vector<uint8_t> payload = WideWire(2);
    for (uint8_t b : {0xA1, 0xA2, 0xA3}) payload.push_back(b);
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 17, payload);
    WriteRtdbEntry(&r.St, ViewOf(&r.St, d));
    const uint8_t* e = r.Entry(0, 0);
    EXPECT_EQ(Load16(e + 4), 23);   // 19 + 2 per record
    EXPECT_EQ(std::vector<uint8_t>(e + 32, e + 35), Hex("a1a2a3"));
}

TEST(QueueWriters, MessagesUpTo116Bytes) {
    Rig r;
    // 12 header bytes and 116 of payload fill a message entry of 128 bytes exactly; with one byte
    // more the packet is refused and the tail stays.
    std::vector<uint8_t> ok = Datagram(1, 0, 0xFFFF, 9, 512, Pattern(116));
    std::vector<uint8_t> tooLong = Datagram(1, 0, 0xFFFF, 9, 512, Pattern(117));
    EXPECT_EQ(WriteMsgEntry(&r.St, ViewOf(&r.St, tooLong)), kFiledNowhere);
    EXPECT_EQ(r.Tail(3), 0);
    EXPECT_EQ(WriteMsgEntry(&r.St, ViewOf(&r.St, ok)), kQueueMsg);
    EXPECT_EQ(r.Tail(3), 1);
    EXPECT_EQ(std::vector<uint8_t>(r.Entry(3, 0), r.Entry(3, 0) + 128),
              std::vector<uint8_t>(ok.begin() + 4, ok.end()));
    EXPECT_EQ(r.Entry(3, 1)[0], 0) << "nothing beyond the entry";
}

TEST(QueueWriters, PtpEntryIsACopy) {
    Rig r;
    std::vector<uint8_t> d = Datagram(1, 0, 7, 9, 1, Pattern(496));
    // The data is type 1, yet the point-to-point writer copies all 508 bytes without expanding
    // records.
    EXPECT_EQ(WritePtpEntry(&r.St, ViewOf(&r.St, d)), kQueuePtp);
    EXPECT_EQ(r.Tail(2), 1);
    EXPECT_EQ(std::vector<uint8_t>(r.Entry(2, 0), r.Entry(2, 0) + 508),
              std::vector<uint8_t>(d.begin() + 4, d.end()));
}

TEST(QueueWriters, TailWrapsAndSize1KeepsEntry0) {
    Rig r;
    r.Shared.Queues[3].Size = 4;
    // The tail names the next entry to write. The message goes to entry 3, the last of four, and
    // the tail returns to 0.
    r.Shared.Queues[3].Tail = 3;
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 512, Pattern(4));
    WriteMsgEntry(&r.St, ViewOf(&r.St, d));
    EXPECT_EQ(r.Tail(3), 0);
    EXPECT_EQ(r.Entry(3, 3)[12], 1);

    // With a single entry the tail can only go from 0 back to 0, so each alarm replaces the one
    // before it.
    r.Shared.Queues[1].Size = 1;
    std::vector<uint8_t> a = Datagram(1, 0, 0xFFFF, 9, 4101, Pattern(5));
    std::vector<uint8_t> b = Datagram(1, 0, 0xFFFF, 10, 4101, Pattern(5));
    EXPECT_EQ(WriteAlarmRecords(&r.St, ViewOf(&r.St, a)), kQueueAlarm);
    EXPECT_EQ(WriteAlarmRecords(&r.St, ViewOf(&r.St, b)), kQueueAlarm);
    EXPECT_EQ(r.Tail(1), 0);
    EXPECT_EQ(Load16(r.Entry(1, 0)), 10) << "the last alarm written";
}

TEST(QueueWriters, NoQueueMemoryOrNoEntriesWritesNothing) {
    Rig r;
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 512, Pattern(4));
    // Without memory the writers must return before they touch an entry or move a tail. A moved
    // tail would announce an entry that was not written.
    for (int q = 0; q < kQueueCount; q++) r.Proc.QueueBase[q] = nullptr;
    EXPECT_EQ(WriteMsgEntry(&r.St, ViewOf(&r.St, d)), kFiledNowhere);
    EXPECT_EQ(WritePtpEntry(&r.St, ViewOf(&r.St, d)), kFiledNowhere);
    EXPECT_EQ(WriteRtdbEntries(&r.St, ViewOf(&r.St, d)), kFiledNowhere);
    std::vector<uint8_t> alarm = Datagram(1, 0, 0xFFFF, 9, 4101, Pattern(4));
    EXPECT_EQ(WriteAlarmRecords(&r.St, ViewOf(&r.St, alarm)), kFiledNowhere);
    for (int q = 0; q < kQueueCount; q++) EXPECT_EQ(r.Tail(q), 0);

    Rig z;
    // Size 0 leaves no entry to write and no valid divisor for the wrap, so tail and memory must
    // stay as they are.
    z.Shared.Queues[3].Size = 0;
    WriteMsgEntry(&z.St, ViewOf(&z.St, d));
    EXPECT_EQ(z.Tail(3), 0);
    EXPECT_EQ(z.Entry(3, 0)[0], 0);
}

TEST(QueueWriters, TailBeyondSizeStartsAgainAt0) {
    Rig r;
    r.Shared.Queues[3].Size = 4;
    // A tail of 9 in a queue of 4 would point past the memory. The entry goes to 0, not to 9 % 4 =
    // 1, and the tail moves on to 1.
    r.Shared.Queues[3].Tail = 9;
    std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 512, Pattern(4));
    WriteMsgEntry(&r.St, ViewOf(&r.St, d));
    EXPECT_EQ(r.Tail(3), 1);
    EXPECT_EQ(Load16(r.Entry(3, 0) + 2), 9);
}

// Records is the number of alarm entries one packet makes; as the rig's tail starts at 0, it is
// compared with the tail directly.
struct AlarmCase {
    const char* Name;
    uint16_t NetType, Type, Length;
    int Records;
};

TEST(QueueWriters, AlarmRecordCounts) {
    // A packet gives one record per whole item and drops a remainder: 72 / 36 is 2, while 35 bytes
    // give none. In net type 1 the items are two bytes shorter, so 68 / 34 is 2 as well. Types
    // 4101, 8209 and 8465 make one record whatever their length, even for an empty 4101. Types
    // 4099, 8208 and 8224 make none.
    const AlarmCase cases[] = {
        {"4097 nt0 72", 0, 4097, 72, 2}, {"4097 nt0 35", 0, 4097, 35, 0},
        {"4097 nt1 68", 1, 4097, 68, 2}, {"4097 nt1 33", 1, 4097, 33, 0},
        {"4098 nt0 56", 0, 4098, 56, 2}, {"4098 nt1 52", 1, 4098, 52, 2},
        {"4100 nt0 28", 0, 4100, 28, 1}, {"4100 nt1 26", 1, 4100, 26, 1},
        {"4099", 0, 4099, 40, 0},        {"4101 empty", 0, 4101, 0, 1},
        {"8209", 1, 8209, 10, 1},        {"8465", 0, 8465, 100, 1},
        {"8208", 0, 8208, 10, 0},        {"8224", 0, 8224, 10, 0},
    };
    for (const AlarmCase& c : cases) {
        Rig r(c.NetType);
        std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, c.Type, Pattern(c.Length));
        WriteAlarmRecords(&r.St, ViewOf(&r.St, d));
        EXPECT_EQ(r.Tail(1), c.Records) << c.Name;
    }
}

TEST(QueueWriters, AlarmRecordLayouts) {
    // 4097 in net type 0: the item verbatim at byte 4.
    {
        Rig r(0);
        std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 4097, Pattern(72));
        WriteAlarmRecords(&r.St, ViewOf(&r.St, d));
        // The second record is examined, because it also shows where the second item starts: its
        // first byte is 37.
        const uint8_t* rec = r.Entry(1, 1);
        EXPECT_EQ(Load16(rec), 9);
        EXPECT_EQ(Load16(rec + 2), 4097);
        EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 40), Pattern(36, 37));
        // The item ends at byte 40 of the 68-byte record; the rest is cleared, so nothing of an
        // older alarm remains.
        EXPECT_EQ(std::vector<uint8_t>(rec + 40, rec + 68), std::vector<uint8_t>(28, 0));
    }
    // 4098 in net type 1: record bytes 22 and 23 are zero.
    {
        Rig r(1);
        std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 4098, Pattern(26));
        WriteAlarmRecords(&r.St, ViewOf(&r.St, d));
        const uint8_t* rec = r.Entry(1, 0);
        // The 26 wire bytes become 28 again: two zero bytes go in after the first 18, at record
        // offset 4 + 18 = 22, and bytes 19 to 26 follow them.
        std::vector<uint8_t> item = Pattern(18);
        item.push_back(0);
        item.push_back(0);
        for (uint8_t b = 19; b <= 26; b++) item.push_back(b);
        EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 32), item);
        EXPECT_EQ(std::vector<uint8_t>(rec + 32, rec + 68), std::vector<uint8_t>(36, 0));
    }
    // 4101: local time, then at most 48 text bytes.
    {
        Rig r(0);
        std::vector<uint8_t> d = Datagram(1, 0, 0xFFFF, 9, 4101, Pattern(60));
        WriteAlarmRecords(&r.St, ViewOf(&r.St, d));
        const uint8_t* rec = r.Entry(1, 0);
        // The time comes from the receiving computer, not from the packet. It takes 16 bytes,
        // eight words with the low byte first, beginning with the year.
        EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 20),
                  Hex("ea07 0300 0200 1100 0900 1e00 0f00 fa00"));
        // The text starts after the time, and 20 + 48 = 68 fills the record, so the last 12 of the
        // 60 bytes are cut off.
        EXPECT_EQ(std::vector<uint8_t>(rec + 20, rec + 68), Pattern(48));
    }
    // 8209: local time, DestNode, at most 46 payload bytes.
    {
        Rig r(0);
        std::vector<uint8_t> d = Datagram(1, 0, 33, 9, 8209, Pattern(50));
        WriteAlarmRecords(&r.St, ViewOf(&r.St, d));
        const uint8_t* rec = r.Entry(1, 0);
        EXPECT_EQ(Load16(rec + 2), 8209);
        EXPECT_EQ(Load16(rec + 4), 2026);
        // DestNode takes two bytes after the time, which leaves 68 - 22 = 46 for the payload; the
        // last 4 of the 50 bytes are dropped.
        EXPECT_EQ(Load16(rec + 20), 33);
        EXPECT_EQ(std::vector<uint8_t>(rec + 22, rec + 68), Pattern(46));
    }
}

}  // namespace
