// veltram: runs and inspects this computer's network service through the
// library's ten exports, loaded at run time as any application loads them.
//
// Exit status: 0 the command did what was asked, 1 it did not (the reason
// on standard error), 2 the command line was wrong.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "show.h"

namespace {

const int kDone = 0;
const int kFailed = 1;
const int kBadUsage = 2;

const char kOverview[] =
    "usage: veltram <command> [options]\n"
    "\n"
    "  station  --node N [--node M ...] [--mode 1] [--for SECONDS] [--json]\n"
    "  send     --source S [--dest all|D] --type T [--param1 P] [--param2 Q]\n"
    "           [--hex HEX | --text TEXT] [--count C] [--interval MS] [--counter]\n"
    "  watch    rtdb|alarm|ptp|msg [--from-start] [--count C] [--timeout SECONDS] [--json]\n"
    "  status   [--json]\n"
    "  nettype  [VALUE [--station N]] [--json]\n"
    "\n"
    "'veltram <command> --help' describes a command.\n";

const char kStationHelp[] =
    "usage: veltram station --node N [--node M ...] [--mode 1] [--for SECONDS] [--json]\n"
    "\n"
    "Runs this computer's service in the foreground: CreateBrdThread(N, mode) for the\n"
    "first node, CreateBrdThread(M, 0) for each further one, then prints 'ready' and\n"
    "runs until Ctrl-C, a termination request or SECONDS have passed; then\n"
    "DeleteBrdThread(N). Exits 1 at once when the first CreateBrdThread returns 0.\n"
    "\n"
    "  --node N      node number to host (the first one starts the service)\n"
    "  --mode 1      RTDB receive mode: also queue types 1, 2, 257, 258 and alarms\n"
    "  --for S       stop after S seconds\n"
    "  --json        {\"event\":\"ready\",\"result\":R} instead of 'ready'\n";

const char kSendHelp[] =
    "usage: veltram send --source S [--dest all|D] --type T [--param1 P] [--param2 Q]\n"
    "                    [--hex HEX | --text TEXT] [--count C] [--interval MS] [--counter]\n"
    "\n"
    "Calls SendDataPacket C times. Exits 0 when every call returned 1.\n"
    "\n"
    "  --source S    source node (0..127)\n"
    "  --dest D      destination node, or 'all' (the default, 0xFFFF)\n"
    "  --type T      packet type\n"
    "  --param1 P    Param1 word (default 0)\n"
    "  --param2 Q    Param2 word (default 0)\n"
    "  --hex HEX     payload as hex digits, two a byte\n"
    "  --text TEXT   payload as text followed by a zero byte\n"
    "  --count C     number of calls (default 1)\n"
    "  --interval MS milliseconds between calls (default 0)\n"
    "  --counter     number the packets from 0: payload bytes 0..3 hold the number\n"
    "                (little-endian); with --text it is appended to the text\n";

const char kWatchHelp[] =
    "usage: veltram watch rtdb|alarm|ptp|msg [--from-start] [--count C] [--timeout SECONDS]\n"
    "                     [--json]\n"
    "\n"
    "Prints every new entry of a queue, keeping its own read position in the ring.\n"
    "Exits 0 after C entries, 1 when the timeout passes first.\n"
    "\n"
    "  --from-start  begin at entry 0 instead of the current tail\n"
    "  --count C     stop after C entries\n"
    "  --timeout S   give up after S seconds\n"
    "  --json        one JSON object per entry\n";

const char kStatusHelp[] =
    "usage: veltram status [--json]\n"
    "\n"
    "Prints the number of processes using the library, the net type and the status of\n"
    "net A and net B: link, received and sent counts, addresses, driver; and, without\n"
    "--json, each queue's tail and size.\n";

const char kNettypeHelp[] =
    "usage: veltram nettype [VALUE [--station N]] [--json]\n"
    "\n"
    "Without VALUE prints the net type. With VALUE calls SetNetType(VALUE, N), N being 0\n"
    "(this computer, the default) or the node of a remote station, and prints the result.\n"
    "  0 or 1     switch the wire encoding until the next start\n"
    "  2 or 3     switch to 0 or 1 and store it in the configuration\n";

// Command-line options of one command, in the order given.
struct OptionDef {
    const char* name;  // without the leading "--"
    bool takesValue;
};

const int kMaxNodes = 16;
const int kMaxPositional = 4;

struct Parsed {
    const char* value[16];  // last value (or "" for flags) by definition index, null when absent
    const char* nodes[kMaxNodes];
    int nodeCount;
    const char* positional[kMaxPositional];
    int positionalCount;
    bool help;
};

// A wrong command line gets the problem and the synopsis: the help text up
// to its first blank line.
int Usage(const char* command, const char* help, const char* problem) {
    const char* end = std::strstr(help, "\n\n");
    int synopsis = end ? static_cast<int>(end - help) + 1 : static_cast<int>(std::strlen(help));
    std::fprintf(stderr, "veltram %s: %s\n%.*s(veltram %s --help tells more)\n", command, problem,
                 synopsis, help, command);
    return kBadUsage;
}

// Parses argv[first..]; "--name value" and "--name=value" both work.
// Returns false with a message in `problem` when the line is wrong.
bool ParseOptions(int argc, char** argv, int first, const OptionDef* defs, int defCount,
                  Parsed* out, char* problem, size_t problemSize) {
    std::memset(out, 0, sizeof *out);
    for (int i = first; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out->help = true;
            continue;
        }
        if (std::strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
            if (out->positionalCount == kMaxPositional) {
                std::snprintf(problem, problemSize, "unexpected argument '%s'", arg);
                return false;
            }
            out->positional[out->positionalCount++] = arg;
            continue;
        }
        const char* name = arg + 2;
        const char* eq = std::strchr(name, '=');
        size_t nameLen = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
        int found = -1;
        for (int s = 0; s < defCount; ++s)
            if (std::strlen(defs[s].name) == nameLen &&
                std::strncmp(defs[s].name, name, nameLen) == 0)
                found = s;
        if (found < 0) {
            std::snprintf(problem, problemSize, "unknown option '%s'", arg);
            return false;
        }
        const char* value = "";
        if (defs[found].takesValue) {
            if (eq) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                std::snprintf(problem, problemSize, "option --%s needs a value", defs[found].name);
                return false;
            }
        } else if (eq) {
            std::snprintf(problem, problemSize, "option --%s takes no value", defs[found].name);
            return false;
        }
        if (std::strcmp(defs[found].name, "node") == 0) {
            if (out->nodeCount == kMaxNodes) {
                std::snprintf(problem, problemSize, "at most %d nodes", kMaxNodes);
                return false;
            }
            out->nodes[out->nodeCount++] = value;
        }
        out->value[found] = value;
    }
    return true;
}

