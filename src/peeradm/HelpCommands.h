#pragma once

#include <ostream>

#include "peeradm/PeeradmCommandInstance.h"

// The commands through which peeradm documents itself; each shows its text
// as the bare lines of its "_helptext" field.

class Hipcmd_Usage : public PeeradmCommandInstance {
public:
    explicit Hipcmd_Usage(const char* unused = nullptr);
    void run(FileResult& status) override;

    StringVectorResultField helpText;
};

// Builds its page when constructed, from all the command words ("help"
// first), and prints it quietly unless a later switch says otherwise.
class Hipcmd_SimpleHelp : public PeeradmCommandInstance {
public:
    Hipcmd_SimpleHelp(const StringList& words, int count);
    void run(FileResult& status) override;

    StringVectorResultField helpText;
};

class Hipcmd_ReferenceHelp : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ReferenceHelp(const char* unused = nullptr);
    void run(FileResult& status) override;

    StringVectorResultField helpText;
};

// Accepts a request object and reports success; it runs nothing.
class Hipcmd_JsonCommand : public PeeradmCommandInstance {
public:
    explicit Hipcmd_JsonCommand(const char* object);
    void run(FileResult& status) override;

    StringParam object;
    StringVectorResultField subcommand;
};

// The reference page followed by the description of the standard fields.
void referenceWithFieldsText(StringList& lines);
void printReferenceWithFields(std::ostream& out);
