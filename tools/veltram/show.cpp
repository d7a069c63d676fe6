#include "show.h"

#include <cstring>

namespace {

const char* const kQueueNames[] = {"rtdb", "alarm", "ptp", "msg"};

// Human lines show this much of a payload; JSON always shows all of it.
const unsigned kShownRecords = 6;
const unsigned kShownBytes = 32;

unsigned U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
unsigned long U32(const uint8_t* p) {
    return static_cast<unsigned long>(p[0]) | (static_cast<unsigned long>(p[1]) << 8) |
           (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[3]) << 24);
}

void PrintHex(FILE* out, const uint8_t* p, unsigned n) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        std::fputc(kDigits[p[i] >> 4], out);
        std::fputc(kDigits[p[i] & 15], out);
    }
}

bool IsWideType(unsigned t) { return t == 1 || t == 17 || t == 257 || t == 273; }
bool IsNarrowType(unsigned t) { return t == 2 || t == 18 || t == 258 || t == 274; }
bool IsMessageType(unsigned t) { return t == 5 || t == 7 || (t >= 512 && t <= 767); }

// Printable text up to the first zero byte, with only zeros after it.
bool IsText(const uint8_t* p, unsigned n) {
    unsigned i = 0;
    while (i < n && p[i] != 0) {
        if (p[i] < 0x20 && p[i] != '\t') return false;
        if (p[i] >= 0x7f) return false;
        ++i;
    }
    if (i == 0) return false;
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

void PrintQuoted(FILE* out, const uint8_t* p, unsigned n) {
    std::fputc('"', out);
    for (unsigned i = 0; i < n && p[i]; ++i) {
        if (p[i] == '"' || p[i] == '\\')
            std::fprintf(out, "\\%c", p[i]);
        else if (p[i] == '\t')
            std::fputs("\\t", out);
        else
            std::fputc(p[i], out);
    }
    std::fputc('"', out);
}

void PrintShortHex(FILE* out, const uint8_t* p, unsigned n) {
    if (n == 0) {
        std::fputs("(no data)", out);
        return;
    }
    std::fputs("hex ", out);
    PrintHex(out, p, n < kShownBytes ? n : kShownBytes);
    if (n > kShownBytes) std::fprintf(out, " ... (%u bytes)", n);
}

// A SYSTEMTIME: eight u16, year, month, day of week, day, hour, minute,
// second, milliseconds. Printed as a date only when it looks like one.
bool PrintTime(FILE* out, const uint8_t* p) {
    unsigned y = U16(p), mo = U16(p + 2), d = U16(p + 6), h = U16(p + 8), mi = U16(p + 10),
             s = U16(p + 12), ms = U16(p + 14);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || ms > 999)
        return false;
    std::fprintf(out, "%04u-%02u-%02u %02u:%02u:%02u.%03u", y, mo, d, h, mi, s, ms);
    return true;
}

// Trailing zero bytes of a fixed field carry nothing worth showing.
unsigned Trimmed(const uint8_t* p, unsigned n) {
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
}

void PrintRecords(FILE* out, const uint8_t* data, unsigned len, bool wide) {
    unsigned size = wide ? 10 : 6;
    unsigned count = len / size;
    std::fprintf(out, "%u %s record%s", count, wide ? "wide" : "narrow", count == 1 ? "" : "s");
    for (unsigned i = 0; i < count && i < kShownRecords; ++i) {
        const uint8_t* r = data + i * size;
        if (wide)
            std::fprintf(out, "  [%lu %lu %u]", U32(r), U32(r + 4), U16(r + 8));
        else
            std::fprintf(out, "  [%lu %u]", U32(r), U16(r + 4));
    }
    if (count > kShownRecords) std::fprintf(out, "  ... +%u more", count - kShownRecords);
    if (len % size) std::fprintf(out, "  +%u stray bytes", len % size);
}

