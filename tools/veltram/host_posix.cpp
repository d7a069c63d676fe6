// The tool's operating-system calls on Linux (host.h).
#include "host.h"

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

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/posix/lookups.h"

namespace {

// The only state the signal handler shares with the program: SignalStop sets it, StopRequested
// reads it, and nothing here clears it. sig_atomic_t makes the store indivisible, and volatile
// makes a polling loop read it afresh.
volatile sig_atomic_t g_stop = 0;

}  // namespace

namespace {

// A handler can interrupt any code, even malloc or printf, so it does no more than store the flag;
// the cleanup is left to the code that polls StopRequested.
void SignalStop(int) { g_stop = 1; }

}  // namespace

void InstallStopHandler() {
    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, so a blocking call that a stop signal interrupts can
    // return with EINTR instead of resuming.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SignalStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A reader that went away must not kill a watcher mid-line.
    signal(SIGPIPE, SIG_IGN);
}

// Nothing waits for the end of cleanup here: SignalStop returns at once.
void StopHandled() {}

// POSIX streams do not translate line ends, so there is no mode to change.
void UseBinaryStdout() {}

bool OutputClosed() {
    // A pipe whose read end is closed polls as an error; a terminal or a
    // file never does.
    pollfd p{STDOUT_FILENO, 0, 0};
    // No events are asked for because poll reports POLLERR and POLLHUP regardless; the zero
    // timeout makes this a check that never waits.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool StopRequested() { return g_stop != 0; }

void LocalTimeOf(std::time_t seconds, std::tm* out) { localtime_r(&seconds, out); }

bool MakePrivateFile(const char* stem, char* path, size_t size) {
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file would land in the root folder.
    if (!folder || !folder[0]) folder = "/tmp";
    int n = std::snprintf(path, size, "%s/%s.XXXXXX", folder, stem);
    // Checked before mkstemp, since a cut-off path would have lost part of the XXXXXX that mkstemp
    // needs at its end.
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    // mkstemp writes the chosen name over the X's in `path` and creates the file with mode 0600,
    // failing rather than opening one that exists.
    int fd = mkstemp(path);
    if (fd < 0) return false;
    // The caller gets the file by its name, so the descriptor is closed and the empty file stays
    // behind.
    close(fd);
    return true;
}

bool SetEnvironment(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool StationObjectsExist() {
    struct stat st {};
    return stat("/dev/shm/veltram.node", &st) == 0;
}

bool StationObjectRefused(char* text, size_t size) {
    // Root is not held back by the mode bits, so there is nothing to report.
    if (geteuid() == 0) return false;
    for (const char* name : {"veltram.node", "veltram.lock", "veltram.owner", "brdcastmem"}) {
        char path[64];
        std::snprintf(path, sizeof path, "/dev/shm/%s", name);
        struct stat st {};
        // Objects that do not exist are passed over as well as those that open; the loop stops at
        // the first refusal.
        if (stat(path, &st) != 0 || access(path, R_OK | W_OK) == 0) continue;
        char owner[64], group[64];
        passwd* pw = getpwuid(st.st_uid);
        ::group* gr = getgrgid(st.st_gid);
        // An id without an entry in the user or group database gives a null pointer and prints as
        // "?".
        std::snprintf(owner, sizeof owner, "%s", pw ? pw->pw_name : "?");
        std::snprintf(group, sizeof group, "%s", gr ? gr->gr_name : "?");
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
        // 0100640 prints as 0640.
        std::snprintf(text, size, "%s (owner %s, group %s, mode %04o)", path, owner, group,
                      static_cast<unsigned>(st.st_mode & 07777));
        return true;
    }
    return false;
}

int ConfigFilePath(char* path, size_t size) {
    // The layer's result is returned unchanged, so the two sets of constants must agree; a
    // difference stops the build.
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

int32_t LookupHostAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    return veltram::posix::HostAddresses(nullptr, addresses, capacity);
}

int32_t InterfaceAddresses(uint8_t (*addresses)[4], int32_t capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int32_t n = 0;
    // The capacity ends the walk, so the result counts the addresses stored and may be lower than
    // the number the host has.
    for (ifaddrs* i = list; i && n < capacity; i = i->ifa_next) {
        // getifaddrs gives one entry per address, some with a null address and others of another
        // family such as IPv6.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        std::memcpy(addresses[n++], &in->sin_addr, 4);
    }
    freeifaddrs(list);
    return n;
}

FILE* OpenNoticesForReading(const char* path, char* why, size_t whySize) {
    char reason[160];
    int fd = veltram::posix::OpenNoticesFile(path, O_RDONLY, reason, sizeof reason);
    if (fd < 0) {
        veltram::posix::NoticesFileLine(path, reason, why, whySize);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it still belongs
    // to this function.
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        std::snprintf(why, whySize, "VELTRAM_NOTICES: %s\n", std::strerror(errno));
    }
    return f;
}

bool FindInterface(const uint8_t address[4], InterfaceInfo* out) {
    std::memset(out, 0, sizeof *out);
    // -1 stands for "not known", and stays in `prefix` when the interface has no netmask.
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
    // The list is freed after the loop on both outcomes; the name was copied out before that.
    freeifaddrs(list);
    return found;
}

bool ServiceManagerListens() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Accepts the same two forms as NotifyServiceManager, a path or an abstract name marked by
    // '@'; anything else counts as no socket.
    return path && (path[0] == '/' || path[0] == '@');
}

bool NotifyServiceManager(const char* text) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    // A name that fills sun_path is refused too, so at least one zero of the cleared structure
    // remains after it.
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';   // an abstract name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The exact length matters for an abstract name, where trailing zero bytes would be part of
    // the name and address another socket: "@ab" counts three bytes after the family field.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // MSG_NOSIGNAL keeps a failed send an ordinary error return, whatever the process does with
    // SIGPIPE.
    ssize_t sent = sendto(fd, text, std::strlen(text), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(std::strlen(text));
}

uint64_t ServiceWatchdogUs() {
    const char* pid = std::getenv("WATCHDOG_PID");
    // Children inherit the environment, so an interval addressed to another process is ignored.
    // Without WATCHDOG_PID the interval is taken as meant for this one.
    if (pid && std::strtoul(pid, nullptr, 10) != static_cast<unsigned long>(getpid())) return 0;
    const char* us = std::getenv("WATCHDOG_USEC");
    return us ? std::strtoull(us, nullptr, 10) : 0;
}

