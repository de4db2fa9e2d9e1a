// The physical-adapter walk on Windows: the network-adapter class key of the registry says which
// adapters are physical (NCF_PHYSICAL), and IP Helper's adapter list gives their types and IPv4
// addresses. The registry is what tells a physical adapter from a virtual one (VPN, Hyper-V
// switch, VirtualBox host-only): the adapter list reports those as Ethernet too.
#include <windows.h>
#include <winsock2.h>
// iphlpapi.h needs the types of winsock2.h and windows.h.
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Adapters.hh"

namespace platform {

namespace {

const wchar_t kAdapterClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
constexpr DWORD kPhysicalAdapterFlag = 0x4;  // NCF_PHYSICAL
constexpr DWORD kMaxSubkeyName = 256;        // 255 characters and the NUL
constexpr DWORD kValueBufferBytes = 260;
constexpr UINT kIeee80211Type = 71;  // IF_TYPE_IEEE80211
const char kLoopbackAdapterDescription[] = "Microsoft Loopback Adapter";

// The closing of an open registry key, whichever way a function leaves.
class RegistryKey {
public:
    RegistryKey(HKEY parent, const wchar_t* path) {
        if (RegOpenKeyExW(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool isOpen() const { return key_ != nullptr; }
    HKEY handle() const { return key_; }

    // The value's bytes into buffer, at most kValueBufferBytes; false when it cannot be read.
    bool readValue(const wchar_t* name, BYTE (&buffer)[kValueBufferBytes], DWORD& size, DWORD& type) const {
        size = kValueBufferBytes;
        return RegQueryValueExW(key_, name, nullptr, &type, buffer, &size) == ERROR_SUCCESS;
    }

private:
    HKEY key_ = nullptr;
};

std::string utf8FromWide(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string converted(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr);
    converted.resize(size_t(size - 1));
    return converted;
}

bool isPhysical(const RegistryKey& adapterKey) {
    BYTE buffer[kValueBufferBytes];
    DWORD size = 0;
    DWORD type = 0;
    if (!adapterKey.isOpen() || !adapterKey.readValue(L"Characteristics", buffer, size, type)) return false;
    if (type != REG_DWORD || size < sizeof(DWORD)) return false;
    DWORD characteristics = 0;
    std::memcpy(&characteristics, buffer, sizeof characteristics);
    return (characteristics & kPhysicalAdapterFlag) != 0;
}

// The adapter's NetCfgInstanceId in UTF-8, empty when it cannot be read.
std::string instanceId(const RegistryKey& adapterKey) {
    BYTE buffer[kValueBufferBytes];
    DWORD size = 0;
    DWORD type = 0;
    if (!adapterKey.readValue(L"NetCfgInstanceId", buffer, size, type) || type != REG_SZ)
        return std::string();
    // A registry string need not end in a NUL; the last character is made one.
    wchar_t text[kValueBufferBytes / sizeof(wchar_t)];
    std::memcpy(text, buffer, sizeof text);
    const size_t characters = size / sizeof(wchar_t);
    text[characters < sizeof text / sizeof text[0] ? characters : sizeof text / sizeof text[0] - 1] = L'\0';
    return utf8FromWide(text);
}

// The instance ids of the adapters that the registry marks physical, in registry order.
std::vector<std::string> physicalAdapterIds() {
    std::vector<std::string> ids;
    RegistryKey classKey(HKEY_LOCAL_MACHINE, kAdapterClassKey);
    if (!classKey.isOpen()) return ids;
    DWORD subkeys = 0;
    if (RegQueryInfoKeyW(classKey.handle(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return ids;
    }
    for (DWORD index = 0; index < subkeys; ++index) {
        wchar_t name[kMaxSubkeyName];
        DWORD nameLength = kMaxSubkeyName;
        if (RegEnumKeyExW(classKey.handle(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            continue;
        }
        const RegistryKey adapterKey(classKey.handle(), name);
        if (isPhysical(adapterKey)) ids.push_back(instanceId(adapterKey));
    }
    return ids;
}

// The system's adapter list; empty when it cannot be had.
std::vector<IP_ADAPTER_INFO> adapterList() {
    std::vector<IP_ADAPTER_INFO> records(2);
    ULONG size = ULONG(records.size() * sizeof(IP_ADAPTER_INFO));
    DWORD result = GetAdaptersInfo(records.data(), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        records.resize(size / sizeof(IP_ADAPTER_INFO) + 1);
        size = ULONG(records.size() * sizeof(IP_ADAPTER_INFO));
        result = GetAdaptersInfo(records.data(), &size);
    }
    if (result != ERROR_SUCCESS) records.clear();
    return records;
}

bool isWiredOrWireless(const IP_ADAPTER_INFO& adapter) {
    return (adapter.Type == MIB_IF_TYPE_ETHERNET || adapter.Type == kIeee80211Type) &&
           std::strcmp(adapter.Description, kLoopbackAdapterDescription) != 0;
}

bool isListed(const std::vector<std::string>& ids, const char* adapterName) {
    for (const std::string& id : ids) {
        if (id == adapterName) return true;
    }
    return false;
}

// The adapter's first IPv4 address that is set, or null.
const char* firstUsableAddress(const IP_ADAPTER_INFO& adapter) {
    for (const IP_ADDR_STRING* entry = &adapter.IpAddressList; entry != nullptr; entry = entry->Next) {
        const char* text = entry->IpAddress.String;
        if (text[0] != '\0' && std::strcmp(text, "0.0.0.0") != 0) return text;
    }
    return nullptr;
}

}  // namespace

bool findPhysicalAdapterAddress(char* out, size_t capacity) {
    const std::vector<std::string> ids = physicalAdapterIds();
    if (ids.empty()) return false;
    const std::vector<IP_ADAPTER_INFO> records = adapterList();
    if (records.empty()) return false;
    // The list is chained through Next within the buffer, starting at its first record.
    for (const IP_ADAPTER_INFO* adapter = records.data(); adapter != nullptr; adapter = adapter->Next) {
        if (!isWiredOrWireless(*adapter) || !isListed(ids, adapter->AdapterName)) continue;
        const char* address = firstUsableAddress(*adapter);
        if (address != nullptr && size_t(std::snprintf(out, capacity, "%s", address)) < capacity) return true;
    }
    return false;
}

}  // namespace platform
