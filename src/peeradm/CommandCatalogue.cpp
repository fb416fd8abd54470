/*
 * Holds the tool's commands as one constant table and finds rows by the words typed. Rows are
 * searched in order and the first whose words or aliases match wins, so row order decides between
 * rows that could both match. The word-list lookup also requires enough words for the command
 * words plus any word the command takes, and reports how many it used; the two-word lookup serves
 * help pages and checks no count. commandCatalogue exposes the whole table for pages that list
 * every row.
 */
#include "peeradm/CommandCatalogue.h"

#include "peeradm/ConfigCommands.h"
#include "peeradm/HelpCommands.h"
#include "peeradm/ProfileCommands.h"
#include "peeradm/ServiceCommands.h"

namespace {

// Usage suffix shared by the commands that take a profile name.
constexpr const char* kProfileWord = " <profile name>";

// Rows without commonSummary stay off the general help page; the json row has no category and no
// referencePlace, so it appears on neither category pages nor the reference. referencePlace sets
// reference order independently of row order: details is 1, modify 2, activate 3.
const CommandEntry kCommands[] = {
    {.first = "profile",
     .second = "activate",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_ActivateProfile>,
     .category = "profile",
     .summary = "designates which profile is currently active",
     .commonSummary = "designates which profile is currently active",
     .pageSuffix = kProfileWord,
     .description = "Makes the given profile the active profile, possibly restarting the service along the way.",
     .referencePlace = 3,
     .referenceSuffix = kProfileWord},
    {.first = "profile",
     .second = "create",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_CreateProfile>,
     .category = "profile",
     .summary = "makes a new profile",
     .commonSummary = "makes a new profile",
     .pageSuffix = " <new profile name>",
     .description = "Creates a new profile.   The name and ostrel settings are required.",
     .referencePlace = 4,
     .referenceSuffix = " <new profile name>"},
    {.first = "profile",
     .second = "delete",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_DeleteProfile>,
     .category = "profile",
     .summary = "removes a profile",
     .commonSummary = "removes a profile",
     .pageSuffix = kProfileWord,
     .description = "Removes a profile.",
     .referencePlace = 5,
     .referenceSuffix = kProfileWord},
    {.first = "profile",
     .second = "rename",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_RenameProfile>,
     .category = "profile",
     .summary = "changes the user-friendly name attached to a profile",
     .commonSummary = "changes the user-friendly name attached to a profile",
     .pageSuffix = kProfileWord,
     .description = "Changes the name of the profile.  This is a shorthand for "
                    "\u2018profile modify <profile name> new_name=<string>\u2019",
     .referencePlace = 6,
     .referenceSuffix = kProfileWord},
    {.first = "profile",
     .second = "modify",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_ModifyProfile>,
     .category = "profile",
     .summary = "changes any of the profile details",
     .pageSuffix = kProfileWord,
     .description = "Changes one or more of the configured properties of the profile.",
     .referencePlace = 2,
     .referenceSuffix = kProfileWord},
    {.first = "profile",
     .second = "details",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_ShowProfile>,
     .category = "profile",
     .summary = "displays configured profile settings",
     .pageSuffix = kProfileWord,
     .description = "Displays the configuration associated with the given profile.",
     .referencePlace = 1,
     .referenceSuffix = kProfileWord},

    {.first = "service",
     .second = "start",
     .factory = makeCommand<Hipcmd_ServiceStart>,
     .category = "service",
     .summary = "runs the HIP background process",
     .commonSummary = "runs the HIP background process",
     .description = "Starts the qvr-hipd background process.",
     .referencePlace = 7},
    {.first = "service",
     .second = "stop",
     .factory = makeCommand<Hipcmd_ServiceStop>,
     .category = "service",
     .summary = "ends the background process",
     .commonSummary = "ends the background process",
     .description = "Stops the qvr-hipd background process.",
     .referencePlace = 8},
    {.first = "service",
     .second = "restart",
     .secondAlias = "bounce",
     .factory = makeCommand<Hipcmd_ServiceBounce>,
     .category = "service",
     .summary = "stops and restarts the background process",
     .description = "Stops the qvr-hipd background process if it is running, and then starts it up again.",
     .referencePlace = 9},
    {.first = "service",
     .second = "status",
     .factory = makeCommand<Hipcmd_ShowStatus>,
     .category = "service",
     .summary = "displays the current process status",
     .description = "Displays a report about the qvr-hipd background process: whether it is running, and some "
                    "information about its connections.",
     .referencePlace = 10},

    {.first = "list",
     .second = "profiles",
     .firstAlias = "show",
     .factory = makeCommand<Hipcmd_GetProfiles>,
     .category = "list",
     .summary = "displays a list of the configured profiles",
     .commonSummary = "provides a list of the configured profiles",
     .description = "Displays a list of the configured profiles, showing the directory and profile name for each one.",
     .referencePlace = 12},
    {.first = "list",
     .second = "interfaces",
     .firstAlias = "show",
     .factory = makeCommand<Hipcmd_GetInterfaces>,
     .category = "list",
     .summary = "displays network interfaces available on the machine",
     .description = "Reports the names of network interfaces on the system that are suitable for selection as the HIP "
                    "underlay.",
     .referencePlace = 11},
    {.first = "list",
     .second = "versions",
     .firstAlias = "show",
     .factory = makeCommand<Hipcmd_GetVersions>,
     .category = "list",
     .summary = "displays version numbers for the software",
     .description = "Displays version numbers for various pieces of the installed HIP application.",
     .referencePlace = 13},
    // The page leaves out the profile word that the reference shows.
    {.first = "list",
     .second = "log",
     .firstAlias = "show",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_GetHipLog>,
     .category = "list",
     .summary = "displays an excerpt of the active HIP log",
     .description = "Displays an extract from the hip.log file for the given profile.",
     .referencePlace = 14,
     .referenceSuffix = kProfileWord},

    {.first = "support",
     .second = "reset",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_ProfileReset>,
     .category = "support",
     .summary = "clean temporary data from a profile",
     .pageSuffix = kProfileWord,
     .description = "Removes various temporary files associated with the profile, giving it a clean restart.",
     .referencePlace = 15,
     .referenceSuffix = kProfileWord},
    {.first = "support",
     .second = "bundle",
     .factory = makeCommand<Hipcmd_SupportBundle>,
     .category = "support",
     .summary = "generate a support bundle",
     .description = "Writes a new support bundle to the Logs directory.",
     .referencePlace = 16},

    {.first = "json",
     .takesWord = true,
     .factory = makeCommand<Hipcmd_JsonCommand>,
     .pageSuffix = " <json object>",
     .description = "Executes a command given in JSON form."},
};

// A null alias never matches, so only rows that set one accept a second spelling.
bool wordIs(const std::string& word, const char* name, const char* alias)
{
    return word == name || (alias && word == alias);
}

// A one-word row matches on its first word alone and ignores the second, so "json" matches
// whatever follows; "show profiles" matches the list profiles row through its firstAlias.
bool matches(const CommandEntry& entry, const std::string& first, const std::string& second)
{
    return wordIs(first, entry.first, entry.firstAlias) &&
           (!entry.second || wordIs(second, entry.second, entry.secondAlias));
}

} // namespace

// A view over the static table, valid for the program's whole run.
std::span<const CommandEntry> commandCatalogue()
{
    return kCommands;
}

// needed counts the command words plus the taken word: "profile activate X" needs 3, "service
// stop" 2, "json {...}" 2. Every row needs at least two, so words.at(1) is only reached when it
// exists; "profile activate" with no name matches no row and consumed becomes -1.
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

// No word count is checked here, so a help page for "profile activate" finds its row without a
// profile name.
const CommandEntry* findCommandEntry(const std::string& first, const std::string& second)
{
    for (const CommandEntry& entry : kCommands) {
        if (matches(entry, first, second))
            return &entry;
    }
    return nullptr;
}
