// The one door to the platform: every call the core makes to the system goes
// through these wrappers, never through the Platform record's members. One
// place to see what the core asks of a system (the rows of
// VELTRAM_PLATFORM_OPS in platform.h), and one place to change how it is
// asked.
#pragma once

#include "platform.h"

namespace veltram {

// The wrapper of one operation: OsSleep(os, 5) calls os->Ops->Sleep(os, 5),
// with the operation's own parameter types.
template <auto Member>
struct SeamCall;
template <typename R, typename... Args, R (*PlatformOps::*Member)(Platform*, Args...)>
struct SeamCall<Member> {
    R operator()(Platform* os, Args... args) const { return (os->Ops->*Member)(os, args...); }
};

// OsCurrentProcessId, OsSleep, ... one per row.
#define VELTRAM_OS_WRAPPER(R, N, P, need, fails) inline constexpr SeamCall<&PlatformOps::N> Os##N{};
VELTRAM_PLATFORM_OPS(VELTRAM_OS_WRAPPER)
#undef VELTRAM_OS_WRAPPER

// Whether this system reads a few datagrams in one call (OsSocketReceiveMany).
inline bool OsReceivesMany(const Platform* os) { return os->Ops->SocketReceiveMany != nullptr; }


}  // namespace veltram
