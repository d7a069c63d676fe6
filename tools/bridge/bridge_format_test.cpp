// The bridge's JSON and raw forms, one row per kind of entry: what a
// subscriber parses must be exactly this.
#include "bridge_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint64_t kAt = 1798160523456ull;   // 2026-12-25T01:02:03.456Z

// One row of a table. For alarms info stays empty, as source and type come from the record in
// data.
struct Case {
    const char* name;
    int queue;
    PacketInfo info;
    std::vector<uint8_t> data;
    const char* json;   // the part after "time":"...", without the closing brace
};

// Keeps the low 8 bits of each value, so tables can mix numbers and characters.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Builds a zero-filled record with source and type in its first four bytes, low byte first: 4101
// is stored as 5, 16. The body is copied to offset `at` unchecked, so it must end within the
// record.
std::vector<uint8_t> Alarm(uint16_t source, uint16_t type, size_t at, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> r(VELTRAM_ALARM_RECORD_SIZE, 0);
    r[0] = source & 255; r[1] = source >> 8; r[2] = type & 255; r[3] = type >> 8;
    std::memcpy(r.data() + at, body.data(), body.size());
    return r;
}

// A SYSTEMTIME of 2026-12-25 01:02:03.456 (a Friday).
std::vector<uint8_t> Stamp() {
    // Eight 16-bit values, low byte first: 0x07ea is 2026 and 0x01c8 is 456. The weekday, 5, sits
    // between month and day.
    return Bytes({0xea, 0x07, 12, 0, 5, 0, 25, 0, 1, 0, 2, 0, 3, 0, 0xc8, 0x01});
}

// Must match the generation and number that Json sets: UINT64_MAX, 20 digits each.
const std::string kId = ",\"generation\":18446744073709551615,\"number\":18446744073709551615";

// Formats a row as station 11, index 7 at kAt, values the expected heads repeat. An entry that
// does not fit gives an empty string, so it fails the comparison. The entry only points into
// c.data, which outlives the call.
std::string Json(const Case& c) {
    BridgeEntry e;
    std::memset(&e, 0, sizeof e);
    e.queue = c.queue;
    e.index = 7;
    e.info = c.info;
    e.data = c.data.data();
    e.arrivalMs = kAt;
    e.generation = UINT64_MAX;   // the longest id there is
    e.number = UINT64_MAX;
    char out[kBridgeBodyRoom];
    size_t n = BridgeJson(out, sizeof out, 11, e);
    return std::string(out, n);
}

TEST(BridgeFormat, JsonOfEachKindOfEntry) {
    // The stamp fills bytes 4 to 19 and the text starts at 20. Its 13 characters are copied
    // without a zero; the zero-filled record ends it.
    std::vector<uint8_t> a4101 = Alarm(12, 4101, 4, Stamp());
    std::memcpy(a4101.data() + 20, "peer 12 twice", 13);
    // Year 0 and month 13 make the stamp no date. Byte 20 then holds the addressee, 40, and the
    // text starts at 22.
    std::vector<uint8_t> a8209 = Alarm(12, 8209, 4, Bytes({0, 0, 13, 0}));   // no date: null
    a8209[20] = 40;
    std::memcpy(a8209.data() + 22, "to 40", 5);
    // In each info the third number is DataLength and must not exceed the bytes given, since the
    // formatter reads that many. The wide row has length 0 but one byte of data, which must not
    // show up in the output.
    const Case cases[] = {
        {"narrow records and a stray byte", VELTRAM_QUEUE_RTDB, {65535, 12, 13, 18, 1, 2},
         Bytes({0, 0, 1, 0, 0xff, 0xff, 5, 0, 0, 0, 9, 0, 0xab}),
         ",\"records\":[{\"first\":65536,\"second\":65535},{\"first\":5,\"second\":9}],\"rest\":\"ab\""},
        {"a wide entry without records", VELTRAM_QUEUE_RTDB, {65535, 12, 0, 17, 0, 0}, Bytes({0}),
         ",\"records\":[]"},
        {"type 3 is no records", VELTRAM_QUEUE_RTDB, {65535, 12, 2, 3, 0, 0}, Bytes({1, 2}), ",\"data\":\"0102\""},
        {"a message of text, escaped", VELTRAM_QUEUE_MSG, {65535, 12, 9, 512, 0, 0},
         Bytes({'a', '"', 'b', '\\', '\t', 'c', 0, 0, 0}), ",\"text\":\"a\\\"b\\\\\\u0009c\""},
        {"a binary message", VELTRAM_QUEUE_MSG, {65535, 12, 3, 5, 0, 0}, Bytes({'h', 0, 1}), ",\"data\":\"680001\""},
        // One rule of text for the tool, the bridge and Python: not empty.
        {"an empty message is data", VELTRAM_QUEUE_MSG, {65535, 12, 2, 512, 0, 0}, Bytes({0, 0}),
         ",\"data\":\"0000\""},
        {"text outside the message queue is data", VELTRAM_QUEUE_PTP, {11, 12, 3, 3000, 0, 0},
         Bytes({'h', 'i', 0}), ",\"data\":\"686900\""},
        {"a PTP entry", VELTRAM_QUEUE_PTP, {11, 12, 2, 3000, 0, 0}, Bytes({0xde, 0xad}), ",\"data\":\"dead\""},
    };
    for (const Case& c : cases) {
        char head[256];
        // The head is built from the row's own info, so a row spells out only what its kind of
        // entry adds.
        std::snprintf(head, sizeof head,
                      "{\"station\":11,\"queue\":\"%s\",\"index\":7,\"source\":12,\"dest\":%u,\"type\":%u,"
                      "\"param1\":%u,\"param2\":%u,\"length\":%u,\"time\":\"2026-12-25T01:02:03.456Z\"",
                      c.queue == 0 ? "rtdb" : c.queue == 2 ? "ptp" : "msg", c.info.DestNode, c.info.PacketType,
                      c.info.Param1, c.info.Param2, c.info.DataLength);
        EXPECT_EQ(Json(c), std::string(head) + c.json + kId + "}") << c.name;
    }
    const Case alarms[] = {
        {"station repeated", VELTRAM_QUEUE_ALARM, {}, a4101,
         ",\"kind\":\"station repeated\",\"at\":\"2026-12-25T01:02:03.456\",\"text\":\"peer 12 twice\""},
        {"addressed, no date", VELTRAM_QUEUE_ALARM, {}, a8209,
         ",\"kind\":\"addressed\",\"at\":null,\"to\":40,\"text\":\"to 40\""},
    };
    for (const Case& c : alarms) {
        std::string got = Json(c);
        // The low byte of the type tells the rows apart: 5 for 4101, 17 for 8209.
        std::string want = std::string("{\"station\":11,\"queue\":\"alarm\",\"index\":7,\"source\":12,\"type\":") +
                           (c.data[2] == (4101 & 255) ? "4101" : "8209") +
                           ",\"time\":\"2026-12-25T01:02:03.456Z\"" + c.json + ",\"record\":\"";
        EXPECT_EQ(got.substr(0, want.size()), want) << c.name;
        // Skips the record's hex, two digits a byte, without comparing it, and checks that the id
        // closes the object. If the output is too short, substr throws and the test fails that
        // way.
        EXPECT_EQ(got.substr(want.size() + 2 * VELTRAM_ALARM_RECORD_SIZE), "\"" + kId + "}") << c.name;
    }
}

