#include "peeradm/ProfileCommands.h"

#include "peeradm/Privileges.h"

Hipcmd_CreateProfile::Hipcmd_CreateProfile(const char* name)
    : PeeradmCommandInstance("profile create"),
      newName(&params, "new_name", name, false),
      allowRename(&params, "allow_rename", true, false),
      ostrel(&params, true),
      network(&params),
      sys(&params),
      activate(&params, "activate"),
      details(&results),
      profileName(&results, "profile_name") {
    newName.hidden = 1;
}

void Hipcmd_CreateProfile::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_ActivateProfile::Hipcmd_ActivateProfile(const char* name)
    : PeeradmCommandInstance("profile activate"),
      profile(&params, name),
      sys(&params),
      profileName(&results, "profile_name") {
    profile.hidden = 1;
}

// Switching the active profile decides which directory the root daemon runs
// from, so it takes the same privilege as the other changes.
void Hipcmd_ActivateProfile::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_DeleteProfile::Hipcmd_DeleteProfile(const char* name)
    : PeeradmCommandInstance("profile delete"), profile(&params, name) {
    profile.hidden = 1;
}

void Hipcmd_DeleteProfile::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_ShowProfile::Hipcmd_ShowProfile(const char* name)
    : PeeradmCommandInstance("profile details"), profile(&params, name), details(&results) {
    profile.hidden = 1;
}

void Hipcmd_ShowProfile::run(FileResult& status) { reportNotImplemented(status, methodName()); }

Hipcmd_RenameProfile::Hipcmd_RenameProfile(const char* name)
    : PeeradmCommandInstance("profile rename"),
      profile(&params, name),
      newName(&params, "new_name", "", true),
      profileName(&results, "profile_name") {
    profile.hidden = 1;
}

void Hipcmd_RenameProfile::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_GetProfiles::ProfileListResultField::ProfileListResultField(ResultParamList* list)
    : ResultParamBase(list, "_profiles") {}

void Hipcmd_GetProfiles::ProfileListResultField::output(ValueBinder& binder) const {
    StringList lines;
    for (int i = 0; i < names.size(); ++i) {
        if (verbose)
            lines.add(dirs.at(i) + "\t'" + names.at(i) + "'");
        else
            lines.add(names.at(i));
    }
    binder.setStringList(name, lines);
}

Hipcmd_GetProfiles::Hipcmd_GetProfiles(const char*)
    : PeeradmCommandInstance("list profiles"),
      profiles(&results),
      currentDir(&results, "current_dir"),
      currentName(&results, "current_name"),
      rootDir(&results, "root_dir") {}

void Hipcmd_GetProfiles::run(FileResult& status) { reportNotImplemented(status, methodName()); }
