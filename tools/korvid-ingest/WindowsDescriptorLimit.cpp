// Sockets are handles on Windows, limited only by memory.
#include "DescriptorLimit.hh"

bool raiseDescriptorLimit() {
    return true;
}
