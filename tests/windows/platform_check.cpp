// platform_check: the Windows half of src/platform on a real (or Wine's) Winsock, where the unit
// tests cannot go. Needs a loopback interface; prints one line per check ("ok: ...", "FAIL: ...")
// and a last line "passed: 0 failed" or "failed: N failed"; the exit status is 0 only when all
// passed.
//
//   platform_check.exe
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Adapters.hh"
#include "platform/Clock.hh"
#include "platform/Readiness.hh"
#include "platform/SecureRandom.hh"
#include "platform/Sockets.hh"

namespace {

// Exercises the platform layer's error texts, sockets, readiness waits, clocks and random source
// against a live Winsock over loopback. main starts the socket layer first, then runs the check
// functions one after another; each opens and closes its own sockets, so none depends on what an
// earlier one left behind. Outcomes go through check(), which prints a line and adds to the shared
// failure count that decides the last line and the exit status. Readiness timeouts are in
// microseconds, and addresses and ports stay in network order throughout.
constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order
// The Winsock error numbers are written out instead of taken from the header, so the checks
// compare the platform layer with fixed values.
constexpr int kWouldBlock = 10035;
constexpr int kConnectionReset = 10054;
constexpr int kAddressInUse = 10048;

// Shared by the check functions and read once at the end of main.
int failures = 0;

// A failed check is only counted and the run goes on, so one run reports as many problems as it
// can find.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++failures;
}

// A UDP socket bound to an ephemeral loopback port; its port in network order.
int boundDatagramSocket(uint16_t& port) {
    // Binding to port 0 lets the system choose a free port, and localAddress then reads back which
    // one it chose. Fixed ports could collide with other programs on the machine.
    const int sock = platform::openSocket(platform::SocketKind::Datagram);
    uint32_t address = 0;
    if (sock < 0 || !platform::bindTo(sock, kLoopback, 0) || !platform::localAddress(sock, address, port))
        return -1;
    // Non-blocking mode makes a read of an empty queue return an error at once. checkDatagramBatch
    // relies on this when it reads after the queue has been drained.
    platform::setNonBlocking(sock, true);
    return sock;
}

void checkErrorNumbers() {
    char text[256];
    check(platform::errorText(kConnectionReset, text, sizeof text),
          "errorText has a text for connection reset");
    const size_t length = std::strlen(text);
    // The length test comes first because text[length - 1] would lie before the buffer for an
    // empty text. System messages on Windows usually end in a period and a line break, which would
    // break up a log line.
    check(length > 0 && std::strchr(".\r\n", text[length - 1]) == nullptr,
          "errorText ends without CR, LF or '.'");
    check(!platform::errorText(0x7ffffff0, text, sizeof text), "errorText has no text for an unknown number");
    check(platform::isWouldBlock(kWouldBlock) && !platform::isWouldBlock(kConnectionReset),
          "would-block is 10035");
    // A read error of 0 has to count as transient too, while a bind error such as address in use
    // must not.
    check(platform::isTransientReadError(kConnectionReset) && platform::isTransientReadError(0) &&
              !platform::isTransientReadError(kAddressInUse),
          "transient read errors: would-block, connection reset, 0");
}

void checkSocketBasics() {
    const int unbound = platform::openSocket(platform::SocketKind::Datagram);
    // Both start at 1 so that the zeros expected below can only come from the call having written
    // them.
    uint32_t address = 1;
    uint16_t port = 1;
    check(platform::localAddress(unbound, address, port) && address == 0 && port == 0,
          "an unbound socket's local address is 0.0.0.0:0");
    uint16_t taken = 0;
    // The holder keeps its port bound while the second bind is tried, so it must stay open until
    // after that check.
    const int holder = boundDatagramSocket(taken);
    check(!platform::bindTo(unbound, kLoopback, taken), "bind to a port in use fails");
    platform::closeSocket(unbound);
    platform::closeSocket(holder);
}

