// The seam's operations on Win32: Winsock 1.1, a named file mapping, the
// hidden event window on its own thread, the registry, the message box.
// Each operation is a translation into the system's calls; what to do with
// the results is the core's business.
#include "platform/win32/win32_platform.h"

#include <winsock.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "library/this_station.h"
#include "netservice/supervision.h"
#include "shared/answer_window.h"

namespace veltram {

namespace {

static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME), "SYSTEMTIME layout");
static_assert(sizeof(SockAddrIn) == sizeof(sockaddr_in), "sockaddr_in layout");
static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "a socket fits the shared records");
static_assert(sizeof(HWND) == sizeof(uint32_t), "a window handle fits the shared records");

constexpr char kClassName[] = "BrdClass";
constexpr char kWindowName[] = "Brd";
constexpr UINT kTimerId = 1;
constexpr char kNoticeCaption[] = "veltram";
// The event window's socket messages: nets A and B, and nets C and D.
constexpr UINT kMsgNetAB = WM_USER + 1;
constexpr UINT kMsgNetCD = WM_USER + 2;
constexpr int kWatchedNets = 4;

// The socket watched for each net, so that a notification, which names its
// socket, reaches the core as its net's. Written by SocketWatch and
// SocketClose, read by the window procedure on the service thread.
SOCKET g_watched[kWatchedNets] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};

SOCKET ToSocket(SocketHandle s) { return static_cast<SOCKET>(static_cast<uint32_t>(s)); }
SocketHandle FromSocket(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}
HWND ToWindow(uint32_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }

// ---- process and time ----

uint32_t OsCurrentProcessId(Platform*) { return GetCurrentProcessId(); }

void OsSleep(Platform*, uint32_t milliseconds) { ::Sleep(milliseconds); }

void OsGetLocalTime(Platform*, SystemTime* out) {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    std::memcpy(out, &t, sizeof t);
}

int32_t OsSetLocalTime(Platform*, const SystemTime* time) {
    SYSTEMTIME t;
    std::memcpy(&t, time, sizeof t);
    return ::SetLocalTime(&t) ? 1 : 0;
}

uint32_t OsMonotonicMilliseconds(Platform*) { return GetTickCount(); }

// The performance counter runs alike in every process; its rate is fixed
// at boot.
uint64_t OsMonotonicMicroseconds(Platform*) {
    static LARGE_INTEGER rate = {};
    if (rate.QuadPart == 0 && !QueryPerformanceFrequency(&rate)) rate.QuadPart = 0;
    LARGE_INTEGER now;
    if (rate.QuadPart <= 0 || !QueryPerformanceCounter(&now))
        return static_cast<uint64_t>(GetTickCount()) * 1000u;
    uint64_t count = static_cast<uint64_t>(now.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(rate.QuadPart);
    return count / perSecond * 1000000u + count % perSecond * 1000000u / perSecond;
}

// Sleep(0) rather than SwitchToThread, which the 95 family lacks.
void OsYieldThread(Platform*) { ::Sleep(0); }

int32_t OsUsableProcessors(Platform*) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int32_t n = __builtin_popcount(static_cast<uint32_t>(process));
    return n > 0 ? n : 1;
}

// ---- notices ----

int32_t OsAppendNoticeLine(Platform*, const char* line, uint32_t length) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VELTRAM_NOTICES", path, sizeof path);
    if (n == 0) return kNoticeNotRedirected;
    if (n >= sizeof path) return kNoticeNotAppended;
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return kNoticeNotAppended;
    DWORD written = 0;
    // One write: lines of several processes never mix.
    BOOL ok = WriteFile(f, line, length, &written, NULL) && written == length;
    CloseHandle(f);
    return ok ? kNoticeAppended : kNoticeNotAppended;
}

void OsShowNoticeBox(Platform*, const char* text, const char*, uint32_t) {
    MessageBoxA(NULL, text, kNoticeCaption, MB_OK);
}

// ---- configuration file ----

