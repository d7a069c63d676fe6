#include "shared/notice.h"

#include <cstdarg>
#include <cstdio>

namespace veltram {

void Notice(Station* st, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    st->Os->ShowNotice(st->Os, text);
}

}  // namespace veltram
