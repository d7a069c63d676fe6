#include "shared/reason.h"

namespace veltram {

namespace {

// By -reason; a new reason is appended to the header's list and here.
constexpr const char* kReasonTexts[] = {
    "done",
    "the library is not set up in this process",
    "a record or buffer the call needs is missing",
    "node number out of range",
    "no queue of that id (0 to 3)",
    "no net of that index (0 or 1)",
    "entry index beyond the queue's size",
    "payload longer than a packet holds",
    "the node is registered on this computer already",
    "this computer hosts as many nodes as it can",
    "the service thread or its event window did not start",
    "a net's socket could not be opened",
    "neither net could be set up (address, bind or an option)",
    "no service runs on this computer",
    "this process did not start the service",
    "the queue region is not mapped in this process",
    "the entry was being written during the copy",
    "the record's Size is too small",
    "value out of range",
    "sent on no net: the links are down and the packet's type does not pass them",
    "sent on no net: no usable socket, or the system refused the send",
    "the configuration file could not be written",
    "Node_Auth needs a key that was refused: the service does not start",
};
constexpr int32_t kReasonCount = sizeof kReasonTexts / sizeof kReasonTexts[0];
static_assert(-kLastReason == kReasonCount - 1, "a text for every reason of veltram.h");

// Per thread of the process, as errno is: one thread's failure never shows
// as another's. (On Win32 the compiler keeps it through the runtime's
// thread keys, which work in a DLL that is loaded at run time.)
thread_local int32_t t_lastReason = 0;

}  // namespace

const char* ReasonText(int32_t reason) {
    if (reason > 0 || reason <= -kReasonCount) return "unknown reason";
    return kReasonTexts[-reason];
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
