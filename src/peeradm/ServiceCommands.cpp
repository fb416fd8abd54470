/*
 * Defines the service commands. Each constructor names its command and appends its parameter or
 * result fields to the command's lists. Each run fills the FileResult it is given through a
 * service helper: start, stop and restart first call applyDefault on their sys parameter and then
 * pass its text and the auth text on, while status and support bundle pass only the status.
 */
#include "peeradm/ServiceCommands.h"

#include "peeradm/InitSystem.h"
#include "peeradm/ServiceStatus.h"

Hipcmd_ServiceStart::Hipcmd_ServiceStart(const char*) : PeeradmCommandInstance("service start"), sys(&params) {}

void Hipcmd_ServiceStart::run(FileResult& status)
{
    // applyDefault runs before sys.text() is read on the next line, because that text is passed on
    // at once.
    sys.applyDefault();
    startServiceChecked(status, auth.text(), sys.text());
}

Hipcmd_ServiceStop::Hipcmd_ServiceStop(const char*) : PeeradmCommandInstance("service stop"), sys(&params) {}

void Hipcmd_ServiceStop::run(FileResult& status)
{
    sys.applyDefault();
    stopServiceChecked(status, auth.text(), sys.text());
}

Hipcmd_ServiceBounce::Hipcmd_ServiceBounce(const char*)
    : PeeradmCommandInstance("service restart"), sys(&params), full(&params, "full")
{
}

// "full" changes nothing: every restart is a full one.
void Hipcmd_ServiceBounce::run(FileResult& status)
{
    sys.applyDefault();
    restartServiceChecked(status, auth.text(), sys.text());
}

Hipcmd_ShowStatus::Hipcmd_ShowStatus(const char*)
    : PeeradmCommandInstance("service status"), running(&results, "running"), ostrel(&results, "ostrel"),
      tunnel(&results, "tunnel")
{
}

void Hipcmd_ShowStatus::run(FileResult& status)
{
    int runningState = ServiceState::Unknown;
    int ostrelState = ServiceState::Unknown;
    int tunnelState = ServiceState::Unknown;
    readServiceStatus(status, runningState, ostrelState, tunnelState);
    // readServiceStatus leaves all three states Unknown for a daemon that is not running, and each
    // Unknown maps to false here, so all three results read false.
    running.value = runningState == ServiceState::Running;
    // ostrel and tunnel can be true only while running is true. For a daemon up 4 seconds or less
    // they stay Unknown and so read false.
    ostrel.value = running.value && ostrelState == ServiceState::Running;
    tunnel.value = running.value && tunnelState == ServiceState::Running;
}

Hipcmd_SupportBundle::Hipcmd_SupportBundle(const char*)
    : PeeradmCommandInstance("support bundle"), bundleOutput(&results, "output")
{
    // This is set after the base constructor has appended the field to the results list, so the
    // field stays listed.
    bundleOutput.outputFlag = 0;
}

void Hipcmd_SupportBundle::run(FileResult& status)
{
    // Only the status is written; bundleOutput.value is never set by this command.
    runSupportBundle(status);
}
