/*
 * Ties a session's lifetime to signs of life from its client: each one pushes back a delayed task,
 * and when that task fires the session deletes itself, leaves the server's table and releases its
 * stream.
 */
#include "rtsp/GenericMediaServerClientSession.hh"

#include "media/ServerMediaSession.hh"

GenericMediaServer::ClientSession::ClientSession(GenericMediaServer& server, uint32_t sessionId)
    : sessionId_(sessionId), server_(server) {}

GenericMediaServer::ClientSession::~ClientSession() {
    envir().taskScheduler().unscheduleDelayedTask(livenessTask_);
    server_.sessions_.erase(sessionId_);
    if (stream_ != nullptr) server_.releaseStream(stream_);
}

void GenericMediaServer::ClientSession::assignStream(ServerMediaSession* stream) {
    stream_ = stream;
    if (stream_ != nullptr) stream_->incrementReferenceCount();
}

void GenericMediaServer::ClientSession::noteLiveness() {
    if (stream_ != nullptr) stream_->noteLiveness();
    const unsigned seconds = server_.reclamationSeconds_;
    if (seconds == 0) return;
    // The product is formed in 64 bits: 5000 seconds make 5,000,000,000, more than 32 bits hold.
    envir().taskScheduler().rescheduleDelayedTask(livenessTask_, int64_t(seconds) * 1000000,
                                                  livenessTimeoutTask, this);
}

void GenericMediaServer::ClientSession::noteClientLiveness(void* clientSession) {
    static_cast<ClientSession*>(clientSession)->noteLiveness();
}

void GenericMediaServer::ClientSession::livenessTimeoutTask(void* clientSession) {
    auto* session = static_cast<ClientSession*>(clientSession);
    // Cleared before the delete, as the destructor would otherwise unschedule a task that is
    // already over.
    session->livenessTask_ = nullptr;  // it has fired
    delete session;
}
