// The tool's operating-system calls that the C++ library already makes
// portable; host_posix.cpp and host_win32.cpp hold the rest, one per target.
#include "host.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

// Cuts the time to whole seconds for the calendar fields, then adds the milliseconds as text,
// since strftime has no field for them.
void WallClockText(char* out, size_t size) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so both halves belong to one instant: a count of
    // 1700000000123 ms leaves 123.
    long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    LocalTimeOf(seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(out, size, "%s.%03ld", text, ms);
}

// steady_clock does not jump when the wall clock is set; only differences between two readings
// mean anything.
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
