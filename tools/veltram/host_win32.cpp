// The tool's operating-system calls on Windows (host.h).
#include "host.h"

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/win32/lookups.h"

namespace {

// Set by ConsoleStop on a thread of its own and read by the main thread through StopRequested;
// nothing here clears it.
volatile sig_atomic_t g_stop = 0;

}  // namespace

namespace {

// The answer in the other direction: StopHandled sets it when cleanup is over, which ends the wait
// in ConsoleStop.
volatile LONG g_handled = 0;

// Windows calls this on a separate thread, so the main thread can go on cleaning up while it
// waits. Returning TRUE marks the event as handled and keeps the default handler from ending the
// process.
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
        // At most 400 passes of Sleep(10), nominally 4 seconds; the loop ends early once
        // StopHandled has been called.
        for (int i = 0; i < 400 && g_handled == 0; ++i) Sleep(10);
        return TRUE;
    default:
        // FALSE hands the event on to the next handler in the list.
        return FALSE;
    }
}

}  // namespace

void InstallStopHandler() { SetConsoleCtrlHandler(ConsoleStop, TRUE); }

// Text mode would end every line with CR LF, unlike the Linux tool.
void UseBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

void StopHandled() { InterlockedExchange(&g_handled, 1); }

bool OutputClosed() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // Only a pipe can lose its reader, so a console, a file or a missing handle is reported as
    // open without a write.
    if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_PIPE)
        return false;
    // A write of nothing fails once the pipe has no reader.
    DWORD written = 0;
    if (WriteFile(out, "", 0, &written, nullptr)) return false;
    DWORD error = GetLastError();
    // Another error does not show that the reader has gone, so it leaves the output counted as
    // open.
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

bool StopRequested() { return g_stop != 0; }

void LocalTimeOf(std::time_t seconds, std::tm* out) { localtime_s(out, &seconds); }

bool MakePrivateFile(const char* stem, char* path, size_t size) {
    char folder[MAX_PATH];
    DWORD n = GetTempPathA(sizeof folder, folder);
    // GetTempFileNameA takes no buffer size and expects room for MAX_PATH characters, so a smaller
    // buffer is refused beforehand.
    if (n == 0 || n >= sizeof folder || size < MAX_PATH) return false;
    // With 0 as the number, Windows picks a unique name and creates the empty file itself. It uses
    // no more than the first three characters of `stem`.
    return GetTempFileNameA(folder, stem, 0, path) != 0;
}

bool SetEnvironment(const char* name, const char* value) {
    return SetEnvironmentVariableA(name, value) != 0;
}

int ConfigFilePath(char* path, size_t size) {
    char full[veltram::win32::kConfigPathMax], folder[veltram::win32::kConfigPathMax];
    bool isDefault = false;
    // The layer works in its own fixed buffers; a path that fits there but not in the caller's is
    // also reported as too long, with `path` left empty.
    if (!veltram::win32::ConfigPath(full, folder, &isDefault) || std::strlen(full) >= size) {
        if (size) path[0] = 0;
        return kConfigPathTooLong;
    }
    std::memcpy(path, full, std::strlen(full) + 1);
    // The Windows layer reports only default or not, so kConfigAtOldPlace is not returned here.
    return isDefault ? kConfigAtDefault : kConfigNamed;
}

const char* DefaultConfigPath() {
    static char path[veltram::win32::kConfigPathMax];
    // Built on the first call, while the static buffer is still empty. The doubled signs print as
    // %ProgramData%, left unexpanded: a text to show, not a path to open.
    if (!path[0]) std::snprintf(path, sizeof path, "%%ProgramData%%\\%s", veltram::win32::kConfigInProgramData);
    return path;
}

bool UseConfigFile(const char* path) { return SetEnvironmentVariableA("VELTRAM_CONFIG", path) != 0; }

int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity) {
    // No path to read: as the library, which then reads no file.
    if (!path[0]) return -1;
    return veltram::win32::ReadConfigFile(path, buffer, capacity);
}

