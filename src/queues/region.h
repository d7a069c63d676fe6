// The queue region "brdcastmem": four ring queues in one named region that
// every process maps, and the readers that any process calls.
#pragma once

#include <cstdint>

#include "queues/wait.h"
#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

constexpr uint16_t kQueueRtdb = 0;
constexpr uint16_t kQueueAlarm = 1;
constexpr uint16_t kQueuePtp = 2;
constexpr uint16_t kQueueMsg = 3;

// Every size of an entry is the public header's; the layout's own
// numbers are checked against them.
constexpr uint32_t kEntrySize[kQueueCount] = {VELTRAM_RTDB_ENTRY_SIZE, VELTRAM_ALARM_RECORD_SIZE,
                                              VELTRAM_PTP_ENTRY_SIZE, VELTRAM_MSG_ENTRY_SIZE};
constexpr uint32_t kPacketInfoSize = sizeof(PacketInfo);
// Payload bytes an entry can hold after its PacketInfo (an alarm entry is
// its record alone).
constexpr uint32_t kEntryPayloadMax[kQueueCount] = {
    VELTRAM_ENTRY_PAYLOAD_MAX, VELTRAM_ALARM_RECORD_SIZE, VELTRAM_ENTRY_PAYLOAD_MAX,
    VELTRAM_MSG_PAYLOAD_MAX};
static_assert(kPacketInfoSize == 12, "PacketInfo is six 16-bit words");
static_assert(VELTRAM_ENTRY_PAYLOAD_MAX + kPacketInfoSize == VELTRAM_RTDB_ENTRY_SIZE &&
                  VELTRAM_ENTRY_PAYLOAD_MAX + kPacketInfoSize == VELTRAM_PTP_ENTRY_SIZE &&
                  VELTRAM_MSG_PAYLOAD_MAX + kPacketInfoSize == VELTRAM_MSG_ENTRY_SIZE,
              "an entry is its PacketInfo and its payload");

// The block in front of the queues. The region's length counts the RTDB
// and PTP entries in blocks of this size, as the layout always has; that
// this is their entry size too is a match of two numbers, not one rule.
constexpr uint32_t kReservedBlockSize = 512;
constexpr uint16_t kReservedBlocks = 1;
static_assert(kReservedBlockSize == kEntrySize[kQueueRtdb] &&
                  kReservedBlockSize == kEntrySize[kQueuePtp],
              "QueueRegionLength counts RTDB and PTP entries as reserved blocks");
// Entries of the message queue (a count, not a size).
constexpr uint16_t kMsgQueueSize = 512;

// The sizes of the RTDB, alarm (VMB nodes only) and PTP queues are
// settings (shared/settings.h): counted by their low 16 bits, then kept
// within limits.

// Bytes of a region with the given sizes (reserved blocks and queues 0..2).
uint32_t QueueRegionLength(uint16_t reservedBlocks, uint16_t rtdb, uint16_t alarm, uint16_t ptp);

// Behind the queues' last entry the region holds two tables of this
// library's own, outside the layout that readers know: the waiters of
// WaitQueueTail, and a generation word per entry that the writer makes odd
// while it fills the entry and even again when the entry is complete, so a
// reader can tell an entry that changed while it copied it.
constexpr int kWaitSlotsPerQueue = 32;
struct QueueWaitTable {
    uint32_t Claimed[kQueueCount];   // bit i: slot i of the queue has a waiter
    uint32_t Armed[kQueueCount];     // bit i: that waiter sleeps and must be woken
    uint32_t Wake[kQueueCount][kWaitSlotsPerQueue];   // the words the waiters sleep on
    // The process of each slot's waiter, so that a waiter who finds every
    // slot taken takes back those whose process has ended (killed waiting).
    uint32_t Waiter[kQueueCount][kWaitSlotsPerQueue];
};
// Bytes of those tables for the given sizes.
uint32_t QueueTrailerLength(uint16_t rtdb, uint16_t alarm, uint16_t ptp);
// The whole region: the queues' layout, then the tables.
uint32_t QueueRegionBytes(uint16_t rtdb, uint16_t alarm, uint16_t ptp);
// Points this process's queue addresses, entry counts and tables into a
// view of QueueRegionBytes(rtdb, alarm, ptp) bytes.
void QueueRegionLayOut(ProcessState* p, uint8_t* view, uint16_t rtdb, uint16_t alarm,
                       uint16_t ptp);

