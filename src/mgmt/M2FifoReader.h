#pragma once

// Local commands for the management client through the named pipe
// "nkm2-fifo" of the run directory, one JSON object per line: "reconnect" is
// handled here, every other line goes to the command dispatcher. The daemon
// does not start it; whoever wants it calls getInstance and run.

#include <string>

#include "common/FifoReader.h"

class M2FifoReader : public FifoReader {
public:
    // Made on first use, not started, never destroyed.
    static M2FifoReader& getInstance();

    M2FifoReader();
    ~M2FifoReader() override;

    // Any local writer may send commands to the pipe, so it is only served
    // from a run directory that nobody but this user can change.
    bool run() override;
    void newMessage(const std::string& line) override;
};
