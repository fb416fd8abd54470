#include "peeradm/CommandCatalogue.h"

#include "peeradm/ConfigCommands.h"
#include "peeradm/HelpCommands.h"
#include "peeradm/ProfileCommands.h"
#include "peeradm/ServiceCommands.h"

namespace {

constexpr const char* kProfileWord = " <profile name>";

const CommandEntry kCommands[] = {
    {"profile", "activate", nullptr, nullptr, true, makeCommand<Hipcmd_ActivateProfile>, "profile",
     "designates which profile is currently active", "designates which profile is currently active", kProfileWord,
     "Makes the given profile the active profile, possibly restarting the service along the way.", 3, kProfileWord},
    {"profile", "create", nullptr, nullptr, true, makeCommand<Hipcmd_CreateProfile>, "profile", "makes a new profile",
     "makes a new profile", " <new profile name>",
     "Creates a new profile.   The name and ostrel settings are required.", 4, " <new profile name>"},
    {"profile", "delete", nullptr, nullptr, true, makeCommand<Hipcmd_DeleteProfile>, "profile", "removes a profile",
     "removes a profile", kProfileWord, "Removes a profile.", 5, kProfileWord},
    {"profile", "rename", nullptr, nullptr, true, makeCommand<Hipcmd_RenameProfile>, "profile",
     "changes the user-friendly name attached to a profile", "changes the user-friendly name attached to a profile",
     kProfileWord,
     "Changes the name of the profile.  This is a shorthand for "
     "\u2018profile modify <profile name> new_name=<string>\u2019",
     6, kProfileWord},
    {"profile", "modify", nullptr, nullptr, true, makeCommand<Hipcmd_ModifyProfile>, "profile",
     "changes any of the profile details", nullptr, kProfileWord,
     "Changes one or more of the configured properties of the profile.", 2, kProfileWord},
    {"profile", "details", nullptr, nullptr, true, makeCommand<Hipcmd_ShowProfile>, "profile",
     "displays configured profile settings", nullptr, kProfileWord,
     "Displays the configuration associated with the given profile.", 1, kProfileWord},

    {"service", "start", nullptr, nullptr, false, makeCommand<Hipcmd_ServiceStart>, "service",
     "runs the HIP background process", "runs the HIP background process", nullptr,
     "Starts the qvr-hipd background process.", 7, nullptr},
    {"service", "stop", nullptr, nullptr, false, makeCommand<Hipcmd_ServiceStop>, "service",
     "ends the background process", "ends the background process", nullptr, "Stops the qvr-hipd background process.", 8,
     nullptr},
    {"service", "restart", nullptr, "bounce", false, makeCommand<Hipcmd_ServiceBounce>, "service",
     "stops and restarts the background process", nullptr, nullptr,
     "Stops the qvr-hipd background process if it is running, and then starts it up again.", 9, nullptr},
    {"service", "status", nullptr, nullptr, false, makeCommand<Hipcmd_ShowStatus>, "service",
     "displays the current process status", nullptr, nullptr,
     "Displays a report about the qvr-hipd background process: whether it is running, and some "
     "information about its connections.",
     10, nullptr},

    {"list", "profiles", "show", nullptr, false, makeCommand<Hipcmd_GetProfiles>, "list",
     "displays a list of the configured profiles", "provides a list of the configured profiles", nullptr,
     "Displays a list of the configured profiles, showing the directory and profile name for each one.", 12, nullptr},
    {"list", "interfaces", "show", nullptr, false, makeCommand<Hipcmd_GetInterfaces>, "list",
     "displays network interfaces available on the machine", nullptr, nullptr,
     "Reports the names of network interfaces on the system that are suitable for selection as the HIP "
     "underlay.",
     11, nullptr},
    {"list", "versions", "show", nullptr, false, makeCommand<Hipcmd_GetVersions>, "list",
     "displays version numbers for the software", nullptr, nullptr,
     "Displays version numbers for various pieces of the installed HIP application.", 13, nullptr},
    // The page leaves out the profile word that the reference shows.
    {"list", "log", "show", nullptr, true, makeCommand<Hipcmd_GetHipLog>, "list",
     "displays an excerpt of the active HIP log", nullptr, nullptr,
     "Displays an extract from the hip.log file for the given profile.", 14, kProfileWord},

    {"support", "reset", nullptr, nullptr, true, makeCommand<Hipcmd_ProfileReset>, "support",
     "clean temporary data from a profile", nullptr, kProfileWord,
     "Removes various temporary files associated with the profile, giving it a clean restart.", 15, kProfileWord},
    {"support", "bundle", nullptr, nullptr, false, makeCommand<Hipcmd_SupportBundle>, "support",
     "generate a support bundle", nullptr, nullptr, "Writes a new support bundle to the Logs directory.", 16, nullptr},

    {"json", nullptr, nullptr, nullptr, true, makeCommand<Hipcmd_JsonCommand>, nullptr, nullptr, nullptr,
     " <json object>", "Executes a command given in JSON form.", 0, nullptr},
};

bool wordIs(const std::string& word, const char* name, const char* alias)
{
    return word == name || (alias && word == alias);
}

bool matches(const CommandEntry& entry, const std::string& first, const std::string& second)
{
    return wordIs(first, entry.first, entry.firstAlias) &&
           (!entry.second || wordIs(second, entry.second, entry.secondAlias));
}

} // namespace

std::span<const CommandEntry> commandCatalogue()
{
    return kCommands;
}

const CommandEntry* findCommandEntry(const StringList& words, int& consumed)
{
    for (const CommandEntry& entry : kCommands) {
        const int needed = (entry.second ? 2 : 1) + (entry.takesWord ? 1 : 0);
        if (words.size() >= needed && matches(entry, words.at(0), words.at(1))) {
            consumed = needed;
            return &entry;
        }
    }
    consumed = -1;
    return nullptr;
}

const CommandEntry* findCommandEntry(const std::string& first, const std::string& second)
{
    for (const CommandEntry& entry : kCommands) {
        if (matches(entry, first, second))
            return &entry;
    }
    return nullptr;
}
