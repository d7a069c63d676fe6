#include "queues/wait.h"

#include "queues/region.h"
#include "shared/answer_window.h"
#include "shared/os.h"
#include "shared/reason.h"

namespace veltram {

namespace {

// How often a waiter that found no free slot looks at the tail.
constexpr uint32_t kPollMs = 1;

uint16_t TailNow(Station* st, uint16_t queue) { return BoundedTail(st, queue); }

// A free slot of the queue, claimed for this process; when all are taken,
// one whose waiter's process has ended, taken back. -1 when there is none.
int ClaimSlot(Station* st, QueueWaitTable* t, uint16_t queue) {
    uint32_t me = OsCurrentProcessId(st->Os);
    uint32_t claimed = __atomic_load_n(&t->Claimed[queue], __ATOMIC_RELAXED);
    while (claimed != ~0u) {
        int i = __builtin_ctz(~claimed);
        if (__atomic_compare_exchange_n(&t->Claimed[queue], &claimed, claimed | (1u << i), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            __atomic_store_n(&t->Waiter[queue][i], me, __ATOMIC_RELEASE);
            return i;
        }
    }
    // Every slot is taken. A slot stays claimed when its waiter is killed
    // waiting; its process id, once no process has it, frees the slot for
    // the first waiter that swaps its own id in. A slot claimed a moment
    // ago whose id is not written yet reads 0 and is left alone.
    for (int i = 0; i < kWaitSlotsPerQueue; i++) {
        uint32_t owner = __atomic_load_n(&t->Waiter[queue][i], __ATOMIC_ACQUIRE);
        if (owner == 0 || owner == me || OsProcessAlive(st->Os, owner)) continue;
        if (__atomic_compare_exchange_n(&t->Waiter[queue][i], &owner, me, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            // Its sleep ended with its process: the slot is disarmed for us.
            __atomic_fetch_and(&t->Armed[queue], ~(1u << i), __ATOMIC_SEQ_CST);
            return i;
        }
    }
    return -1;
}

uint32_t Channel(uint16_t queue, int slot) {
    return static_cast<uint32_t>(queue) * kWaitSlotsPerQueue + static_cast<uint32_t>(slot);
}

// Without a slot (or queue memory) the waiter looks every millisecond.
uint16_t PollTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds,
                  uint32_t start) {
    Platform* os = st->Os;
    uint16_t now = TailNow(st, queue);
    while (now == tail && OsMonotonicMilliseconds(os) - start < milliseconds) {
        OsSleep(os, kPollMs);
        now = TailNow(st, queue);
    }
    return now;
}

}  // namespace

int32_t WaitForTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds) {
    if (queue >= kQueueCount) return VELTRAM_E_QUEUE;
    // As GetQueueTail, with its server-closed notice.
    uint16_t now = static_cast<uint16_t>(QueueTail(st, queue));
    if (now != tail || milliseconds == 0) return now;
    // Just after this process sent, the answer is likely on its way: the
    // reader stays awake for it and takes no slot.
    if (SpinForAnswer(st, queue, tail, milliseconds, &now)) return now;

    Platform* os = st->Os;
    uint32_t start = OsMonotonicMilliseconds(os);
    QueueWaitTable* t = st->Process->QueueWaits;
    int slot = t ? ClaimSlot(st, t, queue) : -1;
    if (slot < 0) return PollTail(st, queue, tail, milliseconds, start);

    const uint32_t bit = 1u << slot;
    uint32_t* word = &t->Wake[queue][slot];
    for (;;) {
        // The word first, then armed, then the tail: a writer that moves the
        // tail after this look sees the slot armed and changes the word, so
        // the sleep below does not begin or ends at once.
        uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&t->Armed[queue], bit, __ATOMIC_SEQ_CST);
        now = TailNow(st, queue);
        if (now != tail) break;
        uint32_t elapsed = OsMonotonicMilliseconds(os) - start;
        if (elapsed >= milliseconds) break;
        // 0: the time ran out. Any other return (a wake, a stale signal) is
        // checked against the tail again.
        if (OsWaitOnWord(os, word, seen, milliseconds - elapsed, Channel(queue, slot)) == 0) {
            now = TailNow(st, queue);
            break;
        }
    }
    __atomic_fetch_and(&t->Armed[queue], ~bit, __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->Waiter[queue][slot], 0u, __ATOMIC_RELAXED);
    __atomic_fetch_and(&t->Claimed[queue], ~bit, __ATOMIC_RELEASE);
    if (now != tail) NoteLateAnswer(st);
    return now;
}

void WakeQueueWaiters(Station* st, uint16_t queue) {
    QueueWaitTable* t = st->Process->QueueWaits;
    if (!t) return;
    // Disarmed all at once: a waiter that died asleep costs one wake, not
    // one per entry from then on.
    uint32_t armed = __atomic_exchange_n(&t->Armed[queue], 0u, __ATOMIC_SEQ_CST);
    Platform* os = st->Os;
    while (armed) {
        int i = __builtin_ctz(armed);
        armed &= armed - 1;
        __atomic_fetch_add(&t->Wake[queue][i], 1u, __ATOMIC_SEQ_CST);
        OsWakeWord(os, &t->Wake[queue][i], Channel(queue, i));
    }
}

uint16_t WaitQueueTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds) {
    return ValueResult(WaitForTail(st, queue, tail, milliseconds));
}

}  // namespace veltram