TEST(BridgeFormat, TopicsAndRawForms) {
    // The info stays zero, so the 33 in the topic can only come from the record.
    std::vector<uint8_t> record = Alarm(33, 4097, 4, Stamp());
    BridgeEntry alarm;
    std::memset(&alarm, 0, sizeof alarm);
    alarm.queue = VELTRAM_QUEUE_ALARM;
    alarm.data = record.data();
    char out[600];
    // ASSERT, because the string comparison after it means nothing if the topic was refused.
    ASSERT_EQ(BridgeTopic(out, sizeof out, "plant/a", 11, alarm), std::strlen("plant/a/11/alarm/33"));
    EXPECT_STREQ(out, "plant/a/11/alarm/33");
    ASSERT_EQ(BridgeRaw(out, sizeof out, alarm), size_t(VELTRAM_ALARM_RECORD_SIZE));
    EXPECT_EQ(std::memcmp(out, record.data(), VELTRAM_ALARM_RECORD_SIZE), 0);

    uint8_t payload[3] = {1, 2, 3};
    BridgeEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.queue = VELTRAM_QUEUE_RTDB;
    entry.info = {65535, 12, 3, 3, 4, 5};
    entry.data = payload;
    // 12 bytes of header and 3 of payload; a room of 14 is one byte short and is refused below.
    ASSERT_EQ(BridgeRaw(out, sizeof out, entry), 15u);
    EXPECT_EQ(std::memcmp(out, &entry.info, 12), 0);
    EXPECT_EQ(std::memcmp(out + 12, payload, 3), 0);
    // What does not fit is refused, never cut.
    EXPECT_EQ(BridgeRaw(out, 14, entry), 0u);
    // The topic would be "plant/11/rtdb/12", 16 characters and a zero.
    EXPECT_EQ(BridgeTopic(out, 8, "plant", 11, entry), 0u);
    EXPECT_EQ(BridgeJson(out, 40, 11, entry), 0u);
}

// The longest entries fit the room the bridge gives a message.
TEST(BridgeFormat, TheLongestEntriesFit) {
    // Bytes of 0xff make the numbers as long as they get: a 32-bit value prints as 4294967295.
    std::vector<uint8_t> full(VELTRAM_ENTRY_PAYLOAD_MAX, 0xff);
    // The lengths hold whole records only: 492 is 82 narrow ones of 6 bytes, 490 is 49 wide ones
    // of 10. The last row goes out as 1000 hex digits.
    const PacketInfo infos[] = {{65535, 127, 492, 18, 65535, 65535}, {65535, 127, 490, 17, 65535, 65535},
                                {65535, 127, 500, 3, 65535, 65535}};
    for (const PacketInfo& info : infos) {
        Case c{"long", VELTRAM_QUEUE_RTDB, info, full, ""};
        // A form that does not fit has size 0, so the bound tells a full object from a refused
        // one.
        EXPECT_GT(Json(c).size(), 900u) << info.PacketType;
    }
}

}  // namespace
