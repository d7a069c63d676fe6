// veltram: runs and inspects this computer's network service through the
// library's exports, loaded at run time as any application loads them.
//
// Every command is one row below: its synopsis, what it does, its options
// and its function. The overview, each command's --help and the usage shown
// for a wrong line are all printed from these rows, and so are the manual
// page and the bash completion (built with VELTRAM_MANUAL, manual.cpp).
#include <cstdio>
#include <cstring>

#include "bridge_command.h"
#include "command_line.h"
#include "commands.h"
#include "host.h"
#include "manual.h"
#include "veltram_version.h"

namespace {

// CreateBrdThread acts on mode 1 and leaves the mode for any other value:
// anything else on the line is a mistake, not a silent 0.
const char kModeWhy[] = "the mode is 0 (leave it as it is) or 1 (RTDB receive mode)";

const Command kCommands[] = {
    {"station",
     "--node N [--node M ...] [--mode 1] [--for SECONDS]\n"
     "[--config FILE] [--json]",
     "Runs this computer's service in the foreground: CreateBrdThread(N, mode) for the\n"
     "first node, CreateBrdThread(M, 0) for each further one, then prints 'ready' and\n"
     "runs until Ctrl-C, a termination request or SECONDS have passed; then\n"
     "DeleteBrdThread for every node it registered. Meanwhile it prints one timestamped\n"
     "line for each link up and down, each station heard first and lost, a node of\n"
     "this computer used by another, the service stopped or started again, and each\n"
     "notice. Exits 1 at once when the first CreateBrdThread returns 0, 2 for a node\n"
     "no station can be (0, 128 and up).\n",
     {{"node", "N", 16, "node number to host (the first one starts the service)", kNumber, 0, 65535,
       "a node is a decimal number", true},
      {"mode", "1", 0, "RTDB receive mode: also queue types 1, 2, 257, 258 and alarms", kNumber, 0,
       65535, "--mode is a decimal number", false, 0, 1, kModeWhy},
      {"for", "S", 0, "stop after S seconds", kSeconds, 0, 0, "--for takes seconds"},
      {"json", nullptr, 0, "{\"event\":\"ready\",\"result\":R} instead of 'ready'"},
      {"config", "FILE", 0, "the configuration file (instead of VELTRAM_CONFIG or the default)"}},
     RunStation, "run this computer's service in the foreground"},
    {"send",
     "--source S [--dest all|D] --type T [--param1 P]\n"
     "[--param2 Q] [--hex HEX | --text TEXT] [--count C]\n"
     "[--interval MS] [--counter]",
     "Calls SendDataPacket C times. Exits 0 when every call returned 1.\n",
     {{"source", "S", 0, "source node (0..127)", kNumber, 0, 65535, "--source is a decimal node number",
       true},
      {"dest", "D", 0, "destination node, or 'all' (the default, 0xFFFF)", kNodeOrAll, 0, 65535,
       "--dest is 'all' or a decimal node number"},
      {"type", "T", 0, "packet type", kNumber, 0, 65535, "--type is a decimal number (0..65535)", true},
      {"param1", "P", 0, "Param1 word (default 0)", kNumber, 0, 65535,
       "--param1 is a decimal number (0..65535)"},
      {"param2", "Q", 0, "Param2 word (default 0)", kNumber, 0, 65535,
       "--param2 is a decimal number (0..65535)"},
      {"hex", "HEX", 0, "payload as hex digits, two a byte"},
      {"text", "TEXT", 0, "payload as text followed by a zero byte"},
      {"count", "C", 0, "number of calls (default 1)", kNumber, 1, 100000000,
       "--count is a number of calls, 1 or more"},
      {"interval", "MS", 0, "milliseconds between calls (default 0)", kNumber, 0, 3600000,
       "--interval is in milliseconds"},
      {"counter", nullptr, 0,
       "number the packets from 0: payload bytes 0..3 hold the number\n"
       "(little-endian); with --text it is appended to the text"}},
     RunSend, "send packets with SendDataPacket"},
    {"watch",
     "rtdb|alarm|ptp|msg [--from-start] [--count C]\n"
     "[--timeout SECONDS] [--counter] [--json]",
     "Prints every new entry of a queue, keeping its own read position in the ring.\n"
     "Exits 0 after C entries, 1 when the timeout passes first. Ends at once when\n"
     "the reader of its output goes away (0 without --count).\n",
     {{"from-start", nullptr, 0, "begin at entry 0 instead of the current tail"},
      {"count", "C", 0, "stop after C entries", kNumber, 1, 100000000,
       "--count is a number of entries, 1 or more"},
      {"timeout", "S", 0, "give up after S seconds", kSeconds, 0, 0, "--timeout takes seconds"},
      {"counter", nullptr, 0,
       "check the numbers of send --counter: at the end, per source, how\n"
       "many arrived, and which were missing, repeated or reordered"},
      {"json", nullptr, 0, "one JSON object per entry (and per source at the end)"}},
     RunWatch, "print the new entries of a queue"},
    {"status",
     "[--config FILE] [--json | --prometheus]",
     "Prints whether a station runs here (its nodes, how long), the number of processes\n"
     "using the library, the net type, the status of net A and net B (link, received\n"
     "and sent counts, addresses, driver), their counters (invalid, repeats, not for\n"
     "this computer, filed per queue), each net's interface, mask and broadcast, and\n"
     "each queue's tail, size and entries written. Exits 0 when both links are up, 3\n"
     "when the station runs degraded (a link down, a net failed, a node used by another\n"
     "computer as well), 1 when no station runs on this computer.\n",
     {{"json", nullptr, 0, "one JSON object with all it shows"},
      {"config", "FILE", 0, "the configuration file (instead of VELTRAM_CONFIG or the default)"},
      {"prometheus", nullptr, 0,
       "the same in Prometheus's text format, for node_exporter's textfile\n"
       "collector (written also when no station runs)"}},
     RunStatus, "show the station, its nets, counters and queues"},
    {"peers",
     "[--within SECONDS] [--json]",
     "Lists the stations this computer hears: for each source node, how long ago it\n"
     "was last heard on net A and on net B and how many datagrams came from it on\n"
     "each, and which are heard on one net only (within the last 3 seconds). Exits as\n"
     "status does: 0 both links up, 3 degraded, 1 no station.\n",
     {{"within", "S", 0, "what counts as heard now (default 3 seconds)", kSeconds, 0, 0,
       "--within takes seconds"},
      {"json", nullptr, 0, "one JSON object"}},
     RunPeers, "list the stations heard on each net"},
    {"nettype",
     "[VALUE [--station N]] [--json]",
     "Without VALUE prints the net type. With VALUE calls SetNetType(VALUE, N), N being 0\n"
     "(this computer, the default) or the node of a remote station, and prints the result.\n"
     "  0 or 1     switch the wire encoding until the next start\n"
     "  2 or 3     switch to 0 or 1 and store it in the configuration\n",
     {{"station", "N", 0, "the remote station's node (default 0, this computer)", kNumber, 0, 65535,
       "--station is a decimal node number"},
      {"json", nullptr, 0, "one JSON object"}},
     RunNettype, "read or set the net type, here or on a remote station"},
    {"check",
     "[--config FILE] [--json]",
     "Reads the configuration as the library does and prints every key's value and\n"
     "where it came from (the file or the default), this host's addresses, and every\n"
     "problem: a value that does not parse, a queue size that is clamped, an address\n"
     "that is not on this host, a port out of range, a missing mask, a mask that is\n"
     "not the interface's or has text after it, an interface down or without a\n"
     "carrier, neta or netb without such an address; and for each key whether it is\n"
     "read at the first load (every process must unload the library for a change to\n"
     "take effect) or at each start of the service. It also tells whether the library\n"
     "it loads judges by the same rules as the tool (their version and a hash of the\n"
     "settings table, from the library's file): a library of another build is a\n"
     "problem. Exits 1 when it found a problem.\n",
     {{"json", nullptr, 0, "one JSON object: keys, problems, interfaces, host name addresses, rules"},
      {"config", "FILE", 0, "the configuration file (instead of VELTRAM_CONFIG or the default)"}},
     RunCheck, "review the configuration as the library reads it"},
    {"key",
     "new|next|promote|retire FILE [--control]",
     "Makes and rotates the key files of Node_AuthKey and Node_AuthControlKey. 'new'\n"
     "makes FILE with one fresh key (mode 640, group veltram, for the data key; 600\n"
     "for the control key); 'next' adds the next key, which verifies while the first\n"
     "still signs; 'promote' makes the newest key sign while the others verify;\n"
     "'retire' drops the oldest, so the one after it signs. Rotate with next on\n"
     "every station, then promote on every station, then retire on every station:\n"
     "at each step every station verifies what any other signs. A running station\n"
     "takes a changed file within two seconds, without a restart (a file it refuses\n"
     "leaves the keys it holds, and status says so); its applications sign with it\n"
     "from their next send.\n",
     {{"control", nullptr, 0, "a control key (time sets, net type sets), not a data key"}},
     RunKey, "make and rotate the keys of the authenticated plant"},
    {"ping",
     "--station N [--source S] [--count C] [--interval MS]\n"
     "[--timeout SECONDS] [--json]",
     "Asks node N through the protocol's own ping service: the station that hosts N\n"
     "answers for it with its net A and net B addresses. Prints each answer and the\n"
     "round trip (p50, p99). Exits 0 when at least one answer came.\n",
     {{"station", "N", 0, "the node to ask (1..127)", kNumber, 0, 65535,
       "--station is a decimal node number", true, 1, 127, "stations are nodes 1 to 127"},
      {"source", "S", 0, "the node of this computer that asks (default its first)", kNumber, 0,
       65535, "--source is a decimal node number"},
      // Each request carries its number in the 16-bit Param1.
      {"count", "C", 0, "requests (default 5)", kNumber, 1, 65535,
       "--count is a number of requests, 1 to 65535"},
      {"interval", "MS", 0, "milliseconds between requests (default 200)", kNumber, 0, 3600000,
       "--interval is in milliseconds"},
      {"timeout", "S", 0, "seconds to wait for an answer (default 1)", kSeconds, 0, 0,
       "--timeout takes seconds"},
      {"json", nullptr, 0, "one JSON object per answer and one for the summary"}},
     RunPing, "ask a station through the protocol's ping service"},
    {"perf",
     "--pong [--source S] [--for SECONDS] [--json]\n"
     "--ping --station N [--source S] [--count C]\n"
     "        [--size B] [--json]\n"
     "--flood RATE --station N [--source S] [--for SECONDS]\n"
     "        [--count C] [--size B] [--json]",
     "Measures the path to another station. There 'perf --pong' sends every perf packet\n"
     "addressed to its node straight back; here '--ping' sends one at a time (the round\n"
     "trip) and '--flood RATE' a steady stream of RATE packets a second (what gets\n"
     "through): packets sent and back, loss, repeats filed, order, round-trip\n"
     "percentiles. Perf packets are addressed packets (type 3000), filed in the PTP\n"
     "queues. Exits 0 when anything came back.\n",
     {{"pong", nullptr, 0, "send back what comes (until Ctrl-C or --for)"},
      {"ping", nullptr, 0, "one packet at a time (default 100)"},
      {"flood", "RATE", 0, "RATE packets a second (default for 5 seconds)", kNumber, 1, 10000000,
       "--flood takes packets per second, 1 or more"},
      {"station", "N", 0, "the node that runs perf --pong", kNumber, 0, 65535,
       "--station is a decimal node number", false, 1, 127, "stations are nodes 1 to 127"},
      {"source", "S", 0, "the node of this computer to use (default its first)", kNumber, 0, 65535,
       "--source is a decimal node number"},
      {"count", "C", 0, "packets to send", kNumber, 1, 1000000,
       "--count is a number of packets, 1 to 1000000"},
      {"for", "S", 0, "seconds to run", kSeconds, 0, 0, "--for takes seconds"},
      {"size", "B", 0, "payload bytes, 16 to 496 (default 16)", kNumber, 0, 100000,
       "--size is a number of payload bytes", false, 16, VELTRAM_SEND_PAYLOAD_MAX,
       "a perf packet holds 16 to 496 payload bytes"},
      {"type", "T", 0, "packet type of perf packets (default 3000)", kNumber, 0, 65535,
       "--type is a decimal number (0..65535)"},
      {"json", nullptr, 0, "one JSON object for the result"}},
     RunPerf, "measure the path to another station (round trip, rate, loss)"},
    BridgeCommand(RunBridge),
    {"exporter",
     "--listen ADDR:PORT",
     "Serves this computer's metrics for Prometheus at http://ADDR:PORT/metrics: the\n"
     "same families as 'status --prometheus', read afresh for every scrape. Runs until\n"
     "Ctrl-C or a termination request; exits 1 when it cannot listen.\n",
     {{"listen", "ADDR:PORT", 0, "IPv4 address and port to listen on (0.0.0.0 for all)", kText, 0, 0,
       nullptr, true}},
     RunExporter, "serve the station's metrics for Prometheus"},
#if defined(_WIN32) || defined(VELTRAM_MANUAL)
    {"service",
     "install --node N [--mode 1] | remove\n"
     "| run --node N [--mode 1]",
     "Runs the station as the Windows service 'veltram' (administrators only).\n"
     "  install    registers the service to start with Windows and run the station\n"
     "             for node N; start it with 'net start veltram' or 'sc start veltram'\n"
     "  remove     stops the service if it runs and removes it\n"
     "  run        what the service control manager starts; not for a console\n"
     "Notices of the service go to the Application event log, source 'veltram'.\n",
     {{"node", "N", 0, "node number to host", kNumber, 0, 65535, "a node is a decimal number"},
      {"mode", "1", 0, "RTDB receive mode, as for station", kNumber, 0, 65535,
       "--mode is a decimal number", false, 0, 1, kModeWhy}},
     RunService, "run the station as a Windows service"},
#endif
};

// The array decays to a plain pointer when it is handed to PrintOverview or WriteManual, so its
// length has to travel beside it. Taken from sizeof, the count follows the #if above: it is one
// higher where the service row is compiled in. A row added or removed needs no change here.
const int kCommandCount = sizeof kCommands / sizeof kCommands[0];

#if !defined(VELTRAM_MANUAL)
// "veltram 1.0.0 (library 1.0.0)": the tool's version and the version that
// the file of the library it loads carries.
int PrintVersion() {
    // Filled by OpenLibrary and needed until VeltramUnload. PrintVersion manages its own copy
    // because main loads nothing before it picks a branch, so help and the unknown-command message
    // work without the library.
    VeltramApi api;
    // A library that cannot be opened is not silent, yet not fatal to the output either: the
    // tool's own version is still printed, because it is compiled in and needs nothing from the
    // library.
    if (!OpenLibrary(&api)) {
        std::printf("veltram %s (library not found)\n", VELTRAM_VERSION_STRING);
        // The status lets a script tell "no library" from a normal answer without parsing the
        // text. This return comes before VeltramUnload, which belongs to a successful OpenLibrary;
        // an exit added further down has to unload first.
        return kFailed;
    }
    // Room for the version text and its terminator. The size goes along to both possible writers,
    // the library query and the fallback, so changing it here is enough.
    char version[32];
    // An opened library whose version cannot be read is reported as "unknown". The fallback also
    // makes sure the buffer holds a proper string before it is printed, whatever the failed query
    // left in it.
    if (!VeltramLibraryVersion(api, version, sizeof version))
        std::snprintf(version, sizeof version, "unknown");
    // The two versions come from different places, the first from the header the tool was built
    // with and the second from the library found at run time, so they can differ after only one of
    // them was updated. The output goes to stdout in both outcomes.
    std::printf("veltram %s (library %s)\n", VELTRAM_VERSION_STRING, version);
    // Has to follow the version query, which works on the loaded library. The text itself was
    // written to the local buffer, so printing it does not depend on this order.
    VeltramUnload(&api);
    // Success here means that a library was opened. It is returned for the "unknown" version too,
    // so a caller that needs the number must look at the text.
    return kDone;
}

#endif

}  // namespace

