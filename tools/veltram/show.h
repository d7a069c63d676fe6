// How the tool prints queue entries and net status: one JSON object per
// line for scripts, aligned and labelled lines for people.
#pragma once

#include <cstdint>
#include <cstdio>

#include "veltram.h"

// Queue ids by the names the command line uses; -1 for an unknown name.
int QueueByName(const char* name);
const char* QueueName(int queue);

// An RTDB, PTP or message entry: its PacketInfo and DataLength bytes.
void PrintEntryJson(FILE* out, int queue, unsigned index, const PacketInfo& info,
                    const uint8_t* data);
void PrintEntryHuman(FILE* out, int queue, unsigned index, const PacketInfo& info,
                     const uint8_t* data);

// An alarm record: always the whole 68 bytes.
void PrintAlarmJson(FILE* out, unsigned index, const uint8_t* record);
void PrintAlarmHuman(FILE* out, unsigned index, const uint8_t* record);

// Both nets' status records with the user count and the net type.
void PrintStatusJson(FILE* out, unsigned users, unsigned netType, const NetStatus* nets);
// People also see each queue's tail and size.
void PrintStatusHuman(FILE* out, unsigned users, unsigned netType, const NetStatus* nets,
                      const unsigned* tails, const unsigned* sizes);