namespace {

// Winsock for the host lookup, started once for the tool's life.
bool NetUp() {
    // 0 is not yet tried, 1 started, -1 failed. A failure is remembered too, so WSAStartup runs
    // once and later calls get the same answer.
    static int state = 0;
    if (state == 0) {
        WSADATA data;
        state = WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 1 : -1;
    }
    return state == 1;
}

}  // namespace

int32_t LookupHostAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    if (!NetUp()) return -1;
    return veltram::win32::HostAddresses(nullptr, addresses, capacity);
}

int32_t InterfaceAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    int32_t n = 0;
    // Loopback is on every Windows computer and in no adapter list.
    if (n < capacity) {
        const uint8_t lo[4] = {127, 0, 0, 1};
        std::memcpy(addresses[n++], lo, 4);
    }
    static IP_ADAPTER_INFO info[32];
    ULONG size = sizeof info;
    // When the list cannot be had, or needs more room than the 32 entries give, the result is
    // still the loopback address stored above.
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return n;
    for (IP_ADAPTER_INFO* a = info; a; a = a->Next)
        for (IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next) {
            unsigned b[4];
            if (std::sscanf(ip->IpAddress.String, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4)
                continue;
            if ((b[0] | b[1] | b[2] | b[3]) == 0 || n >= capacity) continue;
            for (int k = 0; k < 4; ++k) addresses[n][k] = static_cast<uint8_t>(b[k]);
            ++n;
        }
    return n;
}

FILE* OpenNoticesForReading(const char* path, char* why, size_t whySize) {
    char reason[120];
    HANDLE h = veltram::win32::OpenNoticesFile(path, GENERIC_READ, reason, sizeof reason);
    if (h == INVALID_HANDLE_VALUE) {
        std::snprintf(why, whySize, "VELTRAM_NOTICES names %.200s%s, %s: notices go to standard error\n",
                      path, std::strlen(path) > 200 ? "..." : "", reason);
        return nullptr;
    }
    // Ownership moves from the handle to the descriptor and then to the stream. Each failure
    // therefore closes only the outermost one that exists, which closes what it wraps.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        std::snprintf(why, whySize, "VELTRAM_NOTICES: no descriptor for %.200s\n", path);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
    return f;
}

bool FindInterface(const uint8_t address[4], InterfaceInfo* out) {
    std::memset(out, 0, sizeof *out);
    out->prefix = out->up = out->carrier = -1;
    if (address[0] == 127) {
        std::snprintf(out->name, sizeof out->name, "loopback");
        out->prefix = 8;
        out->up = out->carrier = 1;
        return true;
    }
    static IP_ADAPTER_INFO info[32];
    ULONG size = sizeof info;
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return false;
    for (IP_ADAPTER_INFO* a = info; a; a = a->Next)
        for (IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next) {
            unsigned b[4], m[4];
            if (std::sscanf(ip->IpAddress.String, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4)
                continue;
            if (b[0] != address[0] || b[1] != address[1] || b[2] != address[2] || b[3] != address[3])
                continue;
            std::snprintf(out->name, sizeof out->name, "%s", a->Description);
            if (std::sscanf(ip->IpMask.String, "%u.%u.%u.%u", &m[0], &m[1], &m[2], &m[3]) == 4) {
                uint32_t v = (m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
                int n = 0;
                while (n < 32 && (v & (0x80000000u >> n))) ++n;
                out->prefix = n;
            }
            // A listed adapter is taken as up. `carrier` keeps its -1, as nothing in this list
            // tells the state of the link.
            out->up = 1;
            return true;
        }
    return false;
}

bool NotifyServiceManager(const char*) { return false; }
bool ServiceManagerListens() { return false; }
uint64_t ServiceWatchdogUs() { return 0; }

// No lookup is made: a caller on Windows is told that the objects exist in every case.
bool StationObjectsExist() { return true; }

bool StationObjectRefused(char*, size_t) { return false; }

