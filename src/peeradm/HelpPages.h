#pragma once

#include "common/StringArg.h"

// The fixed wording of peeradm's usage summary, help pages and reference,
// kept together as data; the command pages and reference entries take their
// parameter and result lines from the command objects themselves.

// Appends the seven lines of the usage summary.
void appendUsageLines(StringList& lines);

// Replaces the lines with the page that the words of a help command ask for
// (the first word being "help").
void buildHelpPage(StringList& lines, const StringList& words);

// Appends the full reference: a title line and three lines per command.
void appendReferencePage(StringList& lines);

// Appends the description of the fields every command returns and of the
// profile details.
void appendStandardFieldsText(StringList& lines);
