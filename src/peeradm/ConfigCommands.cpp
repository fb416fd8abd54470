#include "peeradm/ConfigCommands.h"

#include "peeradm/Privileges.h"

Hipcmd_ModifyProfile::Hipcmd_ModifyProfile(const char* name)
    : PeeradmCommandInstance("profile modify"),
      profile(&params, name),
      newName(&params, "new_name", "", false),
      ostrel(&params, true),
      network(&params),
      logLevel(&params),
      sys(&params),
      activate(&params, "activate"),
      details(&results) {
    profile.hidden = 1;
    ostrel.required = 0;
}

void Hipcmd_ModifyProfile::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_GetHipLog::Hipcmd_GetHipLog(const char* name)
    : PeeradmCommandInstance("list log"),
      profile(&params, name),
      maxLines(&params, "max_lines", 50, false),
      logLevel(&params),
      log(&results, "_log"),
      profileName(&results, "profile_name") {
    profile.hidden = 1;
}

void Hipcmd_GetHipLog::run(FileResult& status) { reportNotImplemented(status, methodName()); }

Hipcmd_ProfileReset::Hipcmd_ProfileReset(const char* name)
    : PeeradmCommandInstance("support reset"), profile(&params, name), reset(&results, "support reset") {
    profile.hidden = 1;
}

void Hipcmd_ProfileReset::run(FileResult& status) {
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_GetInterfaces::Hipcmd_GetInterfaces(const char*)
    : PeeradmCommandInstance("list interfaces"), interfaces(&results, "_interfaces") {}

void Hipcmd_GetInterfaces::run(FileResult& status) { reportNotImplemented(status, methodName()); }

Hipcmd_GetVersions::Hipcmd_GetVersions(const char*)
    : PeeradmCommandInstance("list versions"),
      mireloVersion(&results, "mirelo_version"),
      peeradmVersion(&results, "peeradm_version") {}

void Hipcmd_GetVersions::run(FileResult& status) { reportNotImplemented(status, methodName()); }
