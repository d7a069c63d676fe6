// The seam's table of this layer's operations.
#include "platform/win32/win32_platform.h"

namespace veltram {
namespace win32 {

constexpr PlatformOps kOps = {VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_ENTRY)};
static_assert(SeamTableComplete(kOps), "every operation the seam needs is in the table");

void FillPlatform(Platform* os, Layer* layer) {
    *layer = Layer{};
    for (uint32_t& w : layer->Watched) w = static_cast<uint32_t>(INVALID_SOCKET);
    *os = Platform{&kOps, layer};
}

}  // namespace win32
}  // namespace veltram