// The writer's side of one entry: the slot at the queue's Tail, bounded by
// what this process mapped; its generation is odd until PublishQueueEntry.
// False when there is no entry to fill.
struct QueueSlot {
    uint8_t* Entry;
    uint32_t* Generation;
    uint32_t Filling;   // the odd generation of the entry while it is filled
    uint16_t Index;
    uint16_t Size;
};
inline bool BeginQueueEntry(Station* st, uint16_t queue, QueueSlot* s);
// The entry is complete: its generation even, then the Tail past it, then
// the waiters woken, if any.
inline void PublishQueueEntry(Station* st, uint16_t queue, const QueueSlot& s);

// Region set-up of a loading process: sizes from the configuration, then
// create or open the region. 0, or VELTRAM_E_NO_QUEUES when this process
// has no queue memory (after a notice when the system refused the region).
int32_t QueueRegionSetup(Station* st);
// Unmaps this process's view and closes its handle.
void QueueRegionRelease(Station* st);
// The region's name, for a platform that must remove a region that its
// last user left behind (Windows removes it with the last handle).
const char* QueueRegionName();

// GetQueueSize, GetQueueTail: the value, or VELTRAM_E_QUEUE.
int32_t QueueSize(Station* st, uint16_t queue);
int32_t QueueTail(Station* st, uint16_t queue);
// GetQueueData: 0 when `info` and `data` hold one whole entry, else why not.
int32_t CopyQueueEntry(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data);
// The exports' documented results, the reason kept.
uint16_t GetQueueSize(Station* st, uint16_t queue);
uint16_t GetQueueTail(Station* st, uint16_t queue);
// The queue's Tail word (queue below 4), or 0 when it is at or beyond the
// entries this process mapped: never an index past them.
uint16_t BoundedTail(Station* st, uint16_t queue);
uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data);

// The writer's side, inline: it runs for every entry filed.

inline bool BeginQueueEntry(Station* st, uint16_t queue, QueueSlot* s) {
    const ProcessState* p = st->Process;
    QueueDesc& d = st->Shared->Queues[queue];
    uint8_t* base = p->QueueBase[queue];
    // A Size beyond what this process mapped is wrong: the ring stays within
    // the mapping.
    uint16_t size = AtomicLoad(&d.Size);
    if (size > p->QueueEntries[queue]) size = p->QueueEntries[queue];
    if (!base || size == 0) return false;
    // Only this thread moves Tail; one beyond the ring would put the entry
    // outside the region, so it starts again at 0.
    uint16_t tail = AtomicLoad(&d.Tail);
    s->Size = size;
    s->Index = tail < size ? tail : 0;
    s->Entry = base + static_cast<uint32_t>(s->Index) * kEntrySize[queue];
    s->Generation = p->QueueGenerations[queue] + s->Index;
    // Odd before the first byte changes (a generation left odd by a writer
    // that died in the middle stays odd).
    s->Filling = __atomic_load_n(s->Generation, __ATOMIC_RELAXED) | 1u;
    __atomic_store_n(s->Generation, s->Filling, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return true;
}

inline void PublishQueueEntry(Station* st, uint16_t queue, const QueueSlot& s) {
    __atomic_store_n(s.Generation, s.Filling + 1, __ATOMIC_RELEASE);
    uint16_t next = static_cast<uint16_t>(s.Index + 1 >= s.Size ? 0 : s.Index + 1);
    // Sequentially consistent, as the waiters' arming is: either the writer
    // sees a waiter armed, or the waiter sees this tail.
    __atomic_store_n(&st->Shared->Queues[queue].Tail, next, __ATOMIC_SEQ_CST);
    // One load while nobody waits.
    const QueueWaitTable* t = st->Process->QueueWaits;
    if (t && __atomic_load_n(&t->Armed[queue], __ATOMIC_SEQ_CST) != 0) WakeQueueWaiters(st, queue);
}

}  // namespace veltram