void PrintPayload(FILE* out, int queue, const PacketInfo& info, const uint8_t* data) {
    unsigned type = info.PacketType, len = info.DataLength;
    if (queue == VELTRAM_QUEUE_RTDB && IsWideType(type)) {
        PrintRecords(out, data, len, true);
    } else if (queue == VELTRAM_QUEUE_RTDB && IsNarrowType(type)) {
        PrintRecords(out, data, len, false);
    } else if (type == 162 && len >= 16) {
        std::fputs("time answer ", out);
        if (!PrintTime(out, data)) PrintShortHex(out, data, 16);
    } else if (IsText(data, len)) {
        std::fputs(IsMessageType(type) || queue == VELTRAM_QUEUE_MSG ? "text " : "data ", out);
        PrintQuoted(out, data, len);
    } else {
        PrintShortHex(out, data, len);
    }
}

}  // namespace

void PrintJsonText(FILE* out, const char* text, size_t size) {
    std::fputc('"', out);
    for (size_t i = 0; i < size && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            std::fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            std::fprintf(out, "\\u%04x", c);
        else
            std::fputc(c, out);
    }
    std::fputc('"', out);
}


int QueueByName(const char* name) {
    for (int q = 0; q < 4; ++q)
        if (std::strcmp(name, kQueueNames[q]) == 0) return q;
    return -1;
}

const char* QueueName(int queue) { return queue >= 0 && queue < 4 ? kQueueNames[queue] : "?"; }

void PrintEntryJson(FILE* out, int queue, unsigned index, const PacketInfo& info,
                    const uint8_t* data) {
    std::fprintf(out,
                 "{\"queue\":\"%s\",\"index\":%u,\"dest\":%u,\"source\":%u,\"length\":%u,"
                 "\"type\":%u,\"param1\":%u,\"param2\":%u,\"data\":\"",
                 QueueName(queue), index, info.DestNode, info.SourceNode, info.DataLength,
                 info.PacketType, info.Param1, info.Param2);
    PrintHex(out, data, info.DataLength);
    std::fputs("\"}\n", out);
}

void PrintEntryHuman(FILE* out, int queue, unsigned index, const PacketInfo& info,
                     const uint8_t* data) {
    char dest[8];
    if (info.DestNode == VELTRAM_BROADCAST)
        std::snprintf(dest, sizeof dest, "all");
    else
        std::snprintf(dest, sizeof dest, "%u", info.DestNode);
    std::fprintf(out, "%-5s %5u  from %3u  to %-5s  type %5u  len %3u  p1 %5u  p2 %5u  ",
                 QueueName(queue), index, info.SourceNode, dest, info.PacketType,
                 info.DataLength, info.Param1, info.Param2);
    PrintPayload(out, queue, info, data);
    std::fputc('\n', out);
}

void PrintAlarmJson(FILE* out, unsigned index, const uint8_t* record) {
    std::fprintf(out, "{\"queue\":\"alarm\",\"index\":%u,\"source\":%u,\"type\":%u,\"record\":\"",
                 index, U16(record), U16(record + 2));
    PrintHex(out, record, VELTRAM_ALARM_RECORD_SIZE);
    std::fputs("\"}\n", out);
}

void PrintAlarmHuman(FILE* out, unsigned index, const uint8_t* record) {
    unsigned type = U16(record + 2);
    std::fprintf(out, "%-5s %5u  from %3u  type %5u  ", "alarm", index, U16(record), type);
    const uint8_t* body = record + 4;
    if (type == 4097 || type == 4098 || type == 4100) {
        // The item's first 16 bytes are where its time stamp belongs.
        unsigned size = type == 4097 ? 36 : 28;
        std::fputs(type == 4097 ? "wide item  stamp " : "narrow item  stamp ", out);
        if (!PrintTime(out, body)) PrintHex(out, body, 16);
        std::fputs("  rest ", out);
        PrintHex(out, body + 16, size - 16);
    } else if (type == 4101 || type == 8209 || type == 8465) {
        std::fputs("at ", out);
        if (!PrintTime(out, body)) PrintHex(out, body, 16);
        const uint8_t* text = record + 20;
        unsigned room = 48;
        if (type != 4101) {
            std::fprintf(out, "  to %u", U16(record + 20));
            text = record + 22;
            room = 46;
        }
        unsigned n = Trimmed(text, room);
        std::fputs("  ", out);
        if (IsText(text, room))
            PrintQuoted(out, text, room);
        else
            PrintShortHex(out, text, n);
    } else {
        PrintShortHex(out, body, Trimmed(body, VELTRAM_ALARM_RECORD_SIZE - 4));
    }
    std::fputc('\n', out);
}