void checkDatagramBatch() {
    uint16_t receiverPort = 0, senderPort = 0;
    const int receiver = boundDatagramSocket(receiverPort);
    const int sender = boundDatagramSocket(senderPort);
    const unsigned char payload[40] = {1, 2, 3};
    // Three sizes for three cases against the 16-byte buffers below: 10 fits, 40 is cut to 16, and
    // 0 is still a datagram that must be counted.
    platform::sendTo(sender, payload, 10, kLoopback, receiverPort);
    platform::sendTo(sender, payload, 40, kLoopback, receiverPort);
    platform::sendTo(sender, payload, 0, kLoopback, receiverPort);
    platform::ReadyEvent unused[4];
    std::unique_ptr<platform::Readiness> readiness(platform::Readiness::create());
    readiness->setInterest(receiver, platform::kReadable, 1);
    // The events are not looked at; this wait, of at most one second, only holds the read back
    // until something has arrived.
    readiness->wait(unused, 4, 1000000);

    unsigned char buffers[4][16];
    platform::ReceivedDatagram datagrams[4];
    // Four slots for three datagrams: the spare one shows that a batch ends when the queue is
    // empty and reports 3, rather than failing because the last slot could not be filled.
    for (unsigned i = 0; i < 4; ++i)
        datagrams[i] = platform::ReceivedDatagram{buffers[i], 16, 0, 0, 0, false, 0};
    const int count = platform::receiveDatagrams(receiver, datagrams, 4);
    check(count == 3, "receiveDatagrams reads the three waiting datagrams");
    check(datagrams[0].size == 10 && !datagrams[0].truncated, "a short datagram arrives whole");
    check(datagrams[1].size == 16 && datagrams[1].truncated, "a long datagram is cut and marked truncated");
    check(datagrams[2].size == 0 && !datagrams[2].truncated, "an empty datagram counts");
    check(datagrams[0].address == kLoopback && datagrams[0].port == senderPort,
          "the sender's address and port");
    // The batch above emptied the queue. "Nothing there" must come back as -1 and not as 0, and
    // the error number must still be readable through lastSocketError directly after the call.
    check(platform::receiveDatagrams(receiver, datagrams, 4) == -1 &&
              platform::isWouldBlock(platform::lastSocketError()),
          "nothing waiting: -1 with would-block");
    platform::closeSocket(sender);

    // The port-unreachable report of a send to a closed port is no datagram.
    uint16_t closedPort = 0;
    // Binding a socket and closing it at once yields a port number that was free a moment ago and
    // has no receiver now.
    platform::closeSocket(boundDatagramSocket(closedPort));
    platform::sendTo(receiver, payload, 4, kLoopback, closedPort);
    // The report comes back asynchronously, so it gets 50 ms to reach the socket before the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int afterReport = platform::receiveDatagrams(receiver, datagrams, 4);
    // Winsock can hand the report to a later read as a connection reset. The check asks for any
    // transient error, not for that exact number, so a caller may treat both alike and keep its
    // socket.
    check(afterReport == -1 && platform::isTransientReadError(platform::lastSocketError()),
          "an ICMP report of an earlier send reads as a transient error");
    // Interest is withdrawn while the socket is still open; checkClosedSocket covers the opposite
    // order.
    readiness->setInterest(receiver, 0, 0);
    platform::closeSocket(receiver);
}