// The file named by VELTRAM_CONFIG, or veltram.conf in %ProgramData%\Veltram.
// `folder` gets the directory that holds it.
bool ConfigPath(char* path, char* folder, bool* isDefault) {
    DWORD n = GetEnvironmentVariableA("VELTRAM_CONFIG", path, MAX_PATH);
    if (n >= MAX_PATH) return false;
    *isDefault = n == 0;
    if (n == 0) {
        char base[MAX_PATH];
        DWORD b = GetEnvironmentVariableA("ProgramData", base, sizeof base);
        if (b == 0 || b >= sizeof base) b = GetEnvironmentVariableA("ALLUSERSPROFILE", base, sizeof base);
        if (b == 0 || b >= sizeof base) return false;
        int w = std::snprintf(path, MAX_PATH, "%s\\Veltram\\veltram.conf", base);
        if (w <= 0 || w >= MAX_PATH) return false;
    }
    const char* slash = nullptr;
    for (const char* c = path; *c; c++)
        if (*c == '\\' || *c == '/') slash = c;
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len == 0 || (len == 2 && path[1] == ':')) len++;   // keep the root's separator
        std::memcpy(folder, path, len);
        folder[len] = 0;
    }
    return true;
}

int32_t OsConfigRead(Platform*, char* buffer, uint32_t capacity) {
    char path[MAX_PATH], folder[MAX_PATH];
    bool isDefault;
    if (!ConfigPath(path, folder, &isDefault)) return kConfigMissing;
    // Shared for delete as well, so a writer can replace the file meanwhile.
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kConfigMissing
                                                                              : kConfigUnusable;
    }
    uint32_t total = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (total == capacity) {
            // Full: the file must end here, or it is too long to use.
            char extra;
            if (!ReadFile(f, &extra, 1, &got, NULL) || got != 0) ok = false;
            break;
        }
        if (!ReadFile(f, buffer + total, capacity - total, &got, NULL)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    CloseHandle(f);
    return ok ? static_cast<int32_t>(total) : kConfigUnusable;
}

// Written to a temporary file beside the real one, which then replaces it
// in one step: a crash leaves the old file or the new one, never half.
int32_t OsConfigWrite(Platform*, const char* data, uint32_t length) {
    char path[MAX_PATH], folder[MAX_PATH];
    bool isDefault;
    if (!ConfigPath(path, folder, &isDefault)) return -1;
    if (isDefault) CreateDirectoryA(folder, NULL);   // the default folder may not exist yet
    char temp[MAX_PATH];
    if (GetTempFileNameA(folder, "vcf", 0, temp) == 0) return -1;
    HANDLE f = CreateFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        DeleteFileA(temp);
        return -1;
    }
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        DWORD wrote = 0;
        ok = WriteFile(f, data + done, length - done, &wrote, NULL) && wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(f);
    CloseHandle(f);
    if (!ok || !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp);
        return -1;
    }
    return 0;
}

// ---- the named region ----

int32_t OsRegionOpen(Platform*, const char* name, uint32_t length, RegionMap* out) {
    *out = RegionMap{};
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, length, name);
    if (!mapping) return kRegionCreateFailed;
    out->Existed = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
    out->Handle = reinterpret_cast<intptr_t>(mapping);
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (!view) return kRegionMapFailed;
    // An existing mapping keeps the length it was made with: report what
    // the view really holds.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        UnmapViewOfFile(view);
        return kRegionMapFailed;
    }
    out->View = static_cast<uint8_t*>(view);
    out->Length = static_cast<uint32_t>(info.RegionSize);
    return kRegionOk;
}

void OsRegionClose(Platform*, RegionMap* map) {
    if (map->View) UnmapViewOfFile(map->View);
    if (map->Handle) CloseHandle(reinterpret_cast<HANDLE>(map->Handle));
    *map = RegionMap{};
}

// ---- sleeping on a word of the region ----

