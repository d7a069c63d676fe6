// The protocol's own services: time, station-repeated notice, net type, ping.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

void ReplyTimeRequest(Station* st);
void SendStationRepeatedNotice(Station* st, uint16_t node);
// 0 = done, 1 = refused.
uint16_t SetLocalNetType(Station* st, uint16_t value);
uint16_t GetNetType(Station* st, uint16_t which);
uint16_t SetNetType(Station* st, uint16_t value, uint16_t station);
void AnswerPing(Station* st, const uint8_t* packet, int32_t length);

}  // namespace veltram
