// One process of a test computer: loads veltram.dll as an application
// does (LoadLibraryA, exports by name) and runs the commands it reads on
// standard input, one answer line for each.
//
//   agent.exe DLLPATH
//
//   load | unload | users | pid | family | exit
//   size Q | tail Q | data Q I | waittail Q N MS | wait Q TAIL MS
//   create NODE MODE | delete NODE | nettype | setnettype VALUE STATION | status NET
//   send DEST SOURCE TYPE PARAM1 HEX      (HEX "-" for no payload)
//   reason ROOM | threads | cycle NODE ROUNDS | foreign | stdcall
#include <winsock.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "veltram.h"
#include "veltram_loader.h"

namespace {

const char* DllPath;
VeltramApi X;  // X.library is null while the DLL is not loaded

// Calls `fn` with `count` 32-bit arguments pushed as a stdcall caller
// pushes them and gives the change of the stack pointer across the call:
// 0 when the callee removed its arguments (stdcall), 4 x count when it left
// them (cdecl).
int32_t StackChange(void* fn, const uint32_t* args, int32_t count) {
    int32_t change;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%esi,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%ebx\n\t"
        "movl %%edi, %%eax\n\t"
        "subl %%esp, %%eax\n\t"
        "movl %%edi, %%esp\n\t"
        : "=a"(change), "+c"(count), "+S"(args), "+b"(fn)
        :
        : "edx", "edi", "memory", "cc");
    return change;
}

