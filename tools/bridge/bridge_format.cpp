#include "bridge_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const kQueueNames[] = {"rtdb", "alarm", "ptp", "msg"};

struct Out {
    char* at;
    size_t room, used;
    bool cut;
};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Put(Out* o, const char* format, ...) {
    if (o->cut) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(o->at + o->used, o->room - o->used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= o->room - o->used)
        o->cut = true;
    else
        o->used += static_cast<size_t>(n);
}

unsigned U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
unsigned long U32(const uint8_t* p) {
    return static_cast<unsigned long>(p[0]) | (static_cast<unsigned long>(p[1]) << 8) |
           (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[3]) << 24);
}

void Hex(Out* o, const uint8_t* p, unsigned n) {
    static const char kDigits[] = "0123456789abcdef";
    if (o->cut) return;
    if (o->room - o->used <= 2u * n) {
        o->cut = true;
        return;
    }
    for (unsigned i = 0; i < n; ++i) {
        o->at[o->used++] = kDigits[p[i] >> 4];
        o->at[o->used++] = kDigits[p[i] & 15];
    }
    o->at[o->used] = '\0';
}

// A JSON string of the bytes up to the first zero (at most n); bytes that
// are no printable ASCII are written as \u00XX, so the text stays valid UTF-8.
void Text(Out* o, const uint8_t* p, unsigned n) {
    Put(o, "\"");
    for (unsigned i = 0; i < n && p[i]; ++i) {
        unsigned c = p[i];
        if (c == '"' || c == '\\')
            Put(o, "\\%c", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            Put(o, "\\u%04x", c);
        else
            Put(o, "%c", static_cast<char>(c));
    }
    Put(o, "\"");
}

bool IsWideType(unsigned t) { return t == 1 || t == 17 || t == 257 || t == 273; }
bool IsNarrowType(unsigned t) { return t == 2 || t == 18 || t == 258 || t == 274; }

// A SYSTEMTIME (year, month, day of week, day, hour, minute, second, ms)
// as ISO 8601 local time, or null when the fields are no date.
void Stamp(Out* o, const char* name, const uint8_t* p) {
    unsigned y = U16(p), mo = U16(p + 2), d = U16(p + 6), h = U16(p + 8), mi = U16(p + 10),
             s = U16(p + 12), ms = U16(p + 14);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || ms > 999)
        Put(o, ",\"%s\":null", name);
    else
        Put(o, ",\"%s\":\"%04u-%02u-%02uT%02u:%02u:%02u.%03u\"", name, y, mo, d, h, mi, s, ms);
}

void Records(Out* o, const uint8_t* data, unsigned len, bool wide) {
    unsigned size = wide ? 10 : 6;
    Put(o, ",\"records\":[");
    for (unsigned i = 0; i + size <= len; i += size) {
        const uint8_t* r = data + i;
        if (wide)
            Put(o, "%s{\"first\":%lu,\"second\":%lu,\"third\":%u}", i ? "," : "", U32(r), U32(r + 4),
                U16(r + 8));
        else
            Put(o, "%s{\"first\":%lu,\"second\":%u}", i ? "," : "", U32(r), U16(r + 4));
    }
    Put(o, "]");
    // Bytes after the last whole record are kept, not silently cut.
    if (len % size) {
        Put(o, ",\"rest\":\"");
        Hex(o, data + len - len % size, len % size);
        Put(o, "\"");
    }
}

// The alarm record's fields by its type; every record also as hex.
void Alarm(Out* o, const uint8_t* r) {
    unsigned type = U16(r + 2);
    if (type == 4097 || type == 4098 || type == 4100) {
        unsigned size = type == 4097 ? 36 : 28;
        Put(o, ",\"kind\":\"%s\"", type == 4097 ? "wide item" : "narrow item");
        Stamp(o, "stamp", r + 4);
        Put(o, ",\"item\":\"");
        Hex(o, r + 4, size);
        Put(o, "\"");
    } else if (type == 4101) {
        Put(o, ",\"kind\":\"station repeated\"");
        Stamp(o, "at", r + 4);
        Put(o, ",\"text\":");
        Text(o, r + 20, 48);
    } else if (type == 8209 || type == 8465) {
        Put(o, ",\"kind\":\"addressed\"");
        Stamp(o, "at", r + 4);
        Put(o, ",\"to\":%u,\"text\":", U16(r + 20));
        Text(o, r + 22, 46);
    }
    Put(o, ",\"record\":\"");
    Hex(o, r, VELTRAM_ALARM_RECORD_SIZE);
    Put(o, "\"");
}