// Decimal digits only, at most `max`.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value) {
    if (!text || !*text) return false;
    unsigned long v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*c - '0');
        if (v > max) return false;
    }
    *value = v;
    return true;
}

bool ParseU16(const char* text, uint16_t* value) {
    unsigned long v;
    if (!ParseUnsigned(text, 65535, &v)) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

// Seconds as decimal, with an optional fraction, to milliseconds.
bool ParseSeconds(const char* text, uint64_t* ms) {
    if (!text || !*text) return false;
    uint64_t whole = 0, frac = 0, scale = 1000;
    const char* c = text;
    for (; *c && *c != '.'; ++c) {
        if (*c < '0' || *c > '9') return false;
        whole = whole * 10 + static_cast<uint64_t>(*c - '0');
        if (whole > 100000000) return false;
    }
    if (*c == '.') {
        ++c;
        if (!*c) return false;
        for (; *c; ++c) {
            if (*c < '0' || *c > '9') return false;
            if (scale > 1) {
                scale /= 10;
                frac += static_cast<uint64_t>(*c - '0') * scale;
            }
        }
    }
    *ms = whole * 1000 + frac;
    return true;
}

bool Load(VeltramApi* api) {
    char why[600];
    if (LoadVeltram(api, why, sizeof why)) return true;
    std::fprintf(stderr, "veltram: %s\n", why);
    return false;
}

// Reads a command's line against its option table: kGoOn when the command
// is to run, else the exit status (a usage error, or --help printed).
constexpr int kGoOn = -1;

template <int N>
int ReadCommandLine(int argc, char** argv, const char* command, const char* help,
                    const OptionDef (&defs)[N], Parsed* p) {
    char problem[200];
    if (!ParseOptions(argc, argv, 2, defs, N, p, problem, sizeof problem))
        return Usage(command, help, problem);
    if (p->help) {
        std::fputs(help, stdout);
        return kDone;
    }
    return kGoOn;
}

// ---- station ----

int Station(int argc, char** argv) {
    enum { kNode, kMode, kFor, kJson };
    static const OptionDef defs[] = {{"node", true}, {"mode", true}, {"for", true},
                                       {"json", false}};
    Parsed p;
    int status = ReadCommandLine(argc, argv, "station", kStationHelp, defs, &p);
    if (status != kGoOn) return status;
    if (p.positionalCount > 0) return Usage("station", kStationHelp, "unexpected argument");
    if (p.nodeCount == 0) return Usage("station", kStationHelp, "--node is required");
    uint16_t nodes[kMaxNodes];
    for (int i = 0; i < p.nodeCount; ++i)
        if (!ParseU16(p.nodes[i], &nodes[i]))
            return Usage("station", kStationHelp, "a node is a decimal number");
    uint16_t mode = 0;
    if (p.value[kMode] && !ParseU16(p.value[kMode], &mode))
        return Usage("station", kStationHelp, "--mode is a decimal number");
    uint64_t forMs = 0;
    if (p.value[kFor] && !ParseSeconds(p.value[kFor], &forMs))
        return Usage("station", kStationHelp, "--for takes seconds");
    bool json = p.value[kJson] != nullptr;

    VeltramApi api;
    if (!Load(&api)) return kFailed;
    InstallStopHandler();
    uint64_t start = NowMs();

    uint16_t result = api.CreateBrdThread(nodes[0], mode);
    if (result == 0) {
        if (json) std::printf("{\"event\":\"ready\",\"result\":0}\n");
        std::fflush(stdout);
        std::fprintf(stderr, "veltram station: CreateBrdThread(%u, %u) returned 0: not started\n",
                     nodes[0], mode);
        return kFailed;
    }
    for (int i = 1; i < p.nodeCount; ++i)
        if (api.CreateBrdThread(nodes[i], 0) != 1)
            std::fprintf(stderr, "veltram station: node %u was not registered\n", nodes[i]);
    if (json)
        std::printf("{\"event\":\"ready\",\"result\":%u}\n", result);
    else
        std::printf("ready\n");
    std::fflush(stdout);

    while (!StopRequested() && (forMs == 0 || NowMs() - start < forMs)) SleepMs(20);

    uint16_t stopped = api.DeleteBrdThread(nodes[0]);
    if (json)
        std::printf("{\"event\":\"stopped\",\"result\":%u}\n", stopped);
    else
        std::printf("stopped\n");
    std::fflush(stdout);
    StopHandled();
    return kDone;
}

// ---- send ----

bool ParseHex(const char* text, uint8_t* out, size_t room, size_t* length) {
    size_t n = std::strlen(text);
    if (n % 2 != 0 || n / 2 > room) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
    }
    *length = n / 2;
    return true;
}