const char* NetStateName(int32_t state) {
    switch (state) {
        case VELTRAM_NET_USABLE: return "open";
        case VELTRAM_NET_NOT_STARTED: return "not started";
        case VELTRAM_NET_CLOSED: return "closed";
        case VELTRAM_NET_FAILED: return "failed";
        default: return "?";
    }
}

const char* AuthModeName(uint32_t mode) {
    switch (mode) {
        case VELTRAM_AUTH_OFF: return "off";
        case VELTRAM_AUTH_ACCEPT: return "accept";
        case VELTRAM_AUTH_SEND: return "send";
        case VELTRAM_AUTH_REQUIRE: return "require";
        default: return "?";
    }
}

// The authenticated plant: mode, run, keys, and what each net took and dropped.
void PrintAuthJson(FILE* out, const VeltramCounters& c) {
    std::fprintf(out, ",\"auth\":{\"mode\":\"%s\",\"run\":%lu,\"keys\":[", AuthModeName(c.AuthMode),
                 static_cast<unsigned long>(c.AuthRun));
    bool first = true;
    for (int i = 0; i < 8; ++i) {
        if (!c.AuthKeyIds[i]) continue;
        bool signs = c.AuthKeyIds[i] == c.AuthSignData || c.AuthKeyIds[i] == c.AuthSignControl;
        std::fprintf(out, "%s{\"id\":%u,\"kind\":\"%s\",\"signs\":%s}", first ? "" : ",",
                     c.AuthKeyIds[i], c.AuthKeyKinds[i] == 2 ? "control" : "data",
                     signs ? "true" : "false");
        first = false;
    }
    std::fputs("],\"nets\":[", out);
    for (int n = 0; n < 2; ++n) {
        const VeltramAuthCounters& a = c.Auth[n];
        std::fprintf(out,
                     "%s{\"net\":\"%c\",\"accepted\":%lu,\"plain\":%lu,\"unknown_key\":%lu,"
                     "\"bad_mac\":%lu,\"replayed\":%lu,\"old_run\":%lu,\"not_control\":%lu}",
                     n ? "," : "", 'A' + n, static_cast<unsigned long>(a.Accepted),
                     static_cast<unsigned long>(a.Plain), static_cast<unsigned long>(a.UnknownKey),
                     static_cast<unsigned long>(a.BadMac), static_cast<unsigned long>(a.Replayed),
                     static_cast<unsigned long>(a.OldRun), static_cast<unsigned long>(a.NotControl));
    }
    std::fputs("]}", out);
}

void PrintAuthTable(FILE* out, const VeltramCounters& c) {
    std::fprintf(out, "\nauthentication: Node_Auth=%s, run %lu, keys", AuthModeName(c.AuthMode),
                 static_cast<unsigned long>(c.AuthRun));
    bool any = false;
    for (int i = 0; i < 8; ++i) {
        if (!c.AuthKeyIds[i]) continue;
        bool signs = c.AuthKeyIds[i] == c.AuthSignData || c.AuthKeyIds[i] == c.AuthSignControl;
        std::fprintf(out, " %u (%s%s)", c.AuthKeyIds[i], c.AuthKeyKinds[i] == 2 ? "control" : "data",
                     signs ? ", signs" : "");
        any = true;
    }
    std::fputs(any ? "\n" : " none\n", out);
    std::fprintf(out, "%-3s  %9s  %8s  %11s  %8s  %8s  %8s  %11s\n", "net", "accepted", "plain",
                 "unknown key", "bad MAC", "replayed", "old run", "not control");
    for (int n = 0; n < 2; ++n) {
        const VeltramAuthCounters& a = c.Auth[n];
        std::fprintf(out, "%-3c  %9lu  %8lu  %11lu  %8lu  %8lu  %8lu  %11lu\n", 'A' + n,
                     static_cast<unsigned long>(a.Accepted), static_cast<unsigned long>(a.Plain),
                     static_cast<unsigned long>(a.UnknownKey), static_cast<unsigned long>(a.BadMac),
                     static_cast<unsigned long>(a.Replayed), static_cast<unsigned long>(a.OldRun),
                     static_cast<unsigned long>(a.NotControl));
    }
    std::fputs("(authenticated datagrams taken, and every datagram dropped before anything else saw it)\n",
               out);
}