void checkManySockets() {
    constexpr int kSockets = 100;  // past select()'s 64
    std::unique_ptr<platform::Readiness> readiness(platform::Readiness::create());
    std::vector<int> sockets;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kSockets; ++i) {
        uint16_t port = 0;
        sockets.push_back(boundDatagramSocket(port));
        ports.push_back(port);
        // The generation is the caller's own tag and comes back with the event. Index 90 is
        // registered with 1000 + 90 = 1090, which the check below expects.
        readiness->setInterest(sockets.back(), platform::kReadable, uint32_t(1000 + i));
    }
    const unsigned char byte = 7;
    // Only the socket at index 90 gets a byte. It lies beyond the first 64, so an implementation
    // that watched just those would time out with a count of 0.
    platform::sendTo(sockets[0], &byte, 1, kLoopback, ports[90]);
    platform::ReadyEvent events[8];
    const size_t count = readiness->wait(events, 8, 1000000);
    check(count == 1 && events[0].socketNum == sockets[90] &&
              events[0].conditionMask == platform::kReadable && events[0].generation == 1090,
          "the 91st of 100 sockets is reported readable with its generation");
    for (int sock : sockets) {
        readiness->setInterest(sock, 0, 0);
        platform::closeSocket(sock);
    }
}

void checkWaitAndWake() {
    std::unique_ptr<platform::Readiness> readiness(platform::Readiness::create());
    platform::ReadyEvent events[4];
    auto start = std::chrono::steady_clock::now();
    // One millisecond of slack is given, 19 for a wait of 20, because the two clocks involved may
    // round differently.
    check(readiness->wait(events, 4, 20000) == 0 &&
              std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(19),
          "a wait of 20 ms times out with no event");

    // The 50 ms delay makes it likely that the main thread is already blocked in wait when wake()
    // comes. The lambda uses readiness by reference, so the thread has to be joined before this
    // function returns.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        readiness->wake();
    });
    start = std::chrono::steady_clock::now();
    // A timeout of -1 sets no limit, so only the wake-up can end this wait.
    const size_t count = readiness->wait(events, 4, -1);
    waker.join();
    check(count == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5),
          "wake() from another thread ends an endless wait, with no event");

    // Two wake-ups are left pending and the zero-timeout wait takes them in. If either remained,
    // the following wait would return early and miss its 19 ms.
    readiness->wake();
    readiness->wake();
    readiness->wait(events, 4, 0);
    start = std::chrono::steady_clock::now();
    readiness->wait(events, 4, 20000);
    check(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(19),
          "wake-ups are drained: the next wait waits again");
}

