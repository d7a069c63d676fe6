// The entry decoder reads what the writers filed: a record of each alarm
// form written by WriteAlarmRecords and decoded back, and a table of RTDB,
// PTP and message entries by form.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/entry_decode.h"
#include "protocol_rig.h"
#include "queues/writers.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Pattern;
using veltram::test::Rig;
using veltram::test::ViewOf;

namespace {

// The text must fit in room, or the copy runs past the vector. Only spare room gives a closing
// zero: "to 40" in 6 bytes has one, "peer 12 twice" in 13 has none.
std::vector<uint8_t> Text(const char* t, size_t room) {
    std::vector<uint8_t> v(room, 0);
    std::memcpy(v.data(), t, std::strlen(t));
    return v;
}

// ItemSize is compared only for AlarmItem cases, and To, TextRoom and Printable only for the text
// forms. The zeros in the other columns are placeholders.
struct AlarmCase {
    const char* Name;
    uint16_t Type, Dest;
    std::vector<uint8_t> Payload;
    EntryForm Form;
    uint16_t ItemSize, To, TextRoom;
    bool Printable;
};

TEST(EntryDecode, AlarmRecordsAsTheWriterFiledThem) {
    const AlarmCase cases[] = {
        {"wide item", 4097, 0xFFFF, Pattern(36), EntryForm::AlarmItem, 36, 0, 0, false},
        {"narrow item", 4098, 0xFFFF, Pattern(28), EntryForm::AlarmItem, 28, 0, 0, false},
        {"narrow item 4100", 4100, 0xFFFF, Pattern(28), EntryForm::AlarmItem, 28, 0, 0, false},
        {"station repeated", 4101, 0xFFFF, Text("peer 12 twice", 13), EntryForm::AlarmText, 0, 0, 48, true},
        {"station repeated, binary", 4101, 0xFFFF, Pattern(60), EntryForm::AlarmText, 0, 0, 48, false},
        {"addressed", 8209, 40, Text("to 40", 6), EntryForm::AlarmAddressed, 0, 40, 46, true},
        {"addressed 8465", 8465, 41, Text("x", 2), EntryForm::AlarmAddressed, 0, 41, 46, true},
    };
    for (const AlarmCase& c : cases) {
        // A new rig for each case makes its record the first entry of the alarm queue, which is
        // where it is read back.
        Rig r(0);
        std::vector<uint8_t> d = Datagram(1, 0, c.Dest, 9, c.Type, c.Payload);
        // The decoder reads the filed bytes next, so a record that went to no queue or another one
        // ends the test here.
        ASSERT_EQ(WriteAlarmRecords(&r.St, ViewOf(&r.St, d)), kQueueAlarm) << c.Name;
        const uint8_t* rec = r.Entry(1, 0);
        DecodedEntry e = DecodeAlarmRecord(rec);
        EXPECT_EQ(e.Source, 9) << c.Name;
        EXPECT_EQ(e.Type, c.Type) << c.Name;
        EXPECT_EQ(e.Form, c.Form) << c.Name;
        // Body points into the record itself, past two bytes of source and two of type. Nothing is
        // copied, so the record must outlive the decoded entry.
        EXPECT_EQ(e.Body, rec + 4) << c.Name;
        if (c.Form == EntryForm::AlarmItem) {
            EXPECT_EQ(e.ItemSize, c.ItemSize) << c.Name;
            EXPECT_EQ(e.WideItem, c.Type == 4097) << c.Name;
            EXPECT_EQ(std::vector<uint8_t>(e.Body, e.Body + e.ItemSize), c.Payload) << c.Name;
            EXPECT_FALSE(e.HasTime) << c.Name;   // the pattern is no date
            continue;
        }
        // The writer stamped the rig's local time.
        ASSERT_TRUE(e.HasTime) << c.Name;
        EXPECT_EQ(e.Time.Year, r.Now.Year) << c.Name;
        EXPECT_EQ(e.Time.Milliseconds, r.Now.Milliseconds) << c.Name;
        EXPECT_EQ(e.To, c.To) << c.Name;
        EXPECT_EQ(e.TextRoom, c.TextRoom) << c.Name;
        EXPECT_EQ(e.TextPrintable, c.Printable) << c.Name;
        // The writer cuts a text that is longer than the form's room: of the 60-byte payload 48
        // bytes are kept, while the 13-byte one is kept whole. Addressed records have room for 46,
        // two fewer than the others.
        size_t kept = std::min<size_t>(c.Payload.size(), c.TextRoom);
        EXPECT_EQ(std::vector<uint8_t>(e.Text, e.Text + kept),
                  std::vector<uint8_t>(c.Payload.begin(), c.Payload.begin() + kept))
            << c.Name;
    }
}

TEST(EntryDecode, AlarmOfNoKnownForm) {
    // Source and type are stored low byte first, so 0x03, 0x10 is 0x1003. The remaining bytes are
    // zero.
    uint8_t rec[VELTRAM_ALARM_RECORD_SIZE] = {9, 0, 0x03, 0x10};   // type 4099
    DecodedEntry e = DecodeAlarmRecord(rec);
    EXPECT_EQ(e.Form, EntryForm::AlarmOther);
    // A type without a known form still decodes: all that follows the four leading bytes is its
    // body.
    EXPECT_EQ(e.BodyLength, VELTRAM_ALARM_RECORD_SIZE - 4);
}

// Records is the number of whole RTDB records in Data and Rest the bytes left over. Both are 0 for
// every form but Records.
struct EntryCase {
    const char* Name;
    uint16_t Queue, Type;
    std::vector<uint8_t> Data;
    EntryForm Form;
    bool Message;
    uint16_t Records, Rest;
};

TEST(EntryDecode, EntriesByForm) {
    // Eight 16-bit values, low byte first: 0xea, 0x07 is 0x07ea, the year 2026, and the last pair
    // 0xc8, 0x01 is 0x01c8, or 456 milliseconds.
    std::vector<uint8_t> time = {0xea, 0x07, 12, 0, 5, 0, 25, 0, 1, 0, 2, 0, 3, 0, 0xc8, 0x01};
    // A wide record takes 10 bytes and a narrow one 6, so 13 narrow bytes give two records and a
    // rest of 1. Data counts as text only if it is not empty, is printable (a tab is allowed) and
    // has no other bytes after its zero; otherwise the form falls back to Data.
    const EntryCase cases[] = {
        {"wide records", kQueueRtdb, 17, Pattern(20), EntryForm::Records, false, 2, 0},
        {"wide records of receive mode", kQueueRtdb, 257, Pattern(10), EntryForm::Records, false, 1, 0},
        {"narrow records and a stray byte", kQueueRtdb, 274, Pattern(13), EntryForm::Records, false, 2, 1},
        {"type 3 carries no records", kQueueRtdb, 3, Pattern(10), EntryForm::Data, false, 0, 0},
        {"records only in the RTDB queue", kQueuePtp, 17, Pattern(10), EntryForm::Data, false, 0, 0},
        {"a message", kQueueMsg, 512, Text("pump 3", 7), EntryForm::Text, true, 0, 0},
        {"type 5 is a message", kQueueMsg, 5, Text("a\tb", 4), EntryForm::Text, true, 0, 0},
        {"text in a PTP entry", kQueuePtp, 3000, Text("hi", 3), EntryForm::Text, false, 0, 0},
        {"empty text is none", kQueueMsg, 512, Text("", 4), EntryForm::Data, true, 0, 0},
        {"no bytes is no text", kQueueMsg, 512, {}, EntryForm::Data, true, 0, 0},
        {"bytes after the zero", kQueueMsg, 512, {'a', 0, 'b'}, EntryForm::Data, true, 0, 0},
        {"above ASCII", kQueueMsg, 512, {'a', 0xe9, 0}, EntryForm::Data, true, 0, 0},
        {"a time answer", kQueueMsg, 162, time, EntryForm::TimeAnswer, true, 0, 0},
        {"a short time answer", kQueueMsg, 162, Pattern(4), EntryForm::Data, true, 0, 0},
    };
    for (const EntryCase& c : cases) {
        PacketInfo info = {0xFFFF, 12, static_cast<uint16_t>(c.Data.size()), c.Type, 1, 2};
        // For the case without bytes data() may be null, so the decoder has to go by the length in
        // info before it reads.
        DecodedEntry e = DecodeEntry(c.Queue, info, c.Data.data());
        EXPECT_EQ(e.Form, c.Form) << c.Name;
        EXPECT_EQ(e.Message, c.Message) << c.Name;
        EXPECT_EQ(e.RecordCount, c.Records) << c.Name;
        EXPECT_EQ(e.RestLength, c.Rest) << c.Name;
        EXPECT_EQ(e.Source, 12) << c.Name;
        EXPECT_EQ(e.Param2, 2) << c.Name;
    }
    // The table checks only the form of a time answer, so it is decoded once more here for its
    // values.
    PacketInfo info = {0xFFFF, 12, 16, 162, 0, 0};
    DecodedEntry t = DecodeEntry(kQueueMsg, info, time.data());
    ASSERT_TRUE(t.HasTime);
    EXPECT_EQ(t.Time.Year, 2026);
    EXPECT_EQ(t.Time.Milliseconds, 456);
}

// A wide record is 4 + 4 + 2 bytes, a narrow one 4 + 2. The narrow second value is widened without
// a sign, so 65535 stays 65535, and the third value, which it lacks, reads 0.
TEST(EntryDecode, RecordsInFullForm) {
    uint8_t wide[10], narrow[6];
    Store32(wide, 0x12345678);
    Store32(wide + 4, 4000000000u);
    Store16(wide + 8, 4660);
    Store32(narrow, 65536);
    Store16(narrow + 4, 65535);
    PacketInfo w = {0xFFFF, 12, 10, 1, 0, 0}, n = {0xFFFF, 12, 6, 18, 0, 0};
    RtdbRecord a = EntryRecord(DecodeEntry(kQueueRtdb, w, wide), 0);
    RtdbRecord b = EntryRecord(DecodeEntry(kQueueRtdb, n, narrow), 0);
    EXPECT_EQ(a.First, 0x12345678u);
    EXPECT_EQ(a.Second, 4000000000u);
    EXPECT_EQ(a.Third, 4660);
    EXPECT_EQ(b.First, 65536u);
    EXPECT_EQ(b.Second, 65535u);
    EXPECT_EQ(b.Third, 0);
}

TEST(EntryDecode, QueueNames) {
    EXPECT_STREQ(QueueName(VELTRAM_QUEUE_PTP), "ptp");
    // The queues are 0 to 3, so 4 and -1 are the nearest numbers outside on either side.
    EXPECT_STREQ(QueueName(4), "?");
    EXPECT_STREQ(QueueName(-1), "?");
    EXPECT_EQ(QueueByName("alarm"), VELTRAM_QUEUE_ALARM);
    // Names match by case, and -1 stands for no queue.
    EXPECT_EQ(QueueByName("RTDB"), -1);
}

}  // namespace