// One auto-reset event per channel, named alike in every process, so a
// wake set before the sleeper waits stays set for it. Opened on first use
// and kept until the library unloads.
constexpr uint32_t kWakeChannels = 128;
HANDLE WakeEvents[kWakeChannels];

HANDLE WakeEvent(uint32_t channel) {
    if (channel >= kWakeChannels) return NULL;
    HANDLE e = static_cast<HANDLE>(InterlockedCompareExchangePointer(&WakeEvents[channel], NULL, NULL));
    if (e) return e;
    char name[32];
    std::snprintf(name, sizeof name, "veltram.wake.%u", static_cast<unsigned>(channel));
    HANDLE made = CreateEventA(NULL, FALSE, FALSE, name);
    if (!made) return NULL;
    e = static_cast<HANDLE>(InterlockedCompareExchangePointer(&WakeEvents[channel], made, NULL));
    if (e) {   // another thread of this process opened it first
        CloseHandle(made);
        return e;
    }
    return made;
}

int32_t OsWaitOnWord(Platform*, const uint32_t* word, uint32_t expected, uint32_t milliseconds,
                     uint32_t channel) {
    HANDLE e = WakeEvent(channel);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != expected) return 1;
    if (!e) {
        ::Sleep(1);   // no event: the caller looks again
        return 1;
    }
    // INFINITE is 0xFFFFFFFF: never pass it through as a time.
    DWORD wait = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
    return WaitForSingleObject(e, wait) == WAIT_TIMEOUT ? 0 : 1;
}

void OsWakeWord(Platform*, uint32_t*, uint32_t channel) {
    HANDLE e = WakeEvent(channel);
    if (e) SetEvent(e);
}

// ---- sockets ----

int32_t OsNetStartup(Platform*) {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data);
}

void OsNetCleanup(Platform*) { WSACleanup(); }

SocketHandle OsSocketOpen(Platform*) { return FromSocket(socket(AF_INET, SOCK_DGRAM, 0)); }

// Bound to the net's own address. Windows delivers the net's broadcasts to
// such a socket; so does Wine on a real interface (it binds to the wildcard
// address on that interface underneath), though not on loopback.
int32_t OsSocketBind(Platform*, SocketHandle s, const SockAddrIn* local) {
    return bind(ToSocket(s), reinterpret_cast<const sockaddr*>(local), sizeof(sockaddr_in)) == 0 ? 0 : -1;
}

