// The Win32 platform: the seam's operations as Windows, Winsock 1.1 and
// the registry provide them. One station per process.
#pragma once

#include "platform.h"

namespace veltram {

// Fills `os` with the Win32 operations.
void FillWin32Platform(Platform* os);
// Closes the events that waiting readers of this process opened (at unload).
void CloseWakeEvents();

}  // namespace veltram
