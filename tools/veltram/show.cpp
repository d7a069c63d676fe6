/*
 * Prints queue entries, alarm records and the station's status to a stream the caller passes in,
 * as single-line JSON objects or as text for people. For entries and alarms the JSON form gives
 * the raw bytes in hex, while the human form runs them through the veltram decoders and lets the
 * resulting form choose the layout. The two status printers work from a StatusView the caller has
 * already filled, and use its counters only when haveCounters is set. They share the small helpers
 * here for quoting, hex and fixed fields, and write piece by piece, so the order of the calls is
 * the order of the output.
 */
#include "show.h"

#include <cstring>

namespace {

using veltram::DecodedEntry;
using veltram::EntryForm;

// Human lines show this much of a payload; JSON always shows all of it.
const unsigned kShownRecords = 6;
// Counts bytes, not digits: 32 bytes print as 64 hex characters. Quoted text is not cut by it.
const unsigned kShownBytes = 32;

// Two lowercase digits a byte, high half first and no separators: the bytes 0a ff print as 0aff.
// With n of 0 it writes nothing.
void PrintHex(FILE* out, const uint8_t* p, unsigned n) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        std::fputc(kDigits[p[i] >> 4], out);
        std::fputc(kDigits[p[i] & 15], out);
    }
}

// For people only, not a JSON string: apart from quote, backslash and tab, bytes go out unchanged.
// Callers therefore come here only when the decoder has classed the bytes as text.
void PrintQuoted(FILE* out, const uint8_t* p, unsigned n) {
    std::fputc('"', out);
    // The length is tested before the byte, so a field that fills its room without a terminator is
    // not read past its end.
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

// An empty payload gets words, so the line does not just stop. The count in brackets is the full
// length: 40 bytes print as the first 32 and then "... (40 bytes)", while exactly 32 get no such
// tail.
void PrintShortHex(FILE* out, const uint8_t* p, unsigned n) {
    if (n == 0) {
        std::fputs("(no data)", out);
        return;
    }
    std::fputs("hex ", out);
    PrintHex(out, p, n < kShownBytes ? n : kShownBytes);
    if (n > kShownBytes) std::fprintf(out, " ... (%u bytes)", n);
}

// The decoded time as a date, or its 16 bytes when they are no date.
void PrintTime(FILE* out, const DecodedEntry& e) {
    const veltram::SystemTime& t = e.Time;
    if (!e.HasTime) {
        // Body has to hold at least 16 bytes here. The hex goes out bare because the alarm lines
        // have already written a label such as "at" or "stamp".
        PrintHex(out, e.Body, 16);
        return;
    }
    // Zero padding keeps the width fixed, and it matters for the fraction: 7 ms has to read .007,
    // not .7.
    std::fprintf(out, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                 t.Second, t.Milliseconds);
}

// Trailing zero bytes of a fixed field carry nothing worth showing.
unsigned Trimmed(const uint8_t* p, unsigned n) {
    while (n > 0 && p[n - 1] == 0) --n;
    // Only the tail is cut and zeros inside stay: 01 00 02 00 00 gives 3. A field of nothing but
    // zeros gives 0, which PrintShortHex shows as "(no data)".
    return n;
}

// The count comes first and is the full one, whatever is shown after it: 8 records print as "8
// narrow records", six bracketed records and "... +2 more".
void PrintRecords(FILE* out, const DecodedEntry& e) {
    bool wide = e.Records == veltram::Compaction::RtdbWide;
    unsigned count = e.RecordCount;
    std::fprintf(out, "%u %s record%s", count, wide ? "wide" : "narrow", count == 1 ? "" : "s");
    for (unsigned i = 0; i < count && i < kShownRecords; ++i) {
        // The cast loses nothing, as i stays below kShownRecords.
        veltram::RtdbRecord r = veltram::EntryRecord(e, static_cast<uint16_t>(i));
        // Third is printed for wide records only. The casts to unsigned long make the arguments
        // match %lu whatever type the fields have on a platform.
        if (wide)
            std::fprintf(out, "  [%lu %lu %u]", static_cast<unsigned long>(r.First),
                         static_cast<unsigned long>(r.Second), r.Third);
        else
            std::fprintf(out, "  [%lu %lu]", static_cast<unsigned long>(r.First),
                         static_cast<unsigned long>(r.Second));
    }
    // The test also guards the unsigned subtraction, which would wrap for a smaller count.
    if (count > kShownRecords) std::fprintf(out, "  ... +%u more", count - kShownRecords);
    if (e.RestLength) std::fprintf(out, "  +%u stray bytes", e.RestLength);
}

// The decoder has already chosen the form; this only maps it to a layout. A form without a case of
// its own falls to the hex dump, so a new one still prints something.
void PrintPayload(FILE* out, const DecodedEntry& e) {
    switch (e.Form) {
        case EntryForm::Records: PrintRecords(out, e); break;
        case EntryForm::TimeAnswer:
            std::fputs("time answer ", out);
            // Tested here although PrintTime has a fallback too: that one prints bare digits,
            // while PrintShortHex marks them with "hex".
            if (e.HasTime)
                PrintTime(out, e);
            else
                PrintShortHex(out, e.Body, 16);
            break;
        case EntryForm::Text:
            // Message changes the label only; the bytes are quoted the same way in both cases.
            std::fputs(e.Message ? "text " : "data ", out);
            PrintQuoted(out, e.Body, e.BodyLength);
            break;
        default: PrintShortHex(out, e.Body, e.BodyLength); break;
    }
}

}  // namespace