int32_t OsSocketSetOption(Platform*, SocketHandle s, SocketOption option, int32_t value) {
    int name;
    switch (option) {
        case kOptBroadcast: name = SO_BROADCAST; break;
        case kOptRecvBuffer: name = SO_RCVBUF; break;
        case kOptSendBuffer: name = SO_SNDBUF; break;
        default: return -1;
    }
    return setsockopt(ToSocket(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : -1;
}

int32_t OsSocketWatch(Platform*, SocketHandle s, uint32_t window, int32_t net) {
    if (net < 0 || net >= kWatchedNets) return -1;
    UINT message = net < 2 ? kMsgNetAB : kMsgNetCD;
    if (WSAAsyncSelect(ToSocket(s), ToWindow(window), message, FD_READ | FD_CLOSE) != 0) return -1;
    __atomic_store_n(&g_watched[net], ToSocket(s), __ATOMIC_RELEASE);
    return 0;
}

// A datagram longer than the buffer fails with WSAEMSGSIZE: -1, never a
// truncated packet.
int32_t OsSocketReceive(Platform*, SocketHandle s, uint8_t* buffer, int32_t capacity, SockAddrIn* from) {
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    int n = recvfrom(ToSocket(s), reinterpret_cast<char*>(buffer), capacity, 0,
                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n == SOCKET_ERROR) return -1;
    if (from) std::memcpy(from, &peer, sizeof peer);
    return n;
}

// WSAAsyncSelect makes a socket non-blocking, so a full send buffer (or two
// threads sending at once) answers WSAEWOULDBLOCK: that is back-pressure,
// not a failed send. Wait for room a bounded while, as a blocking send would.
constexpr int kSendRoomWaits = 20;
constexpr long kSendRoomWaitUs = 10000;

int32_t OsSocketSendTo(Platform*, SocketHandle s, const uint8_t* data, int32_t length, const SockAddrIn* to) {
    SOCKET sock = ToSocket(s);
    for (int attempt = 0;; attempt++) {
        int n = sendto(sock, reinterpret_cast<const char*>(data), length, 0,
                       reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
        if (n != SOCKET_ERROR) return n;
        if (WSAGetLastError() != WSAEWOULDBLOCK || attempt == kSendRoomWaits) return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock, &writable);
        timeval wait = {0, kSendRoomWaitUs};
        // Another thread may take the room that select saw: then yield a
        // little before the next try.
        if (select(0, nullptr, &writable, nullptr, &wait) > 0 && attempt > 0) Sleep(1);
    }
}

int32_t OsSocketGone(Platform*) {
    int error = WSAGetLastError();
    return error == WSAENOTSOCK || error == WSAEBADF ? 1 : 0;
}

void OsSocketClose(Platform*, SocketHandle s) {
    if (s == kNoSocket) return;
    for (SOCKET& w : g_watched) {
        SOCKET mine = ToSocket(s);
        __atomic_compare_exchange_n(&w, &mine, INVALID_SOCKET, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
    }
    closesocket(ToSocket(s));
}

// The port is left to the stack (receivers look only at the address). Not
// inherited: a child started meanwhile keeps neither the socket nor its port.
SocketHandle OsSocketOpenAt(Platform*, const SockAddrIn* local) {
    if (!local) return kNoSocket;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in at;
    std::memcpy(&at, local, sizeof at);
    at.sin_port = 0;
    BOOL on = TRUE;
    if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    return FromSocket(s);
}

// The owner's socket itself, duplicated into this process for one send.
// The owner's process is opened only for duplicating handles, and the copy
// is not inheritable, so no child started meanwhile can keep it. Where the
// copy is no socket to this process's Winsock (Wine keeps sockets per
// process), the copy is closed again and the system counts as sharing no
// sockets.
SocketHandle OsSocketBorrow(Platform*, uint32_t ownerProcessId, SocketHandle ownerSocket) {
    if (ownerSocket == kNoSocket) return kNoSocket;
    HANDLE owner = OpenProcess(PROCESS_DUP_HANDLE, FALSE, ownerProcessId);
    if (!owner) return kNoSocket;
    HANDLE copy = NULL;
    BOOL ok = DuplicateHandle(owner, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(ownerSocket))),
                              GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CloseHandle(owner);
    if (!ok || !copy) return kNoSocket;
    SOCKET s = reinterpret_cast<SOCKET>(copy);
    int type = 0;
    int size = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0 && type == SOCK_DGRAM)
        return FromSocket(s);
    CloseHandle(copy);
    return kSocketNotShared;
}

int32_t OsHostAddresses(Platform*, uint8_t (*addresses)[4], int32_t capacity) {
    char name[128];
    if (gethostname(name, sizeof name) != 0) return -1;
    name[sizeof name - 1] = 0;
    hostent* host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list) return -1;
    int32_t n = 0;
    for (; n < capacity && host->h_addr_list[n]; n++) std::memcpy(addresses[n], host->h_addr_list[n], 4);
    return n;
}

// ---- the service thread and its window ----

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
        case kMsgNetAB:
        case kMsgNetCD: {
            SOCKET socket = static_cast<SOCKET>(wParam);
            if (!st || socket == INVALID_SOCKET) return 0;
            // One notification, one datagram: Winsock posts another while
            // data is left.
            int first = message == kMsgNetAB ? 0 : 2;
            for (int net = first; net < first + 2; net++)
                if (__atomic_load_n(&g_watched[net], __ATOMIC_ACQUIRE) == socket) {
                    OnNetEvent(st, net, static_cast<int32_t>(lParam));
                    return 0;
                }
            // A socket that reports here but is no longer watched: closed,
            // so that it stops reporting.
            closesocket(socket);
            return 0;
        }
        default:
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