void checkStreamHangUp() {
    const int listener = platform::openSocket(platform::SocketKind::Stream);
    uint32_t address = 0;
    uint16_t port = 0;
    // The listener also gets a system-chosen port, which localAddress then supplies for the client
    // to connect to.
    platform::bindTo(listener, kLoopback, 0);
    platform::listenOn(listener, 4);
    platform::localAddress(listener, address, port);
    // The server side has no connect; the client is made with Winsock itself.
    const int client = platform::openSocket(platform::SocketKind::Stream);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = kLoopback;
    // localAddress already gives network order, so the port is stored without htons.
    name.sin_port = port;
    // The system completes the connection from the listen backlog, so connect can return before
    // acceptConnection is called and one thread can play both sides.
    check(connect(SOCKET(client), reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0, "connect");
    const int accepted = platform::acceptConnection(listener, nullptr, nullptr);
    std::unique_ptr<platform::Readiness> readiness(platform::Readiness::create());
    readiness->setInterest(accepted, platform::kReadable, 3);
    // Closing the client is the only thing that happens on the connection; no byte is sent, so
    // readability can only stem from the hang-up.
    platform::closeSocket(client);
    platform::ReadyEvent events[4];
    const size_t count = readiness->wait(events, 4, 1000000);
    // Only the readable bit is tested, since a hang-up may be reported with further conditions
    // beside it.
    check(
        count == 1 && events[0].socketNum == accepted && (events[0].conditionMask & platform::kReadable) != 0,
        "the peer's close makes the connection readable");
    unsigned char byte = 0;
    check(platform::receiveStream(accepted, &byte, 1) == 0, "and a read then answers 0");
    readiness->setInterest(accepted, 0, 0);
    platform::closeSocket(accepted);
    platform::closeSocket(listener);
}

// epoll forgets a closed socket by itself; WSAPoll reports it as invalid at every call, which would
// make each wait return at once.
void checkClosedSocket() {
    std::unique_ptr<platform::Readiness> readiness(platform::Readiness::create());
    const int closedEarly = platform::openSocket(platform::SocketKind::Datagram);
    readiness->setInterest(closedEarly, platform::kReadable, 9);
    platform::closeSocket(closedEarly);
    platform::ReadyEvent events[4];
    // A zero timeout gives the stale registration one chance to show up as an event.
    check(readiness->wait(events, 4, 0) == 0, "a socket closed while registered is not reported");
    const auto start = std::chrono::steady_clock::now();
    // The count alone would not reveal a wait that returns early with nothing, so this one is
    // timed: 30 ms asked, at least 29 required.
    readiness->wait(events, 4, 30000);
    check(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(29),
          "nor does it cut later waits short");
    // Callers may therefore close first and withdraw interest afterwards without handling an
    // error.
    check(readiness->setInterest(closedEarly, 0, 0), "removing a closed socket succeeds");
}

void checkClocksAndRandom() {
    const uint64_t before = platform::monotonicMicros();
    platform::sleepMicros(20);
    const uint64_t afterShort = platform::monotonicMicros();
    // The lower bound catches a sleep that returns early, the upper one of 20 ms a sleep rounded
    // up to a coarse timer period.
    check(afterShort - before >= 20 && afterShort - before < 20000,
          "sleepMicros(20) sleeps 20 us, not a tick");
    const uint32_t tickBefore = platform::tickMillis();
    platform::sleepMicros(30000);
    // Unsigned subtraction stays right when the 32-bit counter wraps: from 4294967290 to 24 it
    // gives 30. The lower bound of 25 for a 30 ms sleep leaves room for a coarse tick.
    const uint32_t ticked = platform::tickMillis() - tickBefore;
    check(ticked >= 25 && ticked < 1000, "tickMillis advances in milliseconds");
    int64_t seconds = 0, microseconds = 0;
    platform::systemClock(seconds, microseconds);
    const int64_t now = int64_t(std::time(nullptr));
    // Two seconds either way allow for time() having whole seconds only and for the moment between
    // the two calls.
    check(seconds >= now - 2 && seconds <= now + 2 && microseconds >= 0 && microseconds < 1000000,
          "systemClock counts from 1970");

    // Zeroed buffers expose a call that reports success without writing, and the second draw
    // exposes one that repeats itself. Two equal 32-byte draws are practically impossible by
    // chance.
    unsigned char first[32] = {}, second[32] = {};
    const unsigned char zeros[32] = {};
    check(platform::secureRandomBytes(first, sizeof first) &&
              platform::secureRandomBytes(second, sizeof second) &&
              std::memcmp(first, zeros, sizeof first) != 0 && std::memcmp(first, second, sizeof first) != 0,
          "secureRandomBytes gives fresh bytes");
}

void showAdapterAddress() {
    char address[64] = "";
    const bool found = platform::findPhysicalAdapterAddress(address, sizeof address);
    // Information only: machines differ in whether they have such an adapter, so neither outcome
    // counts as a failure.
    std::printf("info: physical adapter address: %s\n", found ? address : "(none)");
}

}  // namespace

int main() {
    // Winsock calls fail until start-up has been done, so nothing else is worth running when this
    // fails.
    if (!platform::initializeSockets()) {
        std::printf("FAIL: Winsock start-up\n");
        return 1;
    }
    checkErrorNumbers();
    checkSocketBasics();
    checkDatagramBatch();
    checkManySockets();
    checkWaitAndWake();
    checkStreamHangUp();
    checkClosedSocket();
    checkClocksAndRandom();
    showAdapterAddress();
    std::printf("%s: %d failed\n", failures == 0 ? "passed" : "failed", failures);
    return failures == 0 ? 0 : 1;
}
