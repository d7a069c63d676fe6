// Writes the Python package's veltram/_tables.py from veltram.h and the
// core's tables: the version, the reasons, the queue names, the net-state
// words, the heard window, the counters record's size, fields and counter
// table, and what the entry decoder knows of the types. The package reads
// them from there, since python3-veltram does not depend on the -dev
// package; the build writes the file and a test compares it with the copy
// in the source tree.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "netservice/counter_table.h"
#include "protocol/entry_decode.h"
#include "protocol/packet_format.h"
#include "veltram.h"

namespace {

using namespace veltram;

void Str(FILE* f, const char* s) {
    if (!s) {
        std::fputs("None", f);
        return;
    }
    std::fputc('"', f);
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') std::fputc('\\', f);
        std::fputc(*s, f);
    }
    std::fputc('"', f);
}

const char* ByName(CounterBy by) {
    switch (by) {
        case CounterBy::Station: return "station";
        case CounterBy::Queue: return "queue";
        case CounterBy::LocalNode: return "local_node";
        case CounterBy::Net: return "net";
        case CounterBy::NetQueue: return "net_queue";
        case CounterBy::SourceNet: return "source_net";
    }
    return "?";
}

// The types of the type table whose row `pick` takes.
template <typename Pick>
void Types(FILE* f, const char* name, Pick pick) {
    std::fprintf(f, "%s = frozenset({", name);
    const char* sep = "";
    for (unsigned t = 0; t <= 0xFFFF; ++t) {
        if (pick(PacketTypeProps(static_cast<uint16_t>(t)))) {
            std::fprintf(f, "%s%u", sep, t);
            sep = ", ";
        }
    }
    std::fputs("})\n", f);
}

void Forms(FILE* f, Compaction c, const char* name) {
    CompactionSizes s = CompactionSize(c);
    std::fprintf(f, "    \"%s\": (%u, %u),\n", name, s.Full, s.Wire);
}

// The record's top-level fields, for the package's ctypes record to be
// checked against.
#define FIELD(name) {#name, offsetof(VeltramCounters, name), sizeof(VeltramCounters::name)},
struct Field {
    const char* Name;
    size_t Offset, Size;
};
const Field kFields[] = {
    FIELD(Size) FIELD(Version) FIELD(Running) FIELD(UpSeconds) FIELD(NetState) FIELD(LocalNodes)
    FIELD(BasePort) FIELD(SingleComputer) FIELD(RtdbReceiveMode) FIELD(IsVmbNode) FIELD(Entries)
    FIELD(Nets) FIELD(Sources) FIELD(NotSentLinkDown) FIELD(NotSentSocket) FIELD(ForeignUse)
    FIELD(ForeignAgeMs) FIELD(KeepAlivesSent) FIELD(KeepAliveMs) FIELD(NetMask) FIELD(Broadcast)
    FIELD(Ticks) FIELD(Guards) FIELD(TrustedSet) FIELD(Reserved) FIELD(TrustedSources) FIELD(Bindings)
};
#undef FIELD

