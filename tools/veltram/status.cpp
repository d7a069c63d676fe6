// status: the user count, the net type and both nets' status.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "show.h"

int RunStatus(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    unsigned users = api.GetUserNumber();
    unsigned netType = api.GetNetType(0);
    NetStatus nets[2];
    std::memset(nets, 0, sizeof nets);
    for (uint16_t n = 0; n < 2; ++n)
        if (api.GetNetStatus(n, &nets[n]) != 1) {
            std::fprintf(stderr, "veltram status: GetNetStatus(%u) returned 0\n", n);
            return kFailed;
        }
    if (Given(args, "json")) {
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
