// What the tool needs from the operating system: the library loaded at run
// time from beside the executable, a stop request from the console, and a
// clock to poll by. Everything else in the tool is the same on both targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veltram.h"

// The ten exports' pointer types, with each target's calling convention
// from the public header.
typedef decltype(&::CreateBrdThread) CreateBrdThreadFn;
typedef decltype(&::DeleteBrdThread) DeleteBrdThreadFn;
typedef decltype(&::SendDataPacket) SendDataPacketFn;
typedef decltype(&::GetQueueSize) GetQueueSizeFn;
typedef decltype(&::GetQueueTail) GetQueueTailFn;
typedef decltype(&::GetQueueData) GetQueueDataFn;
typedef decltype(&::GetNetStatus) GetNetStatusFn;
typedef decltype(&::GetNetType) GetNetTypeFn;
typedef decltype(&::SetNetType) SetNetTypeFn;
typedef decltype(&::GetUserNumber) GetUserNumberFn;

// The ten exports, looked up by name.
struct VeltramApi {
    CreateBrdThreadFn CreateBrdThread;
    DeleteBrdThreadFn DeleteBrdThread;
    SendDataPacketFn SendDataPacket;
    GetQueueSizeFn GetQueueSize;
    GetQueueTailFn GetQueueTail;
    GetQueueDataFn GetQueueData;
    GetNetStatusFn GetNetStatus;
    GetNetTypeFn GetNetType;
    SetNetTypeFn SetNetType;
    GetUserNumberFn GetUserNumber;
};

// Loads the library from the executable's own folder (never a search path)
// and fills every pointer. On failure writes the reason into `why`.
bool LoadVeltram(VeltramApi* api, char* why, size_t whySize);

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
