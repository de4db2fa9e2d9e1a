// Windows always has a debugger output channel: a line written while no debugger listens is
// dropped by the system.
#include <windows.h>

#include "platform/Debugger.hh"

namespace platform {

bool hasDebuggerChannel() {
    return true;
}

void debuggerOutput(const char* line) {
    OutputDebugStringA(line);
}

}  // namespace platform
