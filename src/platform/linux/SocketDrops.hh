// The drop count that the system attaches to a received datagram once SO_RXQ_OVFL is on.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace platform {

// The SO_RXQ_OVFL count that came with a datagram; the system sends none while it is still 0.
inline uint32_t socketDropsOf(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t drops;
        std::memcpy(&drops, CMSG_DATA(header), sizeof drops);
        return drops;
    }
    return 0;
}

}  // namespace platform
