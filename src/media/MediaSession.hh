// A parsed SDP description (RFC 4566) as an ANNOUNCE carries it: the session name and control
// path, and one MediaSubsession for each media description, in the order of their "m=" lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Medium.hh"
#include "media/MediaSubsession.hh"

class MediaSession : public Medium {
public:
    // Media descriptions after this many are skipped together with their lines.
    static constexpr unsigned kMaxSubsessions = 16;

    // Null (with a result message) when sdpDescription is null or not SDP: its first line that is
    // not blank must start with "v=". Lines end in CR LF or LF; a NUL ends the text. Anything else
    // that is malformed is skipped, never refused.
    static MediaSession* createNew(UsageEnvironment& env, const char* sdpDescription);

    bool isMediaSession() const override { return true; }

    // The media descriptions by position from 0; subsession() is null past the last.
    unsigned numSubsessions() const { return static_cast<unsigned>(subsessions_.size()); }
    MediaSubsession* subsession(unsigned index) const;

    // The "s=" line's value (empty when absent) and the session-level "a=control:" (null when
    // absent or empty).
    const char* sessionName() const { return sessionName_.c_str(); }
    const char* controlPath() const { return controlPath_.empty() ? nullptr : controlPath_.c_str(); }

protected:
    explicit MediaSession(UsageEnvironment& env) : Medium(env) {}
    ~MediaSession() override = default;

private:
    static bool startsWithVersionLine(std::string_view text);
    void parse(std::string_view text);
    void parseSessionLine(char type, std::string_view value);

    std::string sessionName_;
    std::string controlPath_;
    std::vector<std::unique_ptr<MediaSubsession>> subsessions_;
};
