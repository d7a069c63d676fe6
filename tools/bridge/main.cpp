// veltram-bridge: the MQTT bridge of this computer's station (bridge.h), a
// program of its own so that the station's tool needs no MQTT client.
// `veltram bridge` checks its line against the same row and starts it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "bridge.h"
#include "bridge_command.h"
#include "command_line.h"
#include "sparkplug.h"
#include "veltram_version.h"

namespace {

// --group, --edge (the host name by default) and --primary-host: ids that
// Sparkplug topics can carry.
int ReadSparkplugSettings(const Args& args, Settings* s) {
    if (Given(args, "prefix")) return Usage(args, "--prefix goes with --format json or raw");
    const char* group = Value(args, "group");
    if (!group) return Usage(args, "--format sparkplug needs --group GROUP");
    char host[64] = "";
    const char* edge = Value(args, "edge");
    if (!edge) {
        if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
        edge = host;
    }
    const char* primary = Value(args, "primary-host");
    struct Id {
        const char* value;
        char* to;
        const char* what;
    } ids[] = {{group, s->group, "--group"}, {edge, s->edge, "--edge (or the host name)"},
               {primary, s->primaryHost, "--primary-host"}};
    for (const Id& id : ids) {
        if (!id.value) continue;
        if (!sparkplug::ValidId(id.value)) {
            char why[160];
            std::snprintf(why, sizeof why, "%s is 1 to 63 characters without '/', '+', '#' or a control character",
                          id.what);
            return Usage(args, why);
        }
        std::snprintf(id.to, sizeof s->group, "%s", id.value);
    }
    return kDone;
}

// The command line and the settings file into b->settings; an exit status
// other than kDone when the bridge cannot start with them.
int ReadSettings(const Args& args, Settings* s) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    DefaultSettings(s);
    if (!ParseBroker(Value(args, "broker"), s)) return Usage(args, "--broker takes HOST or HOST:PORT");
    // The rows' choices: "0|1" reads as the QoS itself, "json|raw|sparkplug" as 0, 1 or 2.
    s->qos = static_cast<int>(Number(args, "qos", 1));
    s->raw = Number(args, "format", 0) == 1;
    s->sparkplug = Number(args, "format", 0) == 2;
    if (s->sparkplug) {
        int status = ReadSparkplugSettings(args, s);
        if (status != kDone) return status;
    } else {
        const char* prefix = Value(args, "prefix");
        if (!prefix) return Usage(args, "--prefix is needed with --format json or raw");
        if (!ValidPrefix(prefix))
            return Usage(args, "--prefix is a topic of 1 to 63 characters without '#', '+' or a trailing '/'");
        std::snprintf(s->prefix, sizeof s->prefix, "%s", prefix);
        for (const char* only : {"group", "edge", "primary-host"})
            if (Given(args, only)) return Usage(args, "--group, --edge and --primary-host go with --format sparkplug");
    }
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
