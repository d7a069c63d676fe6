// The service thread: its hidden event window and message loop deliver
// the sockets' notifications and the one-second timer to the core.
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

}  // namespace

namespace {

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
        default: {
            if (message < kMsgSocketFirst || message > kMsgSocketLast)
                return DefWindowProcA(window, message, wParam, lParam);
            // One notification, one datagram: Winsock posts another while
            // data is left. One of a watch that has ended is dropped: its
            // socket was closed, and the value may name another one now.
            int32_t net;
            if (st && WatchedNet(LayerOf(st->Os), message, static_cast<SOCKET>(wParam), &net))
                OnNetEvent(st, net, static_cast<int32_t>(lParam));
            return 0;
        }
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
};

DWORD WINAPI BrdThreadProc(LPVOID parameter) {
    BrdStart* start = static_cast<BrdStart*>(parameter);
    HMODULE self = start->Module;
    HWND window = CreateEventWindow(kClassName, kWindowName);
    if (!window) FreeLibraryAndExitThread(self, 1);
    start->Window = window;
    SetEvent(start->Event);

    // While an answer to a local send is due the thread polls its queue
    // without sleeping; the timer and WM_DESTROY come through it as well.
    MSG msg;
    for (;;) {
        Station* st = ThisStation();
        if (st && ServicePollMicroseconds(st) != 0) {
            if (!PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) continue;
            if (msg.message == WM_QUIT) break;
        } else if (GetMessageA(&msg, NULL, 0, 0) <= 0) {
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // The class goes with the service, so a later start in this process can
    // register it again.
    DestroyWindow(window);
    UnregisterClassA(kClassName, Instance());
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

}  // namespace

int32_t StartBrdThread(Platform* os, uint32_t* window) {
    *window = 0;
    BrdStart start{};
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
