#include "shared/notice.h"

#include <cstdarg>
#include <cstdio>

#include "shared/os.h"

namespace veltram {

namespace {

constexpr int kNoticeText = 256;

// One line: every line break written as a blank, then a line feed.
uint32_t OneLine(const char* text, char* line) {
    uint32_t length = 0;
    for (const char* c = text; *c != 0; c++) line[length++] = *c == '\n' || *c == '\r' ? ' ' : *c;
    line[length++] = '\n';
    return length;
}

// The text of a notice from its format, and its one-line form.
uint32_t FormatLine(char (&text)[kNoticeText], char (&line)[kNoticeText + 1], const char* format,
                    va_list args) {
    std::vsnprintf(text, sizeof text, format, args);
    return OneLine(text, line);
}

}  // namespace

void LogLine(Station* st, const char* format, ...) {
    char text[kNoticeText];
    char line[kNoticeText + 1];
    va_list args;
    va_start(args, format);
    uint32_t length = FormatLine(text, line, format, args);
    va_end(args);
    OsAppendNoticeLine(st->Os, line, length);
}

void Notice(Station* st, const char* format, ...) {
    char text[kNoticeText];
    char line[kNoticeText + 1];
    va_list args;
    va_start(args, format);
    uint32_t length = FormatLine(text, line, format, args);
    va_end(args);

    Platform* os = st->Os;
    // Redirected, nothing is shown or waited for, even when the line could
    // not be written: a box would stop a station that runs unattended.
    if (OsAppendNoticeLine(os, line, length) == kNoticeNotRedirected)
        OsShowNoticeBox(os, text, line, length);
}

}  // namespace veltram
