// BSD socket calls and the errno mapping.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Sockets.hh"

namespace platform {

namespace {

// strerror_r is the GNU variant (answers the text) under glibc's default feature macros and the
// XSI variant (fills the buffer, answers 0) elsewhere; these overloads accept either.
[[maybe_unused]] const char* errorTextFrom(const char* gnuResult, const char*) {
    return gnuResult;
}
[[maybe_unused]] const char* errorTextFrom(int xsiResult, const char* buffer) {
    // A non-zero XSI result means the buffer may hold no usable text, so null is passed on, which
    // isUnknownErrorText counts as no text.
    return xsiResult == 0 ? buffer : nullptr;
}

// glibc and musl answer a made-up text for numbers they do not know; that is no text.
bool isUnknownErrorText(const char* text) {
    // Only the 13 characters of the prefix are compared, because the number follows them, as in
    // "Unknown error 9999".
    return text == nullptr || text[0] == '\0' || std::strncmp(text, "Unknown error", 13) == 0 ||
           std::strcmp(text, "No error information") == 0;
}

bool isTrailingJunk(char c) {
    return c == '\r' || c == '\n' || c == '.' || c == '\0';
}

}  // namespace

bool initializeSockets() {
    return true;
}

int lastSocketError() {
    return errno;
}

bool isWouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// On a datagram socket, ECONNREFUSED and EHOSTUNREACH can report the fate of an earlier send, so
// the socket itself is still readable; 0 means that no error was recorded.
bool isTransientReadError(int err) {
    return isWouldBlock(err) || err == ECONNREFUSED || err == EHOSTUNREACH || err == 0;
}

bool errorText(int err, char* out, size_t capacity) {
    // With a capacity of 0, capacity - 1 below would wrap around and there would be no room for
    // the NUL.
    if (out == nullptr || capacity == 0) return false;
    char buffer[256];
    buffer[0] = '\0';
    const char* text = errorTextFrom(strerror_r(err, buffer, sizeof buffer), buffer);
    if (isUnknownErrorText(text)) {
        out[0] = '\0';
        return false;
    }
    size_t length = std::strlen(text);
    while (length > 0 && isTrailingJunk(text[length - 1])) --length;
    // One byte is kept for the NUL: with capacity 8, "Permission denied" becomes "Permiss".
    if (length >= capacity) length = capacity - 1;
    // The copy is from text, not buffer, since the GNU variant may answer a static string and
    // leave buffer untouched.
    std::memcpy(out, text, length);
    out[length] = '\0';
    return length > 0;
}

void closeSocket(int sock) {
    if (sock >= 0) ::close(sock);
}

bool setNonBlocking(int sock, bool nonBlocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second system call is skipped when the flag already stands as wanted.
    return wanted == flags || fcntl(sock, F_SETFL, wanted) == 0;
}

bool setSendTimeoutMs(int sock, unsigned milliseconds) {
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    // The rest under a second goes in microseconds: 1500 ms gives 1 s and 500000 us.
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int receiveDatagrams(int sock, ReceivedDatagram* datagrams, unsigned count) {
    // The arrays below hold kMaxDatagramBatch entries, so a larger count is cut and the caller
    // gets a smaller batch.
    if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
    mmsghdr messages[kMaxDatagramBatch];
    iovec pieces[kMaxDatagramBatch];
    sockaddr_in sources[kMaxDatagramBatch];
    for (unsigned i = 0; i < count; ++i) {
        pieces[i] = iovec{datagrams[i].buffer, datagrams[i].capacity};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &sources[i];
        // The kernel overwrites this length with that of the source it stored, which is tested
        // after the call.
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps the call from blocking even on a blocking socket. On failure the result
    // is -1, the loop below runs no turn, and errno is left for lastSocketError.
    const int received = recvmmsg(sock, messages, count, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < received; ++i) {
        datagrams[i].size = messages[i].msg_len;
        const bool haveSource = messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in);
        datagrams[i].address = haveSource ? sources[i].sin_addr.s_addr : 0;
        datagrams[i].port = haveSource ? sources[i].sin_port : 0;
        datagrams[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return received;
}

}  // namespace platform
