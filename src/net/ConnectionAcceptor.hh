// Accepts the connections waiting on a listening socket, a bounded number per readiness report. A
// connection beyond the descriptor budget, or one the system has no descriptor for (a spare one is
// kept for that), is accepted and closed at once: its client learns at once, and the queue never
// leaves the listener readable for ever with nothing the loop can do about it.
#pragma once

#include "core/TaskScheduler.hh"
#include "core/UsageEnvironment.hh"
#include "net/DescriptorBudget.hh"
#include "net/RefusalLog.hh"
#include "net/SocketRoutines.hh"

class ConnectionAcceptor {
public:
    // Takes each admitted connection's socket.
    using Handler = void(void* clientData, int sock, const SocketAddress& peer);
    static constexpr int kAcceptBatch = 64;
    static constexpr int64_t kPauseMicros = 100000;

    // Watches listeningSocket (which stays its owner's) from now on.
    ConnectionAcceptor(UsageEnvironment& env, int listeningSocket, DescriptorBudget& budget, Handler* handler,
                       void* clientData);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    // Accepts and hands on or refuses up to kAcceptBatch waiting connections.
    void acceptWaiting();

private:
    static void onReadable(void* acceptor, int conditionMask);
    static void resume(void* acceptor);
    void watch();
    // Frees the spare descriptor for one accept and closes what it accepted; false when there was
    // none to free or the system still refused.
    bool refuseWithSpareDescriptor();
    // Stops watching for a moment: the system cannot give even the spare a descriptor.
    void pause();

    UsageEnvironment& env_;
    int listeningSocket_;
    DescriptorBudget& budget_;
    Handler* handler_;
    void* clientData_;
    int spare_;
    RefusalLog refusals_{"connections"};
    TaskToken resumeTask_ = nullptr;
};
