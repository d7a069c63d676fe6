// Numbered streams: what send --counter wrote, checked as it arrives. Per
// source node it tells how many numbers arrived, which are missing, which
// came twice and which came after a higher one. Fixed tables, no heap.
#pragma once

#include <cstdint>
#include <cstdio>

#include "veltram.h"

// Numbers within this distance below the highest one seen are remembered
// exactly; an older one is taken as late, never as a repeat.
const uint32_t kCounterWindow = 4096;

struct CounterStream {
    bool any;
    uint32_t first, highest;
    uint64_t received, distinct, repeated, reordered;
    uint8_t seen[kCounterWindow / 8];   // bit (n % window) for n near highest
};

struct CounterBook {
    CounterStream sources[128];
};

void CounterClear(CounterBook* book);
// Notes number n from a source (0..127; others are ignored).
void CounterNote(CounterBook* book, unsigned source, uint32_t n);
// The number send --counter put into an entry's payload: a text ending in a
// blank (or nothing) and decimal digits before its zero, else payload bytes
// 0..3, little-endian. False when the payload holds neither.
bool CounterOf(const uint8_t* data, unsigned length, uint32_t* n);
// Numbers between the first and the highest seen that never arrived.
uint64_t CounterMissing(const CounterStream& s);
// One line per source heard: aligned for people, or one JSON object each.
void PrintCounterReport(FILE* out, const CounterBook& book, bool json);
// The line of one source.
void PrintCounterLine(FILE* out, unsigned source, const CounterStream& s, bool json);