// The output is pure ASCII: control bytes and those from 0x7f up become one four-digit escape
// each, so a byte 0xe9 is written as u00e9 after a backslash. The text ends at the first zero byte
// or at size, whichever comes first.
void PrintJsonText(FILE* out, const char* text, size_t size) {
    std::fputc('"', out);
    for (size_t i = 0; i < size && text[i]; ++i) {
        // Where plain char is signed, 0xe9 would be negative: it would pass for a control
        // character and %04x would print ffffffe9.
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


// Nothing is decoded here, so a script gets the same keys for every packet type. The data must
// hold DataLength bytes; a length of 0 gives an empty string.
void PrintEntryJson(FILE* out, int queue, unsigned index, const PacketInfo& info,
                    const uint8_t* data) {
    std::fprintf(out,
                 "{\"queue\":\"%s\",\"index\":%u,\"dest\":%u,\"source\":%u,\"length\":%u,"
                 "\"type\":%u,\"param1\":%u,\"param2\":%u,\"data\":\"",
                 QueueName(queue), index, info.DestNode, info.SourceNode, info.DataLength,
                 info.PacketType, info.Param1, info.Param2);
    // Hex digits need no escaping, so they can go straight between the quotes that the format
    // above opened.
    PrintHex(out, data, info.DataLength);
    std::fputs("\"}\n", out);
}

void PrintEntryHuman(FILE* out, int queue, unsigned index, const PacketInfo& info,
                     const uint8_t* data) {
    // The destination becomes text first so that the word for a broadcast and a node number can
    // share one padded column.
    char dest[8];
    if (info.DestNode == VELTRAM_BROADCAST)
        std::snprintf(dest, sizeof dest, "all");
    else
        std::snprintf(dest, sizeof dest, "%u", info.DestNode);
    std::fprintf(out, "%-5s %5u  from %3u  to %-5s  type %5u  len %3u  p1 %5u  p2 %5u  ",
                 QueueName(queue), index, info.SourceNode, dest, info.PacketType,
                 info.DataLength, info.Param1, info.Param2);
    // The payload comes last because its width varies; the columns before it stay aligned from
    // line to line.
    PrintPayload(out, veltram::DecodeEntry(static_cast<uint16_t>(queue), info, data));
    std::fputc('\n', out);
}

// Decoding supplies only source and type. The record itself goes out whole, trailing zeros
// included, so its hex string has the same length for each alarm.
void PrintAlarmJson(FILE* out, unsigned index, const uint8_t* record) {
    DecodedEntry e = veltram::DecodeAlarmRecord(record);
    std::fprintf(out, "{\"queue\":\"%s\",\"index\":%u,\"source\":%u,\"type\":%u,\"record\":\"",
                 QueueName(VELTRAM_QUEUE_ALARM), index, e.Source, e.Type);
    PrintHex(out, record, VELTRAM_ALARM_RECORD_SIZE);
    std::fputs("\"}\n", out);
}

// One line per record in one of three layouts: an item with stamp and remaining bytes, a text with
// its time and perhaps an addressee, or a hex dump for any other form.
void PrintAlarmHuman(FILE* out, unsigned index, const uint8_t* record) {
    DecodedEntry e = veltram::DecodeAlarmRecord(record);
    std::fprintf(out, "%-5s %5u  from %3u  type %5u  ", QueueName(VELTRAM_QUEUE_ALARM), index, e.Source, e.Type);
    if (e.Form == EntryForm::AlarmItem) {
        // The item's first 16 bytes are where its time stamp belongs.
        std::fputs(e.WideItem ? "wide item  stamp " : "narrow item  stamp ", out);
        PrintTime(out, e);
        std::fputs("  rest ", out);
        // Starts after the 16 bytes PrintTime has just used. ItemSize must be at least 16, since
        // the subtraction is unsigned; an item of 40 bytes prints 24 here.
        PrintHex(out, e.Body + 16, e.ItemSize - 16u);
    } else if (e.Form == EntryForm::AlarmText || e.Form == EntryForm::AlarmAddressed) {
        std::fputs("at ", out);
        PrintTime(out, e);
        if (e.Form == EntryForm::AlarmAddressed) std::fprintf(out, "  to %u", e.To);
        std::fputs("  ", out);
        // Quoted text ends at its first zero byte. Text that is not printable is dumped instead,
        // trimmed first so that padding does not use up the 32 bytes shown.
        if (e.TextPrintable)
            PrintQuoted(out, e.Text, e.TextRoom);
        else
            PrintShortHex(out, e.Text, Trimmed(e.Text, e.TextRoom));
    } else {
        PrintShortHex(out, e.Body, Trimmed(e.Body, e.BodyLength));
    }
    std::fputc('\n', out);
}

const char* NetStateName(int32_t state) { return veltram::NetStateWord(state); }

// Shared by the JSON and the human view, so both use the same words. A value outside the four
// still yields a string, which keeps the JSON well formed.
const char* AuthModeName(uint32_t mode) {
    switch (mode) {
        case VELTRAM_AUTH_OFF: return "off";
        case VELTRAM_AUTH_ACCEPT: return "accept";
        case VELTRAM_AUTH_SEND: return "send";
        case VELTRAM_AUTH_REQUIRE: return "require";
        default: return "?";
    }
}

// The authenticated plant: mode, run and keys.
void PrintAuthJson(FILE* out, const VeltramCounters& c) {
    // Starts with a comma because it continues an object that is already open and has members
    // before it.
    std::fprintf(out, ",\"auth\":{\"mode\":\"%s\",\"run\":%lu,\"keys\":[", AuthModeName(c.AuthMode),
                 static_cast<unsigned long>(c.AuthRun));
    bool first = true;
    for (int i = 0; i < 8; ++i) {
        // An id of 0 marks an empty slot. It is skipped rather than taken as the end, so keys
        // after a gap are still listed; that is also why the comma depends on first and not on i.
        if (!c.AuthKeyIds[i]) continue;
        // Either signing id may match. Empty slots are already gone, so a signing id of 0 cannot
        // match one of them.
        bool signs = c.AuthKeyIds[i] == c.AuthSignData || c.AuthKeyIds[i] == c.AuthSignControl;
        // Kind 2 reads as control and every other value as data.
        std::fprintf(out, "%s{\"id\":%u,\"kind\":\"%s\",\"signs\":%s}", first ? "" : ",",
                     c.AuthKeyIds[i], c.AuthKeyKinds[i] == 2 ? "control" : "data",
                     signs ? "true" : "false");
        first = false;
    }
    // What each net took and dropped is in its own object of "nets" (the
    // counter table's "auth" group).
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
    // Finishes the line begun above, which so far ends in "keys" or in the last key listed.
    std::fputs(any ? "\n" : " none\n", out);
    // The widths here and in the row format below are the same and must be changed together, or
    // the columns drift apart.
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

// Writes one object on one line. Without counters the keys that need them are left out altogether
// (state, mask, broadcast, entries and everything from "running" on), so a script has to test for
// their presence; the fields of the exports are there either way.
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
        // Passing the size of the field as the limit lets PrintJsonText handle one that is filled
        // to the last byte.
        PrintJsonText(out, s.IpAddress, sizeof s.IpAddress);
        std::fputs(",\"driver\":", out);
        PrintJsonText(out, s.DriverName, sizeof s.DriverName);
        std::fputs(",\"netip\":", out);
        PrintJsonText(out, s.NetIp, sizeof s.NetIp);
        // True for VELTRAM_LINK_UP alone; the raw number stays available under "link".
        std::fprintf(out, ",\"up\":%s", s.LinkState == VELTRAM_LINK_UP ? "true" : "false");
        if (v.haveCounters) {
            // Static, so the 8 KB stay off the stack, but calls share it: two threads must not run
            // this function at once.
            static char counters[8192];
            veltram::CountersJson(counters, sizeof counters, c, veltram::CounterPart::Net, i);
            // The counters follow the state string directly, so the text from CountersJson has to
            // bring its own leading comma.
            std::fprintf(out, ",\"state\":\"%s\"%s", NetStateName(c.NetState[i]), counters);
        }
        std::fputs(",\"interface\":", out);
        // The key is written even when no interface was found, with an empty name.
        const char* name = v.haveInterface[i] ? v.interfaces[i].name : "";
        PrintJsonText(out, name, std::strlen(name));
        // The address bytes are shown only for a usable socket. Otherwise both keys stay, with
        // empty strings, as long as there are counters.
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
                     QueueName(q), v.tails[q], v.sizes[q]);
        if (v.haveCounters)
            std::fprintf(out, ",\"entries\":%lu", static_cast<unsigned long>(c.Entries[q]));
        std::fputc('}', out);
    }
    std::fputc(']', out);
    if (v.haveCounters) {
        std::fprintf(out, ",\"running\":%s,\"uptime\":%lu,\"nodes\":[", c.Running ? "true" : "false",
                     static_cast<unsigned long>(c.UpSeconds));
        bool first = true;
        // Slots holding 0 are free and may lie between used ones, so the comma follows the first
        // node printed, not the first slot.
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
            // A set with no node in it prints as an empty list, which is not the same as null.
            std::fputs(",\"trusted_sources\":[", out);
            bool any = false;
            // One bit for each node 0 to 127, 32 to a word: node 70 is bit 6 of word 2.
            for (unsigned node = 0; node < 128; ++node)
                if ((c.TrustedSources[node / 32] >> (node % 32)) & 1u) {
                    std::fprintf(out, "%s%u", any ? "," : "", node);
                    any = true;
                }
            std::fputc(']', out);
        } else {
            std::fputs(",\"trusted_sources\":null", out);
        }
        // Every other counter of the table: ticks, entries, foreign_use,
        // received and refused by source.
        static char counters[16384];
        // The buffer serves both parts in turn, so the first has to be written out before the
        // second call overwrites it.
        veltram::CountersJson(counters, sizeof counters, c, veltram::CounterPart::Station, 0);
        std::fputs(counters, out);
        veltram::CountersJson(counters, sizeof counters, c, veltram::CounterPart::Sources, 0);
        std::fputs(counters, out);
        // The authentication fields are read only from version 6 of the counters on. Unlike the
        // human view, this one prints them even when the mode is off.
        if (c.Version >= 6) PrintAuthJson(out, c);
        std::fprintf(out, ",\"keepalive_ms\":%lu,\"health\":\"%s\",\"problems\":[",
                     static_cast<unsigned long>(c.KeepAliveMs), HealthName(v.health));
        for (int i = 0; i < v.health.count; ++i) {
            if (i) std::fputc(',', out);
            PrintJsonText(out, v.health.reasons[i], std::strlen(v.health.reasons[i]));
        }
        std::fputc(']', out);
    }
    // Closes the object opened at the top, with or without the counters part.
    std::fputs("}\n", out);
}

