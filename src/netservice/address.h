// Local and broadcast addresses of the nets, from the configuration.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// netNumber 1 (net A) or 2 (net B); `text` is the net's 20-byte address text.
int32_t ReadNetAddressText(Station* st, uint16_t netNumber, char* text);
int32_t ReadAllNetAddressTexts(Station* st);
// A later start of the service: both texts afresh from the configuration,
// unless it names neither (then they stay). 1 when they were replaced.
int32_t RereadNetAddressTexts(Station* st);
void ReadNetMask(Station* st, uint16_t netNumber, uint8_t mask[4]);
// 1 when built from the address text of net `netIndex` (0 or 1).
int32_t MakeNetAddress(Station* st, SockAddrIn* address, int32_t netIndex, uint16_t port);
// The local address with every bit outside the mask set.
void MakeBroadcastAddress(SockAddrIn* broadcast, const SockAddrIn* local, const uint8_t mask[4]);

}  // namespace veltram
