// The sockets a process that does not own the service sends from: one of
// its own per net, bound to the net's address (port chosen by the system),
// kept from send to send and opened anew only when what they were opened
// for has changed.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// Takes this process's send sockets for one send (shared: several threads
// send at once), opening them first when there are none or they no longer
// fit: another service generation or owner, a net's address changed, a
// socket found gone, or a forked child that still holds its parent's.
// `out` gets one handle per net, kNoSocket where none could be opened.
// Every call is followed by GiveSendSockets.
void TakeSendSockets(Station* st, SocketHandle out[kNetCount]);
void GiveSendSockets(Station* st);
// A send found one of them no socket: the next take opens them anew.
void MarkSendSocketsStale(Station* st);
// Closes them (at unload).
void CloseSendSockets(Station* st);

}  // namespace veltram
