// The readers: one thread per queue, each keeping its own position as
// every reader of the queues does, and each entry's id: the run's
// generation (bridge.h), its queue, and its number among the entries filed
// in that queue during the run. The library counts those in 32 bits from
// each start of the station (VeltramCounters.Entries); a reader carries the
// count on in 64 bits, so a number never comes back, and the state file
// keeps it with the position.
#pragma once

#include "bridge.h"
#include "state_file.h"

// Where each reader begins: after the last entry published, when the state
// file tells of this very run of the station and the ring still holds that
// entry; else at the queue's tail. Sets the bridge's run; says what it finds.
void StartPositions(Bridge* b, const VeltramCounters& counters, const SavedState& saved, Position start[4]);
// A reader's thread, from `from` until the bridge stops.
void ReadQueue(Bridge* b, int queue, Position from);

// The station's start by the wall clock (ms since 1970), from its uptime
// in whole seconds, so two looks at one run differ by up to a second.
int64_t StationStartMs(const VeltramCounters& counters);
bool SameRun(int64_t startMs, int64_t otherMs);
// The generation of the run that started at `startMs`: the bridge's run's,
// when it is that one; else a new one, above every one before it. With
// `surelyNew`, a run that the reader of generation `mine` knows has ended
// although its start looks the same.
uint64_t GenerationOf(Run* run, int64_t startMs, bool surelyNew, uint64_t mine);
