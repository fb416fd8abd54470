#include "peeradm/HelpPages.h"

#include <memory>
#include <span>
#include <string>

#include "peeradm/CommandCore.h"
#include "peeradm/ConfigCommands.h"
#include "peeradm/HelpCommands.h"
#include "peeradm/ProfileCommands.h"
#include "peeradm/ServiceCommands.h"

namespace {

struct Summary {
    const char* words;
    const char* description;
};

struct Category {
    const char* word;
    std::span<const Summary> summaries;
};

struct CommandPage {
    const char* nameWords;
    const char* usageSuffix; // null: none
    const char* description;
    CommandFactory factory;
};

struct ReferenceEntry {
    const char* usageWords;
    CommandFactory factory;
};

constexpr const char* kUsageLines[] = {
    "peeradm usage:",
    "    <command name> <command-specific params> [--quiet | --verbose]",
    "    help",
    "    help <category>",
    "    help <command name>",
    "    reference",
    "    json <request object>",
};

constexpr Summary kGeneralCategories[] = {
    {"help profile", "for managing your HIP profiles"},    {"help service", "for starting and stopping HIP processes"},
    {"help list", "to display details of various things"}, {"help log", "to display or manage log files"},
    {"help support", "for advanced operations commands"},
};

constexpr const char* kGeneralCommonIntro =
    "Try 'reference' for the complete list of all commands, or start with these common ones:";

constexpr Summary kGeneralCommon[] = {
    {"profile activate", "designates which profile is currently active"},
    {"profile create", "makes a new profile"},
    {"profile delete", "removes a profile"},
    {"profile rename", "changes the user-friendly name attached to a profile"},
    {"service start", "runs the HIP background process"},
    {"service stop", "ends the background process"},
    {"list profiles", "provides a list of the configured profiles"},
};

constexpr Summary kProfileSummaries[] = {
    {"profile activate", "designates which profile is currently active"},
    {"profile create", "makes a new profile"},
    {"profile delete", "removes a profile"},
    {"profile rename", "changes the user-friendly name attached to a profile"},
    {"profile modify", "changes any of the profile details"},
    {"profile details", "displays configured profile settings"},
};

constexpr Summary kServiceSummaries[] = {
    {"service start", "runs the HIP background process"},
    {"service stop", "ends the background process"},
    {"service restart", "stops and restarts the background process"},
    {"service status", "displays the current process status"},
};

constexpr Summary kListSummaries[] = {
    {"list profiles", "displays a list of the configured profiles"},
    {"list interfaces", "displays network interfaces available on the machine"},
    {"list versions", "displays version numbers for the software"},
    {"list log", "displays an excerpt of the active HIP log"},
};

constexpr Summary kSupportSummaries[] = {
    {"support reset", "clean temporary data from a profile"},
    {"support bundle", "generate a support bundle"},
};

const Category kCategories[] = {
    {"profile", kProfileSummaries},
    {"service", kServiceSummaries},
    {"list", kListSummaries},
    {"support", kSupportSummaries},
    {"internal", {}},
    {"log", {}},
};

const CommandPage kCommandPages[] = {
    {"profile create", " <new profile name>", "Creates a new profile.   The name and ostrel settings are required.",
     makeCommand<Hipcmd_CreateProfile>},
    {"profile activate", " <profile name>",
     "Makes the given profile the active profile, possibly restarting the service along the way.",
     makeCommand<Hipcmd_ActivateProfile>},
    {"profile delete", " <profile name>", "Removes a profile.", makeCommand<Hipcmd_DeleteProfile>},
    {"profile details", " <profile name>", "Displays the configuration associated with the given profile.",
     makeCommand<Hipcmd_ShowProfile>},
    {"profile modify", " <profile name>", "Changes one or more of the configured properties of the profile.",
     makeCommand<Hipcmd_ModifyProfile>},
    {"profile rename", " <profile name>",
     "Changes the name of the profile.  This is a shorthand for "
     "\u2018profile modify <profile name> new_name=<string>\u2019",
     makeCommand<Hipcmd_RenameProfile>},
    {"service start", nullptr, "Starts the qvr-hipd background process.", makeCommand<Hipcmd_ServiceStart>},
    {"service stop", nullptr, "Stops the qvr-hipd background process.", makeCommand<Hipcmd_ServiceStop>},
    {"service restart", nullptr, "Stops the qvr-hipd background process if it is running, and then starts it up again.",
     makeCommand<Hipcmd_ServiceBounce>},
    {"service status", nullptr,
     "Displays a report about the qvr-hipd background process: whether it is running, and some "
     "information about its connections.",
     makeCommand<Hipcmd_ShowStatus>},
    {"list interfaces", nullptr,
     "Reports the names of network interfaces on the system that are suitable for selection as the HIP "
     "underlay.",
     makeCommand<Hipcmd_GetInterfaces>},
    {"list profiles", nullptr,
     "Displays a list of the configured profiles, showing the directory and profile name for each one.",
     makeCommand<Hipcmd_GetProfiles>},
    {"list log", nullptr, "Displays an extract from the hip.log file for the given profile.",
     makeCommand<Hipcmd_GetHipLog>},
    {"list versions", nullptr, "Displays version numbers for various pieces of the installed HIP application.",
     makeCommand<Hipcmd_GetVersions>},
    {"support reset", " <profile name>",
     "Removes various temporary files associated with the profile, giving it a clean restart.",
     makeCommand<Hipcmd_ProfileReset>},
    {"support bundle", nullptr, "Writes a new support bundle to the Logs directory.",
     makeCommand<Hipcmd_SupportBundle>},
    {"json <object>", " <json object>", "Executes a command given in JSON form.", makeCommand<Hipcmd_JsonCommand>},
};

const ReferenceEntry kReference[] = {
    {"profile details <profile name>", makeCommand<Hipcmd_ShowProfile>},
    {"profile modify <profile name>", makeCommand<Hipcmd_ModifyProfile>},
    {"profile activate <profile name>", makeCommand<Hipcmd_ActivateProfile>},
    {"profile create <new profile name>", makeCommand<Hipcmd_CreateProfile>},
    {"profile delete <profile name>", makeCommand<Hipcmd_DeleteProfile>},
    {"profile rename <profile name>", makeCommand<Hipcmd_RenameProfile>},
    {"service start", makeCommand<Hipcmd_ServiceStart>},
    {"service stop", makeCommand<Hipcmd_ServiceStop>},
    {"service restart", makeCommand<Hipcmd_ServiceBounce>},
    {"service status", makeCommand<Hipcmd_ShowStatus>},
    {"list interfaces", makeCommand<Hipcmd_GetInterfaces>},
    {"list profiles", makeCommand<Hipcmd_GetProfiles>},
    {"list versions", makeCommand<Hipcmd_GetVersions>},
    {"list log <profile name>", makeCommand<Hipcmd_GetHipLog>},
    {"support reset <profile name>", makeCommand<Hipcmd_ProfileReset>},
    {"support bundle", makeCommand<Hipcmd_SupportBundle>},
};

constexpr const char* kStandardFieldsLines[] = {
    "Commands also return standard fields for result status:",
    "  method: <string, the name of the method invoked>",
    "  status_code: <integer, a code giving the specific result>",
    "  status_text: <string, readable explanatory text for the status>",
    "  status_details: <optional string, more detail about the status code>",
    "  status_context: <optional string, detail about where an error occurred>",
    "",
    "Commands that return profile details do so with this set of fields:",
    "  profile_name: <string, the common name of the profile>",
    "  profile_dir: <string, the subdirectory in which the profile is stored>",
    "  network: <string, the name of the underlay interface>",
    "  deviceID: <string, the device ID for a managed profile",
    "  overlay_device_ip: <string, the IP address on the overlay network>",
    "  overlay_mask: <string, the subnet mask for this HIP service>",
    "  ostrel: <string in host:port form, the Ostrel address>",
    "  networks: <local interfaces suitable for use as the underlay network>",
};

void appendSummary(StringList& lines, const Summary& summary)
{
    lines.add(std::string("    '") + summary.words + "' " + summary.description);
}

void buildGeneralPage(StringList& lines)
{
    lines.clear();
    lines.add("peeradm help for command: help");
    lines.add("Look up commands by category:");
    for (const Summary& summary : kGeneralCategories)
        appendSummary(lines, summary);
    lines.add("");
    lines.add(kGeneralCommonIntro);
    for (const Summary& summary : kGeneralCommon)
        appendSummary(lines, summary);
}

void buildCategoryPage(StringList& lines, const std::string& word)
{
    lines.clear();
    lines.add("peeradm help for '" + word + "' commands:");
    for (const Category& category : kCategories) {
        if (word != category.word)
            continue;
        for (const Summary& summary : category.summaries)
            appendSummary(lines, summary);
    }
}

// The page of one command, drawn from a command object built for the purpose
// with no profile name.
bool buildCommandPage(StringList& lines, const std::string& nameWords)
{
    for (const CommandPage& page : kCommandPages) {
        if (nameWords != page.nameWords)
            continue;
        std::unique_ptr<PeeradmCommandInstance> command(page.factory(nullptr));
        renderCommandHelp(lines, command->params, page.nameWords, page.usageSuffix, page.description);
        return true;
    }
    return false;
}

bool isOneOf(const std::string& word, std::initializer_list<const char*> choices)
{
    for (const char* choice : choices) {
        if (word == choice)
            return true;
    }
    return false;
}

} // namespace

