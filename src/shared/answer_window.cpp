#include "shared/answer_window.h"

#include "shared/os.h"

namespace veltram {

namespace {

uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void Store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Halves a window that brought nothing; another thread may have changed
// it meanwhile, and then its change stands.
void Halve(uint32_t* window, uint32_t seen) {
    __atomic_compare_exchange_n(window, &seen, seen / 2, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

}  // namespace

uint32_t StampNowUs(Platform* os) {
    return static_cast<uint32_t>(OsMonotonicMicroseconds(os)) | 1u;
}

void SetAnswerWindow(Station* st, uint32_t windowUs) {
    ProcessState* p = st->Process;
    if (windowUs > kAnswerWindowMostUs) windowUs = kAnswerWindowMostUs;
    Store(&p->AnswerWindowUs, windowUs);
    Store(&p->ReaderWindowUs, windowUs);
    Store(&p->ServiceWindowUs, windowUs);
}

void StampLocalSend(Station* st) {
    if (Load(&st->Process->AnswerWindowUs) == 0) return;
    uint32_t now = StampNowUs(st->Os);
    Store(&st->Process->LastSendUs, now);
    Store(&st->Shared->LastLocalSendUs, now);
}

bool SpinForAnswer(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds,
                   uint16_t* now) {
    ProcessState* p = st->Process;
    uint32_t window = Load(&p->ReaderWindowUs);
    uint32_t sent = Load(&p->LastSendUs);
    // A process that has not sent (a pure receiver) never spins.
    if (window == 0 || sent == 0) return false;
    Platform* os = st->Os;
    uint32_t start = StampNowUs(os);
    if (start - sent >= window) return false;
    uint32_t until = window - (start - sent);
    if (milliseconds < kAnswerWindowMostUs / 1000 && until > milliseconds * 1000)
        until = milliseconds * 1000;
    uint32_t yielded = start;
    for (uint32_t looks = 1;; looks++) {
        uint16_t t = __atomic_load_n(&st->Shared->Queues[queue].Tail, __ATOMIC_SEQ_CST);
        if (t != tail) {
            Store(&p->ReaderWindowUs, Load(&p->AnswerWindowUs));
            *now = t;
            return true;
        }
        uint32_t at = StampNowUs(os);
        if (at - start >= until) break;
        // Every few microseconds, and every so many looks on a clock too
        // coarse to tell.
        if (at - yielded >= kSpinYieldUs || looks % kSpinLooks == 0) {
            OsYieldThread(os);
            yielded = at;
        }
    }
    Halve(&p->ReaderWindowUs, window);
    return false;
}

void NoteLateAnswer(Station* st) {
    ProcessState* p = st->Process;
    uint32_t whole = Load(&p->AnswerWindowUs);
    uint32_t sent = Load(&p->LastSendUs);
    if (whole == 0 || sent == 0 || Load(&p->ReaderWindowUs) == whole) return;
    if (StampNowUs(st->Os) - sent < whole) Store(&p->ReaderWindowUs, whole);
}

namespace {

uint32_t PollFor(Station* st, uint32_t now);

}  // namespace

uint32_t ServicePollMicroseconds(Station* st) {
    ProcessState* p = st->Process;
    uint32_t now = StampNowUs(st->Os);
    if (now - p->PollBudgetStartUs >= kServicePollSecondUs) {
        p->PollBudgetStartUs = now;
        p->PollSpentUs = 0;
    }
    // The time since the last look counts as polled when that look polled.
    if (p->PollLastUs != 0) p->PollSpentUs += now - p->PollLastUs;
    uint32_t more = p->PollSpentUs < kServicePollBudgetUs ? PollFor(st, now) : 0;
    p->PollLastUs = more != 0 ? now : 0;
    return more;
}

namespace {

uint32_t PollFor(Station* st, uint32_t now) {
    ProcessState* p = st->Process;
    uint32_t whole = p->AnswerWindowUs;
    if (!p->PollAllowed || whole == 0) return 0;
    SharedNodeState* sh = st->Shared;
    uint32_t sent = AtomicLoad(&sh->LastLocalSendUs);
    if (sent == 0) return 0;
    // Datagrams from other stations since the last look: what a poll is
    // for. (A send's own copy, which the net brings back, is not counted.)
    uint32_t heard = 0;
    for (int net = 0; net < kNetCount; net++) heard += AtomicLoad(&sh->NetStatusTable[net].RecvCount);
    bool filed = heard != p->PollHeard;
    p->PollHeard = heard;
    if (sent != p->PollFor) {
        // Sends this close together are a stream, whose copies the nets
        // bring back one after another: polling through it spares each copy
        // the wake of this thread, which the sending process pays for in
        // its send. It pays only at such rates.
        bool stream = p->PollFor != 0 && sent - p->PollFor < whole / kStreamGapDivisor;
        // A send since the last look: the poll for the one before, if
        // still on, ends here.
        if (p->PollOn && !p->PollHit && !stream) Halve(&p->ServiceWindowUs, p->ServiceWindowUs);
        p->PollFor = sent;
        p->PollHit = 0;
        if (stream) p->ServiceWindowUs = whole;
        p->PollOn = now - sent < p->ServiceWindowUs ? 1 : 0;
    }
    // A datagram within the whole window after the send is what the window
    // is for, whether the thread polled for it or slept.
    if (filed && now - sent < whole) {
        p->PollHit = 1;
        p->ServiceWindowUs = whole;
    }
    if (!p->PollOn) return 0;
    uint32_t age = now - sent;
    if (age < p->ServiceWindowUs) return p->ServiceWindowUs - age;
    p->PollOn = 0;
    if (!p->PollHit) Halve(&p->ServiceWindowUs, p->ServiceWindowUs);
    return 0;
}

}  // namespace

uint32_t ServicePauseMicroseconds(Station* st) {
    ProcessState* p = st->Process;
    uint32_t whole = p->AnswerWindowUs;
    uint32_t sent = AtomicLoad(&st->Shared->LastLocalSendUs);
    uint32_t seen = p->PauseFor;
    // Another computer's datagram since the last look: an exchange (a
    // ping and its pong), whose next answer is worth a wake. Copies of
    // this computer's sends, under whatever source, are no answer.
    // An exchange goes on for the whole window after such a datagram.
    uint32_t now = StampNowUs(st->Os);
    if (p->HeardElsewhere != p->PauseHeard) p->PauseHeardUs = now;
    bool answered = p->PauseHeardUs != 0 && now - p->PauseHeardUs < whole;
    uint32_t copies = p->HeardHere - p->PauseCopies;
    p->PauseFor = sent;
    p->PauseHeard = p->HeardElsewhere;
    p->PauseCopies = p->HeardHere;
    // The setting says whether this computer answers at once; without a
    // window it waits on its sockets as it always did.
    if (whole == 0 || sent == 0 || seen == 0 || sent == seen || answered) {
        p->PauseOn = 0;
        return 0;
    }
    // A stream: sends since the last look closer than a stream's gap, or
    // more than one send's copies read at it (the wake itself takes
    // longer than the gap); it goes on across a pause while sends come
    // within it.
    bool stream = sent - seen < whole / kStreamGapDivisor || copies > static_cast<uint32_t>(kNetCount);
    p->PauseOn = now - sent < kStreamPauseUs && (p->PauseOn || stream) ? 1 : 0;
    if (!p->PauseOn) return 0;
    // A pause is no poll: its time is not the poll's budget.
    p->PollLastUs = 0;
    return kStreamPauseUs;
}

}  // namespace veltram
