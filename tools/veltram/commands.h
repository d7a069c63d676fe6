// The tool's commands, one function each (rows in main.cpp), and what they
// share: the library loaded beside the executable.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "veltram_loader.h"

int RunStation(const Args& args);  // station.cpp
int RunSend(const Args& args);     // send.cpp
int RunWatch(const Args& args);    // watch.cpp
int RunStatus(const Args& args);   // status.cpp
int RunNettype(const Args& args);  // nettype.cpp
int RunCheck(const Args& args);    // check.cpp
int RunPing(const Args& args);     // ping.cpp
int RunPerf(const Args& args);     // perf.cpp
int RunPeers(const Args& args);    // peers.cpp

// The library beside the tool; on failure says why on standard error.
inline bool OpenLibrary(VeltramApi* api) {
    char why[600];
    if (VeltramLoadBesideExecutable(api, why, sizeof why)) return true;
    std::fprintf(stderr, "veltram: %s\n", why);
    return false;
}
