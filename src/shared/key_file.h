// The texts of the authenticated plant: key files and the station's state
// file. Reading them is the platform's; what they say is read here.
//
// A key file holds one key a line, "data ID HEX" or "control ID HEX": a
// kind, an id of 1 to 255 and 32 bytes as 64 hex digits; blank lines and
// lines starting with '#' are comments. The first key of a kind signs,
// every key verifies: during a rotation the next key follows the current.
//
// The state file holds "run N" (the run this computer last started), one
// "heard NODE RUN" for each source whose newest run it has seen, and one
// "taken NODE RUN COUNTER" for the highest counter of that run it took.
#pragma once

#include <cstdint>

#include "shared/auth_state.h"

namespace veltram {

// A key file's stamp (SecretFileStamp) from what the platform knows of the
// file (identity, size, times, mode): FNV-1a over the parts' bytes. A
// value that changes with the file, not a secret.
inline uint64_t FileStampOf(const uint64_t* parts, int count) {
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < count; i++)
        for (int b = 0; b < 8; b++) h = (h ^ ((parts[i] >> (8 * b)) & 0xFF)) * 1099511628211ull;
    return h;
}

// The Node_Auth text as a mode (AuthMode); false for a text that is none of them.
bool ParseAuthMode(const char* text, uint32_t* mode);

struct KeyFileEntry {
    uint8_t Id;
    uint8_t Kind;   // AuthKeyKind
    uint8_t Bytes[kAuthKeyBytes];
};

struct KeyFileText {
    int32_t Count;
    KeyFileEntry Keys[kAuthKeysPerSet];
};

// Reads `length` bytes of a key file. 0 when every line is good; else the
// number of the first line that is not (1 for the first), or -1 when the
// file holds more keys than a set does. A key id given twice is a bad line.
int32_t ParseKeyFile(const char* text, int32_t length, KeyFileText* out);

// Writes one key line ("data 1 00ff...\n") into `out` (at least 80 bytes):
// its length.
int32_t FormatKeyLine(char* out, int32_t size, const KeyFileEntry& key);

struct StateFileText {
    uint32_t Run;
    uint32_t Heard[128];   // 0: none
    // The highest counter taken of each source in run TakenRun (0: none),
    // as the station stood at its last stop: a recording of that run up to
    // there is not taken again after a restart.
    uint32_t TakenRun[128];
    uint64_t Taken[128];
};

// Reads the state file; lines it does not know are passed over.
void ParseStateFile(const char* text, int32_t length, StateFileText* out);
// Writes it into `out`: its length, or -1 when it does not fit.
int32_t FormatStateFile(char* out, int32_t size, const StateFileText& state);

}  // namespace veltram
