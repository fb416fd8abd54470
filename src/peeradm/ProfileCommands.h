#pragma once

#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/ProfileCommand.h"

// The commands that manage the profile store. The word after the command
// words names the profile (the new profile's name for "profile create").

class Hipcmd_CreateProfile : public PeeradmCommandInstance {
public:
    explicit Hipcmd_CreateProfile(const char* name);
    void run(FileResult& status) override;

    StringParam newName;
    BoolParam allowRename;
    OstrelParam ostrel;
    OptionalNetworkParam network;
    SysImplParam sys;
    SingleWordParam activate;
    ProfileDetailsResultField details;
    StringResult profileName;
};

class Hipcmd_ActivateProfile : public ProfileCommand {
public:
    explicit Hipcmd_ActivateProfile(const char* name);
    void runOn(FileResult& status, const FoundProfile& found) override;

    SysImplParam sys;
    StringResult profileName;
};

class Hipcmd_DeleteProfile : public ProfileCommand {
public:
    explicit Hipcmd_DeleteProfile(const char* name);
    void runOn(FileResult& status, const FoundProfile& found) override;
};

class Hipcmd_ShowProfile : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ShowProfile(const char* name);
    void run(FileResult& status) override;

    OptionalProfileParam profile;
    ProfileDetailsResultField details;
};

class Hipcmd_RenameProfile : public ProfileCommand {
public:
    explicit Hipcmd_RenameProfile(const char* name);
    void runOn(FileResult& status, const FoundProfile& found) override;

    StringParam newName;
    StringResult profileName;
};

class Hipcmd_GetProfiles : public PeeradmCommandInstance {
public:
    // One line per profile: its display name, or with --verbose the
    // directory name, a tab and the display name in single quotes.
    class ProfileListResultField : public ResultParamBase {
    public:
        explicit ProfileListResultField(ResultParamList* list);
        void output(ValueBinder& binder) const override;
        void typeText(std::string& out) const override { out = "profile-list"; }

        StringList names;
        StringList dirs;
        uint8_t verbose = 0;
    };

    explicit Hipcmd_GetProfiles(const char* unused = nullptr);
    void run(FileResult& status) override;

    ProfileListResultField profiles;
    StringResult currentDir;
    StringResult currentName;
    StringResult rootDir;
};
