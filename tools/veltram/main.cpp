// veltram: runs and inspects this computer's network service through the
// library's ten exports, loaded at run time as any application loads them.
//
// Every command is one row below: its synopsis, what it does, its options
// and its function. The overview, each command's --help and the usage shown
// for a wrong line are all printed from these rows.
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "commands.h"
#include "host.h"

namespace {

const Command kCommands[] = {
    {"station",
     "--node N [--node M ...] [--mode 1] [--for SECONDS] [--json]",
     "Runs this computer's service in the foreground: CreateBrdThread(N, mode) for the\n"
     "first node, CreateBrdThread(M, 0) for each further one, then prints 'ready' and\n"
     "runs until Ctrl-C, a termination request or SECONDS have passed; then\n"
     "DeleteBrdThread(N). Exits 1 at once when the first CreateBrdThread returns 0.\n",
     {{"node", "N", 16, "node number to host (the first one starts the service)"},
      {"mode", "1", 0, "RTDB receive mode: also queue types 1, 2, 257, 258 and alarms"},
      {"for", "S", 0, "stop after S seconds"},
      {"json", nullptr, 0, "{\"event\":\"ready\",\"result\":R} instead of 'ready'"}},
     RunStation},
    {"send",
     "--source S [--dest all|D] --type T [--param1 P] [--param2 Q]\n"
     "[--hex HEX | --text TEXT] [--count C] [--interval MS] [--counter]",
     "Calls SendDataPacket C times. Exits 0 when every call returned 1.\n",
     {{"source", "S", 0, "source node (0..127)"},
      {"dest", "D", 0, "destination node, or 'all' (the default, 0xFFFF)"},
      {"type", "T", 0, "packet type"},
      {"param1", "P", 0, "Param1 word (default 0)"},
      {"param2", "Q", 0, "Param2 word (default 0)"},
      {"hex", "HEX", 0, "payload as hex digits, two a byte"},
      {"text", "TEXT", 0, "payload as text followed by a zero byte"},
      {"count", "C", 0, "number of calls (default 1)"},
      {"interval", "MS", 0, "milliseconds between calls (default 0)"},
      {"counter", nullptr, 0,
       "number the packets from 0: payload bytes 0..3 hold the number\n"
       "(little-endian); with --text it is appended to the text"}},
     RunSend},
    {"watch",
     "rtdb|alarm|ptp|msg [--from-start] [--count C] [--timeout SECONDS] [--json]",
     "Prints every new entry of a queue, keeping its own read position in the ring.\n"
     "Exits 0 after C entries, 1 when the timeout passes first.\n",
     {{"from-start", nullptr, 0, "begin at entry 0 instead of the current tail"},
      {"count", "C", 0, "stop after C entries"},
      {"timeout", "S", 0, "give up after S seconds"},
      {"json", nullptr, 0, "one JSON object per entry"}},
     RunWatch},
    {"status",
     "[--json]",
     "Prints the number of processes using the library, the net type and the status of\n"
     "net A and net B: link, received and sent counts, addresses, driver; and, without\n"
     "--json, each queue's tail and size.\n",
     {{"json", nullptr, 0, nullptr}},
     RunStatus},
    {"nettype",
     "[VALUE [--station N]] [--json]",
     "Without VALUE prints the net type. With VALUE calls SetNetType(VALUE, N), N being 0\n"
     "(this computer, the default) or the node of a remote station, and prints the result.\n"
     "  0 or 1     switch the wire encoding until the next start\n"
     "  2 or 3     switch to 0 or 1 and store it in the configuration\n",
     {{"station", "N", 0, nullptr}, {"json", nullptr, 0, nullptr}},
     RunNettype},
};

const int kCommandCount = sizeof kCommands / sizeof kCommands[0];

}  // namespace

int main(int argc, char** argv) {
    UseBinaryStdout();
    if (argc < 2) {
        PrintOverview(stderr, kCommands, kCommandCount);
        return kBadUsage;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
        std::strcmp(name, "help") == 0) {
        PrintOverview(stdout, kCommands, kCommandCount);
        return kDone;
    }
    for (const Command& command : kCommands)
        if (std::strcmp(name, command.name) == 0) return RunCommand(command, argc, argv, 2);
    std::fprintf(stderr, "veltram: unknown command '%s'\n\n", name);
    PrintOverview(stderr, kCommands, kCommandCount);
    return kBadUsage;
}
