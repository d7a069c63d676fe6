// The records of the authenticated plant: what the computer shares (its run,
// its counter, the newest run heard of each source, the drops) and what each
// process keeps for itself (its keys, and in the owner the replay windows).
// The keys never enter the shared record: every local process could read it.
#pragma once

#include <cstdint>

namespace veltram {

// Node_Auth.
enum AuthMode : uint32_t {
    kAuthOff = 0,       // the plain wire, byte for byte; authenticated datagrams dropped by length
    kAuthAccept = 1,    // sends plain, accepts both
    kAuthSend = 2,      // sends authenticated, accepts both
    kAuthRequire = 3,   // sends authenticated, drops everything else
};

enum AuthKeyKind : uint8_t {
    kKeyData = 1,      // every datagram of an application
    kKeyControl = 2,   // time sets and net type sets: the station's own user only
};

constexpr int kAuthKeyBytes = 32;     // HMAC-SHA-256 keys of the hash's own size
constexpr int kAuthKeysPerSet = 8;    // data and control, current and next, with room
constexpr int kAuthMacPool = 4;       // threads of one process that compute at once, per key
constexpr int kAuthWindowBits = 1024; // counters judged per source and net
constexpr int kAuthWindowWords = kAuthWindowBits / 64;

// Datagrams an authenticating station dropped, per net, each counted once.
struct AuthCounters {
    uint32_t Accepted;     // authenticated and taken on
    uint32_t Plain;        // without a trailer, refused by Node_Auth=require
    uint32_t UnknownKey;   // a key id this station does not hold
    uint32_t BadMac;       // the MAC does not match: forged or damaged
    uint32_t Replayed;     // a counter already taken on this net, or behind the window
    uint32_t OldRun;       // from a run of the source older than the newest heard
    uint32_t NotControl;   // a time set or net type set without the control key
};

struct AuthShared {
    uint32_t Mode;                       // AuthMode this service started with
    uint32_t Run;                        // this computer's run, 0 before the first authenticated start
    alignas(8) uint64_t Counter;         // the next counter of any sender of this computer
    uint32_t NewestRun[128];             // per source node, the newest run an authenticated datagram showed
    uint32_t RunsChanged;                // NewestRun has news the owner has not written yet
    uint32_t RunsRead;                   // NewestRun holds the state file's runs
    uint32_t KeyCount;                   // the owner's keys, for status and check
    uint8_t KeyIds[kAuthKeysPerSet];
    uint8_t KeyKinds[kAuthKeysPerSet];
    uint32_t SignIds;                    // low byte: data key that signs, next byte: control key
    char ModeText[32];                   // Node_Auth as the service read it at its start
    AuthCounters Drops[2];
    // What each source node's last datagram was (bit n % 32 of word n / 32),
    // also one this station dropped: sealed, or plain. A peer whose mode
    // differs from this station's shows here.
    uint32_t SealedFrom[4];
    uint32_t PlainFrom[4];
    // When this net last dropped a datagram here (MonotonicMilliseconds),
    // once DropSeen is 1: status tells an attack that goes on.
    uint32_t LastDropMs[2];
    uint32_t DropSeen[2];
    // Key files taken without a restart, and refused (at a start or a
    // reload). KeyRefusedNow is 1 while the file refused last stands: the
    // keys in use are older, or there are none.
    uint32_t KeyReloads;
    uint32_t KeyRefusals;
    uint32_t KeyRefusedNow;
};

// One key and the platform's keyed MAC handles for it. A handle is used by
// one thread at a time: Busy is taken with a compare-and-swap.
struct AuthKey {
    uint8_t Id;
    uint8_t Kind;   // AuthKeyKind
    uint8_t Bytes[kAuthKeyBytes];
    intptr_t Mac[kAuthMacPool];
    uint32_t Busy[kAuthMacPool];
};

struct AuthKeySet {
    int32_t Count;
    int32_t SignData;      // index of the data key that signs, -1: none
    int32_t SignControl;   // index of the control key that signs, -1: none
    AuthKey Keys[kAuthKeysPerSet];
};

// The counters of one source on one net, in one run: the highest taken,
// and which of the kAuthWindowBits up to it were (counter n is bit n % 64
// of word (n / 64) % kAuthWindowWords).
struct AuthWindow {
    uint32_t Run;
    uint32_t Heard;   // 0: nothing taken in this run on this net
    uint64_t Highest;
    uint64_t Seen[kAuthWindowWords];
};

struct AuthProcess {
    // 0: keys never read, 1: being read by one thread, 2: read (maybe none).
    uint32_t Loaded;
    uint32_t Active;        // which of Sets is in use
    uint32_t Generation;    // the ServiceGeneration they were read under
    uint32_t KeyGeneration; // and the owner's KeyGeneration (StationSteering)
    uint32_t Told;          // a refused key file has been named in a notice
    AuthKeySet Sets[2];     // a reload fills the other one, so no sender loses its handle
    char KeyPaths[2][512];  // the files of Node_AuthKey and Node_AuthControlKey as last read
    // SecretFileStamp of each file taken just before it was last read, and
    // at the owner's last tick: a file read again once it changed and then
    // stood still for a tick (not half written).
    uint64_t KeyStamps[2];
    uint64_t TickStamps[2];
    AuthWindow Windows[128][2];   // the owner's, per source node and net
    // What the state file said this station took of each source's run at
    // its last stop (SeedWindows), and the owner's ticks since it wrote it.
    uint32_t FloorRun[128];
    uint64_t Floor[128];
    uint32_t TicksSinceWrite;
};

}  // namespace veltram