// Room for any payload a caller might try; the library refuses what is
// longer than a packet can carry.
const size_t kPayloadRoom = 1024;

int Send(int argc, char** argv) {
    enum { kSource, kDest, kType, kParam1, kParam2, kHex, kText, kCount, kInterval, kCounter };
    static const OptionDef defs[] = {{"source", true}, {"dest", true},   {"type", true},
                                       {"param1", true}, {"param2", true}, {"hex", true},
                                       {"text", true},   {"count", true},  {"interval", true},
                                       {"counter", false}};
    Parsed p;
    int status = ReadCommandLine(argc, argv, "send", kSendHelp, defs, &p);
    if (status != kGoOn) return status;
    if (p.positionalCount > 0) return Usage("send", kSendHelp, "unexpected argument");
    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    info.DestNode = VELTRAM_BROADCAST;
    if (!p.value[kSource]) return Usage("send", kSendHelp, "--source is required");
    if (!p.value[kType]) return Usage("send", kSendHelp, "--type is required");
    if (!ParseU16(p.value[kSource], &info.SourceNode))
        return Usage("send", kSendHelp, "--source is a decimal node number");
    if (!ParseU16(p.value[kType], &info.PacketType))
        return Usage("send", kSendHelp, "--type is a decimal number (0..65535)");
    if (p.value[kDest] && std::strcmp(p.value[kDest], "all") != 0 &&
        !ParseU16(p.value[kDest], &info.DestNode))
        return Usage("send", kSendHelp, "--dest is 'all' or a decimal node number");
    if (p.value[kParam1] && !ParseU16(p.value[kParam1], &info.Param1))
        return Usage("send", kSendHelp, "--param1 is a decimal number (0..65535)");
    if (p.value[kParam2] && !ParseU16(p.value[kParam2], &info.Param2))
        return Usage("send", kSendHelp, "--param2 is a decimal number (0..65535)");
    if (p.value[kHex] && p.value[kText])
        return Usage("send", kSendHelp, "give --hex or --text, not both");
    unsigned long count = 1, interval = 0;
    if (p.value[kCount] && (!ParseUnsigned(p.value[kCount], 100000000, &count) || count == 0))
        return Usage("send", kSendHelp, "--count is a number of calls, 1 or more");
    if (p.value[kInterval] && !ParseUnsigned(p.value[kInterval], 3600000, &interval))
        return Usage("send", kSendHelp, "--interval is in milliseconds");
    bool counter = p.value[kCounter] != nullptr;

    static uint8_t payload[kPayloadRoom + 16];
    size_t length = 0, textLength = 0;
    if (p.value[kHex]) {
        if (!ParseHex(p.value[kHex], payload, kPayloadRoom, &length))
            return Usage("send", kSendHelp, "--hex takes pairs of hex digits");
    } else if (p.value[kText]) {
        textLength = std::strlen(p.value[kText]);
        // Room for a counter of up to ten digits behind the text.
        if (textLength + 12 > kPayloadRoom) return Usage("send", kSendHelp, "--text is too long");
        std::memcpy(payload, p.value[kText], textLength + 1);
        length = textLength + 1;
    }

    VeltramApi api;
    if (!Load(&api)) return kFailed;
    InstallStopHandler();

    unsigned long refused = 0, calls = 0;
    for (unsigned long k = 0; k < count && !StopRequested(); ++k) {
        if (counter && p.value[kText]) {
            int n = std::snprintf(reinterpret_cast<char*>(payload) + textLength, 13, "%s%lu",
                                  textLength ? " " : "", k);
            length = textLength + static_cast<size_t>(n) + 1;
        } else if (counter) {
            if (length < 4) {
                std::memset(payload + length, 0, 4 - length);
                length = 4;
            }
            payload[0] = static_cast<uint8_t>(k);
            payload[1] = static_cast<uint8_t>(k >> 8);
            payload[2] = static_cast<uint8_t>(k >> 16);
            payload[3] = static_cast<uint8_t>(k >> 24);
        }
        // Net type 1 writes the compacted length back: every call starts afresh.
        PacketInfo each = info;
        each.DataLength = static_cast<uint16_t>(length);
        if (api.SendDataPacket(&each, payload) != 1) ++refused;
        ++calls;
        if (interval && k + 1 < count) SleepMs(static_cast<unsigned>(interval));
    }
    if (calls < count) {
        std::fprintf(stderr, "veltram send: interrupted after %lu of %lu calls (%lu refused)\n",
                     calls, count, refused);
        return kFailed;
    }
    if (refused) {
        std::fprintf(stderr, "veltram send: SendDataPacket refused %lu of %lu packets\n", refused,
                     count);
        return kFailed;
    }
    std::printf("sent %lu packet%s of type %u, %u bytes, from %u to ", count,
                count == 1 ? "" : "s", info.PacketType, static_cast<unsigned>(length),
                info.SourceNode);
    if (info.DestNode == VELTRAM_BROADCAST)
        std::printf("all\n");
    else
        std::printf("%u\n", info.DestNode);
    return kDone;
}

