/*
 * Measures a run outside any frame with one memchr and leaves the parser's state unchanged: "OK$"
 * gives 2 bytes, input without a "$" its whole size.
 */
#include "transport/InterleavedFrameParser.hh"

#include <cstring>

InterleavedFrameParser::Piece InterleavedFrameParser::requestBytes(const unsigned char* input,
                                                                   unsigned size) {
    // input[0] is not "$", so the run is never empty.
    const void* frameStart = std::memchr(input, kFrameStart, size);
    const unsigned run =
        frameStart != nullptr ? unsigned(static_cast<const unsigned char*>(frameStart) - input) : size;
    return Piece{PieceKind::requestBytes, 0, false, 0, input, run, run, 0};
}
