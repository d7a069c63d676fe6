// Notices the user must see, with their fixed texts.
#pragma once

#include "shared/node_state.h"

namespace veltram {

// Formats the text (printf style) and hands it to the platform's notice.
void Notice(Station* st, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace veltram
