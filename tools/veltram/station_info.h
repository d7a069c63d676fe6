// What the commands learn about this computer's station from the service's
// counters record (GetNetCounters): whether it runs, its nodes and nets.
#pragma once

#include <cstdint>

#include "netservice/counter_table.h"
#include "veltram_loader.h"

struct StationInfo {
    VeltramCounters counters;
    bool known;   // the library filled the record
};

// Reads the record; says why on standard error when the library cannot.
bool ReadStationInfo(const VeltramApi& api, StationInfo* info, const char* command);
// True when a service runs here; else says so plainly on standard error.
bool RequireRunning(const StationInfo& info, const char* command);
// The text an operator gets when no service runs on this computer.
void SayNoStation(const char* command);
// *source 0: this computer's first node; else it must be one of them.
bool PickLocalSource(const StationInfo& info, const char* command, uint16_t* source);
// The opening steps of a command that needs this computer's running
// station: the library, then the station's record. False (said) when the
// command cannot go on; info->known tells whether the record was read.
bool OpenStation(VeltramApi* api, StationInfo* info, const char* command);
// The same for a command that sends from a node of this computer and reads
// the answers (peers, ping, perf): *source picked (0: the first node), and a
// warning when the links are down for `what`.
bool OpenLocalSender(VeltramApi* api, StationInfo* info, const char* command, const char* what,
                     uint16_t* source);
// How the station is doing, for status and peers: kDone when both links
// are up, kDegraded with the reasons, kFailed when no station runs.
const int kMaxHealthReasons = 12;
struct Health {
    int status;
    int count;
    char reasons[kMaxHealthReasons][160];
};
// A node counts as repeated while another computer was heard using it
// within this long.
const int32_t kRepeatedWithinMs = 20000;
// A station that refused datagrams for its authentication this recently
// reads as degraded.
const int32_t kAuthDropWithinMs = 10000;
void JudgeHealth(const VeltramApi& api, const StationInfo& info, Health* health);
// "healthy", "degraded" or "none".
const char* HealthName(const Health& health);

// Packets other than types 5, 6 and 7 go out only on a net whose link is up.
void WarnIfLinksDown(const VeltramApi& api, const StationInfo& info, const char* command,
                     const char* what);
