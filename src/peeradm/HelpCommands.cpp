/*
 * Commands that document peeradm. Their runs either fill the _helptext list from HelpPages or just
 * report success. referenceWithFieldsText runs the reference command in-process, renders it
 * through the normal output path, then adds the standard-field text.
 */
#include "peeradm/HelpCommands.h"

#include "peeradm/CommandCore.h"
#include "peeradm/HelpPages.h"

Hipcmd_Usage::Hipcmd_Usage(const char*) : PeeradmCommandInstance("usage"), helpText(&results, "_helptext") {}

void Hipcmd_Usage::run(FileResult& status)
{
    appendUsageLines(helpText.list);
    status = FileResult(FileStatus::Success);
}

Hipcmd_SimpleHelp::Hipcmd_SimpleHelp(const StringList& words, int)
    : PeeradmCommandInstance("help"), helpText(&results, "_helptext")
{
    // The page is built here from the words, so run has nothing left to do but report success.
    buildHelpPage(helpText.list, words);
    quiet = 1;
    verbose = 0;
}

void Hipcmd_SimpleHelp::run(FileResult& status)
{
    status = FileResult(FileStatus::Success);
}

Hipcmd_ReferenceHelp::Hipcmd_ReferenceHelp(const char*)
    : PeeradmCommandInstance("reference"), helpText(&results, "_helptext")
{
}

void Hipcmd_ReferenceHelp::run(FileResult& status)
{
    appendReferencePage(helpText.list);
    status = FileResult(FileStatus::Success);
}

Hipcmd_JsonCommand::Hipcmd_JsonCommand(const char* objectText)
    : PeeradmCommandInstance("json <object>"), object(&params, "object", objectText, false),
      subcommand(&results, "subcommand")
{
    object.hidden = 1;
}

void Hipcmd_JsonCommand::run(FileResult& status)
{
    // Only reports success; the object text is held as a parameter and nothing is run.
    status = FileResult(FileStatus::Success);
}

void referenceWithFieldsText(StringList& lines)
{
    lines.clear();
    Hipcmd_ReferenceHelp reference;
    reference.execute();
    StringVectorValueBinder binder(lines);
    // execute must come first: printCommandOutput shows the fields only for a command that
    // succeeded.
    printCommandOutput(reference, binder);
    lines.add("");
    appendStandardFieldsText(lines);
}

void printReferenceWithFields(std::ostream& out)
{
    StringList lines;
    referenceWithFieldsText(lines);
    for (int i = 0; i < lines.size(); ++i)
        out << lines.at(i) << '\n';
}
