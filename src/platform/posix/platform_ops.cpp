// The seam's table of this layer's operations.
#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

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
    .SocketReceiveMany = SocketReceiveMany,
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

void FillPlatform(Platform* os, Layer* layer, Station* st) {
    layer->St = st;
    *os = Platform{&kOps, layer};
}

}  // namespace posix
}  // namespace veltram