// ---- watch ----

int Watch(int argc, char** argv) {
    enum { kFromStart, kCount, kTimeout, kJson };
    static const OptionDef defs[] = {{"from-start", false}, {"count", true}, {"timeout", true},
                                       {"json", false}};
    Parsed p;
    int status = ReadCommandLine(argc, argv, "watch", kWatchHelp, defs, &p);
    if (status != kGoOn) return status;
    if (p.positionalCount != 1)
        return Usage("watch", kWatchHelp, "name one queue: rtdb, alarm, ptp or msg");
    int queue = QueueByName(p.positional[0]);
    if (queue < 0) return Usage("watch", kWatchHelp, "the queue is rtdb, alarm, ptp or msg");
    unsigned long count = 0;
    if (p.value[kCount] && (!ParseUnsigned(p.value[kCount], 100000000, &count) || count == 0))
        return Usage("watch", kWatchHelp, "--count is a number of entries, 1 or more");
    uint64_t timeoutMs = 0;
    bool timed = p.value[kTimeout] != nullptr;
    if (timed && !ParseSeconds(p.value[kTimeout], &timeoutMs))
        return Usage("watch", kWatchHelp, "--timeout takes seconds");
    bool json = p.value[kJson] != nullptr;

    VeltramApi api;
    if (!Load(&api)) return kFailed;
    InstallStopHandler();
    uint64_t start = NowMs();

    uint16_t q = static_cast<uint16_t>(queue);
    unsigned size = api.GetQueueSize(q);
    if (size == 0) {
        std::fprintf(stderr, "veltram watch: the %s queue has no memory in this process\n",
                     QueueName(queue));
        return kFailed;
    }
    if (size == 1)
        std::fprintf(stderr,
                     "veltram watch: the %s queue holds one entry, so its tail never moves and "
                     "new entries cannot be told apart (alarms need Node_Type VMB)\n",
                     QueueName(queue));
    unsigned pos = p.value[kFromStart] ? 0 : api.GetQueueTail(q) % size;
    // Says when the reader is in place, so a script knows it may send now.
    std::fprintf(stderr, "veltram watch: %s queue from entry %u of %u\n", QueueName(queue), pos,
                 size);

    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    unsigned long got = 0;
    for (;;) {
        unsigned tail = api.GetQueueTail(q) % size;
        while (pos != tail && (count == 0 || got < count)) {
            PacketInfo info;
            std::memset(&info, 0, sizeof info);
            std::memset(data, 0, sizeof data);
            if (api.GetQueueData(q, static_cast<uint16_t>(pos), &info, data) != 1) {
                std::fprintf(stderr, "veltram watch: entry %u of the %s queue could not be read\n",
                             pos, QueueName(queue));
            } else if (queue == VELTRAM_QUEUE_ALARM) {
                if (json)
                    PrintAlarmJson(stdout, pos, data);
                else
                    PrintAlarmHuman(stdout, pos, data);
            } else {
                if (json)
                    PrintEntryJson(stdout, queue, pos, info, data);
                else
                    PrintEntryHuman(stdout, queue, pos, info, data);
            }
            ++got;
            pos = pos + 1 < size ? pos + 1 : 0;
        }
        std::fflush(stdout);
        if (count && got >= count) return kDone;
        if (StopRequested()) return count ? kFailed : kDone;
        if (timed && NowMs() - start >= timeoutMs) {
            std::fprintf(stderr, "veltram watch: timed out after %lu entr%s\n", got,
                         got == 1 ? "y" : "ies");
            return kFailed;
        }
        SleepMs(2);
    }
}

