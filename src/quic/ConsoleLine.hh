// The QUIC transport's diagnostic lines: written to standard output, one per call, flushed at
// once so that they interleave with other processes' output in order.
#pragma once

namespace Rtsp {

void writeConsoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Rtsp
