// Answer windows: a short while after a local send in which an answer is
// likely, and worth waiting for without sleeping.
//
// On a virtual machine each wake of a halted processor costs about a whole
// hop on the wire. After a process sends, its readers that wait for the
// tail spin on it (yielding) for the window, and the service thread polls
// its sockets for the window after the last send of any process, so the
// answer finds both awake. A window that brings nothing halves; one that
// brings something is the whole setting again, so a machine that answers
// late or not at all soon spins no more than it did without windows.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "shared/settings.h"

namespace veltram {

constexpr uint32_t kAnswerWindowDefaultUs = SettingOf(kSetAnswerWindowUs).Default;
// Past this a window is no longer short: the setting is cut to it.
constexpr uint32_t kAnswerWindowMostUs = SettingOf(kSetAnswerWindowUs).High;
// A spinning reader gives its processor away this often.
constexpr uint32_t kSpinYieldUs = 4;
constexpr uint32_t kSpinLooks = 64;
// The service thread polls only with this many processors or more, so
// that the sender, the reader and the service thread each have one.
constexpr int32_t kPollProcessors = 3;
// The stamp of the last send is a word that any process of the group can
// write, so what the service thread polls in all is bounded whatever it
// says: at most this much of each second (what 1,000 sends a second cost
// with the default window).
constexpr uint32_t kServicePollBudgetUs = 200000;
constexpr uint32_t kServicePollSecondUs = 1000000;
// Local sends less than the window / this apart keep the service polling.
constexpr uint32_t kStreamGapDivisor = 8;
// The pause of a service thread off its sockets during a stream of local
// sends, whatever the window (a few dozen of the stream's copies).
constexpr uint32_t kStreamPauseUs = 200;

// Low 32 bits of the microsecond clock, never 0 (0 is "never").
uint32_t StampNowUs(Platform* os);
// The setting for this process (at load): Node_AnswerWindowUs, else the
// default.
void SetAnswerWindow(Station* st, uint32_t windowUs);
// A send of this process: its own stamp and the computer's.
void StampLocalSend(Station* st);
// A reader that found `tail` unchanged: spins on the queue's tail for what
// is left of this process's window, at most `milliseconds`. True with
// *now the new tail when it moved meanwhile; false when no window is open
// or it closed first (the reader then sleeps).
bool SpinForAnswer(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds,
                   uint16_t* now);
// A reader that slept and was woken by an entry: had that entry come
// within the whole window after this process's send, a spin would have
// caught it, so the window opens fully again.
void NoteLateAnswer(Station* st);
// The service thread, after each round of events (and after each empty
// look while it polls): how many microseconds more it polls its sockets
// without sleeping, 0 when it sleeps until the next event. A poll in which
// no datagram of another station came halves the service's window; one
// that came within the whole window after the send opens it fully again.
// It polls at most kServicePollBudgetUs of each second.
uint32_t ServicePollMicroseconds(Station* st);
// The service thread, after each round of events and before it asks
// whether to poll: how many microseconds it stays off its sockets before
// it reads them again, 0 when it polls or waits on them as above. Off
// them only while local sends come as a stream: then each copy the nets
// bring back would wake it once, or its polling would hold the lock of
// its wait set against every copy, and the sending process pays for
// either in its send; after a pause one read takes what came meanwhile.
// Never within the whole window after a look that brought another
// computer's datagram: an exchange (a ping and its pong) keeps its wakes
// and its poll. So another computer's datagram waits at most the pause,
// and only during a stream of local sends that nobody answers.
uint32_t ServicePauseMicroseconds(Station* st);

}  // namespace veltram
