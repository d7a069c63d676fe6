// The tool's few operating-system calls, one block per target.
#include "host.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

volatile sig_atomic_t g_stop = 0;

struct ExportName {
    const char* name;
    size_t offset;
};

#define VELTRAM_EXPORT_ENTRY(f) {#f, offsetof(VeltramApi, f)}
const ExportName kExports[] = {
    VELTRAM_EXPORT_ENTRY(CreateBrdThread), VELTRAM_EXPORT_ENTRY(DeleteBrdThread),
    VELTRAM_EXPORT_ENTRY(SendDataPacket),  VELTRAM_EXPORT_ENTRY(GetQueueSize),
    VELTRAM_EXPORT_ENTRY(GetQueueTail),    VELTRAM_EXPORT_ENTRY(GetQueueData),
    VELTRAM_EXPORT_ENTRY(GetNetStatus),    VELTRAM_EXPORT_ENTRY(GetNetType),
    VELTRAM_EXPORT_ENTRY(SetNetType),      VELTRAM_EXPORT_ENTRY(GetUserNumber),
};
#undef VELTRAM_EXPORT_ENTRY

// Every member of VeltramApi is a function pointer of one size, so a found
// address is stored through the member's own bytes.
void StoreExport(VeltramApi* api, size_t offset, void (*fn)()) {
    static_assert(sizeof(void (*)()) == sizeof(api->CreateBrdThread), "pointer sizes");
    std::memcpy(reinterpret_cast<char*>(api) + offset, &fn, sizeof fn);
}

}  // namespace

#if defined(_WIN32)

namespace {

volatile LONG g_handled = 0;

BOOL WINAPI ConsoleStop(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stop = 1;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: give the main thread a few
        // seconds to stop the service first.
        g_stop = 1;
        for (int i = 0; i < 400 && g_handled == 0; ++i) Sleep(10);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

bool LoadVeltram(VeltramApi* api, char* why, size_t whySize) {
    char path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        std::snprintf(why, whySize, "cannot find the executable's own folder");
        return false;
    }
    char* slash = nullptr;
    for (char* c = path; *c; ++c)
        if (*c == '\\' || *c == '/') slash = c;
    char* name = slash ? slash + 1 : path;
    std::strcpy(name, "veltram.dll");
    HMODULE lib = LoadLibraryA(path);
    if (!lib) {
        std::snprintf(why, whySize, "cannot load %s (error %lu)", path,
                      static_cast<unsigned long>(GetLastError()));
        return false;
    }
    for (const ExportName& e : kExports) {
        FARPROC fn = GetProcAddress(lib, e.name);
        if (!fn) {
            std::snprintf(why, whySize, "%s has no export %s", path, e.name);
            return false;
        }
        StoreExport(api, e.offset, reinterpret_cast<void (*)()>(reinterpret_cast<void*>(fn)));
    }
    return true;
}

void InstallStopHandler() { SetConsoleCtrlHandler(ConsoleStop, TRUE); }

// Text mode would end every line with CR LF, unlike the Linux tool.
void UseBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

void StopHandled() { InterlockedExchange(&g_handled, 1); }

#else

namespace {

void SignalStop(int) { g_stop = 1; }

}  // namespace

bool LoadVeltram(VeltramApi* api, char* why, size_t whySize) {
    char path[4096 + 16];
    ssize_t n = readlink("/proc/self/exe", path, 4096);
    if (n <= 0 || n >= 4096) {
        std::snprintf(why, whySize, "cannot find the executable's own folder");
        return false;
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    char* name = slash ? slash + 1 : path;
    std::strcpy(name, "libveltram.so");
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        std::snprintf(why, whySize, "cannot load %s", err ? err : path);
        return false;
    }
    for (const ExportName& e : kExports) {
        void* fn = dlsym(lib, e.name);
        if (!fn) {
            std::snprintf(why, whySize, "%s has no export %s", path, e.name);
            return false;
        }
        StoreExport(api, e.offset, reinterpret_cast<void (*)()>(fn));
    }
    return true;
}

void InstallStopHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SignalStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A reader that went away must not kill a watcher mid-line.
    signal(SIGPIPE, SIG_IGN);
}

void StopHandled() {}

void UseBinaryStdout() {}

#endif

bool StopRequested() { return g_stop != 0; }

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
