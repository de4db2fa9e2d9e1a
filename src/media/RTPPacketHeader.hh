// The fixed RTP header and what follows it up to the payload (RFC 3550, 5.1 and 5.3.1): parsed
// from the bytes of one packet, with every announced length checked against the packet.
#pragma once

#include <cstdint>

struct RTPPacketHeader {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Where the payload lies in the packet, after the CSRC list and the extension, before the
    // padding.
    unsigned payloadOffset = 0;
    unsigned payloadSize = 0;

    // False when the bytes are not an RTP version 2 packet: shorter than the fixed header, or a
    // CSRC list, extension or padding count that does not fit inside the packet.
    static bool parse(const uint8_t* packet, unsigned size, RTPPacketHeader& header);
};
