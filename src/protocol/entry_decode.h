// What a queue entry says, for those who show it: the tool's watch and show,
// the bridge's JSON and, through its generated tables, Python. One decode
// from the type table (PacketTypeProps) and the record forms, so every
// reader names the same records, items, times and texts. Pure: it reads the
// caller's bytes and returns a plain record that points into them.
#pragma once

#include <cstdint>

#include "platform.h"
#include "queues/record_forms.h"
#include "veltram.h"

namespace veltram {

// What the payload (or the alarm record) holds.
enum class EntryForm : uint8_t {
    Data,             // bytes with no known form
    Text,             // printable text (IsText)
    Records,          // RTDB records (RTDB queue, wide or narrow types)
    TimeAnswer,       // a time answer: a local time in its first 16 bytes
    AlarmItem,        // an alarm record of a wide or narrow item
    AlarmText,        // an alarm record of a time and a text
    AlarmAddressed,   // an alarm record of a time, a destination and a text
    AlarmOther,       // an alarm record of no known form
};

struct DecodedEntry {
    uint16_t Queue;
    // The entry's PacketInfo; for an alarm record Source and Type come from
    // it, Dest and the params are 0 and Length is the record's 68 bytes.
    uint16_t Source, Dest, Type, Param1, Param2, Length;
    EntryForm Form;
    bool Message;           // a message's type or queue: its text is a message's
    const uint8_t* Body;    // the payload, or the alarm record's bytes after source and type
    uint16_t BodyLength;
    // Records: Records is RtdbWide or RtdbNarrow, RecordCount whole records
    // of RecordSize bytes from Body, RestLength bytes after them.
    Compaction Records;
    uint16_t RecordSize, RecordCount, RestLength;
    // TimeAnswer and the alarm forms: the 16 bytes at Body as a local time;
    // HasTime false when they are no date.
    bool HasTime;
    SystemTime Time;
    // AlarmItem: the item's full size from Body (36 wide, 28 narrow).
    uint16_t ItemSize;
    bool WideItem;
    // AlarmAddressed: the destination.
    uint16_t To;
    // AlarmText, AlarmAddressed: the fixed text field and its room;
    // TextPrintable when it holds text by IsText.
    const uint8_t* Text;
    uint16_t TextRoom;
    bool TextPrintable;
};

// Text as the readers show it: printable ASCII (and tab) up to a zero
// byte, at least one byte of it, and only zero bytes after.
bool IsText(const uint8_t* p, uint32_t n);

// A SYSTEMTIME's 16 bytes as a local time; false when the fields are no
// date (month, day, hour, minute, second or milliseconds out of range).
bool ReadLocalTime(const uint8_t* p, SystemTime* out);

// An RTDB, PTP or message entry of queue `queue`: its PacketInfo and the
// DataLength bytes at `data`.
DecodedEntry DecodeEntry(uint16_t queue, const PacketInfo& info, const uint8_t* data);
// An alarm record: always its 68 bytes.
DecodedEntry DecodeAlarmRecord(const uint8_t* record);

// Record `i` of a Records entry.
inline RtdbRecord EntryRecord(const DecodedEntry& e, uint16_t i) {
    return ReadRtdbRecord(e.Records, e.Body, i);
}

// A queue's name ("rtdb", "alarm", "ptp", "msg"); "?" for no queue id.
const char* QueueName(int queue);
// The queue of a name; -1 for none.
int QueueByName(const char* name);

}  // namespace veltram
