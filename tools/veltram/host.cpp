// The tool's few operating-system calls, one block per target.
#include "host.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

// The Win32 layer's own functions (src/platform/win32), linked into the
// tool; declared here because that layer's header takes Winsock 1.1's, and
// the tool Winsock 2's. A declaration that drifts from the layer's does not
// link.
namespace veltram {
struct Platform;
namespace win32 {
bool ConfigPath(char* path, char* folder, bool* isDefault);
int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity);
int32_t HostAddresses(Platform*, uint8_t (*addresses)[4], int32_t capacity);
HANDLE OpenNoticesFile(const char* path, DWORD access, char* why, size_t whySize);
}  // namespace win32
}  // namespace veltram
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif

namespace {

volatile sig_atomic_t g_stop = 0;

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

void InstallStopHandler() { SetConsoleCtrlHandler(ConsoleStop, TRUE); }

// Text mode would end every line with CR LF, unlike the Linux tool.
void UseBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

void StopHandled() { InterlockedExchange(&g_handled, 1); }

bool OutputClosed() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_PIPE)
        return false;
    // A write of nothing fails once the pipe has no reader.
    DWORD written = 0;
    if (WriteFile(out, "", 0, &written, nullptr)) return false;
    DWORD error = GetLastError();
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

#else

namespace {

void SignalStop(int) { g_stop = 1; }

}  // namespace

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

bool OutputClosed() {
    // A pipe whose read end is closed polls as an error; a terminal or a
    // file never does.
    pollfd p{STDOUT_FILENO, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

#endif

bool StopRequested() { return g_stop != 0; }

void WallClockText(char* out, size_t size) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(out, size, "%s.%03ld", text, ms);
}

bool MakePrivateFile(const char* stem, char* path, size_t size) {
#if defined(_WIN32)
    char folder[MAX_PATH];
    DWORD n = GetTempPathA(sizeof folder, folder);
    if (n == 0 || n >= sizeof folder || size < MAX_PATH) return false;
    return GetTempFileNameA(folder, stem, 0, path) != 0;
#else
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !folder[0]) folder = "/tmp";
    int n = std::snprintf(path, size, "%s/%s.XXXXXX", folder, stem);
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    return true;
#endif
}

bool SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    return SetEnvironmentVariableA(name, value) != 0;
#else
    return setenv(name, value, 1) == 0;
#endif
}

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SleepUs(unsigned us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

#if defined(_WIN32)

int ConfigFilePath(char* path, size_t size) {
    char full[MAX_PATH], folder[MAX_PATH];
    bool isDefault = false;
    if (!veltram::win32::ConfigPath(full, folder, &isDefault) || std::strlen(full) >= size) {
        if (size) path[0] = 0;
        return kConfigPathTooLong;
    }
    std::memcpy(path, full, std::strlen(full) + 1);
    return isDefault ? kConfigAtDefault : kConfigNamed;
}

const char* DefaultConfigPath() { return "%ProgramData%\\Veltram\\veltram.conf"; }

bool UseConfigFile(const char* path) { return SetEnvironmentVariableA("VELTRAM_CONFIG", path) != 0; }

int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity) {
    // No path to read: as the library, which then reads no file.
    if (!path[0]) return -1;
    return veltram::win32::ReadConfigFile(path, buffer, capacity);
}

