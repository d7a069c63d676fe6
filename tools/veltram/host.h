// What the tool needs from the operating system besides loading the library
// (veltram_loader.h): a stop request from the console and a clock to poll
// by. Everything else in the tool is the same on both targets.
#pragma once

#include <cstdint>

// Ctrl-C and termination requests set a flag instead of ending the process,
// so that a station stops its service and a watcher flushes what it printed.
void InstallStopHandler();
bool StopRequested();
// Tells a console-close handler waiting on Windows that cleanup is over.
void StopHandled();

// Standard output as plain bytes, so both targets print the same lines.
void UseBinaryStdout();

uint64_t NowMs();
void SleepMs(unsigned ms);