// ---- status ----

int Status(int argc, char** argv) {
    static const OptionDef defs[] = {{"json", false}};
    Parsed p;
    int status = ReadCommandLine(argc, argv, "status", kStatusHelp, defs, &p);
    if (status != kGoOn) return status;
    if (p.positionalCount > 0) return Usage("status", kStatusHelp, "unexpected argument");
    VeltramApi api;
    if (!Load(&api)) return kFailed;
    unsigned users = api.GetUserNumber();
    unsigned netType = api.GetNetType(0);
    NetStatus nets[2];
    std::memset(nets, 0, sizeof nets);
    for (uint16_t n = 0; n < 2; ++n)
        if (api.GetNetStatus(n, &nets[n]) != 1) {
            std::fprintf(stderr, "veltram status: GetNetStatus(%u) returned 0\n", n);
            return kFailed;
        }
    if (p.value[0]) {
        PrintStatusJson(stdout, users, netType, nets);
    } else {
        unsigned tails[4], sizes[4];
        for (uint16_t q = 0; q < 4; ++q) {
            sizes[q] = api.GetQueueSize(q);
            tails[q] = api.GetQueueTail(q);
        }
        PrintStatusHuman(stdout, users, netType, nets, tails, sizes);
    }
    return kDone;
}

// ---- nettype ----

