// station: runs this computer's service in the foreground.
#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "host.h"

int RunStation(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    const char* nodeTexts[kMaxGiven];
    int nodeCount = Values(args, "node", nodeTexts, kMaxGiven);
    if (nodeCount == 0) return Usage(args, "--node is required");
    uint16_t nodes[kMaxGiven];
    for (int i = 0; i < nodeCount; ++i)
        if (!ParseU16(nodeTexts[i], &nodes[i])) return Usage(args, "a node is a decimal number");
    uint16_t mode = 0;
    if (Given(args, "mode") && !ParseU16(Value(args, "mode"), &mode))
        return Usage(args, "--mode is a decimal number");
    uint64_t forMs = 0;
    if (Given(args, "for") && !ParseSeconds(Value(args, "for"), &forMs))
        return Usage(args, "--for takes seconds");
    bool json = Given(args, "json");

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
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
    for (int i = 1; i < nodeCount; ++i)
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
