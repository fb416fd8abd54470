#pragma once

// A reader of the named pipe "hipconfig-fifo" in the run directory that hands
// each line to the plug-in as the management client's writer would: the
// end-to-end tests feed a test daemon its configuration this way. The product
// never starts it; the daemon starts it only when the environment sets
// QVR_CONFIG_FIFO=1. The pipe is made with mode 0600 (root only).

#include <string>

#include "common/FifoReader.h"

class HipConfigFifoReader : public FifoReader {
public:
    HipConfigFifoReader();
    ~HipConfigFifoReader() override;

    // Starts the process-wide reader when QVR_CONFIG_FIFO is "1".
    static void startIfRequested();
    static void stopRunning();

    void newMessage(const std::string& line) override;
    // The source of a "hello"; nothing to do with it.
    virtual void onHello(const std::string&) {}
};