void appendUsageLines(StringList& lines)
{
    for (const char* line : kUsageLines)
        lines.add(line);
}

void buildHelpPage(StringList& lines, const StringList& words)
{
    const std::string w1 = words.at(1);
    const std::string w2 = words.at(2);
    const bool hasW2 = words.size() >= 3;
    if (words.size() < 2) {
        buildGeneralPage(lines);
    } else if (w1 == "profile" || w1 == "profiles") {
        if (hasW2 && w1 == "profile" && isOneOf(w2, {"create", "activate", "delete", "details", "modify", "rename"}))
            buildCommandPage(lines, "profile " + w2);
        else
            buildCategoryPage(lines, "profile");
    } else if (w1 == "service" || w1 == "services") {
        if (hasW2 && w1 == "service" && isOneOf(w2, {"start", "stop", "restart", "bounce", "status"}))
            buildCommandPage(lines, "service " + std::string(w2 == "bounce" ? "restart" : w2));
        else
            buildCategoryPage(lines, "service");
    } else if (w1 == "list" || w1 == "show") {
        if (hasW2 && isOneOf(w2, {"interfaces", "profiles", "log", "versions"}))
            buildCommandPage(lines, "list " + w2);
        else
            buildCategoryPage(lines, "list");
    } else if (w1 == "support") {
        if (hasW2 && isOneOf(w2, {"reset", "bundle"}))
            buildCommandPage(lines, "support " + w2);
        else
            buildCategoryPage(lines, "support");
    } else if (w1 == "internal" || w1 == "log") {
        buildCategoryPage(lines, w1);
    } else if (w1 == "json") {
        buildCommandPage(lines, "json <object>");
    } else {
        buildGeneralPage(lines);
    }
}

void appendReferencePage(StringList& lines)
{
    lines.add("this is the help full reference page");
    for (const ReferenceEntry& entry : kReference) {
        std::unique_ptr<PeeradmCommandInstance> command(entry.factory(nullptr));
        renderCommandSummary(lines, command->params, command->results, entry.usageWords);
    }
}

void appendStandardFieldsText(StringList& lines)
{
    for (const char* line : kStandardFieldsLines)
        lines.add(line);
}
