/*
 * Fills a DecodedEntry from a queue entry or an alarm record. Both decoders start from a zeroed
 * record and set only the fields of the form they settle on, so a reader must look at Form before
 * the fields that belong to one form. Body and Text point into the caller's bytes, which must
 * outlive the record.
 */
#include "protocol/entry_decode.h"

#include <cstring>

#include "protocol/packet_format.h"
#include "queues/region.h"
#include "shared/bytes.h"

namespace veltram {

namespace {

// Rows must stand in queue id order: the id is dropped here, yet QueueName indexes by it.
#define VELTRAM_QUEUE_NAME_(name, id, text) text,
constexpr const char* kQueueNames[] = {VELTRAM_QUEUE_LIST(VELTRAM_QUEUE_NAME_)};
#undef VELTRAM_QUEUE_NAME_
static_assert(sizeof kQueueNames / sizeof kQueueNames[0] == kQueueCount, "a name for every queue");

DecodedEntry Blank() {
    DecodedEntry e;
    std::memset(&e, 0, sizeof e);
    e.Form = EntryForm::Data;
    return e;
}

}  // namespace

bool IsText(const uint8_t* p, uint32_t n) {
    uint32_t i = 0;
    while (i < n && p[i] != 0) {
        if ((p[i] < 0x20 && p[i] != '\t') || p[i] >= 0x7f) return false;
        ++i;
    }
    // An empty payload, or one that starts with a zero byte, is not text.
    if (i == 0) return false;
    // "ab" followed by zeros passes; "ab", a zero and then "c" does not.
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool ReadLocalTime(const uint8_t* p, SystemTime* out) {
    SystemTime t = LoadSystemTime(p);
    *out = t;
    // Each field is tested on its own, so day 31 passes in any month. The caller gets the fields
    // even on false.
    return t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31 && t.Hour <= 23 &&
           t.Minute <= 59 && t.Second <= 59 && t.Milliseconds <= 999;
}

DecodedEntry DecodeEntry(uint16_t queue, const PacketInfo& info, const uint8_t* data) {
    DecodedEntry e = Blank();
    e.Queue = queue;
    e.Source = info.SourceNode;
    e.Dest = info.DestNode;
    e.Type = info.PacketType;
    e.Param1 = info.Param1;
    e.Param2 = info.Param2;
    e.Length = info.DataLength;
    e.Body = data;
    e.BodyLength = info.DataLength;
    const PacketTypeInfo& type = PacketTypeProps(info.PacketType);
    e.Message = type.Route == BroadcastRoute::Msg || queue == kQueueMsg;
    bool records = type.Compact == Compaction::RtdbWide || type.Compact == Compaction::RtdbNarrow;
    // Outside the RTDB queue the same types go on to the tests below.
    if (queue == kQueueRtdb && records) {
        e.Form = EntryForm::Records;
        e.Records = type.Compact;
        e.RecordSize = CompactionSize(type.Compact).Full;
        // A payload shorter than one record gives RecordCount 0 and leaves its whole length in
        // RestLength.
        e.RecordCount = static_cast<uint16_t>(e.Length / e.RecordSize);
        e.RestLength = static_cast<uint16_t>(e.Length % e.RecordSize);
    } else if (info.PacketType == kTypeTimeAnswer && e.Length >= kAlarmStampSize) {
        // An answer too short for the stamp goes to the text test instead; one with fields out of
        // range keeps this form.
        e.Form = EntryForm::TimeAnswer;
        e.HasTime = ReadLocalTime(data, &e.Time);
    } else if (IsText(data, e.Length)) {
        e.Form = EntryForm::Text;
    }
    return e;
}

DecodedEntry DecodeAlarmRecord(const uint8_t* r) {
    DecodedEntry e = Blank();
    e.Queue = kQueueAlarm;
    e.Source = Load16(r + kAlarmOffSource);
    e.Type = Load16(r + kAlarmOffType);
    e.Length = VELTRAM_ALARM_RECORD_SIZE;
    e.Body = r + kAlarmOffBody;
    e.BodyLength = VELTRAM_ALARM_RECORD_SIZE - kAlarmOffBody;
    e.Form = EntryForm::AlarmOther;
    const PacketTypeInfo& type = PacketTypeProps(e.Type);
    switch (type.Alarm) {
        case AlarmKind::WideItem:
        case AlarmKind::NarrowItem:
            e.Form = EntryForm::AlarmItem;
            e.WideItem = type.Alarm == AlarmKind::WideItem;
            e.ItemSize = CompactionSize(type.Compact).Full;
            break;
        case AlarmKind::Text:
            e.Form = EntryForm::AlarmText;
            e.Text = r + kAlarmOffText;
            e.TextRoom = kAlarmTextKept;
            break;
        case AlarmKind::Addressed:
            e.Form = EntryForm::AlarmAddressed;
            e.To = Load16(r + kAlarmOffDest);
            e.Text = r + kAlarmOffAddressedText;
            e.TextRoom = kAlarmAddressedKept;
            break;
        case AlarmKind::None: break;
    }
    // The known alarm forms all begin their body with the time; for AlarmOther those bytes stay
    // uninterpreted.
    if (e.Form != EntryForm::AlarmOther) e.HasTime = ReadLocalTime(e.Body, &e.Time);
    // Text is null for the item and other forms. The whole field is tested, so a nonzero byte
    // after the terminator makes this false.
    if (e.Text) e.TextPrintable = IsText(e.Text, e.TextRoom);
    return e;
}

const char* QueueName(int queue) {
    return queue >= 0 && queue < kQueueCount ? kQueueNames[queue] : "?";
}

// The match is exact, including case, and name must not be null. QueueName turns the -1 into "?".
int QueueByName(const char* name) {
    for (int q = 0; q < kQueueCount; ++q)
        if (std::strcmp(name, kQueueNames[q]) == 0) return q;
    return -1;
}

}  // namespace veltram
