/*
 * Drains a listening socket in batches, passing each connection to the handler or closing it at
 * once. The constructor starts the watch, and the scheduler then calls acceptWaiting through
 * onReadable. When descriptors run out, the spare one is given up for a single accept; if that
 * fails too, watching stops until a delayed task resumes it.
 */
#include "net/ConnectionAcceptor.hh"

#include "platform/Sockets.hh"

ConnectionAcceptor::ConnectionAcceptor(UsageEnvironment& env, int listeningSocket, DescriptorBudget& budget,
                                       Handler* handler, void* clientData)
    : env_(env),
      listeningSocket_(listeningSocket),
      budget_(budget),
      handler_(handler),
      clientData_(clientData),
      spare_(openSpareDescriptor()) {
    watch();
}

ConnectionAcceptor::~ConnectionAcceptor() {
    // Both registrations carry this object's address, so they must be withdrawn before it goes.
    env_.taskScheduler().unscheduleDelayedTask(resumeTask_);
    env_.taskScheduler().turnOffBackgroundReadHandling(listeningSocket_);
    closeSocket(spare_);
}

void ConnectionAcceptor::watch() {
    env_.taskScheduler().turnOnBackgroundReadHandling(listeningSocket_, onReadable, this);
}

void ConnectionAcceptor::onReadable(void* acceptor, int /*conditionMask*/) {
    static_cast<ConnectionAcceptor*>(acceptor)->acceptWaiting();
}

void ConnectionAcceptor::acceptWaiting() {
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        SocketAddress peer;
        const int sock = acceptConnection(listeningSocket_, peer);
        if (sock < 0) {
            // Read at once, before another socket call can overwrite it.
            const int error = platform::lastSocketError();
            if (platform::isWouldBlock(error)) return;
            if (!platform::isDescriptorShortage(error)) {
                env_.setResultErrMsg("accept() failed: ", error);
                return;
            }
            // Logged before the close, which is what the client sees.
            refusals_.noteRefused(env_, budget_, error);
            if (!refuseWithSpareDescriptor()) {
                pause();
                return;
            }
            continue;
        }
        if (!budget_.admitsConnection()) {
            refusals_.noteRefused(env_, budget_);
            closeSocket(sock);
            continue;
        }
        refusals_.noteAdmitted(env_);
        // The socket is the handler's from here on. The loop still uses this object afterwards, so
        // the handler must not delete the acceptor.
        handler_(clientData_, sock, peer);
    }
}

bool ConnectionAcceptor::refuseWithSpareDescriptor() {
    // An earlier refusal may have failed to reopen the spare.
    if (spare_ < 0) spare_ = openSpareDescriptor();
    if (spare_ < 0) return false;
    // The order matters: this close frees the descriptor for the accept, and closing the accepted
    // socket frees it again for the new spare.
    closeSocket(spare_);
    SocketAddress peer;
    const int sock = acceptConnection(listeningSocket_, peer);
    closeSocket(sock);
    spare_ = openSpareDescriptor();
    return sock >= 0;
}

void ConnectionAcceptor::pause() {
    // The waiting connection keeps the listener readable, so without this the loop would spin for
    // the whole pause of 0.1 s.
    env_.taskScheduler().turnOffBackgroundReadHandling(listeningSocket_);
    resumeTask_ = env_.taskScheduler().scheduleDelayedTask(kPauseMicros, resume, this);
}

void ConnectionAcceptor::resume(void* acceptor) {
    auto* self = static_cast<ConnectionAcceptor*>(acceptor);
    // The task has run, so its token is spent and must not reach the destructor's cancellation.
    self->resumeTask_ = nullptr;
    self->watch();
}
