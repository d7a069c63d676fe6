// The tool's commands, one function each (rows in main.cpp), and what they
// share: the library, loaded from beside the tool or else as installed.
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
int RunExporter(const Args& args); // exporter.cpp
int RunBridge(const Args& args);   // bridge.cpp
#if defined(_WIN32)
int RunService(const Args& args);  // service_win32.cpp
#endif

// --config FILE: the file this process's library reads from now on; false
// (with a message) when it cannot be set. Before the library is loaded.
bool ApplyConfigOption(const Args& args, const char* command);

// The library beside the tool, else the installed one; on failure says what
// was tried on standard error.
inline bool OpenLibrary(VeltramApi* api) {
    char why[1200];
    if (VeltramLoadInstalled(api, why, sizeof why)) return true;
    std::fprintf(stderr, "veltram: %s\n", why);
    return false;
}
