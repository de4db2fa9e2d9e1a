// The physical-adapter walk: the first usable IPv4 address of a physical wired or wireless
// network adapter, loopback and software adapters excluded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// True with the dotted address in out; false when no usable address was found.
bool findPhysicalAdapterAddress(char* out, size_t capacity);

// The POSIX walk apart from the system, so that tests can hand it a made-up interface list and a
// made-up sysfs tree: one entry per IPv4 address of an interface, in the system's order.
struct InterfaceAddressEntry {
    std::string name;
    uint32_t address;  // network order
    bool isUp;
    bool isLoopback;
};
// sysfsNetRoot is the folder that holds one folder per interface ("/sys/class/net" on Linux).
bool findPhysicalAdapterAddressIn(const std::vector<InterfaceAddressEntry>& interfaces,
                                  const std::string& sysfsNetRoot, char* out, size_t capacity);

}  // namespace platform
