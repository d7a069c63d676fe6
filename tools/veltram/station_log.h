// The station's log: one timestamped line on standard output for each
// thing an operator must hear of while the station runs (under systemd,
// the journal): a link up or down, a station heard for the first time or
// lost, a node of this computer used by another one, the service stopped
// or started again, and every notice of this process. With --json each
// event is one JSON object. Under systemd the journal stamps the lines, and
// they carry no time of their own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "veltram_loader.h"

struct StationLog {
    bool json;
    bool toJournal;               // standard output is the journal's: no time of our own
    bool primed;
    uint64_t polledMs;
    int32_t link[2];              // LinkState last seen
    bool running;
    uint32_t upSeconds;
    bool heard[128];              // another station heard within kLostAfterMs
    uint32_t foreign[16];         // ForeignUse last seen, per slot
    uint16_t localNodes[16];
    uint64_t foreignSaidMs[16];   // when it was last said, per slot
    char noticePath[4096];        // the file this process's notices go to
    bool noticeMade;              // made here (removed at the end)
    bool noticeRefused;           // could not be opened since (said once)
    long noticeOffset;            // how far it has been read
};

// Before the library is loaded: where this process's notices go, so that
// they reach the log (a file of our own unless VELTRAM_NOTICES names one).
void StationLogOpen(StationLog* log, bool json);
// From the station's wait loop, as often as it likes: looks at most four
// times a second.
void StationLogPoll(StationLog* log, const VeltramApi& api);
// At the end: the last notices, and the file of our own removed.
void StationLogClose(StationLog* log);