int32_t OsStartBrdThread(Platform*, uint32_t* window) {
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
    CloseHandle(thread);
    CloseHandle(start.Event);
    if (woke == WAIT_OBJECT_0) {
        *window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start.Window));
        return kThreadStarted;
    }
    return woke == WAIT_OBJECT_0 + 1 ? kThreadNoWindow : kThreadNoThread;
}

void OsStopBrdThread(Platform*, uint32_t window) { SendMessageA(ToWindow(window), WM_DESTROY, 0, 0); }

// ---- the owner's mark ----

// The process's creation time, folded into 32 bits: an id that Windows
// gives again later comes with another time. 0 where the system keeps none
// (the 95 family).
uint32_t ProcessStamp(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return created.dwLowDateTime ^ created.dwHighDateTime;
}

// Windows needs no lock: the owner's process handle tells when it has
// ended, and its start time tells it from a later process with its id.
int32_t OsOwnerMarkTake(Platform*, uint32_t* stamp) {
    *stamp = ProcessStamp(GetCurrentProcess());
    return 1;
}

void OsOwnerMarkRelease(Platform*) {}

// The owner's process handle, kept open once it is found to be the owner
// asked about: Windows gives its id to no other process while a handle is
// open, so each later question is one WaitForSingleObject.
struct OwnerHandle {
    uint32_t Pid;
    uint32_t Stamp;
    HANDLE Process;   // null while none is kept
};
OwnerHandle g_owner = {0, 0, NULL};
CRITICAL_SECTION g_ownerLock;
LONG g_ownerLockReady = 0;   // 0 none, 1 being set up, 2 ready

void LockOwner() {
    if (InterlockedCompareExchange(&g_ownerLockReady, 1, 0) == 0) {
        InitializeCriticalSection(&g_ownerLock);
        InterlockedExchange(&g_ownerLockReady, 2);
    }
    while (g_ownerLockReady != 2) ::Sleep(0);
    EnterCriticalSection(&g_ownerLock);
}

int32_t OsOwnerAlive(Platform*, uint32_t pid, uint32_t stamp) {
    LockOwner();
    if (g_owner.Process && (g_owner.Pid != pid || g_owner.Stamp != stamp)) {
        CloseHandle(g_owner.Process);
        g_owner.Process = NULL;
    }
    if (!g_owner.Process) {
        constexpr DWORD kQueryLimited = 0x1000;   // PROCESS_QUERY_LIMITED_INFORMATION, Vista and later
        HANDLE process = OpenProcess(SYNCHRONIZE | kQueryLimited, FALSE, pid);
        if (!process) process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
        if (!process) {
            // A process this one may not look at still exists: taken as alive.
            bool denied = GetLastError() == ERROR_ACCESS_DENIED;
            LeaveCriticalSection(&g_ownerLock);
            return denied ? 1 : 0;
        }
        if (ProcessStamp(process) != stamp) {
            // Another process given the owner's id: the owner has ended.
            CloseHandle(process);
            LeaveCriticalSection(&g_ownerLock);
            return 0;
        }
        g_owner = OwnerHandle{pid, stamp, process};
    }
    bool alive = WaitForSingleObject(g_owner.Process, 0) == WAIT_TIMEOUT;
    if (!alive) {
        CloseHandle(g_owner.Process);
        g_owner.Process = NULL;
    }
    LeaveCriticalSection(&g_ownerLock);
    return alive ? 1 : 0;
}

// ---- registry, Windows family, restart ----

int32_t OsWindowsFamily(Platform*) { return (GetVersion() & 0x80000000u) ? kFamily95 : kFamilyNt; }

RegKey OsRegOpen(Platform*, const char* path, int32_t access) {
    HKEY key;
    REGSAM sam = access == kKeyAllAccess ? KEY_ALL_ACCESS : KEY_READ;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, sam, &key) != ERROR_SUCCESS) return 0;
    return reinterpret_cast<RegKey>(key);
}

