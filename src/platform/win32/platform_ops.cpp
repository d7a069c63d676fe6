// The seam's table of this layer's operations.
#include "platform/win32/win32_platform.h"

namespace veltram {
namespace win32 {

const PlatformOps kOps = {
    .CurrentProcessId = CurrentProcessId,
    .Sleep = Sleep,
    .GetLocalTime = GetLocalTime,
    .SetLocalTime = SetLocalTime,
    .MonotonicMilliseconds = MonotonicMilliseconds,
    .MonotonicMicroseconds = MonotonicMicroseconds,
    .YieldThread = YieldThread,
    .UsableProcessors = UsableProcessors,
    .AppendNoticeLine = AppendNoticeLine,
    .ShowNoticeBox = ShowNoticeBox,
    .ConfigRead = ConfigRead,
    .ConfigWrite = ConfigWrite,
    .RegionOpen = RegionOpen,
    .RegionClose = RegionClose,
    .NetStartup = NetStartup,
    .NetCleanup = NetCleanup,
    .SocketOpen = SocketOpen,
    .SocketBind = SocketBind,
    .SocketSetOption = SocketSetOption,
    .SocketWatch = SocketWatch,
    .SocketReceive = SocketReceive,
    // One datagram per notification, as Winsock posts them.
    .SocketReceiveMany = nullptr,
    .SocketSendTo = SocketSendTo,
    .SocketGone = SocketGone,
    .SocketClose = SocketClose,
    .SocketOpenAt = SocketOpenAt,
    .HostAddresses = HostAddresses,
    .OwnerMarkTake = OwnerMarkTake,
    .OwnerMarkRelease = OwnerMarkRelease,
    .OwnerAlive = OwnerAlive,
    .ProcessAlive = ProcessAlive,
    .StartBrdThread = StartBrdThread,
    .StopBrdThread = StopBrdThread,
    .WindowsFamily = WindowsFamily,
    .RegOpen = RegOpen,
    .RegQuery = RegQuery,
    .RegSet = RegSet,
    .RegClose = RegClose,
    .StartRestart = StartRestart,
    .WaitOnWord = WaitOnWord,
    .WakeWord = WakeWord,
    .SecretFileRead = SecretFileRead,
    .StateRead = StateRead,
    .StateWrite = StateWrite,
    .MacOpen = MacOpen,
    .MacCompute = MacCompute,
    .MacClose = MacClose,
};

void FillPlatform(Platform* os, Layer* layer) {
    *layer = Layer{};
    for (uint64_t& w : layer->Watched) w = static_cast<uint32_t>(INVALID_SOCKET);
    *os = Platform{&kOps, layer};
}

}  // namespace win32
}  // namespace veltram