void Write(FILE* f) {
    std::fputs("\"\"\"Generated from veltram.h and the library's tables by python/tables: do not edit.\"\"\"\n"
               "# flake8: noqa\n\n", f);
    std::fputs("VERSION = ", f);
    Str(f, VELTRAM_VERSION_STRING);
    std::fputs("\n\n# GetLastReason's codes: code -> (name, text).\nREASONS = {\n", f);
#define ROW(name, code, text)                     \
    std::fprintf(f, "    %d: (", code);          \
    Str(f, #name);                                \
    std::fputs(", ", f);                          \
    Str(f, text);                                 \
    std::fputs("),\n", f);
    VELTRAM_REASON_LIST(ROW)
#undef ROW
    std::fputs("}\n", f);
// VELTRAM_E_NODE as E_NODE: the names without the header's prefix.
#define ROW(name, code, text) std::fprintf(f, "%s = %d\n", &#name[sizeof "VELTRAM_" - 1], code);
    VELTRAM_REASON_LIST(ROW)
#undef ROW

    std::fputs("\n# Queue names by queue id.\nQUEUES = (", f);
#define ROW(name, id, text)          \
    std::fputs(id ? ", " : "", f);   \
    Str(f, text);
    VELTRAM_QUEUE_LIST(ROW)
#undef ROW
    std::fputs(")\n\n# The words of the net states.\nNET_STATES = {\n", f);
#define ROW(name, value, word)            \
    std::fprintf(f, "    %d: ", value);   \
    Str(f, word);                         \
    std::fputs(",\n", f);
    VELTRAM_NET_STATE_LIST(ROW)
#undef ROW
    std::fprintf(f, "}\nHEARD_WITHIN_MS = %d\nNEVER_HEARD = %d\n", kHeardWithinMs, VELTRAM_NEVER_HEARD);

    std::fprintf(f, "\n# The counters record.\nCOUNTERS_VERSION = %d\nCOUNTERS_SIZE = %u\n",
                 VELTRAM_COUNTERS_VERSION, static_cast<unsigned>(sizeof(VeltramCounters)));
    std::fputs("# field -> (offset, size)\nCOUNTERS_FIELDS = {\n", f);
    for (const Field& x : kFields)
        std::fprintf(f, "    \"%s\": (%u, %u),\n", x.Name, static_cast<unsigned>(x.Offset),
                     static_cast<unsigned>(x.Size));
    std::fputs("}\n# What a counter is counted by -> (values, whether by net as well).\nCOUNTED_BY = {\n", f);
    for (CounterBy by : {CounterBy::Station, CounterBy::Queue, CounterBy::LocalNode, CounterBy::Net,
                         CounterBy::NetQueue, CounterBy::SourceNet}) {
        CounterRow r = {};
        r.By = by;
        std::fprintf(f, "    \"%s\": (%d, %s),\n", ByName(by), CounterIndexes(r), CounterByNet(r) ? "True" : "False");
    }
    std::fputs("}\n# Every counter: (name, group, metric, reason, by, offset, net_stride, stride, "
               "version, help).\nCOUNTERS = (\n", f);
    for (int i = 0; i < kCounterRowCount; ++i) {
        const CounterRow& r = kCounterRows[i];
        std::fputs("    (", f);
        Str(f, r.Name);
        std::fputs(", ", f);
        Str(f, r.Group);
        std::fputs(", ", f);
        Str(f, r.Metric);
        std::fputs(", ", f);
        Str(f, r.Reason);
        std::fprintf(f, ", \"%s\", %u, %u, %u, %u,\n     ", ByName(r.By), r.Offset, r.NetStride, r.Stride,
                     r.Version);
        Str(f, r.Help);
        std::fputs("),\n", f);
    }
    std::fputs(")\n\n# What the entry decoder knows of the types.\n", f);
    Types(f, "WIDE_TYPES", [](const PacketTypeInfo& p) {
        return p.Compact == Compaction::RtdbWide && p.Route == BroadcastRoute::Rtdb;
    });
    Types(f, "NARROW_TYPES", [](const PacketTypeInfo& p) {
        return p.Compact == Compaction::RtdbNarrow && p.Route == BroadcastRoute::Rtdb;
    });
    Types(f, "ALARM_WIDE_TYPES", [](const PacketTypeInfo& p) { return p.Compact == Compaction::AlarmWide; });
    Types(f, "ALARM_NARROW_TYPES", [](const PacketTypeInfo& p) { return p.Compact == Compaction::AlarmNarrow; });
    // Sent to BasePort + net + 2 (nets C and D).
    Types(f, "HIGHER_PORT_TYPES", [](const PacketTypeInfo& p) { return p.PortPlus2; });
    std::fputs("# form -> (full size, net type 1 size) of its records or items\nFORM_SIZES = {\n", f);
    Forms(f, Compaction::RtdbWide, "rtdb_wide");
    Forms(f, Compaction::RtdbNarrow, "rtdb_narrow");
    Forms(f, Compaction::AlarmWide, "alarm_wide");
    Forms(f, Compaction::AlarmNarrow, "alarm_narrow");
    std::fputs("}\n", f);
    std::fprintf(f, "TIME_ANSWER_TYPE = %u\n", kTypeTimeAnswer);
    std::fprintf(f, "ALARM_RECORD_SIZE = %d\n", VELTRAM_ALARM_RECORD_SIZE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltram_python_tables OUT.py\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    Write(f);
    return std::fclose(f) == 0 ? 0 : 1;
}
