/*
 * Composes result messages in a scratch buffer and copies them, terminator included, into the
 * environment's fixed one. The setters that take one or two parts or an error code funnel into the
 * three-part setter, which stores the text and then calls the logger. Debug output through the
 * stream operators goes straight to stderr and leaves the result message alone.
 */
#include "core/BasicUsageEnvironment.hh"

#include <cstdio>
#include <cstring>

#include "platform/Sockets.hh"

namespace {

// A message under composition; setters build the whole text here first, because a part may be
// the environment's current message ("... failed: " followed by the previous result).
class MessageBuilder {
public:
    void append(const char* text) {
        if (text == nullptr) return;
        // One byte stays reserved for the terminator, so overlong text is cut, not refused: with
        // 990 characters held, room is 9 and a 20-character part loses its last 11.
        size_t room = BasicUsageEnvironment::kResultMessageCapacity - 1 - length_;
        size_t length = std::strlen(text);
        if (length > room) length = room;
        std::memcpy(text_ + length_, text, length);
        length_ += length;
        text_[length_] = '\0';
    }
    const char* text() const { return text_; }
    size_t length() const { return length_; }

private:
    char text_[BasicUsageEnvironment::kResultMessageCapacity] = {};
    // Excludes the terminator and never exceeds kResultMessageCapacity - 1.
    size_t length_ = 0;
};

}  // namespace

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& scheduler,
                                                        ResultMessageLogger* logger) {
    return new BasicUsageEnvironment(scheduler, logger);
}

BasicUsageEnvironment::BasicUsageEnvironment(TaskScheduler& scheduler, ResultMessageLogger* logger)
    : UsageEnvironment(scheduler), logger_(logger) {
    resultMessage_[0] = '\0';
}

const char* BasicUsageEnvironment::getResultMsg() const {
    return resultMessage_;
}

void BasicUsageEnvironment::setResultMsg(const char* msg) {
    setResultMsg(msg, nullptr, nullptr);
}

void BasicUsageEnvironment::setResultMsg(const char* msg1, const char* msg2) {
    setResultMsg(msg1, msg2, nullptr);
}

// Null parts add nothing; if all three are null the message becomes empty and the logger is still
// called.
void BasicUsageEnvironment::setResultMsg(const char* msg1, const char* msg2, const char* msg3) {
    MessageBuilder message;
    message.append(msg1);
    message.append(msg2);
    message.append(msg3);
    std::memcpy(resultMessage_, message.text(), message.length() + 1);
    resultLength_ = message.length();
    logResultMessage();
}

void BasicUsageEnvironment::setResultErrMsg(const char* msg, int err) {
    // Zero stands for the last socket error, read before any other call here can change it.
    if (err == 0) err = getErrno();
    char errorText[256];
    if (!platform::errorText(err, errorText, sizeof errorText)) {
        std::snprintf(errorText, sizeof errorText, "error %d", err);
    }
    setResultMsg(msg, errorText);
}

// Unlike the setters, this does not call the logger.
void BasicUsageEnvironment::appendToResultMsg(const char* msg) {
    MessageBuilder message;
    message.append(resultMessage_);
    message.append(msg);
    std::memcpy(resultMessage_, message.text(), message.length() + 1);
    resultLength_ = message.length();
}

int BasicUsageEnvironment::getErrno() const {
    return platform::lastSocketError();
}

UsageEnvironment& BasicUsageEnvironment::operator<<(const char* str) {
    // fputs must not be given a null pointer.
    std::fputs(str != nullptr ? str : "(null)", stderr);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(int i) {
    std::fprintf(stderr, "%d", i);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(unsigned u) {
    std::fprintf(stderr, "%u", u);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(double d) {
    std::fprintf(stderr, "%f", d);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(void* p) {
    std::fprintf(stderr, "%p", p);
    return *this;
}

// Refuses while either private pointer is set; the media table clears liveMediaPriv when its last
// medium goes. After true the object is gone and must not be touched.
bool BasicUsageEnvironment::reclaim() {
    if (liveMediaPriv != nullptr || groupsockPriv != nullptr) return false;
    delete this;
    return true;
}

void BasicUsageEnvironment::logResultMessage() {
    if (logger_ != nullptr) logger_(resultMessage_);
}
