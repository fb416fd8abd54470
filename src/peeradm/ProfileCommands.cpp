/*
 * Implements the profile commands by copying their parsed parameters into calls of the profile
 * control functions and placing what those calls return in their result fields. Commands built on
 * ProfileCommand receive a profile that has already been checked and looked up. Create, details
 * and list do their own checks, or none. Output flags set after each run decide which of the
 * results are printed.
 */
#include "peeradm/ProfileCommands.h"

#include "peeradm/Privileges.h"
#include "peeradm/ProfileControl.h"

Hipcmd_CreateProfile::Hipcmd_CreateProfile(const char* name)
    : PeeradmCommandInstance("profile create"), newName(&params, "new_name", name, false),
      allowRename(&params, "allow_rename", true, false), ostrel(&params, true), network(&params), sys(&params),
      activate(&params, "activate"), details(&results), profileName(&results, "profile_name")
{
    newName.hidden = 1;
}

void Hipcmd_CreateProfile::run(FileResult& status)
{
    // Create checks privileges itself, because it has no existing profile to look up.
    if (!requirePrivileges(status, auth.text()))
        return;
    ProfileCreation request;
    request.name = newName.text();
    request.allowRename = allowRename.value();
    request.host = ostrel.host();
    request.port = ostrel.port();
    request.network = network.text();
    request.activate = activate.isPresent();
    ProfileInfo record;
    // On failure the status already holds the reason, and the name and details results stay empty.
    if (!createProfile(record, status, sys.text(), request).isOk())
        return;
    profileName.value = record.displayName;
    fillProfileDetails(details.details, record);
    // With quiet set, the details are still gathered but are not printed.
    details.outputFlag = quiet ? 0 : 1;
}

// The refused empty name stops a bare "profile activate" from resolving to the active profile,
// which an empty name otherwise means.
Hipcmd_ActivateProfile::Hipcmd_ActivateProfile(const char* name)
    : ProfileCommand("profile activate", name, {""}), sys(&params), profileName(&results, "profile_name")
{
}

void Hipcmd_ActivateProfile::runOn(FileResult& status, const FoundProfile& found)
{
    activateProfile(profileName.value, status, sys.text(), found);
}

// The markers are no profiles of their own to delete.
Hipcmd_DeleteProfile::Hipcmd_DeleteProfile(const char* name)
    : ProfileCommand("profile delete", name, {".factory", ".current"})
{
}

void Hipcmd_DeleteProfile::runOn(FileResult& status, const FoundProfile& found)
{
    deleteProfile(status, found);
}

Hipcmd_ShowProfile::Hipcmd_ShowProfile(const char* name)
    : PeeradmCommandInstance("profile details"), profile(&params, name), details(&results)
{
    profile.hidden = 1;
}

void Hipcmd_ShowProfile::run(FileResult& status)
{
    // No privilege check is made here, and an empty name shows the active profile.
    cmdGetProfileDetails(status, details.details, profile.text());
}

Hipcmd_RenameProfile::Hipcmd_RenameProfile(const char* name)
    : ProfileCommand("profile rename", name), newName(&params, "new_name", "", true),
      profileName(&results, "profile_name")
{
}

void Hipcmd_RenameProfile::runOn(FileResult& status, const FoundProfile& found)
{
    renameProfile(profileName.value, status, found.record, newName.text());
}

Hipcmd_GetProfiles::ProfileListResultField::ProfileListResultField(ResultParamList* list)
    : ResultParamBase(list, "_profiles")
{
}

void Hipcmd_GetProfiles::ProfileListResultField::output(ValueBinder& binder) const
{
    StringList lines;
    for (int i = 0; i < names.size(); ++i) {
        // listProfileEntries fills dirs and names side by side, so index i refers to the same
        // profile in both lists.
        if (verbose)
            lines.add(dirs.at(i) + "\t'" + names.at(i) + "'");
        else
            lines.add(names.at(i));
    }
    binder.setStringList(name, lines);
}

Hipcmd_GetProfiles::Hipcmd_GetProfiles(const char*)
    : PeeradmCommandInstance("list profiles"), profiles(&results), currentDir(&results, "current_dir"),
      currentName(&results, "current_name"), rootDir(&results, "root_dir")
{
}

void Hipcmd_GetProfiles::run(FileResult& status)
{
    listProfileEntries(status, profiles.names, profiles.dirs, currentDir.value, currentName.value, rootDir.value);
    // output reads the field's own verbose copy, so it is set after the run; the current and root
    // directories are printed only with verbose.
    profiles.verbose = verbose;
    currentDir.outputFlag = verbose;
    rootDir.outputFlag = verbose;
}