namespace {

// A fixed field as printable text, "-" when empty.
void FieldText(char* to, size_t toSize, const char* field, size_t fieldSize) {
    size_t n = 0;
    // Keeps one place for the terminator, so longer fields are cut to toSize - 1 characters.
    // toSize must be at least 1, as the terminator is written in any case.
    for (size_t i = 0; i < fieldSize && field[i] && n + 1 < toSize; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        // One for one, so a control character cannot upset the terminal or the column width.
        to[n++] = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    to[n] = '\0';
    if (n == 0) std::snprintf(to, toSize, "-");
}

}  // namespace

namespace {

// A row's label for people: "not sent link down", "filed msg".
void RowLabel(char* to, size_t size, const veltram::CounterRow& r, const char* part) {
    // Group and part may be null; each brings its separating space only when it is there, so a
    // lone name gets no stray blanks.
    std::snprintf(to, size, "%s%s%s%s%s", r.Group ? r.Group : "", r.Group ? " " : "", r.Name,
                  part ? " " : "", part ? part : "");
    for (char* p = to; *p; ++p)
        if (*p == '_') *p = ' ';
}

// Every counter of the table counted by net that the library filled, a
// line each with net A's and net B's; then the station's own.
void PrintNetCountersHuman(FILE* out, const VeltramCounters& c) {
    using veltram::CounterBy;
    // The table is walked twice: first the rows with a value for each net, under this heading,
    // then the rows with a single value. Their order in the table therefore does not matter.
    std::fprintf(out, "\n%-24s  %10s  %10s\n", "counter", "net A", "net B");
    char label[64];
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const veltram::CounterRow& r = veltram::kCounterRows[i];
        if (!veltram::CounterFilled(c, r) || (r.By != CounterBy::Net && r.By != CounterBy::NetQueue)) continue;
        // A row counted by queue as well takes four lines, one for each queue, with the queue's
        // name at the end of the label.
        int parts = r.By == CounterBy::NetQueue ? 4 : 1;
        for (int q = 0; q < parts; ++q) {
            RowLabel(label, sizeof label, r, r.By == CounterBy::NetQueue ? QueueName(q) : nullptr);
            std::fprintf(out, "%-24s  %10lu  %10lu\n", label,
                         static_cast<unsigned long>(veltram::CounterValue(c, r, q, 0)),
                         static_cast<unsigned long>(veltram::CounterValue(c, r, q, 1)));
        }
    }
    std::fputs("(each datagram read is counted once: in invalid, repeats (the copies dropped from the\n"
               " other net), not for us, the guards' wrong sender, untrusted (commands from a node not\n"
               " trusted), unanswered (requests over the answer budget), empty and over long, or\n"
               " filed, by queue, or unfiled)\n",
               out);
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const veltram::CounterRow& r = veltram::kCounterRows[i];
        if (!veltram::CounterFilled(c, r)) continue;
        if (r.By == CounterBy::Station) {
            RowLabel(label, sizeof label, r, nullptr);
            std::fprintf(out, "%-24s  %10lu\n", label, static_cast<unsigned long>(veltram::CounterValue(c, r, 0, 0)));
        } else if (r.By == CounterBy::LocalNode) {
            // The value is looked up by slot, while the label shows the node: node 5 in slot 2
            // prints as "node 5" with the value at index 2.
            for (int k = 0; k < 16; ++k) {
                if (!c.LocalNodes[k]) continue;
                char part[16];
                std::snprintf(part, sizeof part, "node %u", c.LocalNodes[k]);
                RowLabel(label, sizeof label, r, part);
                std::fprintf(out, "%-24s  %10lu\n", label,
                             static_cast<unsigned long>(veltram::CounterValue(c, r, k, 0)));
            }
        }
    }
}

}  // namespace

