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
#include <signal.h>
#include <unistd.h>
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

#endif

bool StopRequested() { return g_stop != 0; }

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
