#include "library/library.h"

#include <cstdio>
#include <cstring>

#include "netservice/service.h"
#include "protocol/auth.h"
#include "protocol/guard.h"
#include "protocol/send_sockets.h"
#include "queues/region.h"
#include "shared/answer_window.h"
#include "shared/config_store.h"
#include "shared/notice.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/rules.h"
#include "shared/service_owner.h"
#include "shared/settings.h"

namespace veltram {

static_assert(SettingOf(kSetAutoSetIp).TextSize == sizeof ProcessState::AutoSetIp &&
                  SettingOf(kSetDrv1).TextSize == sizeof NetStatus::DriverName &&
                  SettingOf(kSetNetIp1).TextSize == sizeof NetStatus::NetIp &&
                  SettingOf(kSetNet1).TextSize == sizeof NetStatus::IpAddress,
              "a text setting keeps what its record's field holds");

// The rules this library judges by, as a mark in its file (shared/rules.h):
// kept, though nothing refers to it.
extern const RulesMark kLibraryRulesMark;
__attribute__((used)) const RulesMark kLibraryRulesMark = MakeRulesMark();

namespace {

// How long a loader waits for another process's first-load initialisation
// (which only reads a few settings) before it goes on regardless.
constexpr int kFirstLoadWaitMs = 5000;

// Node_TrustedSources: unset, every node's commands are obeyed, as they
// always were; set, only the listed nodes'. An entry that is no node
// number is named, and the others hold.
void ReadTrustedSources(Station* st, ConfigStore* config) {
    SharedNodeState* s = st->Shared;
    std::memset(&s->Trusted, 0, sizeof s->Trusted);
    char text[SettingOf(kSetTrustedSources).TextSize];
    if (!TakeTextSetting(*config, kSetTrustedSources, text, sizeof text)) return;
    int32_t bad = ParseTrustedSources(text, &s->Trusted);
    if (bad != 0)
        Notice(st, "%s: entry %d of \"%s\" is not a node number (%d to %d)",
               SettingOf(kSetTrustedSources).Key, bad, text, SettingOf(kSetTrustedSources).Low,
               SettingOf(kSetTrustedSources).High);
}

// Resets the shared record and reads the settings that hold for the whole
// computer. Runs in the FirstProcess only.
void FirstLoadInit(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    ConfigStore config(st->Os);

    s->SingleComputer = TakeIntSetting(config, kSetSingleComputer, false).Value;
    // Only 0 and 1 are wire encodings; anything else would make the station
    // deaf and mute on both nets.
    IntSetting netType = TakeIntSetting(config, kSetNetType, false);
    s->NetType = static_cast<uint16_t>(netType.Value);
    if (netType.Outcome == kSettingRefused)
        Notice(st, "%s=%d is not a net type (%d or %d): net type %d is used",
               SettingOf(kSetNetType).Key, netType.Given, SettingOf(kSetNetType).Low,
               SettingOf(kSetNetType).High, netType.Value);
    ReadTrustedSources(st, &config);
    s->FirstProcessId = OsCurrentProcessId(st->Os);
    s->RtdbReceiveMode = 0;

    // The reset comes before the settings below, so it cannot undo them.
    for (int n = 0; n < kNetCount; n++) {
        NetStatus& ns = s->NetStatusTable[n];
        s->LastRecvCounts[n] = 0;
        ns.Irq = 0;
        ns.IoAddr = 0;
        ns.RecvCount = 0;
        ns.SendCount = 0;
        ns.Reserved = 0;
        ns.LinkState = kLinkDown;
        std::memset(ns.IpAddress, 0, sizeof ns.IpAddress);
    }
    std::memset(s->LocalNodeTable, 0, sizeof s->LocalNodeTable);
    std::memset(s->SendSeqTable, 0, sizeof s->SendSeqTable);

    TakeTextSetting(config, kSetAutoSetIp, p->AutoSetIp, sizeof p->AutoSetIp);
    s->BasePort = ConfiguredBasePort(st, &config);

    for (int n = 1; n <= kNetCount; n++) {
        NetStatus& ns = s->NetStatusTable[n - 1];
        ns.Irq = TakeIntSetting(config, NetSetting(kSetIrq1, n), false).Value;
        ns.IoAddr = TakeIntSetting(config, NetSetting(kSetIoAddr1, n), false).Value;
        TakeTextSetting(config, NetSetting(kSetDrv1, n), ns.DriverName, sizeof ns.DriverName);
        TakeTextSetting(config, NetSetting(kSetNetIp1, n), ns.NetIp, sizeof ns.NetIp);
    }
}

}  // namespace

void LoadStation(Station* st, SharedNodeState* shared, ProcessState* process, Platform* os,
                 uintptr_t instance, bool inTurn) {
    *process = ProcessState{};
    process->InstanceHandle = instance;
    process->LoadsInTurn = inTurn ? 1 : 0;
    *st = Station{shared, process, os};
    LibraryStartup(st);
}

void LibraryStartup(Station* st) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;