// Printable text up to a zero byte, with only zeros after it.
bool IsText(const uint8_t* p, unsigned n) {
    unsigned i = 0;
    while (i < n && p[i] != 0) {
        if ((p[i] < 0x20 && p[i] != '\t') || p[i] >= 0x7f) return false;
        ++i;
    }
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

void BridgeTime(char* out, size_t room, uint64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm t;
#if defined(_WIN32)
    gmtime_s(&t, &seconds);
#else
    gmtime_r(&seconds, &t);
#endif
    std::snprintf(out, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(ms % 1000));
}

size_t BridgeTopic(char* out, size_t room, const char* prefix, unsigned station, const BridgeEntry& e) {
    unsigned source = e.queue == VELTRAM_QUEUE_ALARM ? U16(e.data) : e.info.SourceNode;
    int n = std::snprintf(out, room, "%s/%u/%s/%u", prefix, station, kQueueNames[e.queue & 3], source);
    return n < 0 || static_cast<size_t>(n) >= room ? 0 : static_cast<size_t>(n);
}

size_t BridgeRaw(char* out, size_t room, const BridgeEntry& e) {
    if (e.queue == VELTRAM_QUEUE_ALARM) {
        if (room < VELTRAM_ALARM_RECORD_SIZE) return 0;
        std::memcpy(out, e.data, VELTRAM_ALARM_RECORD_SIZE);
        return VELTRAM_ALARM_RECORD_SIZE;
    }
    size_t n = sizeof e.info + e.info.DataLength;
    if (room < n) return 0;
    std::memcpy(out, &e.info, sizeof e.info);
    std::memcpy(out + sizeof e.info, e.data, e.info.DataLength);
    return n;
}

size_t BridgeJson(char* out, size_t room, unsigned station, const BridgeEntry& e) {
    Out o = {out, room, 0, room == 0};
    char when[40];
    BridgeTime(when, sizeof when, e.arrivalMs);
    if (e.queue == VELTRAM_QUEUE_ALARM) {
        Put(&o, "{\"station\":%u,\"queue\":\"alarm\",\"index\":%u,\"source\":%u,\"type\":%u,\"time\":\"%s\"",
            station, e.index, U16(e.data), U16(e.data + 2), when);
        Alarm(&o, e.data);
    } else {
        const PacketInfo& i = e.info;
        unsigned len = i.DataLength;
        Put(&o,
            "{\"station\":%u,\"queue\":\"%s\",\"index\":%u,\"source\":%u,\"dest\":%u,\"type\":%u,"
            "\"param1\":%u,\"param2\":%u,\"length\":%u,\"time\":\"%s\"",
            station, kQueueNames[e.queue & 3], e.index, i.SourceNode, i.DestNode, i.PacketType, i.Param1,
            i.Param2, len, when);
        if (e.queue == VELTRAM_QUEUE_RTDB && IsWideType(i.PacketType)) {
            Records(&o, e.data, len, true);
        } else if (e.queue == VELTRAM_QUEUE_RTDB && IsNarrowType(i.PacketType)) {
            Records(&o, e.data, len, false);
        } else if (e.queue == VELTRAM_QUEUE_MSG && IsText(e.data, len)) {
            Put(&o, ",\"text\":");
            Text(&o, e.data, len);
        } else {
            Put(&o, ",\"data\":\"");
            Hex(&o, e.data, len);
            Put(&o, "\"");
        }
    }
    // The id last, so that the fields above stay where they were.
    Put(&o, ",\"generation\":%llu,\"number\":%llu}", static_cast<unsigned long long>(e.generation),
        static_cast<unsigned long long>(e.number));
    return o.cut ? 0 : o.used;
}
