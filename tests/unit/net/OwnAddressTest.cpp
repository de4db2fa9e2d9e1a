/*
 * Checks how the host's own IPv4 address is found. The adapter walk gets made-up interface lists
 * and a fake sysfs tree, so its results do not depend on the machine: the folders decide what kind
 * of adapter a name stands for, and the list entries supply the address, the up state and the
 * loopback flag. The last two tests ask the real host, so they accept both outcomes and check only
 * that an answer is well formed and stays the same.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NetTestSupport.hh"
#include "net/OwnAddress.hh"
#include "platform/Adapters.hh"

namespace {

using platform::InterfaceAddressEntry;

// The value is in network byte order, as inet_addr gives it.
uint32_t address(const char* dotted) {
    return inet_addr(dotted);
}

// A made-up /sys/class/net in a temporary folder, removed with the object.
class FakeSysfs {
public:
    FakeSysfs() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
        // On failure root_ stays empty, which the destructor and the first assertion of the walk
        // test look for.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvid-sysfs-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~FakeSysfs() {
        // The overload with an error code keeps remove_all from throwing out of the destructor.
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // type: the hardware type file's content; device: whether it has hardware behind it; extra: a
    // further folder such as "wireless".
    void addInterface(const std::string& name, const char* type, bool device, const char* extra = nullptr) {
        std::filesystem::path folder = std::filesystem::path(root_) / name;
        std::filesystem::create_directories(folder);
        // A null type leaves the file out altogether, which differs from an empty file. The
        // temporary stream is closed at the end of the statement, so the content is written before
        // a walk reads it.
        if (type != nullptr) std::ofstream(folder / "type") << type;
        if (device) std::filesystem::create_directory(folder / "device");
        if (extra != nullptr) std::filesystem::create_directory(folder / extra);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// GoogleTest builds a new fixture for each test, so each one walks its own folder tree.
class AdapterWalkTest : public ::testing::Test {
protected:
    // eth0 and wlan0 are the only ones with both type 1 and a device folder. The others each miss
    // something: lo, veth0 and docker0 have no device, ib0 has another type and usb0 has no type
    // file.
    AdapterWalkTest() {
        sysfs.addInterface("lo", "772\n", false);
        sysfs.addInterface("eth0", "1\n", true);
        sysfs.addInterface("wlan0", "1\n", true, "phy80211");
        sysfs.addInterface("veth0", "1\n", false);
        sysfs.addInterface("docker0", "1\n", false, "bridge");
        sysfs.addInterface("ib0", "32\n", true);
        sysfs.addInterface("usb0", nullptr, true);
    }
    std::string walk(const std::vector<InterfaceAddressEntry>& interfaces, size_t capacity = 16) {
        // The preset text would show up in the comparison if the walk answered true without
        // writing. The default capacity of 16 holds the longest dotted address, 15 characters and
        // the terminator.
        char text[64] = "untouched";
        if (!platform::findPhysicalAdapterAddressIn(interfaces, sysfs.root(), text, capacity)) {
            return "<none>";
        }
        return text;
    }

    FakeSysfs sysfs;
};

TEST_F(AdapterWalkTest, AnswersTheFirstUsableAddressOfAPhysicalEthernetOrWirelessAdapter) {
    ASSERT_FALSE(sysfs.root().empty());
    const InterfaceAddressEntry loopback{"lo", address("127.0.0.1"), true, true};
    const InterfaceAddressEntry wired{"eth0", address("192.168.1.10"), true, false};
    // This entry and wiredDown share the name eth0 with the usable one, so the folder is the same
    // and only the entry's own address or state can rule them out.
    const InterfaceAddressEntry wiredUnset{"eth0", address("0.0.0.0"), true, false};
    const InterfaceAddressEntry wiredDown{"eth0", address("192.168.1.10"), false, false};
    const InterfaceAddressEntry wireless{"wlan0", address("10.1.2.3"), true, false};
    const InterfaceAddressEntry virtualPair{"veth0", address("172.17.0.2"), true, false};
    const InterfaceAddressEntry bridge{"docker0", address("172.17.0.1"), true, false};
    const InterfaceAddressEntry infiniband{"ib0", address("10.9.9.9"), true, false};
    const InterfaceAddressEntry untyped{"usb0", address("10.8.8.8"), true, false};
    // eth9 has no folder in the fake tree, so there is neither a type nor a device to find.
    const InterfaceAddressEntry unknown{"eth9", address("10.7.7.7"), true, false};
    struct Case {
        const char* what;
        std::vector<InterfaceAddressEntry> interfaces;
        std::string expected;
    } cases[] = {
        {"only a wired adapter", {loopback, wired}, "192.168.1.10"},
        {"loopback skipped, wireless answered", {loopback, wireless}, "10.1.2.3"},
        {"first entry 0.0.0.0, second usable", {wiredUnset, wired}, "192.168.1.10"},
        {"virtual adapters first are skipped", {virtualPair, bridge, wired}, "192.168.1.10"},
        {"list order decides", {wireless, wired}, "10.1.2.3"},
        {"an adapter that is down is skipped", {wiredDown, wireless}, "10.1.2.3"},
        {"other hardware types are skipped", {infiniband, untyped, unknown}, "<none>"},
        {"nothing physical", {loopback, virtualPair, bridge}, "<none>"},
        {"no interfaces", {}, "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.interfaces), c.expected) << c.what;
}

TEST_F(AdapterWalkTest, AnAddressThatDoesNotFitIsNotAnswered) {
    const InterfaceAddressEntry wired{"eth0", address("192.168.1.10"), true, false};
    EXPECT_EQ(walk({wired}, 12), "<none>");
    EXPECT_EQ(walk({wired}, 13), "192.168.1.10");
}

TEST(FindAdapterAddress, AnswersADottedAddressOrFalse) {
    char text[16] = "";
    // A host without a suitable adapter is a valid outcome, so the test then ends without a
    // failure.
    if (!findAdapterAddress(text, sizeof text)) return;
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
    EXPECT_NE(parsed.s_addr, 0u);
}

bool isBadAddress(uint32_t address) {
    return address == inet_addr("0.0.0.0") || address == inet_addr("127.0.0.1") ||
           address == inet_addr("255.255.255.255");
}

// Whatever the host offers, the answer is a good address that is then kept, or 0, which is
// remembered for a while: a host without an address does not probe (and log) for every socket.
TEST(OwnHostAddress, AnswersAGoodAddressOnceFoundAndRemembersAFailure) {
    nettest::TestEnvironment test;
    bool probed = false;
    uint32_t first = ownHostAddress(test.env(), &probed);
    EXPECT_FALSE(first != 0 && isBadAddress(first));

    // The marker would be replaced if the second call reported anything through the environment.
    // probedAgain starts as true so that the call itself has to set it to false.
    test.env().setResultMsg("marker");
    bool probedAgain = true;
    uint32_t second = ownHostAddress(test.env(), &probedAgain);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(probedAgain);
    EXPECT_EQ(test.resultMessage(), "marker");
}

}  // namespace
