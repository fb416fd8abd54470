#pragma once

#include <string>

// Who may run the commands that change the system. Mode 1 allows everyone,
// mode 2 only the superuser, any other mode nobody.
void setPrivilegeMode(int mode);
int privilegeMode();

// True when the mode allows the caller. The auth text is not examined.
bool checkPrivileges(const std::string& auth);

// Tells whether the process runs as the superuser (real and effective user id
// 0). Tests replace it to see the refusal without dropping privileges; null
// restores the real check.
using SuperuserProbe = bool (*)();
void setSuperuserProbe(SuperuserProbe probe);

class FileResult;

// checkPrivileges; on refusal sets the status to "authentication error" and
// gives false, and the caller leaves its work undone.
bool requirePrivileges(FileResult& status, const std::string& auth);
