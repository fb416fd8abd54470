/*
 * Keeps the privilege mode and the superuser probe in file-level state that checkPrivileges reads,
 * so both should be set before any command checks privileges.
 */
#include "peeradm/Privileges.h"

#include <unistd.h>

#include "common/FileResult.h"

namespace {

int g_privilegeMode = 0;

bool runsAsSuperuser()
{
    return getuid() == 0 && geteuid() == 0;
}

SuperuserProbe g_superuserProbe = runsAsSuperuser;

} // namespace

void setPrivilegeMode(int mode)
{
    g_privilegeMode = mode;
}

int privilegeMode()
{
    return g_privilegeMode;
}

bool checkPrivileges(const std::string&)
{
    // Mode 1 skips the probe; in mode 2 the probe decides, and in any other mode everyone is
    // refused.
    if (g_privilegeMode == 1)
        return true;
    return g_privilegeMode == 2 && g_superuserProbe();
}

void setSuperuserProbe(SuperuserProbe probe)
{
    // A null argument restores the real check, so the stored probe is never null when it is
    // called.
    g_superuserProbe = probe ? probe : runsAsSuperuser;
}

bool requirePrivileges(FileResult& status, const std::string& auth)
{
    if (checkPrivileges(auth))
        return true;
    status = FileResult(FileStatus::AuthenticationError);
    return false;
}
