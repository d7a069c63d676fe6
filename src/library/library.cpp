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
#include "shared/service_owner.h"

namespace veltram {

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
    char text[256];
    if (!config->GetText("Node_TrustedSources", text, sizeof text)) return;
    int32_t bad = ParseTrustedSources(text, &s->Trusted);
    if (bad != 0)
        Notice(st, "Node_TrustedSources: entry %d of \"%s\" is not a node number (0 to 127)", bad,
               text);
}

// Resets the shared record and reads the settings that hold for the whole
// computer. Runs in the FirstProcess only.
void FirstLoadInit(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    ConfigStore config(st->Os);
    int32_t v;

    s->SingleComputer = config.GetInt("Node_SingleComputer", &v) ? v : 0;
    s->NetType = 0;
    if (config.GetInt("NetType", &v)) {
        // Only 0 and 1 are wire encodings; anything else would make the
        // station deaf and mute on both nets.
        if (v == 0 || v == 1)
            s->NetType = static_cast<uint16_t>(v);
        else
            Notice(st, "NetType=%d is not a net type (0 or 1): net type 0 is used", v);
    }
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

    std::strcpy(p->AutoSetIp, "NO");
    config.GetText("AutoSetIP", p->AutoSetIp, sizeof p->AutoSetIp);
    s->BasePort = ConfiguredBasePort(st, &config);

    for (int n = 1; n <= kNetCount; n++) {
        NetStatus& ns = s->NetStatusTable[n - 1];
        char key[32];
        std::snprintf(key, sizeof key, "IRQ%d", n);
        ns.Irq = config.GetInt(key, &v) ? v : 10;
        std::snprintf(key, sizeof key, "IOAddr%d", n);
        ns.IoAddr = config.GetInt(key, &v) ? v : (n == 1 ? 800 : 832);
        std::strcpy(ns.DriverName, "NE2000");
        std::snprintf(key, sizeof key, "DRV%d", n);
        config.GetText(key, ns.DriverName, sizeof ns.DriverName);
        std::snprintf(key, sizeof key, "NetIP%d", n);
        config.GetText(key, ns.NetIp, sizeof ns.NetIp);
    }
}

}  // namespace

void LoadStation(Station* st, SharedNodeState* shared, ProcessState* process, Platform* os,
                 uintptr_t instance) {
    *process = ProcessState{};
    process->InstanceHandle = instance;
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
    } else {
        for (int waited = 0;
             waited < kFirstLoadWaitMs && AtomicLoad(&s->FirstLoadPending) == kFirstLoadRunning;
             waited++)
            OsSleep(os, 1);
        // A first load that stalls (its process stopped, or killed in it)
        // is not waited for without end, and not without a word.
        if (AtomicLoad(&s->FirstLoadPending) == kFirstLoadRunning)
            Notice(st,
                   "The first load of the library (process %u) has not finished in %d seconds: "
                   "this process goes on without its settings",
                   AtomicLoad(&s->FirstProcessId), kFirstLoadWaitMs / 1000);
    }

    QueueRegionSetup(st);

    {
        ConfigStore config(os);
        int32_t window = 0;
        bool set = config.GetInt("Node_AnswerWindowUs", &window) && window >= 0;
        SetAnswerWindow(st, set ? static_cast<uint32_t>(window) : kAnswerWindowDefaultUs);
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