int32_t OsRegQuery(Platform*, RegKey key, const char* name, uint8_t* buffer, uint32_t* size, uint32_t* type) {
    DWORD t = 0;
    DWORD n = *size;
    LONG r = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, NULL, &t, buffer, &n);
    if (r != ERROR_SUCCESS) return -1;
    *size = n;
    if (type) *type = t;
    return 0;
}

int32_t OsRegSet(Platform*, RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    return RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type, data, size) == ERROR_SUCCESS ? 0 : -1;
}

void OsRegClose(Platform*, RegKey key) {
    if (key) RegCloseKey(reinterpret_cast<HKEY>(key));
}

int32_t OsStartRestart(Platform*, const char* message, uint32_t seconds) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
    TOKEN_PRIVILEGES privileges{};
    LookupPrivilegeValueA(NULL, "SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL);
    // Success of the call is not enough: ERROR_NOT_ALL_ASSIGNED means the
    // privilege was not granted.
    DWORD error = GetLastError();
    CloseHandle(token);
    if (error != ERROR_SUCCESS) return 0;
    char text[256];
    std::snprintf(text, sizeof text, "%s", message);
    return InitiateSystemShutdownA(NULL, text, seconds, FALSE, TRUE) ? 1 : 0;
}

}  // namespace

void CloseWakeEvents() {
    for (HANDLE& e : WakeEvents) {
        HANDLE h = static_cast<HANDLE>(InterlockedExchangePointer(&e, NULL));
        if (h) CloseHandle(h);
    }
}

namespace {

const PlatformOps kWin32Ops = {
    .CurrentProcessId = OsCurrentProcessId,
    .Sleep = OsSleep,
    .GetLocalTime = OsGetLocalTime,
    .SetLocalTime = OsSetLocalTime,
    .MonotonicMilliseconds = OsMonotonicMilliseconds,
    .MonotonicMicroseconds = OsMonotonicMicroseconds,
    .YieldThread = OsYieldThread,
    .UsableProcessors = OsUsableProcessors,
    .AppendNoticeLine = OsAppendNoticeLine,
    .ShowNoticeBox = OsShowNoticeBox,
    .ConfigRead = OsConfigRead,
    .ConfigWrite = OsConfigWrite,
    .RegionOpen = OsRegionOpen,
    .RegionClose = OsRegionClose,
    .NetStartup = OsNetStartup,
    .NetCleanup = OsNetCleanup,
    .SocketOpen = OsSocketOpen,
    .SocketBind = OsSocketBind,
    .SocketSetOption = OsSocketSetOption,
    .SocketWatch = OsSocketWatch,
    .SocketReceive = OsSocketReceive,
    // One datagram per notification, as Winsock posts them.
    .SocketReceiveMany = nullptr,
    .SocketSendTo = OsSocketSendTo,
    .SocketGone = OsSocketGone,
    .SocketClose = OsSocketClose,
    .SocketBorrow = OsSocketBorrow,
    .SocketOpenAt = OsSocketOpenAt,
    .HostAddresses = OsHostAddresses,
    .OwnerMarkTake = OsOwnerMarkTake,
    .OwnerMarkRelease = OsOwnerMarkRelease,
    .OwnerAlive = OsOwnerAlive,
    .StartBrdThread = OsStartBrdThread,
    .StopBrdThread = OsStopBrdThread,
    .WindowsFamily = OsWindowsFamily,
    .RegOpen = OsRegOpen,
    .RegQuery = OsRegQuery,
    .RegSet = OsRegSet,
    .RegClose = OsRegClose,
    .StartRestart = OsStartRestart,
    .WaitOnWord = OsWaitOnWord,
    .WakeWord = OsWakeWord,
};

}  // namespace

void FillWin32Platform(Platform* os) { *os = Platform{&kWin32Ops, nullptr}; }

}  // namespace veltram
