// How the tool prints queue entries and net status: one JSON object per
// line for scripts, aligned and labelled lines for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host.h"
#include "netservice/counter_table.h"
#include "protocol/entry_decode.h"
#include "station_info.h"
#include "veltram.h"

// A JSON string of a text field of at most `size` bytes (terminated or not).
void PrintJsonText(FILE* out, const char* text, size_t size);

// Queue ids by the names the command line uses; -1 for an unknown name.
using veltram::QueueByName;
using veltram::QueueName;

// An RTDB, PTP or message entry: its PacketInfo and DataLength bytes.
void PrintEntryJson(FILE* out, int queue, unsigned index, const PacketInfo& info,
                    const uint8_t* data);
void PrintEntryHuman(FILE* out, int queue, unsigned index, const PacketInfo& info,
                     const uint8_t* data);

// An alarm record: always the whole 68 bytes.
void PrintAlarmJson(FILE* out, unsigned index, const uint8_t* record);
void PrintAlarmHuman(FILE* out, unsigned index, const uint8_t* record);

// What status shows: the exports' answers and the service's counters.
struct StatusView {
    unsigned users, netType;
    NetStatus nets[2];
    unsigned tails[4], sizes[4];
    VeltramCounters counters;   // all zero but Size when the library lacks them
    bool haveCounters;
    Health health;
    InterfaceInfo interfaces[2];   // of each net's address
    bool haveInterface[2];
};

// One JSON object with everything the human view shows.
void PrintStatusJson(FILE* out, const StatusView& v);
// Aligned tables: the station, both nets and their counters, the queues.
void PrintStatusHuman(FILE* out, const StatusView& v);

// The text of a net's socket state.
const char* NetStateName(int32_t state);
