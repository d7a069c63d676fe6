// Local and broadcast addresses of the nets, from the configuration.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// netNumber 1 (net A) or 2 (net B); `text` is the net's 20-byte address text.
void ReadNetAddressText(Station* st, uint16_t netNumber, char* text);
void ReadAllNetAddressTexts(Station* st);
// A later start of the service: both texts afresh from the configuration,
// unless it names neither (then they stay). True when they were replaced.
bool RereadNetAddressTexts(Station* st);
void ReadNetMask(Station* st, uint16_t netNumber, uint8_t mask[4]);
// 0 when built from the address text of net `netIndex` (0 or 1), else
// VELTRAM_E_NETS_FAILED: the text is no address, and the net cannot start.
int32_t MakeNetAddress(Station* st, SockAddrIn* address, int32_t netIndex, uint16_t port);
// The local address with every bit outside the mask set.
void MakeBroadcastAddress(SockAddrIn* broadcast, const SockAddrIn* local, const uint8_t mask[4]);

}  // namespace veltram
