// Notices the user must see: shown in a box, or written as one line where
// VELTRAM_NOTICES redirects them.
#pragma once

#include "shared/node_state.h"

namespace veltram {

// Formats the text (printf style), and appends its one-line form to the
// redirection file or, when notices are not redirected, shows it.
void Notice(Station* st, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line for the station's log, where notices are redirected; never a box,
// since what the network does must not stop the service thread.
void LogLine(Station* st, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace veltram