FILE* OpenNoticesForReading(const char* path, char* why, size_t whySize) {
    char reason[120];
    HANDLE h = veltram::win32::OpenNoticesFile(path, GENERIC_READ, reason, sizeof reason);
    if (h == INVALID_HANDLE_VALUE) {
        std::snprintf(why, whySize, "VELTRAM_NOTICES names %.200s%s, %s: notices go to standard error\n",
                      path, std::strlen(path) > 200 ? "..." : "", reason);
        return nullptr;
    }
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

namespace {

// Winsock for the host lookup, started once for the tool's life.
bool NetUp() {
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
            out->up = 1;
            return true;
        }
    return false;
}

bool NotifyServiceManager(const char*) { return false; }
bool ServiceManagerListens() { return false; }
uint64_t ServiceWatchdogUs() { return 0; }

bool StationObjectsExist() { return true; }

bool StationObjectRefused(char*, size_t) { return false; }

#else

bool StationObjectsExist() {
    struct stat st {};
    return stat("/dev/shm/veltram.node", &st) == 0;
}

bool StationObjectRefused(char* text, size_t size) {
    if (geteuid() == 0) return false;
    for (const char* name : {"veltram.node", "veltram.lock", "veltram.owner", "brdcastmem"}) {
        char path[64];
        std::snprintf(path, sizeof path, "/dev/shm/%s", name);
        struct stat st {};
        if (stat(path, &st) != 0 || access(path, R_OK | W_OK) == 0) continue;
        char owner[64], group[64];
        passwd* pw = getpwuid(st.st_uid);
        ::group* gr = getgrgid(st.st_gid);
        std::snprintf(owner, sizeof owner, "%s", pw ? pw->pw_name : "?");
        std::snprintf(group, sizeof group, "%s", gr ? gr->gr_name : "?");
        std::snprintf(text, size, "%s (owner %s, group %s, mode %04o)", path, owner, group,
                      static_cast<unsigned>(st.st_mode & 07777));
        return true;
    }
    return false;
}

int ConfigFilePath(char* path, size_t size) {
    static_assert(kConfigNamed == veltram::posix::kConfigNamed &&
                      kConfigAtDefault == veltram::posix::kConfigAtDefault &&
                      kConfigAtOldPlace == veltram::posix::kConfigAtOldPlace &&
                      kConfigPathTooLong == veltram::posix::kConfigPathTooLong,
                  "the library's codes");
    return veltram::posix::LocateConfigFile(path, size);
}

const char* DefaultConfigPath() { return veltram::posix::kConfigDefaultPath; }

bool UseConfigFile(const char* path) { return setenv("VELTRAM_CONFIG", path, 1) == 0; }

int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity) {
    static_assert(veltram::kConfigMissing == -1 && veltram::kConfigUnusable == -2,
                  "the library's codes");
    return veltram::posix::ReadConfigFile(path, buffer, capacity);
}

FILE* OpenNoticesForReading(const char* path, char* why, size_t whySize) {
    char reason[160];
    int fd = veltram::posix::OpenNoticesFile(path, O_RDONLY, reason, sizeof reason);
    if (fd < 0) {
        veltram::posix::NoticesFileLine(path, reason, why, whySize);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        std::snprintf(why, whySize, "VELTRAM_NOTICES: %s\n", std::strerror(errno));
    }
    return f;
}

int32_t LookupHostAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    return veltram::posix::HostAddresses(nullptr, addresses, capacity);
}

int32_t InterfaceAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int32_t n = 0;
    for (ifaddrs* i = list; i && n < capacity; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        std::memcpy(addresses[n++], &in->sin_addr, 4);
    }
    freeifaddrs(list);
    return n;
}

bool FindInterface(const uint8_t address[4], InterfaceInfo* out) {
    std::memset(out, 0, sizeof *out);
    out->prefix = out->up = out->carrier = -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (std::memcmp(&in->sin_addr, address, 4) != 0) continue;
        found = true;
        std::snprintf(out->name, sizeof out->name, "%s", i->ifa_name);
        if (i->ifa_netmask) {
            uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            int n = 0;
            while (n < 32 && (m & (0x80000000u >> n))) ++n;
            out->prefix = n;
        }
        out->up = (i->ifa_flags & IFF_UP) ? 1 : 0;
        // The link's carrier: what a pulled cable takes away.
        out->carrier = (i->ifa_flags & IFF_RUNNING) ? 1 : 0;
    }
    freeifaddrs(list);
    return found;
}

bool ServiceManagerListens() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && (path[0] == '/' || path[0] == '@');
}

bool NotifyServiceManager(const char* text) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';   // an abstract name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = sendto(fd, text, std::strlen(text), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(std::strlen(text));
}

uint64_t ServiceWatchdogUs() {
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid && std::strtoul(pid, nullptr, 10) != static_cast<unsigned long>(getpid())) return 0;
    const char* us = std::getenv("WATCHDOG_USEC");
    return us ? std::strtoull(us, nullptr, 10) : 0;
}

#endif

