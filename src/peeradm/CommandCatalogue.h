#pragma once

#include <span>

#include "common/StringArg.h"
#include "peeradm/PeeradmCommandInstance.h"

// Every command of the tool, one row each: the words that run it, its line on
// its help category's page, its own help page and its reference entry. The
// rows stand in the order of the category pages; help, usage and reference
// document the others and have no row.
struct CommandEntry {
    const char* first = nullptr;
    const char* second = nullptr; // null: the command has one word
    // Other words that name the same command ("show" for "list", "bounce" for
    // "restart"); null when there is none.
    const char* firstAlias = nullptr;
    const char* secondAlias = nullptr;
    // The word after the command words is handed to the command (a profile
    // name, the JSON object).
    bool takesWord = false;
    CommandFactory factory = nullptr;

    const char* category = nullptr; // null: on no category page
    const char* summary = nullptr; // its line on the category page
    const char* commonSummary = nullptr; // its line on the general help page; null when not there

    // Its help page: the usage line is the command's method name, this
    // suffix (null: none) and its visible parameters.
    const char* pageSuffix = nullptr;
    const char* description = nullptr;

    // Its place in the reference (0: not there) and the text after its
    // method name on the reference's usage line (null: none).
    int referencePlace = 0;
    const char* referenceSuffix = nullptr;
};

std::span<const CommandEntry> commandCatalogue();

// The row whose words lead the list, and how many words name the command
// (its own and the word it takes); null when no row matches.
const CommandEntry* findCommandEntry(const StringList& words, int& consumed);

// The row a help page names by its first two words (either may be an alias);
// null when none does.
const CommandEntry* findCommandEntry(const std::string& first, const std::string& second);
