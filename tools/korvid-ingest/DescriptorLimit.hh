// The tool serves thousands of publishers, each with several sockets: a default soft limit (1024 on
// Debian) would admit about 170 of them.
#pragma once

// Raises the process's soft limit on open descriptors to its hard limit; false when that failed.
// Nothing to do where the system has no such limit.
bool raiseDescriptorLimit();
