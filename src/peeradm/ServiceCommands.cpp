#include "peeradm/ServiceCommands.h"

#include "peeradm/Privileges.h"

Hipcmd_ServiceStart::Hipcmd_ServiceStart(const char*)
    : PeeradmCommandInstance("service start"), sys(&params) {}

void Hipcmd_ServiceStart::run(FileResult& status) {
    sys.applyDefault();
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_ServiceStop::Hipcmd_ServiceStop(const char*)
    : PeeradmCommandInstance("service stop"), sys(&params) {}

void Hipcmd_ServiceStop::run(FileResult& status) {
    sys.applyDefault();
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_ServiceBounce::Hipcmd_ServiceBounce(const char*)
    : PeeradmCommandInstance("service restart"), sys(&params), full(&params, "full") {}

void Hipcmd_ServiceBounce::run(FileResult& status) {
    sys.applyDefault();
    if (requirePrivileges(status, auth.text()))
        reportNotImplemented(status, methodName());
}

Hipcmd_ShowStatus::Hipcmd_ShowStatus(const char*)
    : PeeradmCommandInstance("service status"),
      running(&results, "running"),
      ostrel(&results, "ostrel"),
      tunnel(&results, "tunnel") {}

void Hipcmd_ShowStatus::run(FileResult& status) { reportNotImplemented(status, methodName()); }

Hipcmd_SupportBundle::Hipcmd_SupportBundle(const char*)
    : PeeradmCommandInstance("support bundle"), bundleOutput(&results, "output") {
    bundleOutput.outputFlag = 0;
}

void Hipcmd_SupportBundle::run(FileResult& status) { reportNotImplemented(status, methodName()); }
