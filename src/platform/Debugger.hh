// Debugger output: OutputDebugStringA on Windows; where no debugger channel exists, nothing.
#pragma once

namespace platform {

bool hasDebuggerChannel();
void debuggerOutput(const char* line);

}  // namespace platform
