// The seam's table of this layer's operations.
#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

constexpr PlatformOps kOps = {VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_ENTRY)};
static_assert(SeamTableComplete(kOps), "every operation the seam needs is in the table");

// Only pointers are kept, so the layer and the station must outlive `os`.
void FillPlatform(Platform* os, Layer* layer, Station* st) {
    // The station need not be loaded yet: LibraryLoad calls this before LoadStation, so that a
    // failed load can already give notices. ConfigRead skips its notice while St is null.
    layer->St = st;
    *os = Platform{&kOps, layer};
}

}  // namespace posix
}  // namespace veltram
