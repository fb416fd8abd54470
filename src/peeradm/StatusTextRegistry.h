#pragma once

#include <cstdint>
#include <vector>

#include "common/FileResult.h"

// The control tool's own codes, domain 1 of the shared code layout.
namespace PeeradmStatus {
constexpr uint32_t ProfileIsActive = 0x00001001;
constexpr uint32_t ProfileIsRunning = 0x00001002;
constexpr uint32_t ProfileNotFound = 0x12001001;
constexpr uint32_t ProfileBusy = 0x12001002;
constexpr uint32_t ChildNonzeroExit = 0x16001001;
constexpr uint32_t ChildSignalled = 0x16001002;
} // namespace PeeradmStatus

// Turns a code of one domain into its text; null when the code has no text.
using StatusTextLookup = const char* (*)(uint32_t code);

// The process-wide list of code-to-text lookups, one entry per registered
// domain; domain 0 (the common codes) is there from the start.
class StatusTextRegistry {
public:
    static StatusTextRegistry& instance();

    void add(uint32_t domain, StatusTextLookup lookup);
    // The text of the first lookup of the code's domain that knows the code.
    const char* find(uint32_t code) const;

private:
    StatusTextRegistry();

    std::vector<uint32_t> domains_;
    std::vector<StatusTextLookup> lookups_;
};

// A null lookup is ignored.
void registerStatusDomain(uint32_t domain, StatusTextLookup lookup);

// Always a text: the registered one, else a generic text by category.
const char* statusCodeText(uint32_t code);

// The common (domain 0) texts.
const char* genericStatusText(uint32_t code);
// The control tool's (domain 1) texts.
const char* peeradmStatusText(uint32_t code);

// How a waited-for child ended: 1000 + exit status, or 2000 + signal number.
constexpr int childExitValue(int exitStatus)
{
    return 1000 + exitStatus;
}
constexpr int childSignalValue(int signal)
{
    return 2000 + signal;
}
constexpr bool isChildExitValue(int value)
{
    return value >= 1000 && value <= 1999;
}
constexpr bool isChildSignalValue(int value)
{
    return value >= 2000 && value <= 2999;
}

// The status code of a child outcome: success only for exit status 0; any
// value that is no child outcome means the wait itself failed.
uint32_t childOutcomeStatus(int value);
