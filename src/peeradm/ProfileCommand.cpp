/*
 * Runs a profile-changing command: openProfileForChange checks privileges, refused names and the
 * lookup once, and runOn runs only when all of them pass, while a refusal is already recorded in
 * the status.
 */
#include "peeradm/ProfileCommand.h"

ProfileCommand::ProfileCommand(const char* methodName, const char* word, std::vector<const char*> refusedNames)
    : PeeradmCommandInstance(methodName), profile(&params, word), refusedNames_(std::move(refusedNames))
{
    profile.hidden = 1;
}

void ProfileCommand::run(FileResult& status)
{
    FoundProfile found;
    if (openProfileForChange(status, auth.text(), profile.text(), refusedNames_, found))
        runOn(status, found);
}
