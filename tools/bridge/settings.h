// The bridge's settings: its command line (the row in bridge_command.h) and
// its settings file, which holds TLS, credentials and sizes. Pure reading,
// so every rule is checked without a broker.
#pragma once

#include <cstddef>
#include <cstdint>

struct AllowRule {
    uint16_t type;
    bool anyDest;
    uint16_t dest;   // a node, or VELTRAM_BROADCAST for "all"
};

const int kMaxAllowRules = 64;
const unsigned kDefaultBuffer = 8192;    // messages the bridge holds for the broker
const size_t kSettingsFileMax = 16384;   // as large as veltram.conf may be
const size_t kSettingsLineMax = 1023;    // characters of one line, without its line feed

struct Settings {
    char host[256];
    int port;   // 0 until the file is read: 1883, or 8883 with ca_file
    char prefix[64];
    int qos;
    bool raw;
    // --format sparkplug: Sparkplug B under spBv1.0/GROUP/.../EDGE; the
    // primary host whose STATE gates publishing, when given.
    bool sparkplug;
    char group[64], edge[64], primaryHost[64];
    bool send;
    AllowRule allow[kMaxAllowRules];
    int allowCount;
    // From the settings file.
    char caFile[512], certFile[512], keyFile[512];
    char username[128], password[256];
    char clientId[64];
    char stateFile[512];
    unsigned buffer;
    int keepalive;
};

void DefaultSettings(Settings* s);
// HOST or HOST:PORT.
bool ParseBroker(const char* text, Settings* s);
// 1 to 63 characters, no wildcard, control character or trailing '/'.
bool ValidPrefix(const char* prefix);
// "TYPE[/DEST],..." with DEST a node (1..127) or "all"; canonical decimals.
bool ParseAllow(const char* text, Settings* s);
bool Allowed(const Settings& s, uint16_t type, uint16_t dest);

// Decimal digits as written once only: "0", or no leading zero, no sign, no
// blank; at most `max`. `n` characters of `text`.
bool CanonicalDecimal(const char* text, size_t n, unsigned long max, unsigned long* value);
// What follows PREFIX/STATION/send/: "TYPE/DEST", DEST a node or "all".
// False for anything else (a topic that names a packet twice would let a
// broker's per-topic ACL be bypassed).
bool ParseSendTopic(const char* rest, uint16_t* type, uint16_t* dest);

// Key=Value lines as veltram.conf has them: '#' comments, blanks around
// '=' ignored, the first line of a key counts (a later one is warned of).
// A NUL byte, a line over kSettingsLineMax, an unknown key or a bad value
// is an error with its line number; the messages go to standard error.
bool ReadSettingsText(const char* text, size_t length, const char* name, Settings* s);
// The file itself: a plain file (never waited on, as a FIFO would be),
// this user's own and readable by it only, since it may hold credentials.
bool ReadSettingsFile(const char* path, Settings* s);
// What the file leaves unset: the port by TLS, the state file's place.
void CompleteSettings(Settings* s, const char* stateDirectory);
