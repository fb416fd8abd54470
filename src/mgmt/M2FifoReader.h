#pragma once

// Local commands for the management client through the named pipe
// "nkm2-fifo" of the run directory, one JSON object per line: "reconnect" is
// handled here, every other line goes to the command dispatcher. The product
// does not start it; the end-to-end tests have the daemon start it (and send
// it local messages) with QVR_COMMAND_FIFO=1 in its environment.

#include <string>

#include "common/FifoReader.h"

class M2FifoReader : public FifoReader {
public:
    // Made on first use, not started, never destroyed.
    static M2FifoReader& getInstance();
    // Starts the process-wide reader when QVR_COMMAND_FIFO is "1"; stops it.
    static void startIfRequested();
    static void stopIfStarted();

    M2FifoReader();
    ~M2FifoReader() override;

    // Any local writer may send commands to the pipe, so it is only served
    // from a run directory that nobody but this user can change.
    bool run() override;
    void newMessage(const std::string& line) override;
};
