// The library's entry point on Win32, the computer's shared record and this
// process's station.
#include "library/library.h"
#include "library/this_station.h"
#include "platform/win32/win32_platform.h"

namespace veltram {

namespace {

constexpr SharedNodeState kFreshBlock = MakeInitialSharedNodeState();

}  // namespace

// The one record of the computer: the image's shared section .MYNET, the
// same physical copy in every process that has the library loaded. Its
// initial values are the section's contents in the file, so a fresh block
// needs no code to run; nothing else may live in this section.
__attribute__((section(".MYNET"), shared)) SharedNodeState SharedNode = kFreshBlock;

namespace {

ProcessState ThisProcess;
win32::Layer ThisLayer;
Platform Win32Os;
Station ThisProcessStation;
// Set once the start-up has run, cleared before the shut-down.
int32_t StationReady;

}  // namespace

Station* ThisStation() { return AtomicLoad(&StationReady) ? &ThisProcessStation : nullptr; }

}  // namespace veltram

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    using namespace veltram;
    if (reason == DLL_PROCESS_ATTACH) {
        win32::FillPlatform(&Win32Os, &ThisLayer);
        LoadStation(&ThisProcessStation, &SharedNode, &ThisProcess, &Win32Os,
                    reinterpret_cast<uintptr_t>(instance));
        AtomicStore(&StationReady, 1);
    } else if (reason == DLL_PROCESS_DETACH) {
        if (AtomicLoad(&StationReady)) {
            AtomicStore(&StationReady, 0);
            LibraryShutdown(&ThisProcessStation);
            win32::CloseWakeEvents(&ThisLayer);
        }
    }
    return TRUE;
}
