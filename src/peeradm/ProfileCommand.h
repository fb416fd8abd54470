#pragma once

#include <vector>

#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/ProfileControl.h"

// A command that changes one existing profile, named by the word after its
// command words. It checks the caller's privileges and looks the profile up
// once, at its start, and hands what it found to runOn; nothing after that
// checks or looks up again.
class ProfileCommand : public PeeradmCommandInstance {
public:
    void run(FileResult& status) final;

    OptionalProfileParam profile;

protected:
    // Names in refusedNames are "invalid argument" before any lookup.
    ProfileCommand(const char* methodName, const char* word, std::vector<const char*> refusedNames = {});
    virtual void runOn(FileResult& status, const FoundProfile& found) = 0;

private:
    std::vector<const char*> refusedNames_;
};
