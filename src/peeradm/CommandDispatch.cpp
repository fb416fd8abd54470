#include "peeradm/CommandDispatch.h"

#include "common/ScopedPtr.h"
#include "common/jsObject.h"
#include "peeradm/CommandCore.h"
#include "peeradm/ConfigCommands.h"
#include "peeradm/HelpCommands.h"
#include "peeradm/Privileges.h"
#include "peeradm/ProfileCommands.h"
#include "peeradm/ServiceCommands.h"
#include "peeradm/StatusTextRegistry.h"

namespace {

struct CommandForm {
    const char* first;
    const char* second;
    CommandFactory factory;
};

// Three-word forms: the third word is handed to the command.
const CommandForm kThreeWordForms[] = {
    {"profile", "create", makeCommand<Hipcmd_CreateProfile>},
    {"profile", "activate", makeCommand<Hipcmd_ActivateProfile>},
    {"profile", "delete", makeCommand<Hipcmd_DeleteProfile>},
    {"profile", "details", makeCommand<Hipcmd_ShowProfile>},
    {"profile", "modify", makeCommand<Hipcmd_ModifyProfile>},
    {"profile", "rename", makeCommand<Hipcmd_RenameProfile>},
    {"list", "log", makeCommand<Hipcmd_GetHipLog>},
    {"show", "log", makeCommand<Hipcmd_GetHipLog>},
    {"support", "reset", makeCommand<Hipcmd_ProfileReset>},
};

const CommandForm kTwoWordForms[] = {
    {"service", "start", makeCommand<Hipcmd_ServiceStart>},
    {"service", "stop", makeCommand<Hipcmd_ServiceStop>},
    {"service", "restart", makeCommand<Hipcmd_ServiceBounce>},
    {"service", "bounce", makeCommand<Hipcmd_ServiceBounce>},
    {"service", "status", makeCommand<Hipcmd_ShowStatus>},
    {"list", "interfaces", makeCommand<Hipcmd_GetInterfaces>},
    {"show", "interfaces", makeCommand<Hipcmd_GetInterfaces>},
    {"list", "profiles", makeCommand<Hipcmd_GetProfiles>},
    {"show", "profiles", makeCommand<Hipcmd_GetProfiles>},
    {"list", "versions", makeCommand<Hipcmd_GetVersions>},
    {"show", "versions", makeCommand<Hipcmd_GetVersions>},
    {"support", "bundle", makeCommand<Hipcmd_SupportBundle>},
};

bool startsWith(const StringList& words, const CommandForm& form)
{
    return words.at(0) == form.first && words.at(1) == form.second;
}

} // namespace

void printUsage(const char* programName, std::ostream& out)
{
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

    consumed = 3;
    if (words.size() >= 3) {
        for (const CommandForm& form : kThreeWordForms) {
            if (startsWith(words, form))
                return form.factory(words.at(2).c_str());
        }
    }

    consumed = 2;
    if (words.size() >= 2) {
        if (words.at(0) == "json")
            return makeCommand<Hipcmd_JsonCommand>(words.at(1).c_str());
        for (const CommandForm& form : kTwoWordForms) {
            if (startsWith(words, form))
                return form.factory(nullptr);
        }
    }

    consumed = 1;
    if (words.size() >= 1 && words.at(0) == "usage") {
        consumed = words.size();
        return new Hipcmd_Usage();
    }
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
