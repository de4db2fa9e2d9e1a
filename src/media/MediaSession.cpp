/*
 * Turns SDP text into a session in two passes over the same lines: the first only decides whether
 * the text is SDP at all, the second files each line by the section it stands in. Lines before the
 * first "m=" go to the session, later ones to the media description they follow, if that was kept.
 * Gaps in the codec data are filled after the last line, since an rtpmap may stand anywhere in its
 * section.
 */
#include "media/MediaSession.hh"

MediaSession* MediaSession::createNew(UsageEnvironment& env, const char* sdpDescription) {
    if (sdpDescription == nullptr || !startsWithVersionLine(sdpDescription)) {
        env.setResultMsg("SDP description does not start with a \"v=\" line");
        return nullptr;
    }
    MediaSession* session = new MediaSession(env);
    session->parse(sdpDescription);
    return session;
}

MediaSubsession* MediaSession::subsession(unsigned index) const {
    return index < subsessions_.size() ? subsessions_[index].get() : nullptr;
}

bool MediaSession::startsWithVersionLine(std::string_view text) {
    SdpText::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (!SdpText::isBlank(line)) return line.substr(0, 2) == "v=";
    }
    return false;
}

void MediaSession::parse(std::string_view text) {
    SdpText::LineReader lines(text);
    std::string_view line;
    MediaSubsession* current = nullptr;
    bool inMediaSection = false;
    while (lines.next(line)) {
        // Every SDP line is "<one letter>=<value>"; anything else is skipped.
        if (line.size() < 2 || line[1] != '=') continue;
        char type = line[0];
        std::string_view value = line.substr(2);
        if (type == 'm') {
            inMediaSection = true;
            current = nullptr;
            // With 16 descriptions stored, current stays null while inMediaSection is true, so the
            // lines of a 17th match neither branch below and cannot overwrite the session's
            // control path.
            if (subsessions_.size() >= kMaxSubsessions) continue;
            subsessions_.emplace_back(new MediaSubsession(*this));
            current = subsessions_.back().get();
            current->parseMediaLine(value);
        } else if (current != nullptr) {
            if (type == 'b') current->parseBandwidthLine(value);
            if (type == 'a') current->parseAttributeLine(value);
        } else if (!inMediaSection) {
            parseSessionLine(type, value);
        }
    }
    for (auto& subsession : subsessions_) subsession->completeCodec();
}

void MediaSession::parseSessionLine(char type, std::string_view value) {
    if (type == 's') {
        sessionName_ = std::string(SdpText::trimBlanks(value));
        return;
    }
    std::string_view name, content;
    if (type == 'a' && SdpText::splitAt(value, ':', name, content) &&
        SdpText::equalsIgnoringCase(SdpText::trimBlanks(name), "control")) {
        // A later session-level control line replaces an earlier one.
        controlPath_ = std::string(SdpText::trimBlanks(content));
    }
}
