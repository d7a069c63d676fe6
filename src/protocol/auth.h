// The authenticated plant: a trailer after a datagram's DataLength bytes
// that names the key, the sender's run and counter, and carries a MAC over
// the header, the payload and the trailer before it.
//
//   offset  width  field
//   0       u8     KeyId    the key that made the MAC (1 to 255)
//   1       u8     Form     1
//   2       u32    Run      the sending computer's run: larger for every fresh start
//   6       u64    Counter  one counter for every sender of that computer in that run
//   14      16     Mac      the first 16 bytes of HMAC-SHA-256 over bytes 0 to 16 + DataLength + 13
//
// A receiver of the plain protocol drops such a datagram by its length
// (not 16 + DataLength). The stages here run before any other of the
// receive path: nothing that fails them touches a binding, a window, a
// budget, a service or a queue.
#pragma once

#include <cstdint>

#include "protocol/packet_format.h"
#include "shared/key_file.h"
#include "shared/node_state.h"

namespace veltram {

constexpr int32_t kTrailerSize = 30;
constexpr uint8_t kTrailerForm = 1;
constexpr int32_t kTrailerMacBytes = 16;
constexpr int32_t kTrailerOffRun = 2;
constexpr int32_t kTrailerOffCounter = 6;
constexpr int32_t kTrailerOffMac = 14;
// The longest datagram an authenticating station reads.
constexpr int32_t kSealedDatagramMax = kDatagramMax + kTrailerSize;

// At the start of the service, in the owner: reads Node_Auth, (re)reads
// this process's keys, takes this computer's run (once per shared state)
// and the runs it heard before. 0, or VELTRAM_E_AUTH_KEY when the mode
// needs a key that was refused (a notice says why): the service must not
// start.
int32_t StartAuth(Station* st);

// Reads this process's keys once, when the mode sends or receives sealed
// datagrams. Any thread; others wait for the one that reads.
void EnsureAuthKeys(Station* st);

// Seals `packet` (`length` bytes) into `out` (kSealedDatagramMax bytes)
// for net `net` (0: A, 1: B; the MAC covers the net) when this computer
// sends authenticated: the sealed length. 0 when it sends plain (send
// `packet`), -1 when no MAC could be made (send nothing). With
// `otherNetMac` (kTrailerMacBytes), also the MAC that the other net's copy
// carries in place of this one: the same bytes, the same counter.
int32_t SealDatagram(Station* st, const uint8_t* packet, int32_t length, uint8_t* out,
                     int32_t net, uint8_t* otherNetMac = nullptr);

// Receive, before the decode: the datagram's length without its trailer,
// or -1 when it is dropped here (counted): too long, or sealed with a key
// this station does not hold or a MAC that does not match.
int32_t UnsealedLength(Station* st, int32_t countNet, uint8_t* buffer, int32_t length);

// Receive, after the decode and before anything else: true when the
// datagram is taken on: a plain one unless Node_Auth=require; a sealed one
// (its MAC checked before) when a command has the control key, its run is
// not older than the newest of its source, and its counter is new on this
// net. The trailer is then cleared, so that what follows reads
// zeros beyond DataLength as from a plain datagram.
bool AdmitDatagram(Station* st, int32_t countNet, const PacketHeader& h, uint8_t* buffer,
                   int32_t unsealed, int32_t length);

// The owner's tick: the newest runs heard go to the state file when new,
// and a key file that changed (by its SecretFileStamp, and then stood still
// for a tick) is taken: ReloadAuthKeys.
void AuthTick(Station* st);

// In the owner: reads the key files again without a restart. Taken, they
// verify and sign from now on, and every process of this computer reads
// its own before its next sealed send (StationSteering.KeyGeneration).
// Refused, the keys in use stay, the refusal is counted and said, and
// status is degraded until a file is taken: VELTRAM_E_AUTH_KEY.
int32_t ReloadAuthKeys(Station* st);

// At unload: this process's MAC handles closed and its keys wiped.
void EndAuth(Station* st);
// The owner, at the stop of its service (its thread has ended): the state
// file learns the counters taken, so that a restart takes no recording of
// them again.
void SaveAuthState(Station* st);

}  // namespace veltram
