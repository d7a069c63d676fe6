#include "shared/reason.h"

namespace veltram {

namespace {

// By -reason, from the header's one list.
struct ReasonRow {
    int32_t Code;
    const char* Text;
};
#define VELTRAM_REASON_ROW_(name, code, text) {code, text},
constexpr ReasonRow kReasons[] = {VELTRAM_REASON_LIST(VELTRAM_REASON_ROW_)};
#undef VELTRAM_REASON_ROW_
constexpr int32_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

// Row n is reason -n, so a text is found by its code alone.
constexpr bool ReasonsInOrder() {
    for (int32_t i = 0; i < kReasonCount; i++)
        if (kReasons[i].Code != -i) return false;
    return true;
}
static_assert(ReasonsInOrder(), "the header lists reasons 0, -1, -2, ... in order");

// Per thread of the process, as errno is: one thread's failure never shows
// as another's. (On Win32 the compiler keeps it through the runtime's
// thread keys, which work in a DLL that is loaded at run time.)
thread_local int32_t t_lastReason = 0;

}  // namespace

const char* ReasonText(int32_t reason) {
    if (reason > 0 || reason <= -kReasonCount) return "unknown reason";
    return kReasons[-reason].Text;
}

void CopyReasonText(int32_t reason, char* text, uint16_t size) {
    if (!text || size == 0) return;
    const char* from = ReasonText(reason);
    uint16_t n = 0;
    for (; n + 1 < size && from[n] != 0; n++) text[n] = from[n];
    text[n] = 0;
}

void RecordReason(int32_t reason) { t_lastReason = reason; }

int32_t LastReason() { return t_lastReason; }

int32_t ReadLastReason(char* text, uint16_t size) {
    int32_t reason = t_lastReason;
    CopyReasonText(reason, text, size);
    return reason;
}

}  // namespace veltram
