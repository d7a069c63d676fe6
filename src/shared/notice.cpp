#include "shared/notice.h"

#include <cstdarg>
#include <cstdio>

#include "shared/os.h"

namespace veltram {

void Notice(Station* st, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // One line: every line break written as a blank, then a line feed.
    char line[sizeof text + 1];
    uint32_t length = 0;
    for (const char* c = text; *c != 0; c++) line[length++] = *c == '\n' || *c == '\r' ? ' ' : *c;
    line[length++] = '\n';

    Platform* os = st->Os;
    // Redirected, nothing is shown or waited for, even when the line could
    // not be written: a box would stop a station that runs unattended.
    if (OsAppendNoticeLine(os, line, length) == kNoticeNotRedirected)
        OsShowNoticeBox(os, text, line, length);
}

}  // namespace veltram
