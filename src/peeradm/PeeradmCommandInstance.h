#pragma once

#include <cstdint>

#include "common/FileResult.h"
#include "peeradm/InputParamBase.h"
#include "peeradm/ResultParamBase.h"

// Base of every command of the control tool. Every command accepts the hidden
// parameters auth, requestID and output, and reports through the hidden
// status field, which leads its result list.
class PeeradmCommandInstance {
public:
    explicit PeeradmCommandInstance(const char* methodName);
    PeeradmCommandInstance(const PeeradmCommandInstance&) = delete;
    PeeradmCommandInstance& operator=(const PeeradmCommandInstance&) = delete;
    virtual ~PeeradmCommandInstance() = default;

    // Does the command's work and leaves its outcome in the status record.
    virtual void run(FileResult& status) = 0;
    void execute() { run(status.status); }

    FileResult& statusRecord() { return status.status; }
    const FileResult& statusRecord() const { return status.status; }
    const std::string& methodName() const { return status.methodName; }

    // The outcome of a command whose action this build does not carry yet.
    static void reportNotImplemented(FileResult& status, const std::string& method);

    // Declared first: the parameters and results below add themselves here.
    InputParamList params;
    ResultParamList results;

    AuthParam auth;
    StringParam requestID;
    StringParam output;
    StatusCodeResultField status;

    // Output switches; only quiet and verbose change what is printed.
    uint8_t quiet = 0;
    uint8_t verbose = 0;
    uint8_t json = 0;
    uint8_t text = 0;
};

// Makes a command from the word that follows its command words (none for the
// commands that take no such word).
using CommandFactory = PeeradmCommandInstance* (*)(const char* word);

template <typename Command>
PeeradmCommandInstance* makeCommand(const char* word)
{
    return new Command(word);
}