    AtomicFetchAdd(&s->UserCount, static_cast<int16_t>(1));

    // Exactly one process claims the fresh block; one that loads meanwhile
    // waits until the settings are in before it reads them.
    if (AtomicCompareExchange(&s->FirstLoadPending, 1, kFirstLoadRunning)) {
        FirstLoadInit(st);
        AtomicStore(&s->FirstLoadPending, 0);
    } else if (AtomicLoad(&s->FirstLoadPending) == kFirstLoadRunning) {
        // Where loads come one at a time, a mark found set is no first
        // load that runs (another process of the group set it): nothing to
        // wait for. Elsewhere a first load that stalls (its process
        // stopped, or killed in it) is not waited for without end.
        for (int waited = 0; st->Process->LoadsInTurn == 0 && waited < kFirstLoadWaitMs &&
                             AtomicLoad(&s->FirstLoadPending) == kFirstLoadRunning;
             waited++)
            OsSleep(os, 1);
        // Cleared, so that no later process waits for it; said once, by the
        // process that cleared it, without naming any process as the cause:
        // the word is one that any process of the group can set.
        if (AtomicCompareExchange(&s->FirstLoadPending, kFirstLoadRunning, 0))
            Notice(st,
                   "The shared block marked a first load of the library as running, and none "
                   "finished%s: the mark is cleared and this process goes on with the settings "
                   "in place",
                   st->Process->LoadsInTurn ? " (loads come one at a time here)" : " in 5 seconds");
    }

    QueueRegionSetup(st);

    {
        ConfigStore config(os);
        SetAnswerWindow(st, static_cast<uint32_t>(TakeIntSetting(config, kSetAnswerWindowUs, false).Value));
    }
    st->Process->PollAllowed = OsUsableProcessors(os) >= kPollProcessors ? 1 : 0;

    int32_t error = OsNetStartup(os);
    if (error != 0) Notice(st, "%d is the error", error);

    // The sockets of a service that has not started say so. Each state is
    // replaced only while it is still the one seen before the test, so a
    // start that claims the service in between keeps what it wrote.
    for (int net = 0; net < kNetCount; net++) {
        int32_t seen = AtomicLoad(&s->NetSockets[net].State);
        if (AtomicLoad(&s->ServiceStarted) != 0) break;
        AtomicCompareExchange(&s->NetSockets[net].State, seen, kStateNotStarted);
    }
}

void LibraryShutdown(Station* st) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;

    // An owner that goes without a stop takes its service with it (on
    // Linux the layer has ended the thread; on Windows the process is
    // ending): the next CreateBrdThread starts it again.
    ReleaseService(st);
    CloseSteering(st);
    CloseSendSockets(st);
    EndAuth(st);
    OsNetCleanup(os);
    QueueRegionRelease(st);
    AtomicFetchAdd(&s->UserCount, static_cast<int16_t>(-1));
    if (OsCurrentProcessId(os) == s->FirstProcessId) AtomicStore(&s->ServerClosed, int16_t{1});
}

uint16_t GetUserNumber(Station* st) {
    return ValueResult(static_cast<uint16_t>(AtomicLoad(&st->Shared->UserCount)));
}

}  // namespace veltram
