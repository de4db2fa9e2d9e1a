/*
 * Formats one message to stdout and ends the line itself, so callers pass no trailing newline.
 */
#include "quic/ConsoleLine.hh"

#include <cstdarg>
#include <cstdio>

namespace Rtsp {

void writeConsoleLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace Rtsp
