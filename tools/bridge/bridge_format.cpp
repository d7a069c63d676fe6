/*
 * Turns one queue entry into a topic, a JSON object or plain bytes, written into the caller's
 * buffer, with nothing kept between calls. BridgeJson opens the object with the header fields,
 * adds the payload as records, alarm fields, text or hex, and closes it with the id. Its pieces
 * share one TextOut, which carries the write position and the cut flag, so a piece that does not
 * fit need not be reported where it happens. The topic, JSON and raw forms return a length, 0
 * meaning no room.
 */
#include "bridge_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/entry_decode.h"
#include "shared/text.h"

namespace {

using veltram::DecodedEntry;
using veltram::EntryForm;

using veltram::TextOut;
using veltram::TextPut;

// Writes all 2n digits or none. The test uses <= because the closing zero needs a byte as well:
// with 10 bytes left, 4 input bytes fit (8 digits and the zero) and 5 do not.
void Hex(TextOut* o, const uint8_t* p, unsigned n) {
    static const char kDigits[] = "0123456789abcdef";
    if (o->cut) return;
    if (o->room - o->used <= 2u * n) {
        o->cut = true;
        return;
    }
    // High half first, so 0xab becomes "ab".
    for (unsigned i = 0; i < n; ++i) {
        o->at[o->used++] = kDigits[p[i] >> 4];
        o->at[o->used++] = kDigits[p[i] & 15];
    }
    o->at[o->used] = '\0';
}

// A JSON string of the bytes up to the first zero (at most n); bytes that
// are no printable ASCII are written as \u00XX, so the text stays valid UTF-8.
void Text(TextOut* o, const uint8_t* p, unsigned n) {
    TextPut(o, "\"");
    for (unsigned i = 0; i < n && p[i]; ++i) {
        unsigned c = p[i];
        // Quote and backslash are printable, so they must be caught before the range test, which
        // would let them through as they are.
        if (c == '"' || c == '\\')
            TextPut(o, "\\%c", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            TextPut(o, "\\u%04x", c);
        else
            TextPut(o, "%c", static_cast<char>(c));
    }
    TextPut(o, "\"");
}

// The decoded time as ISO 8601 local time, or null when the fields are no date.
void Stamp(TextOut* o, const char* name, const DecodedEntry& e) {
    // No zone is written, unlike BridgeTime's Z, because these fields are the station's local
    // time.
    const veltram::SystemTime& t = e.Time;
    if (!e.HasTime)
        TextPut(o, ",\"%s\":null", name);
    else
        TextPut(o, ",\"%s\":\"%04u-%02u-%02uT%02u:%02u:%02u.%03u\"", name, t.Year, t.Month, t.Day, t.Hour,
            t.Minute, t.Second, t.Milliseconds);
}

// Writes the records as an array, empty when the entry has none, and the third value only for wide
// ones. A 13-byte narrow payload gives two records of 6 bytes and a "rest" of one byte.
void Records(TextOut* o, const DecodedEntry& e) {
    bool wide = e.Records == veltram::Compaction::RtdbWide;
    TextPut(o, ",\"records\":[");
    for (uint16_t i = 0; i < e.RecordCount; ++i) {
        veltram::RtdbRecord r = veltram::EntryRecord(e, i);
        if (wide)
            TextPut(o, "%s{\"first\":%lu,\"second\":%lu,\"third\":%u}", i ? "," : "",
                static_cast<unsigned long>(r.First), static_cast<unsigned long>(r.Second), r.Third);
        else
            TextPut(o, "%s{\"first\":%lu,\"second\":%lu}", i ? "," : "", static_cast<unsigned long>(r.First),
                static_cast<unsigned long>(r.Second));
    }
    TextPut(o, "]");
    // Bytes after the last whole record are kept, not silently cut.
    if (e.RestLength) {
        TextPut(o, ",\"rest\":\"");
        // The rest is found from the end: with Length 13 and RestLength 1 it starts at offset 12.
        Hex(o, e.Body + e.Length - e.RestLength, e.RestLength);
        TextPut(o, "\"");
    }
}

// The alarm record's fields by its form; every record also as hex.
void Alarm(TextOut* o, const uint8_t* r) {
    // Each piece below begins with a comma, since BridgeJson has already opened the object. A form
    // that matches no branch adds no "kind" and leaves the hex record to speak for it.
    DecodedEntry e = veltram::DecodeAlarmRecord(r);
    if (e.Form == EntryForm::AlarmItem) {
        TextPut(o, ",\"kind\":\"%s\"", e.WideItem ? "wide item" : "narrow item");
        Stamp(o, "stamp", e);
        TextPut(o, ",\"item\":\"");
        Hex(o, e.Body, e.ItemSize);
        TextPut(o, "\"");
    } else if (e.Form == EntryForm::AlarmText) {
        TextPut(o, ",\"kind\":\"station repeated\"");
        Stamp(o, "at", e);
        TextPut(o, ",\"text\":");
        Text(o, e.Text, e.TextRoom);
    } else if (e.Form == EntryForm::AlarmAddressed) {
        TextPut(o, ",\"kind\":\"addressed\"");
        Stamp(o, "at", e);
        TextPut(o, ",\"to\":%u,\"text\":", e.To);
        Text(o, e.Text, e.TextRoom);
    }
    TextPut(o, ",\"record\":\"");
    Hex(o, r, VELTRAM_ALARM_RECORD_SIZE);
    TextPut(o, "\"");
}

}  // namespace

// Splits the milliseconds into whole seconds for the calendar and a remainder for the fraction:
// 1798160523456 gives 1798160523 and .456. The conversion fills a local tm, not the shared one of
// gmtime, because several threads may format at once.
void BridgeTime(char* out, size_t room, uint64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm t;
#if defined(_WIN32)
    // Windows takes the two arguments in the opposite order.
    gmtime_s(&t, &seconds);
#else
    gmtime_r(&seconds, &t);
#endif
    std::snprintf(out, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(ms % 1000));
}

size_t BridgeTopic(char* out, size_t room, const char* prefix, unsigned station, const BridgeEntry& e) {
    // An alarm's source is inside its record; its info is not filled from a packet header.
    unsigned source = e.queue == VELTRAM_QUEUE_ALARM ? veltram::DecodeAlarmRecord(e.data).Source : e.info.SourceNode;
    int n = std::snprintf(out, room, "%s/%u/%s/%u", prefix, station, veltram::QueueName(e.queue & 3), source);
    // snprintf returns the length it wanted, so a value equal to room already means a lost
    // character: "plant/a/11/alarm/33" has 19 and needs room for 20.
    return n < 0 || static_cast<size_t>(n) >= room ? 0 : static_cast<size_t>(n);
}

// Binary output, with no closing zero: the returned length is the only mark of its end.
size_t BridgeRaw(char* out, size_t room, const BridgeEntry& e) {
    if (e.queue == VELTRAM_QUEUE_ALARM) {
        if (room < VELTRAM_ALARM_RECORD_SIZE) return 0;
        std::memcpy(out, e.data, VELTRAM_ALARM_RECORD_SIZE);
        return VELTRAM_ALARM_RECORD_SIZE;
    }
    size_t n = sizeof e.info + e.info.DataLength;
    // Checked before the first copy, so a refused entry leaves out untouched.
    if (room < n) return 0;
    std::memcpy(out, &e.info, sizeof e.info);
    std::memcpy(out + sizeof e.info, e.data, e.info.DataLength);
    return n;
}

size_t BridgeJson(char* out, size_t room, unsigned station, const BridgeEntry& e) {
    // A room of 0 counts as cut from the start, as not even the closing zero would fit.
    TextOut o = {out, room, 0, room == 0};
    char when[40];
    BridgeTime(when, sizeof when, e.arrivalMs);
    if (e.queue == VELTRAM_QUEUE_ALARM) {
        DecodedEntry d = veltram::DecodeAlarmRecord(e.data);
        TextPut(&o, "{\"station\":%u,\"queue\":\"%s\",\"index\":%u,\"source\":%u,\"type\":%u,\"time\":\"%s\"",
            station, veltram::QueueName(VELTRAM_QUEUE_ALARM), e.index, d.Source, d.Type, when);
        Alarm(&o, e.data);
    } else {
        const PacketInfo& i = e.info;
        unsigned len = i.DataLength;
        TextPut(&o,
            "{\"station\":%u,\"queue\":\"%s\",\"index\":%u,\"source\":%u,\"dest\":%u,\"type\":%u,"
            "\"param1\":%u,\"param2\":%u,\"length\":%u,\"time\":\"%s\"",
            station, veltram::QueueName(e.queue & 3), e.index, i.SourceNode, i.DestNode, i.PacketType, i.Param1,
            i.Param2, len, when);
        DecodedEntry d = veltram::DecodeEntry(static_cast<uint16_t>(e.queue), i, e.data);
        // The order decides the form: records first, then text, which is accepted from the message
        // queue alone. "hi" in the PTP queue therefore comes out as the hex "686900".
        if (d.Form == EntryForm::Records) {
            Records(&o, d);
        } else if (e.queue == VELTRAM_QUEUE_MSG && d.Form == EntryForm::Text) {
            TextPut(&o, ",\"text\":");
            Text(&o, e.data, len);
        } else {
            TextPut(&o, ",\"data\":\"");
            Hex(&o, e.data, len);
            TextPut(&o, "\"");
        }
    }
    // The id last, so that the fields above stay where they were.
    TextPut(&o, ",\"generation\":%llu,\"number\":%llu}", static_cast<unsigned long long>(e.generation),
        static_cast<unsigned long long>(e.number));
    // The one check for all pieces above; a cut object would be invalid JSON, so no part of it is
    // offered.
    return o.cut ? 0 : o.used;
}
