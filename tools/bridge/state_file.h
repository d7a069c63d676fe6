// Where each queue was published up to, kept in a small file, so that a
// bridge started again goes on after the last entry it published, as long
// as the station still runs and the entry is still in its ring.
#pragma once

#include <cstdint>

#include "buffer.h"

struct SavedState {
    bool valid;               // false: no file, or none this bridge wrote
    uint32_t station;         // the node the topics carry
    int64_t stationStartMs;   // when the station started (ms since 1970), to know its run
    Position next[4];
};

// The file, made when missing (mode 600); -1, said on standard error, when
// it cannot be opened: a restart then starts at the tails.
int OpenStateFile(const char* path);
// What the file holds; `valid` false when there is nothing usable in it.
SavedState LoadState(int fd);
// One write in place: a bridge killed at any moment leaves either record,
// never a mix that passes the check.
void SaveState(int fd, const SavedState& state);