// Every export called once with arguments that change nothing on a
// computer whose service has not started.
void CheckStdcall(char* out, size_t outSize) {
    static PacketInfo info = {0xFFFF, 5, 0, 17, 0, 0};
    static uint8_t buffer[512];
    static NetStatus status;
    const uint32_t args[][4] = {
        {129, 0},                                       // CreateBrdThread: node too large
        {0},                                            // DeleteBrdThread: not the starter
        {reinterpret_cast<uint32_t>(&info), reinterpret_cast<uint32_t>(buffer)},   // refused: no net
        {0},                                            // GetQueueSize
        {4},                                            // GetQueueTail: no such queue
        {4, 0, reinterpret_cast<uint32_t>(&info), reinterpret_cast<uint32_t>(buffer)},
        {2, reinterpret_cast<uint32_t>(&status)},       // GetNetStatus: no such net
        {0},                                            // GetNetType
        {0, 7},                                         // SetNetType remote: nothing to send on
        {0},                                            // GetUserNumber
        {4, 0, 0},                                      // WaitQueueTail: no such queue
        {0},                                            // GetNetCounters: no record
        {0, 0},                                         // GetLastReason: no room for its text
    };
    size_t used = snprintf(out, outSize, "ok");
    bool bad = false;
    static_assert(sizeof args / sizeof args[0] == sizeof kVeltramExports / sizeof kVeltramExports[0],
                  "one row of arguments per export");
    for (size_t i = 0; i < sizeof args / sizeof args[0]; i++) {
        const VeltramExport& e = kVeltramExports[i];
        void* fn = reinterpret_cast<void*>(VeltramExportAddress(X, e));
        int32_t change = StackChange(fn, args[i], e.argWords);
        if (change != 0) {
            if (!bad) used = snprintf(out, outSize, "bad");
            bad = true;
            used += snprintf(out + used, outSize - used, " %s:%d", e.name, change);
        }
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t ParseHex(const char* hex, uint8_t* out, int32_t capacity) {
    if (std::strcmp(hex, "-") == 0) return 0;
    int32_t n = 0;
    for (; hex[0] && hex[1] && n < capacity; hex += 2) {
        int hi = HexValue(hex[0]), lo = HexValue(hex[1]);
        if (hi < 0 || lo < 0) return -1;
        out[n++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return n;
}

// Several threads of this process sending at once: each sends `Count`
// empty type 5 messages as `Node`.
struct Burst {
    uint16_t Node;
    unsigned Count;
};

DWORD WINAPI BurstThread(LPVOID arg) {
    const Burst* b = static_cast<const Burst*>(arg);
    for (unsigned i = 0; i < b->Count; i++) {
        PacketInfo info = {0xFFFF, b->Node, 0, 5, static_cast<uint16_t>(i), 0};
        X.SendDataPacket(&info, nullptr);
    }
    return 0;
}

// Returns how many datagrams net A and net B took, as their SendCounts moved.
void RunBurst(unsigned node, unsigned threads, unsigned count, char* answer, size_t size) {
    // A keep-alive the service sends meanwhile (a net quiet for its period
    // before the burst) counts in SendCount too: it is taken off.
    static VeltramCounters kb, ka;
    std::memset(&kb, 0, sizeof kb);
    kb.Size = ka.Size = sizeof kb;
    NetStatus before[2] = {}, after[2] = {};
    X.GetNetCounters(&kb);
    X.GetNetStatus(0, &before[0]);
    X.GetNetStatus(1, &before[1]);
    Burst bursts[8];
    HANDLE handles[8];
    if (threads > 8) threads = 8;
    for (unsigned t = 0; t < threads; t++) {
        bursts[t] = Burst{static_cast<uint16_t>(node), count};
        handles[t] = CreateThread(nullptr, 0, BurstThread, &bursts[t], 0, nullptr);
    }
    WaitForMultipleObjects(threads, handles, TRUE, 60000);
    for (unsigned t = 0; t < threads; t++) CloseHandle(handles[t]);
    X.GetNetStatus(0, &after[0]);
    X.GetNetStatus(1, &after[1]);
    X.GetNetCounters(&ka);
    snprintf(answer, size, "%u %u",
             after[0].SendCount - before[0].SendCount - (ka.KeepAlivesSent[0] - kb.KeepAlivesSent[0]),
             after[1].SendCount - before[1].SendCount - (ka.KeepAlivesSent[1] - kb.KeepAlivesSent[1]));
}

// Two threads that fail in two ways at once, each reading its own reason
// once both have failed: "A B", A from a queue id 9, B from a net 7.
struct ReasonThreads {
    HANDLE Failed[2];
    int32_t Seen[2];
};

template <int Which>
DWORD WINAPI ReasonThread(LPVOID arg) {
    ReasonThreads* r = static_cast<ReasonThreads*>(arg);
    NetStatus s;
    if (Which == 0) X.GetQueueSize(9);
    else X.GetNetStatus(7, &s);
    SetEvent(r->Failed[Which]);
    WaitForSingleObject(r->Failed[1 - Which], 10000);
    r->Seen[Which] = X.GetLastReason(nullptr, 0);
    return 0;
}

void RunReasonThreads(char* answer, size_t size) {
    ReasonThreads r = {{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)},
                       {1, 1}};
    HANDLE threads[2] = {CreateThread(nullptr, 0, ReasonThread<0>, &r, 0, nullptr),
                         CreateThread(nullptr, 0, ReasonThread<1>, &r, 0, nullptr)};
    WaitForMultipleObjects(2, threads, TRUE, 20000);
    for (HANDLE h : threads) CloseHandle(h);
    for (HANDLE h : r.Failed) CloseHandle(h);
    snprintf(answer, size, "%d %d", static_cast<int>(r.Seen[0]), static_cast<int>(r.Seen[1]));
}

// Stops the service and starts it again at once, `rounds` times, as node
// `node`: the rounds done, the last start's and stop's results, and whether
// the event window's class was gone as each stop returned.
void RunCycle(unsigned node, unsigned rounds, char* answer, size_t size) {
    HINSTANCE dll = static_cast<HINSTANCE>(X.library);
    unsigned done = 0, started = 0, stopped = 0, gone = 1;
    for (; done < rounds; done++) {
        started = X.CreateBrdThread(static_cast<uint16_t>(node), 0);
        stopped = X.DeleteBrdThread(static_cast<uint16_t>(node));
        WNDCLASSA wc;
        if (GetClassInfoA(dll, "BrdClass", &wc)) gone = 0;
        if (started != 1 || stopped != 1 || !gone) break;
    }
    snprintf(answer, size, "%u %u %u %u", done, started, stopped, gone);
}

// Hands the running service's event window notifications, of every socket
// message it could have, that name a socket of the application's own
// which the library never watched: "alive" when that socket survived them.
void RunForeignNotices(char* answer, size_t size) {
    HWND window = NULL;
    for (HWND w = FindWindowExA(NULL, NULL, "BrdClass", "Brd"); w && !window;
         w = FindWindowExA(NULL, w, "BrdClass", "Brd")) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId()) window = w;
    }
    if (!window) {
        snprintf(answer, size, "no window");
        return;
    }
    SOCKET mine = socket(AF_INET, SOCK_DGRAM, 0);
    for (UINT message = WM_USER + 1; message < WM_USER + 16 + 4 * 256; message++) {
        SendMessageA(window, message, static_cast<WPARAM>(mine), FD_READ);
        SendMessageA(window, message, static_cast<WPARAM>(mine), FD_CLOSE);
    }
    int type = 0;
    int length = sizeof type;
    bool alive = getsockopt(mine, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
    closesocket(mine);
    snprintf(answer, size, "%s", alive ? "alive" : "closed");
}

void Reply(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void Run(char* line) {
    char answer[1400];
    char word[32] = "";
    unsigned a = 0, b = 0, c = 0, d = 0;
    char hex[1100] = "";
    std::sscanf(line, "%31s", word);
    bool loaded = X.library != nullptr;

    if (!std::strcmp(word, "load")) {
        char why[128] = "";
        snprintf(answer, sizeof answer, "%s", VeltramLoad(DllPath, &X, why, sizeof why) ? "1" : why);
    } else if (!std::strcmp(word, "exit")) {
        std::fflush(stdout);
        ExitProcess(0);   // the unload of a process that ends
    } else if (!std::strcmp(word, "family")) {
        snprintf(answer, sizeof answer, "%s", (GetVersion() & 0x80000000u) ? "95" : "nt");
    } else if (!std::strcmp(word, "pid")) {
        snprintf(answer, sizeof answer, "%lu", GetCurrentProcessId());
    } else if (!loaded) {
        snprintf(answer, sizeof answer, "not loaded");
    } else if (!std::strcmp(word, "unload")) {
        VeltramUnload(&X);
        snprintf(answer, sizeof answer, "1");
    } else if (!std::strcmp(word, "users")) {
        snprintf(answer, sizeof answer, "%u", X.GetUserNumber());
    } else if (!std::strcmp(word, "size") && std::sscanf(line, "%*s %u", &a) == 1) {
        snprintf(answer, sizeof answer, "%u", X.GetQueueSize(a));
    } else if (!std::strcmp(word, "tail") && std::sscanf(line, "%*s %u", &a) == 1) {
        snprintf(answer, sizeof answer, "%u", X.GetQueueTail(a));
    } else if (!std::strcmp(word, "waittail") && std::sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
        uint16_t tail = X.GetQueueTail(a);
        for (DWORD start = GetTickCount(); tail != b && GetTickCount() - start < c; tail = X.GetQueueTail(a))
            Sleep(10);
        snprintf(answer, sizeof answer, "%u", tail);
    } else if (!std::strcmp(word, "wait") && std::sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
        // WaitQueueTail itself: the tail it gave and the milliseconds it took.
        DWORD start = GetTickCount();
        uint16_t tail = X.WaitQueueTail(a, b, c);
        snprintf(answer, sizeof answer, "%u %lu", tail, GetTickCount() - start);
    } else if (!std::strcmp(word, "data") && std::sscanf(line, "%*s %u %u", &a, &b) == 2) {
        PacketInfo info = {};
        uint8_t data[512] = {};
        uint16_t r = X.GetQueueData(a, b, &info, data);
        int used = snprintf(answer, sizeof answer, "%u %u %u %u %u %u %u ", r, info.DestNode, info.SourceNode,
                            info.DataLength, info.PacketType, info.Param1, info.Param2);
        uint32_t n = a == VELTRAM_QUEUE_ALARM ? uint32_t{VELTRAM_ALARM_RECORD_SIZE} : info.DataLength;
        if (n > sizeof data) n = sizeof data;
        for (uint32_t i = 0; i < n; i++) used += snprintf(answer + used, sizeof answer - used, "%02x", data[i]);
        if (n == 0) snprintf(answer + used, sizeof answer - used, "-");
    } else if (!std::strcmp(word, "create") && std::sscanf(line, "%*s %u %u", &a, &b) == 2) {
        snprintf(answer, sizeof answer, "%u", X.CreateBrdThread(a, b));
    } else if (!std::strcmp(word, "delete") && std::sscanf(line, "%*s %u", &a) == 1) {
        snprintf(answer, sizeof answer, "%u", X.DeleteBrdThread(a));
    } else if (!std::strcmp(word, "setnettype") && std::sscanf(line, "%*s %u %u", &a, &b) == 2) {
        snprintf(answer, sizeof answer, "%u", X.SetNetType(a, b));
    } else if (!std::strcmp(word, "nettype")) {
        snprintf(answer, sizeof answer, "%u", X.GetNetType(0));
    } else if (!std::strcmp(word, "status") && std::sscanf(line, "%*s %u", &a) == 1) {
        NetStatus s = {};
        uint16_t r = X.GetNetStatus(a, &s);
        snprintf(answer, sizeof answer, "%u %d %d %d %u %u %.20s|%.30s|%.20s", r, s.Irq, s.IoAddr, s.LinkState,
                 s.RecvCount, s.SendCount, s.IpAddress, s.DriverName, s.NetIp);
    } else if (!std::strcmp(word, "counters") && std::sscanf(line, "%*s %u", &a) == 1 && a < 128) {
        // Size, version, running, node a's datagrams on net A and B, then
        // net A's datagrams too long to read.
        static VeltramCounters k;
        std::memset(&k, 0, sizeof k);
        k.Size = sizeof k;
        uint16_t r = X.GetNetCounters(&k);
        snprintf(answer, sizeof answer, "%u %u %u %u %u %u %u", r, k.Size, k.Version, k.Running,
                 k.Sources[a].Received[0], k.Sources[a].Received[1], k.Guards[0].OverLong);
    } else if (!std::strcmp(word, "send") &&
               std::sscanf(line, "%*s %u %u %u %u %1099s", &a, &b, &c, &d, hex) == 5) {
        uint8_t data[512];
        int32_t n = ParseHex(hex, data, sizeof data);
        PacketInfo info = {static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(n < 0 ? 0 : n),
                           static_cast<uint16_t>(c), static_cast<uint16_t>(d), 0};
        snprintf(answer, sizeof answer, "%u", n < 0 ? 0u : static_cast<unsigned>(X.SendDataPacket(&info, data)));
    } else if (!std::strcmp(word, "burst") && std::sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
        RunBurst(a, b, c, answer, sizeof answer);
    } else if (!std::strcmp(word, "reason") && std::sscanf(line, "%*s %u", &a) == 1) {
        // GetLastReason with `a` bytes of room: "CODE [TEXT]", the text
        // "untouched" when nothing was written.
        char text[256] = "untouched";
        int32_t code = X.GetLastReason(text, static_cast<unsigned short>(a));
        snprintf(answer, sizeof answer, "%d [%s]", static_cast<int>(code), text);
    } else if (!std::strcmp(word, "threads")) {
        RunReasonThreads(answer, sizeof answer);
    } else if (!std::strcmp(word, "cycle") && std::sscanf(line, "%*s %u %u", &a, &b) == 2) {
        RunCycle(a, b, answer, sizeof answer);
    } else if (!std::strcmp(word, "foreign")) {
        RunForeignNotices(answer, sizeof answer);
    } else if (!std::strcmp(word, "stdcall")) {
        CheckStdcall(answer, sizeof answer);
    } else {
        snprintf(answer, sizeof answer, "unknown command");
    }
    Reply(answer);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: agent DLLPATH\n");
        return 2;
    }
    DllPath = argv[1];
    char line[1400];
    while (std::fgets(line, sizeof line, stdin)) Run(line);
    return 0;
}
