// The session half of a media server without its protocol: what each protocol's session builds on.
#pragma once

#include <cstdint>

#include "core/TaskScheduler.hh"
#include "rtsp/GenericMediaServer.hh"

class ServerMediaSession;

// A client's use of one stream: a random id, the stream it holds a reference on, and a liveness task
// that deletes the session when it fires.
class GenericMediaServer::ClientSession {
public:
    virtual ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    uint32_t sessionId() const { return sessionId_; }
    ServerMediaSession* stream() const { return stream_; }
    // Makes stream this session's stream and counts one reference on it, released when the session
    // ends. The session must not have a stream yet.
    void assignStream(ServerMediaSession* stream);

    // The client is alive: tells the stream, and re-arms the time-out (reclamation time; none when 0).
    void noteLiveness();
    // noteLiveness in the form of a task function, for report handlers (clientSession: the session).
    static void noteClientLiveness(void* clientSession);

protected:
    ClientSession(GenericMediaServer& server, uint32_t sessionId);

    UsageEnvironment& envir() const { return server_.envir(); }

    uint32_t sessionId_;
    ServerMediaSession* stream_ = nullptr;
    GenericMediaServer& server_;

private:
    static void livenessTimeoutTask(void* clientSession);

    TaskToken livenessTask_ = nullptr;
};
