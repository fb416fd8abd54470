/*
 * Turns one command line into one command run. peeradmMain copies the words after the program
 * name, and lookupCommand picks a command object from the catalogue or from the built-in help
 * words. bindInputArgs then fills its parameters from those words, packed as a JSON string array.
 * Result lines are printed only after execute.
 */
#include "peeradm/CommandDispatch.h"

#include "common/ScopedPtr.h"
#include "common/jsObject.h"
#include "peeradm/CommandCatalogue.h"
#include "peeradm/CommandCore.h"
#include "peeradm/HelpCommands.h"
#include "peeradm/Privileges.h"
#include "peeradm/StatusTextRegistry.h"

void printUsage(const char* programName, std::ostream& out)
{
    // A null program name prints as empty instead of streaming a null pointer.
    const char* name = programName ? programName : "";
    out << "Usage: " << name << " json <command request object>\n";
    out << "   or: " << name << " <two-word command name> <command-specific params>\n";
    out << "   or: " << name << " help   (for a command list and short summaries)\n";
}

PeeradmCommandInstance* lookupCommand(StringList& words, int& consumed)
{
    consumed = -1;
    if (words.size() >= 1 && words.at(0) == "peeradm")
        words.remove(0);

    if (const CommandEntry* entry = findCommandEntry(words, consumed))
        return entry->factory(entry->takesWord ? words.at(consumed - 1).c_str() : nullptr);

    consumed = 1;
    if (words.size() >= 1 && words.at(0) == "usage") {
        consumed = words.size();
        return new Hipcmd_Usage();
    }
    // When no catalogue entry matched: "usage" and "reference" take every word, an unknown first
    // word gives null with -1, an empty list shows usage with 0 consumed, and "help" hands all
    // words to the help page.
    if (words.size() == 0 || words.at(0) != "help") {
        if (words.size() >= 1 && words.at(0) == "reference") {
            consumed = words.size();
            return new Hipcmd_ReferenceHelp();
        }
        if (words.size() >= 1) {
            consumed = -1;
            return nullptr;
        }
        consumed = 0;
        return new Hipcmd_Usage();
    }
    consumed = words.size();
    return new Hipcmd_SimpleHelp(words, consumed);
}

int peeradmMain(int argc, char** argv, std::ostream& out)
{
    // With no words, usage is printed and 0 returned before the status texts and privilege mode
    // are set up.
    if (argc <= 1) {
        printUsage(argc >= 1 && argv ? argv[0] : "peeradm", out);
        return 0;
    }
    registerStatusDomain(1, peeradmStatusText);
    setPrivilegeMode(2);

    StringList words;
    for (int i = 1; i < argc; ++i)
        words.add(argv[i] ? argv[i] : "");

    int consumed = -1;
    ScopedPtr<PeeradmCommandInstance> command(lookupCommand(words, consumed));
    if (!command.get()) {
        out << "invalid command name\n";
        return 1;
    }

    ScopedJson argsHolder(jsObject::makeArray());
    jsArray* args = jsObject::asArray(argsHolder.get());
    for (int i = 0; i < words.size(); ++i)
        args->append(jsObject::makeString(words.at(i)));

    FileResult status;
    bindInputArgs(status, *command.get(), args, consumed);
    if (!status.isOk()) {
        out << "invalid command arguments\n";
        return 1;
    }

    command.get()->execute();

    StringList lines;
    StringVectorValueBinder binder(lines);
    printCommandOutput(*command.get(), binder);
    for (int i = 0; i < lines.size(); ++i)
        out << lines.at(i) << '\n';
    return 0;
}
