/*
 * Builds the help text. Fixed tables of usage lines and categories, together with the command
 * catalogue, feed a general page, a category page, a command page and the full reference. Command
 * and reference pages build a temporary command through its factory, with no argument, only to
 * read its parameters, results and method name. CommandCore then renders them.
 */
#include "peeradm/HelpPages.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peeradm/CommandCatalogue.h"
#include "peeradm/CommandCore.h"

namespace {

// A help category: its word, another word that shows its page too, and its
// line on the general page (null: not listed there).
struct Category {
    const char* word;
    const char* alias;
    const char* summary;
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

// Lookup matches the word or the alias, but pages use the main word, so "help show" lists the
// "list" commands. "internal" has no summary, so it is absent from the general page yet still
// reachable.
const Category kCategories[] = {
    {"profile", "profiles", "for managing your HIP profiles"},
    {"service", "services", "for starting and stopping HIP processes"},
    {"list", "show", "to display details of various things"},
    {"log", nullptr, "to display or manage log files"},
    {"support", nullptr, "for advanced operations commands"},
    {"internal", nullptr, nullptr},
};

constexpr const char* kGeneralCommonIntro =
    "Try 'reference' for the complete list of all commands, or start with these common ones:";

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

void appendSummary(StringList& lines, const std::string& words, const char* summary)
{
    lines.add("    '" + words + "' " + summary);
}

std::string commandWords(const CommandEntry& entry)
{
    // E.g. first "profile" and second "modify" give "profile modify".
    return std::string(entry.first) + " " + entry.second;
}

void buildGeneralPage(StringList& lines)
{
    lines.clear();
    lines.add("peeradm help for command: help");
    lines.add("Look up commands by category:");
    for (const Category& category : kCategories) {
        if (category.summary)
            appendSummary(lines, std::string("help ") + category.word, category.summary);
    }
    lines.add("");
    lines.add(kGeneralCommonIntro);
    // Only entries with a commonSummary appear in the common list.
    for (const CommandEntry& entry : commandCatalogue()) {
        if (entry.commonSummary)
            appendSummary(lines, commandWords(entry), entry.commonSummary);
    }
}

void buildCategoryPage(StringList& lines, const char* word)
{
    lines.clear();
    lines.add(std::string("peeradm help for '") + word + "' commands:");
    for (const CommandEntry& entry : commandCatalogue()) {
        // Entries with a null category belong to none and never appear on a category page.
        if (entry.category && std::strcmp(entry.category, word) == 0)
            appendSummary(lines, commandWords(entry), entry.summary);
    }
}

// The page of one command, drawn from a command object built for the purpose
// with no profile name.
void buildCommandPage(StringList& lines, const CommandEntry& entry)
{
    std::unique_ptr<PeeradmCommandInstance> command(entry.factory(nullptr));
    renderCommandHelp(lines, command->params, command->methodName(), entry.pageSuffix, entry.description);
}

const Category* findCategory(const std::string& word)
{
    for (const Category& category : kCategories) {
        if (word == category.word || (category.alias && word == category.alias))
            return &category;
    }
    return nullptr;
}

} // namespace

void appendUsageLines(StringList& lines)
{
    for (const char* line : kUsageLines)
        lines.add(line);
}

void buildHelpPage(StringList& lines, const StringList& words)
{
    // words starts with "help", so words.at(1) is the first word after it. A command match is
    // tried before a category, and an unknown word falls back to the general page.
    if (words.size() < 2) {
        buildGeneralPage(lines);
    } else if (const CommandEntry* entry = findCommandEntry(words.at(1), words.at(2))) {
        buildCommandPage(lines, *entry);
    } else if (const Category* category = findCategory(words.at(1))) {
        buildCategoryPage(lines, category->word);
    } else {
        buildGeneralPage(lines);
    }
}

void appendReferencePage(StringList& lines)
{
    // Appends to the existing lines without clearing them.
    lines.add("this is the help full reference page");
    std::vector<const CommandEntry*> entries;
    for (const CommandEntry& entry : commandCatalogue()) {
        // A referencePlace of 0 or less keeps a command out; the rest sort by ascending place,
        // e.g. 3, 1, 2 print as 1, 2, 3. std::sort is not stable, so equal places have no fixed
        // order.
        if (entry.referencePlace > 0)
            entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const CommandEntry* a, const CommandEntry* b) { return a->referencePlace < b->referencePlace; });
    for (const CommandEntry* entry : entries) {
        std::unique_ptr<PeeradmCommandInstance> command(entry->factory(nullptr));
        std::string usage = command->methodName();
        // The optional suffix is appended to the method name to make the usage text.
        if (entry->referenceSuffix)
            usage += entry->referenceSuffix;
        renderCommandSummary(lines, command->params, command->results, usage);
    }
}

void appendStandardFieldsText(StringList& lines)
{
    for (const char* line : kStandardFieldsLines)
        lines.add(line);
}