void PrintStatusJson(FILE* out, const StatusView& v) {
    const VeltramCounters& c = v.counters;
    std::fprintf(out, "{\"users\":%u,\"nettype\":%u,\"nets\":[", v.users, v.netType);
    for (int i = 0; i < 2; ++i) {
        const NetStatus& s = v.nets[i];
        std::fprintf(out,
                     "%s{\"net\":\"%c\",\"irq\":%ld,\"ioaddr\":%ld,\"link\":%ld,\"recv\":%lu,"
                     "\"sent\":%lu,\"ip\":",
                     i ? "," : "", 'A' + i, static_cast<long>(s.Irq), static_cast<long>(s.IoAddr),
                     static_cast<long>(s.LinkState), static_cast<unsigned long>(s.RecvCount),
                     static_cast<unsigned long>(s.SendCount));
        PrintJsonText(out, s.IpAddress, sizeof s.IpAddress);
        std::fputs(",\"driver\":", out);
        PrintJsonText(out, s.DriverName, sizeof s.DriverName);
        std::fputs(",\"netip\":", out);
        PrintJsonText(out, s.NetIp, sizeof s.NetIp);
        std::fprintf(out, ",\"up\":%s", s.LinkState == VELTRAM_LINK_UP ? "true" : "false");
        if (v.haveCounters) {
            const VeltramNetCounters& n = c.Nets[i];
            std::fprintf(out,
                         ",\"state\":\"%s\",\"invalid\":%lu,\"repeats\":%lu,\"not_for_us\":%lu,"
                         "\"filed\":{\"rtdb\":%lu,\"alarm\":%lu,\"ptp\":%lu,\"msg\":%lu},"
                         "\"unfiled\":%lu",
                         NetStateName(c.NetState[i]), static_cast<unsigned long>(n.Invalid),
                         static_cast<unsigned long>(n.Repeats), static_cast<unsigned long>(n.NotForUs),
                         static_cast<unsigned long>(n.Filed[0]), static_cast<unsigned long>(n.Filed[1]),
                         static_cast<unsigned long>(n.Filed[2]), static_cast<unsigned long>(n.Filed[3]),
                         static_cast<unsigned long>(n.Unfiled));
            const VeltramGuardCounters& g = c.Guards[i];
            std::fprintf(out,
                         ",\"wrong_sender\":%lu,\"untrusted\":%lu,\"unanswered\":%lu,\"empty\":%lu,"
                         "\"over_long\":%lu",
                         static_cast<unsigned long>(g.WrongSender), static_cast<unsigned long>(g.Untrusted),
                         static_cast<unsigned long>(g.Unanswered), static_cast<unsigned long>(g.Empty),
                         static_cast<unsigned long>(g.OverLong));
        }
        std::fputs(",\"interface\":", out);
        const char* name = v.haveInterface[i] ? v.interfaces[i].name : "";
        PrintJsonText(out, name, std::strlen(name));
        if (v.haveCounters && c.NetState[i] == VELTRAM_NET_USABLE) {
            const uint8_t* m = c.NetMask[i];
            const uint8_t* b = c.Broadcast[i];
            std::fprintf(out, ",\"mask\":\"%u.%u.%u.%u\",\"broadcast\":\"%u.%u.%u.%u\"", m[0], m[1],
                         m[2], m[3], b[0], b[1], b[2], b[3]);
        } else if (v.haveCounters) {
            std::fputs(",\"mask\":\"\",\"broadcast\":\"\"", out);
        }
        std::fputc('}', out);
    }
    std::fputs("],\"queues\":[", out);
    for (int q = 0; q < 4; ++q) {
        std::fprintf(out, "%s{\"queue\":\"%s\",\"tail\":%u,\"size\":%u", q ? "," : "",
                     kQueueNames[q], v.tails[q], v.sizes[q]);
        if (v.haveCounters)
            std::fprintf(out, ",\"entries\":%lu", static_cast<unsigned long>(c.Entries[q]));
        std::fputc('}', out);
    }
    std::fputc(']', out);
    if (v.haveCounters) {
        std::fprintf(out, ",\"running\":%s,\"uptime\":%lu,\"nodes\":[", c.Running ? "true" : "false",
                     static_cast<unsigned long>(c.UpSeconds));
        bool first = true;
        for (int i = 0; i < 16; ++i)
            if (c.LocalNodes[i]) {
                std::fprintf(out, "%s%u", first ? "" : ",", c.LocalNodes[i]);
                first = false;
            }
        std::fprintf(out, "],\"baseport\":%u,\"single_computer\":%s,\"rtdb_mode\":%s,\"vmb\":%s",
                     c.BasePort, c.SingleComputer ? "true" : "false",
                     c.RtdbReceiveMode ? "true" : "false", c.IsVmbNode ? "true" : "false");
        // The nodes whose time and net type sets are obeyed; null: every node.
        if (c.TrustedSet) {
            std::fputs(",\"trusted_sources\":[", out);
            bool any = false;
            for (unsigned node = 0; node < 128; ++node)
                if ((c.TrustedSources[node / 32] >> (node % 32)) & 1u) {
                    std::fprintf(out, "%s%u", any ? "," : "", node);
                    any = true;
                }
            std::fputc(']', out);
        } else {
            std::fputs(",\"trusted_sources\":null", out);
        }
        if (c.Version >= 5) PrintAuthJson(out, c);
        std::fprintf(out, ",\"keepalive_ms\":%lu,\"health\":\"%s\",\"problems\":[",
                     static_cast<unsigned long>(c.KeepAliveMs), HealthName(v.health));
        for (int i = 0; i < v.health.count; ++i) {
            if (i) std::fputc(',', out);
            PrintJsonText(out, v.health.reasons[i], std::strlen(v.health.reasons[i]));
        }
        std::fputc(']', out);
    }
    std::fputs("}\n", out);
}

