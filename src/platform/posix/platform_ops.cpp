// The seam's record, filled with this layer's operations.
#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

void FillPlatform(Platform* os, Station* st) {
    *os = Platform{};
    os->Context = st;
    os->CurrentProcessId = CurrentProcessId;
    os->Sleep = Sleep;
    os->GetLocalTime = GetLocalTime;
    os->SetLocalTime = SetLocalTime;
    os->MonotonicMilliseconds = MonotonicMilliseconds;
    os->AppendNoticeLine = AppendNoticeLine;
    os->ShowNoticeBox = ShowNoticeBox;
    os->ConfigRead = ConfigRead;
    os->ConfigWrite = ConfigWrite;
    os->RegionOpen = RegionOpen;
    os->RegionClose = RegionClose;
    os->NetStartup = NetStartup;
    os->NetCleanup = NetCleanup;
    os->SocketOpen = SocketOpen;
    os->SocketBind = SocketBind;
    os->SocketSetOption = SocketSetOption;
    os->SocketWatch = SocketWatch;
    os->SocketReceive = SocketReceive;
    os->SocketReceiveMany = SocketReceiveMany;
    os->SocketSendTo = SocketSendTo;
    os->SocketClose = SocketClose;
    os->SocketBorrow = SocketBorrow;
    os->SocketOpenAt = SocketOpenAt;
    os->HostAddresses = HostAddresses;
    os->StartBrdThread = StartBrdThread;
    os->StopBrdThread = StopBrdThread;
    os->OwnerMarkTake = OwnerMarkTake;
    os->OwnerMarkRelease = OwnerMarkRelease;
    os->OwnerAlive = OwnerAlive;
    os->WindowsFamily = WindowsFamily;
    os->RegOpen = RegOpen;
    os->RegQuery = RegQuery;
    os->RegSet = RegSet;
    os->RegClose = RegClose;
    os->StartRestart = StartRestart;
    os->WaitOnWord = WaitOnWord;
    os->WakeWord = WakeWord;
}

}  // namespace posix
}  // namespace veltram
