// A file of shared memory cut short under the tool (a process of the
// station's group that truncated the queue region or the shared block)
// makes the next touch of the cut part a bus error. The library installs no
// handler in anyone's process; the tool, which is a program of its own,
// turns that bus error into a stop that says why, with exit status 1: a
// station under its unit is started again and makes the region whole.
#include "host.h"

#if defined(_WIN32)

// A Windows mapping keeps its length while it is mapped: nothing to catch.
void InstallRegionFaultHandler(const char*) {}

#else

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

char g_line[512];
size_t g_lineLength = 0;
char g_notice[512];
size_t g_noticeLength = 0;
char g_noticePath[4096];

void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Only calls that are safe in a handler: write, open, close, _exit.
void OnBusError(int, siginfo_t* info, void*) {
    // Not a mapping cut short: the fault is what it is, and kills as ever.
    if (!info || info->si_code != BUS_ADRERR) {
        signal(SIGBUS, SIG_DFL);
        return;
    }
    WriteAll(STDERR_FILENO, g_line, g_lineLength);
    if (g_noticePath[0]) {
        int fd = open(g_noticePath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
        if (fd >= 0) {
            WriteAll(fd, g_notice, g_noticeLength);
            close(fd);
        }
    }
    _exit(1);
}

}  // namespace

void InstallRegionFaultHandler(const char* command) {
    const char* why =
        "shared memory in /dev/shm (the queue region brdcastmem or the block veltram.node) was cut "
        "short by another process";
    int n = std::snprintf(g_notice, sizeof g_notice,
                          "%s, so it can no longer be read: veltram %s stops (exit 1); a station "
                          "started again makes the region whole\n",
                          why, command);
    g_noticeLength = n > 0 ? std::strlen(g_notice) : 0;
    n = std::snprintf(g_line, sizeof g_line, "veltram %s: %s", command, g_notice);
    g_lineLength = n > 0 ? std::strlen(g_line) : 0;
    const char* path = secure_getenv("VELTRAM_NOTICES");
    g_noticePath[0] = 0;
    if (path && std::strlen(path) < sizeof g_noticePath) std::strcpy(g_noticePath, path);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

#endif
