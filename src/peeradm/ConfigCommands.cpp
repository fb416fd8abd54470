/*
 * Command classes for modifying a profile, reading its log, resetting its saved state and
 * reporting interfaces and versions. Each constructor registers its parameters and result fields,
 * and run or runOn forwards to the ConfigControl functions. Returned values are copied into the
 * result fields only on success.
 */
#include "peeradm/ConfigCommands.h"

#include "peeradm/ConfigControl.h"
#include "peeradm/ProfileControl.h"

Hipcmd_ModifyProfile::Hipcmd_ModifyProfile(const char* name)
    : ProfileCommand("profile modify", name), newName(&params, "new_name", "", false), ostrel(&params, true),
      network(&params), logLevel(&params), sys(&params), activate(&params, "activate"), details(&results)
{
    // Makes the Ostrel parameter optional for this command, so a modify request may leave the
    // address alone.
    ostrel.required = 0;
}

void Hipcmd_ModifyProfile::runOn(FileResult& status, const FoundProfile& found)
{
    ProfileChanges changes;
    // Each set flag is copied so that modifyProfile touches only the settings actually given.
    changes.hasNewName = newName.set;
    changes.newName = newName.text();
    changes.hasOstrel = ostrel.set;
    changes.host = ostrel.host();
    changes.port = ostrel.port();
    changes.hasNetwork = network.set;
    changes.network = network.text();
    changes.hasLogLevel = logLevel.set;
    changes.logLevel = logLevel.text();
    changes.activate = activate.isPresent();
    std::string resultName;
    if (!modifyProfile(resultName, status, sys.text(), found, changes).isOk())
        return;
    // found is const, so the details come from a copy carrying the name modifyProfile returned,
    // which is the new one after a rename.
    ProfileInfo changed = found.record;
    changed.displayName = resultName;
    fillProfileDetails(details.details, changed);
}

Hipcmd_GetHipLog::Hipcmd_GetHipLog(const char* name)
    : PeeradmCommandInstance("list log"), profile(&params, name), maxLines(&params, "max_lines", 50, false),
      logLevel(&params), log(&results, "_log"), profileName(&results, "profile_name")
{
    profile.hidden = 1;
}

void Hipcmd_GetHipLog::run(FileResult& status)
{
    std::string displayName;
    getHipLogExcerpt(status, profile.text(), maxLines.value(), logLevel.text(), log.list, displayName);
    if (status.isOk())
        profileName.value = displayName;
}

Hipcmd_ProfileReset::Hipcmd_ProfileReset(const char* name)
    : ProfileCommand("support reset", name), reset(&results, "support reset")
{
}

void Hipcmd_ProfileReset::runOn(FileResult& status, const FoundProfile& found)
{
    if (resetProfileState(status, found).isOk())
        reset.value = found.record.displayName;
}

Hipcmd_GetInterfaces::Hipcmd_GetInterfaces(const char*)
    : PeeradmCommandInstance("list interfaces"), interfaces(&results, "_interfaces")
{
}

void Hipcmd_GetInterfaces::run(FileResult& status)
{
    // A failed getifaddrs read becomes GetifaddrsFailed; any list, even an empty one, is a
    // success.
    status = FileResult(read_networks(interfaces.list) ? FileStatus::Success : FileStatus::GetifaddrsFailed);
}

Hipcmd_GetVersions::Hipcmd_GetVersions(const char*)
    : PeeradmCommandInstance("list versions"), mireloVersion(&results, "mirelo_version"),
      peeradmVersion(&results, "peeradm_version")
{
}

void Hipcmd_GetVersions::run(FileResult& status)
{
    readVersions(mireloVersion.value, peeradmVersion.value);
    // Always success: an unreadable firmware revision only leaves mirelo_version empty.
    status = FileResult(FileStatus::Success);
}
