// Why a call failed: the reason codes of veltram.h (0 done, negative
// otherwise), their one-line texts, and each thread's last one.
//
// Core functions return 0 or a negative reason (those that give a value
// give it when it is not negative); the exports turn that into their
// documented results and keep the reason for GetLastReason.
#pragma once

#include <cstdint>

#include "veltram.h"

namespace veltram {

// The last of the header's reasons (VELTRAM_REASON_LIST, where a new one is
// added at the end with its text).
#define VELTRAM_REASON_ONE_(name, code, text) +1
constexpr int32_t kLastReason = 1 - (0 VELTRAM_REASON_LIST(VELTRAM_REASON_ONE_));
#undef VELTRAM_REASON_ONE_

// The text of a reason; "unknown reason" for a code this library has not.
const char* ReasonText(int32_t reason);

// Copies the text of `reason` into `text`, cut to `size` bytes and always
// terminated when size > 0 (nothing when `text` is null or size is 0).
void CopyReasonText(int32_t reason, char* text, uint16_t size);

// The calling thread's last export call: its reason is recorded here, a
// success as 0.
void RecordReason(int32_t reason);
int32_t LastReason();
// GetLastReason: the thread's last reason, its text copied as above.
int32_t ReadLastReason(char* text, uint16_t size);

// An export's documented result over its core function's, the reason kept:
// 1 done and 0 refused, or the value and 0 when refused.
inline uint16_t DoneResult(int32_t reason) {
    RecordReason(reason);
    return reason == 0 ? 1 : 0;
}
inline uint16_t ValueResult(int32_t result) {
    RecordReason(result < 0 ? result : 0);
    return result < 0 ? 0 : static_cast<uint16_t>(result);
}

}  // namespace veltram
