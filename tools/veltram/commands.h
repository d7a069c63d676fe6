// The tool's commands, one function each (rows in main.cpp), and what they
// share: the library, loaded from beside the tool or else as installed.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "veltram_loader.h"

// The manual's writer links the rows without the commands.
#if defined(VELTRAM_MANUAL)
#define VELTRAM_COMMAND __attribute__((weak))
#else
#define VELTRAM_COMMAND
#endif

VELTRAM_COMMAND int RunStation(const Args& args);  // station.cpp
VELTRAM_COMMAND int RunSend(const Args& args);     // send.cpp
VELTRAM_COMMAND int RunWatch(const Args& args);    // watch.cpp
VELTRAM_COMMAND int RunStatus(const Args& args);   // status.cpp
VELTRAM_COMMAND int RunNettype(const Args& args);  // nettype.cpp
VELTRAM_COMMAND int RunCheck(const Args& args);    // check.cpp
VELTRAM_COMMAND int RunPing(const Args& args);     // ping.cpp
VELTRAM_COMMAND int RunPerf(const Args& args);     // perf.cpp
VELTRAM_COMMAND int RunPeers(const Args& args);    // peers.cpp
VELTRAM_COMMAND int RunExporter(const Args& args); // exporter.cpp
VELTRAM_COMMAND int RunBridge(const Args& args);   // bridge_launcher.cpp
VELTRAM_COMMAND int RunKey(const Args& args);      // key.cpp
// check: reads a key file as the library would. True when it would take it,
// `ids` then naming its keys ("data 1 signs, data 2"); else `problem` says why.
bool ReviewKeyFile(const char* path, char* ids, int idsSize, char* problem, int problemSize);
#if defined(_WIN32) || defined(VELTRAM_MANUAL)
VELTRAM_COMMAND int RunService(const Args& args);  // service_win32.cpp
#endif

// --config FILE: the file this process's library reads from now on; false
// (with a message) when it cannot be set. Before the library is loaded.
bool ApplyConfigOption(const Args& args, const char* command);

// Flushes standard output; false, with a message, when what the command
// printed could not all be written (a full disk, a closed pipe).
inline bool OutputWritten(const char* command) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "veltram %s: its output could not be written\n", command);
    return false;
}

// Why the library refused the calling thread's last call, in its own words
// (GetLastReason); its code, 0 when the call did what was asked.
struct LastReason {
    int32_t code;
    char text[160];
};
inline LastReason ReadLastReason(const VeltramApi& api) {
    LastReason r;
    r.code = api.GetLastReason(r.text, sizeof r.text);
    return r;
}

// The library beside the tool, else the installed one; on failure says what
// was tried on standard error.
inline bool OpenLibrary(VeltramApi* api) {
    char why[1200];
    if (VeltramLoadInstalled(api, why, sizeof why)) return true;
    std::fprintf(stderr, "veltram: %s\n", why);
    return false;
}
