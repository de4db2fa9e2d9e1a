// ngtcp2's allocator, routed through operator new: the process's own allocation accounting (and
// tests that count allocations on the receive path) then sees the QUIC stack's allocations too.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace net {

const ngtcp2_mem* ngtcpMemory();

}  // namespace net
