// The log path: every result message of the usage environment becomes one "I/RTSP: message" line
// for the host's log callback.
#pragma once

#include "korvid/ingest.h"

namespace korvid {

// Installs the host's log callback; null removes it. Takes effect at the next line.
void installLogCallback(LogCallback callback);

// Formats text as one log line and hands it to the host's log callback, if one is installed.
// Lines longer than 10239 characters are cut. Safe from any thread.
void logMessage(const char* text);

}  // namespace korvid
