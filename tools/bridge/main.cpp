// veltram-bridge: the MQTT bridge of this computer's station (bridge.h), a
// program of its own so that the station's tool needs no MQTT client.
// `veltram bridge` checks its line against the same row and starts it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge.h"
#include "bridge_command.h"
#include "command_line.h"
#include "veltram_version.h"

namespace {

// The command line and the settings file into b->settings; an exit status
// other than kDone when the bridge cannot start with them.
int ReadSettings(const Args& args, Settings* s) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    DefaultSettings(s);
    if (!ParseBroker(Value(args, "broker"), s)) return Usage(args, "--broker takes HOST or HOST:PORT");
    const char* prefix = Value(args, "prefix");
    if (!ValidPrefix(prefix))
        return Usage(args, "--prefix is a topic of 1 to 63 characters without '#', '+' or a trailing '/'");
    std::snprintf(s->prefix, sizeof s->prefix, "%s", prefix);
    // The rows' choices: "0|1" reads as the QoS itself, "json|raw" as 0 or 1.
    s->qos = static_cast<int>(Number(args, "qos", 1));
    s->raw = Number(args, "format", 0) == 1;
    s->send = Given(args, "send");
    if (Given(args, "allow") && !s->send) return Usage(args, "--allow goes with --send");
    if (s->send && !Given(args, "allow"))
        return Usage(args, "--send needs --allow TYPE[/DEST],...: nothing is sent unless listed");
    if (s->send && !ParseAllow(Value(args, "allow"), s))
        return Usage(args, "--allow lists TYPE or TYPE/DEST (decimal; DEST a node 1..127 or 'all'), "
                           "comma-separated, at most 64");
    if (const char* config = Value(args, "config"))
        if (!ReadSettingsFile(config, s)) return kFailed;
    CompleteSettings(s, std::getenv("STATE_DIRECTORY"));
    return kDone;
}

int RunBridge(const Args& args) {
    Bridge* b = new Bridge();
    b->stateFd = -1;
    int status = ReadSettings(args, &b->settings);
    if (status == kDone) status = RunBridgeProgram(b);
    delete b;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("veltram-bridge %s\n", VELTRAM_VERSION_STRING);
        return kDone;
    }
    static const Command command = BridgeCommand(RunBridge);
    return RunCommand(command, argc, argv, 1);
}
