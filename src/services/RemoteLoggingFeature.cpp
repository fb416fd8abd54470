/*
 * Checks the "syslog" settings and hands them to the configuration script. The server is kept only
 * when logging is on, and the server and port must pass the checks below. The source address comes
 * from the first up link that fits the server's address family, and the script runs through the
 * report environment with an argument vector. configureRemoteLogging looks up the active links
 * itself, activeLinksChanged reapplies the cached settings to new links, and resetConfiguration
 * applies empty settings, which run the script with an empty server and port.
 */
#include "services/RemoteLoggingFeature.h"

#include <memory>
#include <vector>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "device/DeviceUtils.h"
#include "netlink/IpAddr.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

RemoteLoggingFeaturePluggableImpl instance;

// The selected-link bit that marks a link as up.
constexpr int32_t kLinkUp = 0x2;
// The longest host name DNS allows, in bytes.
constexpr size_t kMaxHostName = 253;

// Every product type except the two application editions runs the script.
bool runsScript()
{
    const std::string& type = DeviceUtils::getProductType();
    return type != "nodrik_app" && type != "nodrik_app_shield";
}

// Walks the links in order and takes the first one with the up bit. When the server parsed as an
// IP address, only links with an address of the same family count, so an IPv4 server never gets an
// IPv6 source. With a host name or no server, the first up link wins even without an address, and
// the source is then empty. Empty also when no link fits.
std::string sourceAddress(const IpAddr& server, const ActiveLinks& links)
{
    for (const ActiveLink& link : links) {
        if ((link.trafficClasses & kLinkUp) == 0)
            continue;
        if (server.isSet() && (!link.address.isSet() || link.address.family() != server.family()))
            continue;
        return link.address.isSet() ? link.address.addrToString() : std::string();
    }
    return std::string();
}

} // namespace

RemoteLoggingFeaturePluggableImpl& remoteLoggingFeature()
{
    return instance;
}

bool isValidSyslogServer(const std::string& server)
{
    // Any text IpAddr parses is accepted as it stands, without the length and character rules
    // below.
    if (IpAddr::fromStringQuiet(server).isSet())
        return true;
    // A leading '-' would read as an option to the script.
    if (server.empty() || server.size() > kMaxHostName || server[0] == '-')
        return false;
    // Only letters, digits, dots and hyphens pass, so no blank, quote or shell character reaches
    // the script: "logs.lan-1" passes, "logs lan" fails.
    for (char c : server)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            return false;
    return true;
}

bool isValidSyslogPort(const std::string& port)
{
    int64_t number = 0;
    // An empty port passes and goes to the script empty; "514" passes, while "0", "+514" and
    // "65536" fail.
    return port.empty() || parseDecimalInRange(port, 1, 65535, number);
}

void RemoteLoggingFeaturePluggableImpl::configureRemoteLogging(const JsonHash& settings)
{
    ActiveLinks links;
    // Empty settings need no source address, so the link lookup is skipped and apply gets an empty
    // list.
    if (!settings.isEmpty())
        FeatureCall {&LinkManagerFeatureInterface::getActiveLinks}(links, uint16_t(0));
    apply(settings, links);
}

void RemoteLoggingFeaturePluggableImpl::resetConfiguration()
{
    configureRemoteLogging(JsonHash());
}

void RemoteLoggingFeaturePluggableImpl::activeLinksChanged(ActiveLinks& links)
{
    // A copy of the last "syslog" settings in the cache. Nothing runs when they are absent or not
    // a hash, so a link change before any settings leaves the logger alone.
    std::unique_ptr<JsonNode> cached = reportEnvironment().cachedValue("system::attributes", "syslog");
    if (cached && cached->asHash() != nullptr)
        apply(*cached->asHash(), links);
}

void RemoteLoggingFeaturePluggableImpl::apply(const JsonHash& settings, const ActiveLinks& links)
{
    const JsonNode* enabled = settings.get("log_nodrik");
    // Only a JSON boolean counts; a string such as "true" leaves logging off. use_tls follows the
    // same rule.
    const bool logging = enabled != nullptr && enabled->asBool() != nullptr && enabled->isTrue();
    const JsonNode* tls = settings.get("use_tls");
    const bool useTls = tls != nullptr && tls->asBool() != nullptr && tls->isTrue();
    const std::string configured = settings.getString("server");
    // With logging off the server goes to the script empty, while the port and the transport still
    // pass through.
    const std::string server = logging ? configured : std::string();
    const std::string port = settings.getAsString("port");

    // A refused server or port runs nothing, so whatever the script last configured stays.
    if (!server.empty() && !isValidSyslogServer(server)) {
        QVR_LOG_ERROR(logger(), "syslog server refused: neither an address nor a host name").addParam("server", server);
        return;
    }
    if (!isValidSyslogPort(port)) {
        QVR_LOG_ERROR(logger(), "syslog port refused: not a number in 1..65535").addParam("port", port);
        return;
    }
    // The server may be a host name, or unset.
    const std::string source = sourceAddress(IpAddr::fromStringQuiet(configured), links);
    if (!runsScript())
        return;
    const std::string program = findProgram(kScript);
    if (program.empty()) {
        QVR_LOG_ERROR(logger(), "syslog configuration script not found").addParam("script", kScript);
        return;
    }
    // Each value is one argument, so blanks or quotes inside a value cannot split it; argv[3] is
    // "tls" or "udp".
    const std::vector<std::string> argv {kScript, server, port, useTls ? "tls" : "udp", source};
    QVR_LOG_DEBUG(logger(), "executing command")
        .addParam("cmd",
                  std::string(kScript) + " \"" + server + "\" \"" + port + "\" \"" + argv[3] + "\" \"" + source + "\"");
    const int status = reportEnvironment().run(program, argv, nullptr, {});
    // A non-zero status is only logged; nothing retries until the next settings or link change.
    if (status != 0)
        QVR_LOG_ERROR(logger(), "syslog configuration script failed").addLong("status", status);
}
