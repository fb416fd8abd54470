// Per-interface DNS settings through systemd-resolved's D-Bus interface, by
// running busctl with an argument vector: a domain or server text reaches it as
// one argument, whatever characters it holds.
#include "device/OSUtils.h"

#include <sys/wait.h>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/ProcessRunner.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// The fixed head of every busctl call: the resolve1 bus name, object path and manager interface.
const char* const kResolveArgs[] = {"busctl", "call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                    "org.freedesktop.resolve1.Manager"};

std::string commandText(const std::vector<std::string>& argv)
{
    // Joined with spaces for logging only; the program receives the separate argv words.
    std::string text;
    for (const std::string& word : argv)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Calls one method of the resolve1 manager; the exit status of busctl (128 +
// the signal when one ended it), or -1 when it could not run.
int callResolve(const std::string& method, const std::vector<std::string>& args, std::string& command)
{
    std::vector<std::string> argv(std::begin(kResolveArgs), std::end(kResolveArgs));
    argv.push_back(method);
    argv.insert(argv.end(), args.begin(), args.end());
    command = commandText(argv);
    QVR_LOG_DEBUG(logger(), "running command").addParam("cmd", command);

    // A missing busctl or a failed start gives -1 without running anything.
    std::string program = findProgram("busctl");
    if (program.empty())
        return -1;
    int raw = 0;
    if (runProgram(program, argv, raw) != 0)
        return -1;
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    // A process killed by SIGTERM (15) reports 143; any other outcome gives -1.
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

} // namespace

int dbus_systemd_resolve1_revert_link(int ifindex)
{
    std::string command;
    // Signature "i": the interface index as one int.
    int status = callResolve("RevertLink", {"i", std::to_string(ifindex)}, command);
    if (status != 0)
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_revert_link DeviceUtils::runCmd busctl")
            .addParam("cmd", command);
    return status;
}

int dbus_systemd_resolve1_set_link_dns(int ifindex, const std::vector<std::string>& servers)
{
    // Each server goes as family AF_INET, length 4 and its four bytes.
    std::vector<std::string> args {"ia(iay)", std::to_string(ifindex), std::to_string(servers.size())};
    for (const std::string& server : servers) {
        in_addr address;
        // Any unparsable server aborts the whole call, so nothing is sent.
        if (parseAddressText(AF_INET, server, &address) != 1) {
            QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_set_link_dns invalid server address")
                .addParam("server", server);
            return -1;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
        args.insert(args.end(), {"2", "4"});
        for (int i = 0; i < 4; ++i)
            args.push_back(std::to_string(bytes[i]));
    }
    // Checked after the loop, which does nothing for an empty list.
    if (servers.empty()) {
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_set_link_dns no addresses to add to interface");
        return -1;
    }
    std::string command;
    int status = callResolve("SetLinkDNS", args, command);
    if (status != 0)
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_set_link_dns DeviceUtils::runCmd busctl")
            .addParam("cmd", command);
    return status;
}

int dbus_systemd_resolve1_set_link_domains(int ifindex, const std::string& domain)
{
    // An empty domain is refused before busctl runs.
    if (domain.empty()) {
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_set_link_domains no addresses to add");
        return -1;
    }
    // One domain, not routing-only.
    std::string command;
    int status = callResolve("SetLinkDomains", {"ia(sb)", std::to_string(ifindex), "1", domain, "false"}, command);
    if (status != 0) {
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_set_link_domains DeviceUtils::runCmd busctl")
            .addParam("cmd", command);
    }
    return status;
}

bool setInterfaceDNSSettings(const NetInterface&, const DnsSettings& settings)
{
    // The interface argument is ignored; the index is looked up for the overlay interface on each
    // call, 0 if it is missing.
    int ifindex = int(getInterfaceIndex(getOverlayInterface().name));
    // Reverting first clears earlier servers and domains, so each call replaces them rather than
    // adding to them.
    if (dbus_systemd_resolve1_revert_link(ifindex) != 0) {
        QVR_LOG_ERROR(logger(), "dbus_systemd_resolve1_revert_link failed to clear interface");
        return false;
    }
    // An empty domain stops after the revert, leaving the link with no settings of its own; the
    // servers are not sent.
    if (settings.domain.empty()) {
        QVR_LOG_ERROR(logger(), "Not processing empty dns entry");
        return false;
    }
    if (dbus_systemd_resolve1_set_link_dns(ifindex, settings.servers) != 0)
        return false;
    // Servers go before the domain, so a failed domain call returns false with the new servers
    // already applied.
    return dbus_systemd_resolve1_set_link_domains(ifindex, settings.domain) == 0;
}
