// The service thread: it waits on its sockets' events (WSAEventSelect) and
// on its hidden event window's messages at once, and delivers, on this one
// thread, a datagram per event (every net drained in turn while they are
// behind), a shut socket as its net's event, and the window's one-second
// timer as the supervision tick. The window stays what other threads and
// processes reach the service by: WM_DESTROY ends the loop.
#include "platform/win32/win32_platform.h"

#include "library/this_station.h"
#include "netservice/supervision.h"
#include "shared/answer_window.h"

namespace veltram {
namespace win32 {

namespace {

constexpr char kClassName[] = "BrdClass";
constexpr char kWindowName[] = "Brd";
constexpr UINT kTimerId = 1;
// How long a stop waits for the thread to end.
constexpr DWORD kStopWaitMs = 5000;
// A wait answers for a set event before the messages, so while the sockets
// keep it busy the thread still looks at its messages (the tick, a stop)
// this often.
constexpr DWORD kMessageLookMs = 50;
// Messages handled per look, so that a process posting without end never
// keeps the sockets waiting.
constexpr int kMessagesPerLook = 64;
// How long the thread rests when a wait fails, rather than spin.
constexpr DWORD kFailedWaitRestMs = 10;

LRESULT CALLBACK BrdWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Station* st = ThisStation();
    switch (message) {
        case WM_CREATE:
            SetTimer(window, kTimerId, kTickMilliseconds, NULL);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_TIMER:
            if (st) OnSupervisionTick(st);
            return 0;
        default:
            // Socket events come as events, not messages: a message that
            // names a socket is no event of the service's, and closes nothing.
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

HINSTANCE Instance() {
    Station* st = ThisStation();
    return st ? reinterpret_cast<HINSTANCE>(st->Process->InstanceHandle) : NULL;
}

HWND CreateEventWindow(const char* className, const char* windowName) {
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = BrdWindowProc;
    wc.hInstance = Instance();
    wc.hCursor = LoadCursorA(NULL, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = className;
    if (!RegisterClassA(&wc)) return NULL;
    HWND window = CreateWindowExA(0, className, windowName, WS_POPUP, 100, 100, 400, 400, NULL, NULL,
                                  Instance(), NULL);
    if (!window) {
        UnregisterClassA(className, Instance());
        return NULL;
    }
    ShowWindow(window, SW_HIDE);
    return window;
}

// Lives on the starter's stack: the thread touches it only until it has
// signalled the event (or has failed).
struct BrdStart {
    HANDLE Event;
    HWND Window;
    HMODULE Module;   // the reference the thread holds on this library
    Layer* Layer;
};

// What tells nets that are behind: their events are set again while the
// thread reads (Winsock sets one again when a read leaves data), so wait
// after wait returns at once. At a light load only the other net's copy of
// a packet, and this computer's own copies of what it answered, come so.
struct NetReads {
    int32_t AtOnce;    // waits in a row that returned at once
    int32_t First;     // the net the next wait looks at first
    LONGLONG AtOnceTicks;
};

// A wait that returns this soon found its event set already: about the
// wait's own trips through the Wine server under Wine.
constexpr LONGLONG kAtOnceMicroseconds = 150;
// Waits in a row that returned at once before the nets count as behind.
constexpr int32_t kBehindWaits = 4;

void InitNetReads(NetReads* r) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    r->AtOnce = 0;
    r->First = 0;
    r->AtOnceTicks = frequency.QuadPart * kAtOnceMicroseconds / 1000000;
}

// The event of `net` was set: one datagram read, as one window message read
// one before, so a datagram costs the wait and its read (each a trip
// through the Wine server under Wine) and no call that asks what is
// waiting. Nets that are behind have the core drain every net, in turn, a
// bounded number of rounds: one read per wait falls behind a flood. An
// event that finds nothing to read (one set by a drain's reads, or a shut
// socket) asks the socket what happened, unless the read said only that
// nothing was there.
void DeliverNet(Station* st, Layer* layer, NetReads* r, int32_t net, bool atOnce) {
    SOCKET s = WatchedSocket(layer, net);
    if (s == INVALID_SOCKET) return;   // set by a socket no longer watched
    r->AtOnce = atOnce ? r->AtOnce + 1 : 0;
    if (r->AtOnce >= kBehindWaits) {
        OnNetsReadable(st, (1u << kWatchedNets) - 1);
        // Still behind while the next wait returns at once too.
        r->AtOnce = kBehindWaits - 1;
        return;
    }
    // The wait reports the first set event it looks at: the next one looks
    // at the other nets first, so that a net that is set again at once
    // keeps none waiting.
    r->First = (net + 1) % kWatchedNets;
    WSASetLastError(0);
    if (OnNetRead(st, net) != 0) return;
    WSANETWORKEVENTS happened;
    if (WSAGetLastError() != WSAEWOULDBLOCK && WSAEnumNetworkEvents(s, NULL, &happened) == 0 &&
        (happened.lNetworkEvents & FD_CLOSE))
        OnNetEvent(st, net, kFdClose | happened.iErrorCode[FD_CLOSE_BIT] << 16);
}

// The window's messages waiting now, a bounded number; false at WM_QUIT.
bool ServeMessages() {
    MSG msg;
    for (int i = 0; i < kMessagesPerLook && PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE); i++) {
        if (msg.message == WM_QUIT) return false;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}

// Until WM_QUIT. While an answer to a local send is due the thread polls
// without sleeping.
void RunLoop(Layer* layer, HANDLE* events) {
    NetReads reads;
    InitNetReads(&reads);
    DWORD lastLook = GetTickCount();
    for (;;) {
        Station* st = ThisStation();
        DWORD wait = st && ServicePollMicroseconds(st) != 0 ? 0 : INFINITE;
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        DWORD woke = MsgWaitForMultipleObjectsEx(kWatchedNets, &events[reads.First], wait, QS_ALLINPUT,
                                                 MWMO_INPUTAVAILABLE);
        QueryPerformanceCounter(&after);
        if (woke == WAIT_TIMEOUT) {   // nothing set, no message waiting: caught up
            reads.AtOnce = 0;
            continue;
        }
        if (woke < WAIT_OBJECT_0 + kWatchedNets) {
            int32_t net = (reads.First + static_cast<int32_t>(woke - WAIT_OBJECT_0)) % kWatchedNets;
            bool atOnce = after.QuadPart - before.QuadPart < reads.AtOnceTicks;
            if (st) DeliverNet(st, layer, &reads, net, atOnce);
            // A wait that had to wait found no message either.
            if (!atOnce || GetTickCount() - lastLook < kMessageLookMs) continue;
        } else if (woke != WAIT_OBJECT_0 + kWatchedNets) {
            MsgWaitForMultipleObjects(0, NULL, FALSE, kFailedWaitRestMs, QS_ALLINPUT);
        }
        lastLook = GetTickCount();
        if (!ServeMessages()) return;
    }
}

DWORD WINAPI BrdThreadProc(LPVOID parameter) {
    BrdStart* start = static_cast<BrdStart*>(parameter);
    HMODULE self = start->Module;
    Layer* layer = start->Layer;
    // Auto-reset: the wait that reports one resets it, so that no call to
    // ask the socket (WSAEnumNetworkEvents) is made for each datagram.
    // Twice over, so that a wait can look at them from any net on.
    HANDLE events[2 * kWatchedNets] = {};
    bool made = true;
    for (int32_t net = 0; net < kWatchedNets; net++) {
        made = (events[net] = CreateEventA(NULL, FALSE, FALSE, NULL)) != NULL && made;
        events[kWatchedNets + net] = events[net];
    }
    HWND window = made ? CreateEventWindow(kClassName, kWindowName) : NULL;
    if (!window) {
        for (int32_t net = 0; net < kWatchedNets; net++)
            if (events[net]) CloseHandle(events[net]);
        FreeLibraryAndExitThread(self, 1);
    }
    for (int32_t net = 0; net < kWatchedNets; net++)
        __atomic_store_n(&layer->NetEvents[net], events[net], __ATOMIC_RELEASE);
    start->Window = window;
    SetEvent(start->Event);

    RunLoop(layer, events);

    // The class goes with the service, so a later start in this process can
    // register it again. The stop closed the sockets before it ended the loop.
    DestroyWindow(window);
    UnregisterClassA(kClassName, Instance());
    for (int32_t net = 0; net < kWatchedNets; net++) {
        __atomic_store_n(&layer->NetEvents[net], static_cast<HANDLE>(NULL), __ATOMIC_RELEASE);
        CloseHandle(events[net]);
    }
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

}  // namespace

int32_t StartBrdThread(Platform* os, uint32_t* window) {
    *window = 0;
    BrdStart start{};
    start.Layer = LayerOf(os);
    start.Event = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (!start.Event) return kThreadNoEvent;
    // The thread keeps the library loaded while it runs: an application
    // that frees the library meanwhile must not pull the code from under it.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&BrdThreadProc),
                            &start.Module)) {
        CloseHandle(start.Event);
        return kThreadNoThread;
    }
    DWORD id;
    HANDLE thread = CreateThread(NULL, 0, BrdThreadProc, &start, CREATE_SUSPENDED, &id);
    if (!thread) {
        FreeLibrary(start.Module);
        CloseHandle(start.Event);
        return kThreadNoThread;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        TerminateThread(thread, 1);   // it never ran
        CloseHandle(thread);
        FreeLibrary(start.Module);
        CloseHandle(start.Event);
        return kThreadNoThread;
    }
    // The window exists once the event is set; a thread that ends first has
    // failed. Either way the wait ends.
    HANDLE both[2] = {start.Event, thread};
    DWORD woke = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    CloseHandle(start.Event);
    if (woke == WAIT_OBJECT_0) {
        // Kept, so that the stop can wait for the thread's end.
        Layer* layer = LayerOf(os);
        layer->ThreadId = id;
        HANDLE earlier = static_cast<HANDLE>(InterlockedExchangePointer(&layer->Thread, thread));
        if (earlier) CloseHandle(earlier);
        *window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start.Window));
        return kThreadStarted;
    }
    CloseHandle(thread);
    return woke == WAIT_OBJECT_0 + 1 ? kThreadNoWindow : kThreadNoThread;
}

// Returns once the thread has ended, its window and class gone, so that a
// start right after it registers the class afresh. Asked from the thread
// itself, it cannot wait: the loop ends when this message's handling
// returns.
void StopBrdThread(Platform* os, uint32_t window) {
    Layer* layer = LayerOf(os);
    SendMessageA(ToWindow(window), WM_DESTROY, 0, 0);
    HANDLE thread = static_cast<HANDLE>(InterlockedExchangePointer(&layer->Thread, NULL));
    if (!thread) return;
    if (GetCurrentThreadId() != layer->ThreadId) WaitForSingleObject(thread, kStopWaitMs);
    CloseHandle(thread);
}

}  // namespace win32
}  // namespace veltram