int Nettype(int argc, char** argv) {
    enum { kStation, kJson };
    static const OptionDef defs[] = {{"station", true}, {"json", false}};
    Parsed p;
    int status = ReadCommandLine(argc, argv, "nettype", kNettypeHelp, defs, &p);
    if (status != kGoOn) return status;
    if (p.positionalCount > 1) return Usage("nettype", kNettypeHelp, "one VALUE at most");
    bool json = p.value[kJson] != nullptr;
    uint16_t value = 0, station = 0;
    bool set = p.positionalCount == 1;
    if (set && !ParseU16(p.positional[0], &value))
        return Usage("nettype", kNettypeHelp, "VALUE is a decimal number");
    if (p.value[kStation] && !set) return Usage("nettype", kNettypeHelp, "--station needs a VALUE");
    if (p.value[kStation] && !ParseU16(p.value[kStation], &station))
        return Usage("nettype", kNettypeHelp, "--station is a decimal node number");

    VeltramApi api;
    if (!Load(&api)) return kFailed;
    if (!set) {
        unsigned t = api.GetNetType(0);
        if (json)
            std::printf("{\"nettype\":%u}\n", t);
        else
            std::printf("net type  %u\n", t);
        return kDone;
    }
    unsigned r = api.SetNetType(value, station);
    if (json)
        std::printf("{\"value\":%u,\"station\":%u,\"result\":%u}\n", value, station, r);
    // Here 0 means done; towards a remote station 1 means sent.
    bool done = station == 0 ? r == 0 : r == 1;
    if (!json) {
        if (station == 0 && done)
            std::printf("result %u: net type is now %u%s\n", r, api.GetNetType(0),
                        value >= 2 ? " (stored in the configuration)" : "");
        else if (done)
            std::printf("result %u: net type %u sent to node %u\n", r, value, station);
        else
            std::printf("result %u\n", r);
    }
    if (!done)
        std::fprintf(stderr, "veltram nettype: SetNetType(%u, %u) refused (result %u)\n", value,
                     station, r);
    return done ? kDone : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    UseBinaryStdout();
    if (argc < 2) {
        std::fputs(kOverview, stderr);
        return kBadUsage;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(kOverview, stdout);
        return kDone;
    }
    if (std::strcmp(command, "station") == 0) return Station(argc, argv);
    if (std::strcmp(command, "send") == 0) return Send(argc, argv);
    if (std::strcmp(command, "watch") == 0) return Watch(argc, argv);
    if (std::strcmp(command, "status") == 0) return Status(argc, argv);
    if (std::strcmp(command, "nettype") == 0) return Nettype(argc, argv);
    std::fprintf(stderr, "veltram: unknown command '%s'\n\n%s", command, kOverview);
    return kBadUsage;
}
