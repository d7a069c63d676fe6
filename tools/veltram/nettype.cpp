// nettype: reads the net type, or sets it here or on a remote station.
#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "protocol/packet_format.h"

// Without a VALUE it prints the net type in force here; with one it calls SetNetType and reports
// the result. The arguments are checked before the library is opened, so a wrong command line
// never reaches it. One success test, whose meaning depends on whether the target is this computer
// or a remote node, decides both the text printed and the exit code.
int RunNettype(const Args& args) {
    if (args.positionalCount > 1) return Usage(args, "one VALUE at most");
    bool json = Given(args, "json");
    uint16_t value = 0;
    uint16_t station = static_cast<uint16_t>(Number(args, "station", 0));
    bool set = args.positionalCount == 1;
    if (set && !ParseU16(args.positional[0], &value)) return Usage(args, "VALUE is a decimal number");
    // The read path below asks only GetNetType(0), so a station without a VALUE would have nothing
    // to act on.
    if (Given(args, "station") && !set) return Usage(args, "--station needs a VALUE");
    // 0 is this computer; a remote station is one of the nodes 1 to 127.
    if (station >= veltram::kSourceNodeLimit) {
        std::fprintf(stderr,
                     "veltram nettype: --station %u: stations host nodes 1 to %u, so no station "
                     "takes a net type sent to node %u (use 1 to %u, or 0 for this computer)\n",
                     station, veltram::kSourceNodeLimit - 1, station, veltram::kSourceNodeLimit - 1);
        return kBadUsage;
    }

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    if (!set) {
        unsigned t = api.GetNetType(0);
        if (json)
            std::printf("{\"nettype\":%u}\n", t);
        else
            std::printf("net type  %u\n", t);
        return kDone;
    }
    unsigned r = api.SetNetType(value, station);
    // Taken before GetNetType(0) is called further down, so the text belongs to the SetNetType
    // call.
    LastReason why = ReadLastReason(api);
    if (json) std::printf("{\"value\":%u,\"station\":%u,\"result\":%u}\n", value, station, r);
    // Here 0 means done; towards a remote station 1 means sent.
    bool done = station == 0 ? r == 0 : r == 1;
    if (!json) {
        if (station == 0 && done)
            std::printf("result %u: net type is now %u%s\n", r, api.GetNetType(0),
                        value >= 2 ? " (stored in the configuration file)" : "");
        else if (done)
            std::printf("result %u: net type %u sent to node %u\n", r, value, station);
        else
            std::printf("result %u\n", r);
    }
    // Goes to stderr in JSON mode too, which leaves the object on stdout whole.
    if (!done)
        std::fprintf(stderr, "veltram nettype: SetNetType(%u, %u) refused (result %u): %s\n", value,
                     station, r, why.text);
    return done ? kDone : kFailed;
}
