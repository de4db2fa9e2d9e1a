// Linux has no debugger output channel like OutputDebugStringA, so these lines go nowhere.
#include "platform/Debugger.hh"

namespace platform {

bool hasDebuggerChannel() {
    return false;
}

void debuggerOutput(const char*) {}

}  // namespace platform