void PrintStatusHuman(FILE* out, const StatusView& v) {
    const VeltramCounters& c = v.counters;
    // Three cases: a running station, counters without a running station, and no counters, where
    // no station line is printed because nothing is known about it.
    if (v.haveCounters && c.Running) {
        std::fputs("station   running, nodes", out);
        // A blank before the first node and a comma before the later ones: "nodes 3, 7".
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
    // Health is shown for a running station only; the JSON view gives it whenever there are
    // counters.
    if (v.haveCounters && c.Running) {
        std::fprintf(out, "health    %s", HealthName(v.health));
        for (int i = 0; i < v.health.count; ++i)
            std::fprintf(out, "%s%s", i ? "; " : ": ", v.health.reasons[i]);
        std::fputc('\n', out);
    }
    std::fprintf(out, "users     %u\nnet type  %u\n\n", v.users, v.netType);
    std::fprintf(out, "%-3s  %-5s  %10s  %10s  %-16s  %-16s\n", "net", "link", "received", "sent",
                 "address", "net ip");
    for (int i = 0; i < 2; ++i) {
        const NetStatus& s = v.nets[i];
        char ip[24], netIp[24], link[16];
        FieldText(ip, sizeof ip, s.IpAddress, sizeof s.IpAddress);
        FieldText(netIp, sizeof netIp, s.NetIp, sizeof s.NetIp);
        // A link value that is neither up nor down is shown as its number instead of being forced
        // into one of the two words.
        if (s.LinkState == VELTRAM_LINK_UP)
            std::snprintf(link, sizeof link, "up");
        else if (s.LinkState == VELTRAM_LINK_DOWN)
            std::snprintf(link, sizeof link, "down");
        else
            std::snprintf(link, sizeof link, "%ld", static_cast<long>(s.LinkState));
        std::fprintf(out, "%-3c  %-5s  %10lu  %10lu  %-16s  %-16s\n", 'A' + i, link,
                     static_cast<unsigned long>(s.RecvCount), static_cast<unsigned long>(s.SendCount),
                     ip, netIp);
    }
    if (v.haveCounters) {
        std::fprintf(out, "\n%-3s  %-11s  %-24s  %-16s  %-16s\n", "net", "socket", "interface", "mask",
                     "broadcast");
        for (int i = 0; i < 2; ++i) {
            // Each cell starts as a dash and is replaced only when its value is known, so the
            // columns never go blank.
            char iface[96] = "-", mask[20] = "-", broadcast[20] = "-";
            if (v.haveInterface[i]) {
                const InterfaceInfo& f = v.interfaces[i];
                // Down is tested before the carrier, so an interface with both at 0 reads
                // "(down)". Values other than 0 add no remark.
                std::snprintf(iface, sizeof iface, "%s%s%s", f.name,
                              f.up == 0 ? " (down)" : f.carrier == 0 ? " (no carrier)" : "", "");
            }
            if (c.NetState[i] == VELTRAM_NET_USABLE) {
                const uint8_t* m = c.NetMask[i];
                const uint8_t* b = c.Broadcast[i];
                std::snprintf(mask, sizeof mask, "%u.%u.%u.%u", m[0], m[1], m[2], m[3]);
                std::snprintf(broadcast, sizeof broadcast, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            }
            std::fprintf(out, "%-3c  %-11s  %-24s  %-16s  %-16s\n", 'A' + i, NetStateName(c.NetState[i]),
                         iface, mask, broadcast);
        }
        PrintNetCountersHuman(out, c);
        // With authentication off the table is left out entirely, to spare people a block about
        // something not in use.
        if (c.Version >= 6 && c.AuthMode != VELTRAM_AUTH_OFF) PrintAuthTable(out, c);
    }
    std::fprintf(out, "\nqueue  tail / size%s\n", v.haveCounters ? "      entries written" : "");
    for (int q = 0; q < 4; ++q) {
        char ts[24];
        // Joined first so that the pair can be padded as one column. Two 32-bit numbers need at
        // most 10 + 3 + 10 characters, which with the terminator just fill the 24 bytes.
        std::snprintf(ts, sizeof ts, "%5u / %u", v.tails[q], v.sizes[q]);
        if (v.haveCounters)
            std::fprintf(out, "%-5s  %-15s  %10lu\n", QueueName(q), ts,
                         static_cast<unsigned long>(c.Entries[q]));
        else
            std::fprintf(out, "%-5s  %s\n", QueueName(q), ts);
    }
    // The old adapter fields (an ISA card's), last: nothing here uses them.
    std::fprintf(out, "\n%-3s  %-12s  %4s  %6s\n", "net", "driver", "irq", "ioaddr");
    for (int i = 0; i < 2; ++i) {
        const NetStatus& s = v.nets[i];
        char driver[34];
        FieldText(driver, sizeof driver, s.DriverName, sizeof s.DriverName);
        std::fprintf(out, "%-3c  %-12s  %4ld  %6ld\n", 'A' + i, driver, static_cast<long>(s.Irq),
                     static_cast<long>(s.IoAddr));
    }
    std::fputs("(the old adapter settings the records carry, for the applications that read them)\n",
               out);
}
