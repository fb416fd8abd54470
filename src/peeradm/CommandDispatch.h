#pragma once

#include <ostream>

#include "common/StringArg.h"
#include "peeradm/PeeradmCommandInstance.h"

// The three "Usage:" lines, with the program name in them.
void printUsage(const char* programName, std::ostream& out);

// Finds the command that the leading words name and sets how many words name
// it (-1 when none does). A leading "peeradm" is dropped from the list.
PeeradmCommandInstance* lookupCommand(StringList& words, int& consumed);

// One run of the tool: looks the command up, binds its parameters, runs it
// and prints its result lines on `out`. Exit status 0 when a command ran,
// whatever its outcome; 1 when no command matched or its words did not bind.
int peeradmMain(int argc, char** argv, std::ostream& out);
