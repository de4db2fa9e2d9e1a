// SIGINT and SIGTERM as an event that poll() can wait for: the handler writes a byte into a pipe
// whose read end every wait of the publisher includes. SIGPIPE is ignored, so that a closed
// connection shows up as a send error.
#pragma once

namespace publish {

class StopSignal {
public:
    // Installs the handlers; false when the pipe cannot be made.
    static bool install();
    // The read end of the pipe: readable once a stop was requested.
    static int fd();
    static bool requested();
};

}  // namespace publish