namespace {

// A fixed field as printable text, "-" when empty.
void FieldText(char* to, size_t toSize, const char* field, size_t fieldSize) {
    size_t n = 0;
    for (size_t i = 0; i < fieldSize && field[i] && n + 1 < toSize; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        to[n++] = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    to[n] = '\0';
    if (n == 0) std::snprintf(to, toSize, "-");
}

}  // namespace

void PrintStatusHuman(FILE* out, const StatusView& v) {
    const VeltramCounters& c = v.counters;
    if (v.haveCounters && c.Running) {
        std::fputs("station   running, nodes", out);
        const char* sep = " ";
        for (int i = 0; i < 16; ++i)
            if (c.LocalNodes[i]) {
                std::fprintf(out, "%s%u", sep, c.LocalNodes[i]);
                sep = ", ";
            }
        std::fprintf(out, "; up %lu s; ports %u and %u%s%s%s\n", static_cast<unsigned long>(c.UpSeconds),
                     c.BasePort, c.BasePort + 1, c.IsVmbNode ? "; VMB node" : "",
                     c.RtdbReceiveMode ? "; RTDB receive mode" : "",
                     c.SingleComputer ? "; single computer" : "");
    } else if (v.haveCounters) {
        std::fputs("station   none running on this computer\n", out);
    }
    if (v.haveCounters && c.Running) {
        std::fprintf(out, "health    %s", HealthName(v.health));
        for (int i = 0; i < v.health.count; ++i)
            std::fprintf(out, "%s%s", i ? "; " : ": ", v.health.reasons[i]);
        std::fputc('\n', out);
    }
    std::fprintf(out, "users     %u\nnet type  %u\n\n", v.users, v.netType);
    std::fprintf(out, "%-3s  %-5s  %10s  %10s  %-16s  %-16s  %-12s  %4s  %6s\n", "net", "link",
                 "received", "sent", "address", "net ip", "driver", "irq", "ioaddr");
    for (int i = 0; i < 2; ++i) {
        const NetStatus& s = v.nets[i];
        char ip[24], netIp[24], driver[34], link[16];
        FieldText(ip, sizeof ip, s.IpAddress, sizeof s.IpAddress);
        FieldText(netIp, sizeof netIp, s.NetIp, sizeof s.NetIp);
        FieldText(driver, sizeof driver, s.DriverName, sizeof s.DriverName);
        if (s.LinkState == VELTRAM_LINK_UP)
            std::snprintf(link, sizeof link, "up");
        else if (s.LinkState == VELTRAM_LINK_DOWN)
            std::snprintf(link, sizeof link, "down");
        else
            std::snprintf(link, sizeof link, "%ld", static_cast<long>(s.LinkState));
        std::fprintf(out, "%-3c  %-5s  %10lu  %10lu  %-16s  %-16s  %-12s  %4ld  %6ld\n", 'A' + i,
                     link, static_cast<unsigned long>(s.RecvCount),
                     static_cast<unsigned long>(s.SendCount), ip, netIp, driver,
                     static_cast<long>(s.Irq), static_cast<long>(s.IoAddr));
    }
    if (v.haveCounters) {
        std::fprintf(out, "\n%-3s  %-24s  %-16s  %-16s\n", "net", "interface", "mask", "broadcast");
        for (int i = 0; i < 2; ++i) {
            char iface[96] = "-", mask[20] = "-", broadcast[20] = "-";
            if (v.haveInterface[i]) {
                const InterfaceInfo& f = v.interfaces[i];
                std::snprintf(iface, sizeof iface, "%s%s%s", f.name,
                              f.up == 0 ? " (down)" : f.carrier == 0 ? " (no carrier)" : "", "");
            }
            if (c.NetState[i] == VELTRAM_NET_USABLE) {
                const uint8_t* m = c.NetMask[i];
                const uint8_t* b = c.Broadcast[i];
                std::snprintf(mask, sizeof mask, "%u.%u.%u.%u", m[0], m[1], m[2], m[3]);
                std::snprintf(broadcast, sizeof broadcast, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            }
            std::fprintf(out, "%-3c  %-24s  %-16s  %-16s\n", 'A' + i, iface, mask, broadcast);
        }
        std::fprintf(out, "\n%-3s  %-11s  %8s  %8s  %10s  %8s  %8s  %8s  %8s  %8s\n", "net", "socket",
                     "invalid", "repeats", "not for us", "rtdb", "alarm", "ptp", "msg", "unfiled");
        for (int i = 0; i < 2; ++i) {
            const VeltramNetCounters& n = c.Nets[i];
            std::fprintf(out, "%-3c  %-11s  %8lu  %8lu  %10lu  %8lu  %8lu  %8lu  %8lu  %8lu\n",
                         'A' + i, NetStateName(c.NetState[i]), static_cast<unsigned long>(n.Invalid),
                         static_cast<unsigned long>(n.Repeats), static_cast<unsigned long>(n.NotForUs),
                         static_cast<unsigned long>(n.Filed[0]), static_cast<unsigned long>(n.Filed[1]),
                         static_cast<unsigned long>(n.Filed[2]), static_cast<unsigned long>(n.Filed[3]),
                         static_cast<unsigned long>(n.Unfiled));
        }
        std::fputs("(packets filed, by queue; repeats are the copies dropped from the other net)\n",
                   out);
        std::fprintf(out, "\n%-3s  %12s  %9s  %10s  %8s  %9s\n", "net", "wrong sender", "untrusted",
                     "unanswered", "empty", "over-long");
        for (int i = 0; i < 2; ++i) {
            const VeltramGuardCounters& g = c.Guards[i];
            std::fprintf(out, "%-3c  %12lu  %9lu  %10lu  %8lu  %9lu\n", 'A' + i,
                         static_cast<unsigned long>(g.WrongSender), static_cast<unsigned long>(g.Untrusted),
                         static_cast<unsigned long>(g.Unanswered), static_cast<unsigned long>(g.Empty),
                         static_cast<unsigned long>(g.OverLong));
        }
        std::fputs("(datagrams dropped before they were believed: from an address not their source's,\n"
                   " commands from a node not trusted, requests over the answer budget)\n",
                   out);
        if (c.Version >= 5 && c.AuthMode != VELTRAM_AUTH_OFF) PrintAuthTable(out, c);
    }
    std::fprintf(out, "\nqueue  tail / size%s\n", v.haveCounters ? "      entries written" : "");
    for (int q = 0; q < 4; ++q) {
        char ts[24];
        std::snprintf(ts, sizeof ts, "%5u / %u", v.tails[q], v.sizes[q]);
        if (v.haveCounters)
            std::fprintf(out, "%-5s  %-15s  %10lu\n", kQueueNames[q], ts,
                         static_cast<unsigned long>(c.Entries[q]));
        else
            std::fprintf(out, "%-5s  %s\n", kQueueNames[q], ts);
    }
}
