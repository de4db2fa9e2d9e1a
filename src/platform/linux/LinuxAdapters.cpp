#include "platform/Adapters.hh"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>

namespace platform {
namespace {

bool pathExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The interface's hardware type from sysfs, -1 when it cannot be read.
long hardwareType(const std::string& interfaceFolder) {
    FILE* file = std::fopen((interfaceFolder + "/type").c_str(), "r");
    if (file == nullptr) return -1;
    long type = -1;
    if (std::fscanf(file, "%ld", &type) != 1) type = -1;
    std::fclose(file);
    return type;
}

// Only hardware has a "device" link; bridges, tunnels, veth and the like lack it. Wireless adapters
// report the Ethernet type too, and are recognised by their wireless folders besides.
bool isPhysicalWiredOrWireless(const std::string& sysfsNetRoot, const std::string& name) {
    std::string folder = sysfsNetRoot + "/" + name;
    if (!pathExists(folder + "/device")) return false;
    return hardwareType(folder) == ARPHRD_ETHER || pathExists(folder + "/wireless") ||
           pathExists(folder + "/phy80211");
}

bool isCandidate(const InterfaceAddressEntry& entry) {
    return entry.isUp && !entry.isLoopback && entry.address != htonl(INADDR_ANY);
}

bool writeDottedAddress(uint32_t address, char* out, size_t capacity) {
    char text[INET_ADDRSTRLEN];
    in_addr inAddress{};
    inAddress.s_addr = address;
    if (inet_ntop(AF_INET, &inAddress, text, sizeof text) == nullptr) return false;
    return size_t(std::snprintf(out, capacity, "%s", text)) < capacity;
}

std::vector<InterfaceAddressEntry> systemInterfaceAddresses() {
    std::vector<InterfaceAddressEntry> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return entries;
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // An interface without an address has a null ifa_addr. The list has one item per address,
        // so an interface with two IPv4 addresses yields two entries.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
        entries.push_back({item->ifa_name, address, (item->ifa_flags & IFF_UP) != 0,
                           (item->ifa_flags & IFF_LOOPBACK) != 0});
    }
    freeifaddrs(list);
    return entries;
}

}  // namespace

bool findPhysicalAdapterAddressIn(const std::vector<InterfaceAddressEntry>& interfaces,
                                  const std::string& sysfsNetRoot, char* out, size_t capacity) {
    for (const InterfaceAddressEntry& entry : interfaces) {
        if (!isCandidate(entry) || !isPhysicalWiredOrWireless(sysfsNetRoot, entry.name)) continue;
        if (writeDottedAddress(entry.address, out, capacity)) return true;
    }
    return false;
}

bool findPhysicalAdapterAddress(char* out, size_t capacity) {
    return findPhysicalAdapterAddressIn(systemInterfaceAddresses(), "/sys/class/net", out, capacity);
}

}  // namespace platform
