/*
 * Declares the commands that modify a profile, reset its saved state and read its log, plus the
 * host interface and version reports. Each class holds its parameters and result fields as
 * members, bound to the params and results lists when it is constructed.
 */
#pragma once

#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/ProfileCommand.h"

// The commands that change or read a profile's settings and files, and the
// read-only reports on the host and the installation.

class Hipcmd_ModifyProfile : public ProfileCommand {
public:
    explicit Hipcmd_ModifyProfile(const char* name);
    void runOn(FileResult& status, const FoundProfile& found) override;

    StringParam newName;
    OstrelParam ostrel;
    OptionalNetworkParam network;
    OptionalLogLevelParam logLevel;
    SysImplParam sys;
    // Only its presence matters: runOn turns it into changes.activate.
    SingleWordParam activate;
    ProfileDetailsResultField details;
};

class Hipcmd_GetHipLog : public PeeradmCommandInstance {
public:
    explicit Hipcmd_GetHipLog(const char* name);
    void run(FileResult& status) override;

    OptionalProfileParam profile;
    // Defaults to 50; the log reader also maps negatives to 50 and caps values at 100000.
    IntParam maxLines;
    OptionalLogLevelParam logLevel;
    StringVectorResultField log;
    StringResult profileName;
};

class Hipcmd_ProfileReset : public ProfileCommand {
public:
    explicit Hipcmd_ProfileReset(const char* name);
    void runOn(FileResult& status, const FoundProfile& found) override;

    StringResult reset;
};

class Hipcmd_GetInterfaces : public PeeradmCommandInstance {
public:
    explicit Hipcmd_GetInterfaces(const char* unused = nullptr);
    void run(FileResult& status) override;

    StringVectorResultField interfaces;
};

class Hipcmd_GetVersions : public PeeradmCommandInstance {
public:
    explicit Hipcmd_GetVersions(const char* unused = nullptr);
    void run(FileResult& status) override;

    StringResult mireloVersion;
    StringResult peeradmVersion;
};
