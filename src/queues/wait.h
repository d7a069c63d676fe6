// A reader that waits for a queue's tail to move, and the writer's wake.
//
// Each waiter takes a slot of the queue in the region's waiter table and
// sleeps on that slot's own word, so a wake is never shared, stolen or lost:
// the writer, after it has moved the tail, takes every armed slot of the
// queue at once and wakes each. While nobody waits, the writer pays one
// atomic load per entry.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// WaitQueueTail: the queue's tail as soon as it differs from `tail`, or as
// it is after `milliseconds`; VELTRAM_E_QUEUE for a queue id above 3.
int32_t WaitForTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds);
// The export's documented result: the tail, 0 for a queue id above 3.
uint16_t WaitQueueTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds);

// Called by the writer after it has stored the queue's new tail.
void WakeQueueWaiters(Station* st, uint16_t queue);

}  // namespace veltram