#if defined(VELTRAM_MANUAL)
// The manual page and the bash completion from the rows above.
int main(int argc, char** argv) { return WriteManual(argc, argv, kCommands, kCommandCount, "service"); }
#else
// Picks one branch from argv[1] and returns its status as the exit status of the process. The
// fixed words are tried before the command rows, and whatever matches neither ends as a usage
// error. Messages for a wrong line go to stderr and help that was asked for goes to stdout, so
// "veltram help | less" shows the list while a pipe reading a mistyped command receives nothing
// from main.
int main(int argc, char** argv) {
    // Comes before every branch that can print, so the overview, the version and a command's own
    // output all leave under the same stdout mode. Called later, the first part of the output
    // could be written under another one.
    UseBinaryStdout();
    // Guards the read of argv[1] below. With no argument, argv[1] is the null pointer that ends
    // the list, and strcmp must not be given that.
    if (argc < 2) {
        PrintOverview(stderr, kCommands, kCommandCount);
        // The same status as for an unknown command: naming no command counts as a wrong line,
        // even though the text shown is the one that --help prints.
        return kBadUsage;
    }
    // Compared as a whole and with case: "stat" selects neither station nor status, and "Status"
    // is unknown. Options cannot stand before the command, since whatever comes first is taken as
    // its name.
    const char* name = argv[1];
    // These words win over the rows, so a command named "help" could never be reached. What
    // follows them is ignored: "veltram help send" prints the overview, while "veltram send
    // --help" matches the send row and goes to RunCommand.
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
        std::strcmp(name, "help") == 0) {
        PrintOverview(stdout, kCommands, kCommandCount);
        // Asking for help is a success, unlike the same text printed for a missing command, so
        // scripts and package tests can call it and check the status.
        return kDone;
    }
    // Also tested ahead of the rows, and it likewise ignores further arguments. Its status depends
    // on the library being found, so "veltram --version" can fail on a computer where --help
    // succeeds.
    if (std::strcmp(name, "--version") == 0) return PrintVersion();
    // A linear search in which the first match wins, so two rows with one name would leave the
    // second unreachable. RunCommand gets the whole argv and the index where the command's own
    // arguments begin: in "veltram ping --station 5" argv[1] is "ping" and argv[2], the 2 passed
    // here, is "--station". When no argument follows, that index equals argc, which is the end of
    // the list. The row carries the options to parse by and the function to run, so a new command
    // needs no change in main.
    for (const Command& command : kCommands)
        if (std::strcmp(name, command.name) == 0) return RunCommand(command, argc, argv, 2);
    // Reached when no row matched. That includes "service" in a tool built for a system other than
    // Windows, where its row is not compiled in. The blank line separates the message from the
    // overview below it.
    std::fprintf(stderr, "veltram: unknown command '%s'\n\n", name);
    // The list follows the message so that the right spelling is at hand. It goes to stderr as
    // well, which leaves stdout empty for a program that reads the output of a command.
    PrintOverview(stderr, kCommands, kCommandCount);
    // Nothing was run and no library was loaded on this path, so the caller can correct the line
    // and repeat it without any effect to undo.
    return kBadUsage;
}
#endif
