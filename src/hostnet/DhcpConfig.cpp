/*
 * Holds one port group's DHCP setting (server, relay or disabled), read from the server's JSON or
 * back from the dnsmasq configuration file this code writes. configure brings the port group's
 * dnsmasq, in its own network namespace, in line with that setting. It looks up the port group,
 * checks its names and the setting's fields, and then either stops the instance and removes its
 * files, or writes a new configuration file and queues a launch job. An instance already running
 * with identical settings is left alone. A process is signalled only after its pid file and
 * command line show it is this namespace's dnsmasq. Failures found later by the launch job are
 * reported through the flag that configure clears first.
 */
#include "hostnet/DhcpConfig.h"

#include <arpa/inet.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sstream>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "features/FeatureBase.h"
#include "features/JobQueue.h"
#include "hostnet/ProcessCheck.h"
#include "mgmt/M2Client.h"
#include "netlink/LinuxNamespaces.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kDnsmasq = "/usr/sbin/dnsmasq";
// With both values, at most six runs separated by two-second pauses.
const int kLaunchRuns = 6;
const int64_t kLaunchPauseMicros = 2000000;

bool isIPv4(const std::string& text)
{
    in_addr address;
    // inet_pton accepts only a full dotted quad, so a text such as "1.2.3" is refused.
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Digits with an optional unit, or "infinite"; empty leaves dnsmasq's default.
bool isLeaseTime(const std::string& text)
{
    if (text.empty() || text == "infinite")
        return true;
    // For example, "3600" and "12h" pass, while "h", "12x" and "12hh" fail, as does any text
    // longer than 10 characters.
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.size() > 10)
        return false;
    return digits == std::string::npos ||
           (digits == text.size() - 1 && std::string("smhdw").find(text.back()) != std::string::npos);
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters.
bool isDomainName(const std::string& text)
{
    if (text.empty())
        return true;
    if (text.size() > 253)
        return false;
    for (const std::string& label : split(text + ".", '.')) {
        // For example, "lan" and "a.lan" pass, while "a..lan", "-a.lan" and "a_b.lan" fail.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
    }
    return true;
}

void logTerminateFailure(int rc, const std::string& ns, pid_t pid)
{
    QVR_LOG_WARNING(logger(), "Error terminating dnsmasq").addLong("rc", rc).addParam("ovl", ns).addLong("pid", pid);
}

// The launch job: runs dnsmasq in the port group's namespace while it exits
// with 2 (its old instance may still hold the interface), at most six runs.
void launchDnsmasq(const std::string& ns, const std::vector<std::string>& argv, const DhcpConfig::LaunchFailed& failed)
{
    ReturnToNamespace back;
    if (!setNamespace(ns)) {
        if (failed)
            *failed = true;
        return;
    }
    const std::string line = join(' ', argv);
    int rc = -1;
    for (int run = 0; run < kLaunchRuns; ++run) {
        QVR_LOG_INFO(logger(), "running shell command").addParam("cmd", line);
        int status = 0;
        // rc is dnsmasq's exit status when it ran and exited normally. It is -1 when it could not
        // run or ended by a signal.
        rc = runProgram(argv[0], argv, status) == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Only exit status 2 is retried; success or any other failure ends the loop.
        if (rc != 2)
            break;
        Clock::sleepMicros(kLaunchPauseMicros);
    }
    if (rc != 0) {
        // Recorded before it is reported: a setting sent again on seeing the
        // error must find the failure and launch again.
        if (failed)
            *failed = true;
        QVR_LOG_ERROR(logger(), "Failed to launch dnsmasq").addLong("rc", rc).addParam("ns", ns);
    }
}

// The pid in the pid file when that process is dnsmasq run with this
// namespace's configuration file; 0 otherwise.
pid_t ourInstance(const std::string& ns, const std::string& pidFile)
{
    // The command line must contain "-C" followed by this namespace's configuration path, each as
    // a NUL-terminated argument, so the same dnsmasq of another namespace does not match.
    return verifiedPidFileProcess(pidFile, "dnsmasq", std::string("-C") + '\0' + DhcpConfig::confPath(ns) + '\0');
}

} // namespace

void DhcpConfig::clear()
{
    // pg_id is kept; only the type and the text fields are reset.
    dhcp_type = DISABLED;
    for (std::string* field :
         {&range_begin, &range_end, &gateway, &netmask, &dns1, &dns2, &domain, &lease_time, &upstream_server})
        field->clear();
}

int32_t DhcpConfig::portGroupIdOf(const JsonHash& setting)
{
    int64_t id = -1;
    // A missing pg_id or one outside the int32_t range counts as -1.
    if (!setting.getIntegerIn("pg_id", INT32_MIN, INT32_MAX, id))
        id = -1;
    // A negative id maps to the platform's default port group only when the server lacks
    // "platform_config"; otherwise the negative id is kept.
    if (id < 0 && !M2Client::getInstance().hasServerCapability("platform_config"))
        return FeatureCall {&PlatformFeatureInterface::getDefaultPortGroupId}();
    return static_cast<int32_t>(id);
}

void DhcpConfig::fromJson(const JsonHash& setting)
{
    pg_id = portGroupIdOf(setting);
    const std::string& type = setting.getString("dhcp_type");
    // A missing type means server. An unknown type means disabled. The fields that the chosen type
    // does not read keep their previous values.
    if (type == "server" || type.empty()) {
        dhcp_type = SERVER;
        range_begin = setting.getString("range_begin");
        range_end = setting.getString("range_end");
        gateway = setting.getString("gateway");
        netmask = setting.getString("netmask");
        dns1 = setting.getString("dns1");
        dns2 = setting.getString("dns2");
        domain = setting.getString("domain");
        lease_time = setting.getString("lease_time");
    } else if (type == "relay") {
        dhcp_type = RELAY;
        upstream_server = setting.getString("upstream_server");
    } else {
        dhcp_type = DISABLED;
    }
}

bool DhcpConfig::sameAs(const JsonHash& setting) const
{
    const std::string& type = setting.getString("dhcp_type");
    const bool typeMatches = (dhcp_type == SERVER && (type == "server" || type.empty())) ||
                             (dhcp_type == RELAY && type == "relay") || (dhcp_type == DISABLED && type == "disabled");
    // Unlike operator==, this also compares the port group. An unknown type text, which fromJson
    // treats as disabled, never matches here.
    if (!typeMatches || pg_id != portGroupIdOf(setting))
        return false;
    return range_begin == setting.getString("range_begin") && range_end == setting.getString("range_end") &&
           gateway == setting.getString("gateway") && netmask == setting.getString("netmask") &&
           domain == setting.getString("domain") && dns1 == setting.getString("dns1") &&
           dns2 == setting.getString("dns2") && lease_time == setting.getString("lease_time") &&
           upstream_server == setting.getString("upstream_server");
}

bool DhcpConfig::operator==(const DhcpConfig& other) const
{
    // pg_id is left out because a configuration read back by load carries no port group.
    return dhcp_type == other.dhcp_type && range_begin == other.range_begin && range_end == other.range_end &&
           gateway == other.gateway && netmask == other.netmask && dns1 == other.dns1 && dns2 == other.dns2 &&
           domain == other.domain && lease_time == other.lease_time && upstream_server == other.upstream_server;
}

std::string DhcpConfig::toString() const
{
    return "DhcpConfig( dhcp_type=" + std::to_string(dhcp_type) + ", range=" + range_begin + "-" + range_end +
           ", gateway=" + gateway + ", netmask=" + netmask + ", domain=" + domain + ", dns=" + dns1 + " " + dns2 +
           ", lease_time=" + lease_time + ", upstream_server=" + upstream_server + ")";
}

bool DhcpConfig::load(const std::string& path)
{
    // Fields that the file does not mention stay cleared, and pg_id stays as it was.
    clear();
    std::vector<std::string> lines;
    if (!FileUtils::readLines(lines, path).isOk())
        return false;
    for (const std::string& line : lines) {
        std::string option;
        std::string value;
        // Lines without "=", such as "no-hosts", are skipped.
        if (!splitAt(line, option, value, "="))
            continue;
        bool ok = true;
        if (option == "dhcp-range") {
            const std::vector<std::string> parts = split(value, ',');
            ok = parts.size() == 5;
            if (ok) {
                dhcp_type = SERVER;
                range_begin = parts[1];
                range_end = parts[2];
                netmask = parts[3];
                lease_time = parts[4];
            }
        } else if (option == "dhcp-option") {
            enum { FIRST, GATEWAY, DNS, ERROR } state = FIRST;
            for (const std::string& part : split(value, ',')) {
                if (state == FIRST)
                    state = part == "3" ? GATEWAY : part == "6" ? DNS : ERROR;
                else if (state == GATEWAY)
                    state = gateway.empty() ? (gateway = part, GATEWAY) : ERROR;
                else if (state == DNS)
                    state = dns1.empty() ? (dns1 = part, DNS) : dns2.empty() ? (dns2 = part, DNS) : ERROR;
            }
            ok = state != ERROR;
        } else if (option == "domain") {
            domain = value;
        } else if (option == "dhcp-relay") {
            std::string own;
            // The relay's own address before the comma is discarded; only the upstream server is
            // kept.
            ok = splitAt(value, own, upstream_server, ",");
            if (ok)
                dhcp_type = RELAY;
        }
        if (!ok) {
            QVR_LOG_INFO(logger(), "DhcpConfig::load unexpected line").addParam("line", line).addParam("path", path);
            // One unexpected line fails the whole load, so configure treats the saved settings as
            // different.
            return false;
        }
    }
    return true;
}

std::string DhcpConfig::invalidField() const
{
    if (dhcp_type == RELAY)
        return isIPv4(upstream_server) ? std::string() : "upstream_server";
    if (dhcp_type != SERVER)
        return std::string();
    const std::pair<const char*, bool> checks[] = {
        {"range_begin", isIPv4(range_begin)},
        {"range_end", isIPv4(range_end)},
        {"gateway", gateway.empty() || gateway == "auto" || isIPv4(gateway)},
        {"netmask", isIPv4(netmask)},
        {"dns1", dns1.empty() || isIPv4(dns1)},
        {"dns2", dns2.empty() || isIPv4(dns2)},
        {"domain", isDomainName(domain)},
        {"lease_time", isLeaseTime(lease_time)},
    };
    // The order of the list decides which field is named when several are invalid.
    for (const auto& [name, sound] : checks)
        if (!sound)
            return name;
    return std::string();
}

std::string DhcpConfig::confPath(const std::string& ns)
{
    return DeviceUtils::getConfigPath("dnsmasq-" + ns + ".conf");
}

std::string DhcpConfig::pidPath(const std::string& ns)
{
    return DeviceUtils::getRunPath("dnsmasq-" + ns + ".pid");
}

std::string DhcpConfig::leasePath(const std::string& ns)
{
    return DeviceUtils::getConfigPath("dhcp-leases." + ns);
}

std::string DhcpConfig::confText(const PortGroupInfo& group, const std::string& relayAddress) const
{
    const std::string& ifname = group.bridge_device;
    std::ostringstream out;
    out << "# Automatically generated by nkm2\n"
        << "no-hosts\n"
        << "conf-file=/etc/dnsmasq.conf\n"
        << "localise-queries\n"
        << "server=/lan/\n"
        << "interface=" << ifname << "\n"
        << "dhcp-leasefile=" << leasePath(group.ovl_ns) << "\n"
        << "resolv-file=/tmp/resolv.conf.auto\n"
        << "stop-dns-rebind\n"
        << "rebind-localhost-ok\n"
        << "port=0\n";
    if (dhcp_type == SERVER) {
        // Written in the same five-part form that load reads back.
        out << "dhcp-range=" << join(',', {ifname, range_begin, range_end, netmask, lease_time}) << "\n"
            << "dhcp-authoritative\n";
        // An empty gateway writes the option with no address, while "auto" writes no gateway
        // option at all.
        if (gateway.empty())
            out << "dhcp-option=3\n";
        else if (gateway != "auto")
            out << "dhcp-option=3," << gateway << "\n";
        // The DNS option line is always written, even when both DNS servers are empty.
        out << "dhcp-option=6";
        if (!dns1.empty())
            out << "," << dns1;
        if (!dns2.empty())
            out << "," << dns2;
        out << "\n";
        if (!domain.empty())
            out << "domain=" << domain << "\n";
    } else if (dhcp_type == RELAY) {
        out << "dhcp-relay=" << relayAddress << "," << upstream_server << "\n"
            << "log-dhcp\n";
    }
    return out.str();
}

// The first IPv4 address of the bridge that is not the device's own LSI.
std::string DhcpConfig::relayAddress(const PortGroupInfo& group) const
{
    ReturnToNamespace back;
    // The bridge lives in the port group's namespace, so its addresses are read from inside it. A
    // namespace that cannot be entered gives an empty result.
    if (!setNamespace(group.ovl_ns))
        return std::string();
    std::vector<IpPrefix> addresses;
    readInterfaceAddrs(group.bridge_device, addresses, AF_INET);
    const std::string lsi = M2Client::getInstance().getCache().getLocalOverlayAddress(AF_INET);
    for (const IpPrefix& address : addresses)
        if (address.addrToString() != lsi)
            return address.addrToString();
    return std::string();
}

// Signals the instance only when the pid file names our dnsmasq of this
// namespace; the pid file goes in any case.
void DhcpConfig::stopInstance(const std::string& ns, const std::string& pidFile) const
{
    const pid_t pid = ourInstance(ns, pidFile);
    // A pid of 0 sends no signal. A failed kill is only logged, and the pid file is removed
    // anyway.
    if (pid > 0 && kill(pid, SIGTERM) != 0)
        logTerminateFailure(-1, ns, pid);
    FileUtils::removeFile(pidFile);
}

bool DhcpConfig::configure(const LaunchFailed& failed) const
{
    // A failure of an earlier attempt no longer counts; this one's failures
    // are reported by the result, or by the launch job through the flag.
    if (failed)
        *failed = false;
    PortGroupInfo group;
    if (!FeatureCall {&PlatformFeatureInterface::getPortGroup}(pg_id, group)) {
        QVR_LOG_ERROR(logger(), "Port group not found").addLong("pgid", pg_id);
        return false;
    }
    const std::string& ns = group.ovl_ns;
    // Names from the lookup become paths and configuration lines; a bridge
    // name obeys the same rule as a namespace name (at most 15 of [A-Za-z0-9_.-]).
    if (!isValidNamespaceName(ns) || ns == "default" || !isValidNamespaceName(group.bridge_device)) {
        QVR_LOG_ERROR(logger(), "Port group names refused").addLong("pgid", pg_id);
        return false;
    }
    const std::string conf = confPath(ns);
    const std::string pidFile = pidPath(ns);
    const std::string leases = leasePath(ns);

    // A disabled setting removes the instance, its configuration file and its leases, and returns
    // true.
    if (!isEnabled()) {
        QVR_LOG_INFO(logger(), "Deconfiguring dnsmasq").addLong("port_group_id", pg_id);
        stopInstance(ns, pidFile);
        FileUtils::removeFile(conf);
        FileUtils::removeFile(leases);
        return true;
    }
    const std::string bad = invalidField();
    if (!bad.empty()) {
        QVR_LOG_ERROR(logger(), "Refusing DHCP setting").addParam("field", bad).addLong("pgid", pg_id);
        return false;
    }

    std::string relay;
    if (dhcp_type == RELAY) {
        QVR_LOG_INFO(logger(), "Configuring dnsmasq as relay");
        relay = relayAddress(group);
        if (relay.empty()) {
            QVR_LOG_ERROR(logger(), "Failed to determine overlay IP for dnsmasq relay").addLong("pgid", pg_id);
            return false;
        }
    } else {
        QVR_LOG_INFO(logger(), "Configuring dnsmasq as server");
    }

    // Our instance of this namespace still running with the same settings is kept.
    const pid_t running = ourInstance(ns, pidFile);
    if (running > 0) {
        DhcpConfig saved;
        if (saved.load(conf) && saved == *this) {
            QVR_LOG_INFO(logger(), "dnsmasq instance already running").addLong("PID", running);
            return true;
        }
    }

    // The new file is complete on disk before the old instance is stopped.
    if (!FileUtils::writeFileAtomic(conf, confText(group, relay), 0640, true, FileUtils::AtomicRefuseLink).isOk()) {
        QVR_LOG_ERROR(logger(), "Error writing dnsmasq config file").addParam("path", conf);
        return false;
    }
    if (running > 0) {
        QVR_LOG_INFO(logger(), "Found dnsmasq instance with different config. Will kill and re-launch new instance");
        // SIGTERM is not waited for. The launch job's retries on exit status 2 cover an old
        // instance that is still exiting.
        if (kill(running, SIGTERM) != 0)
            logTerminateFailure(-1, ns, running);
    }
    // The pid file is removed so that only the new instance, started with -x, writes it.
    FileUtils::removeFile(pidFile);

    std::vector<std::string> argv {kDnsmasq, "-C", conf, "-x", pidFile};
    // The launch runs later on the job queue, so true means only that it was queued. The lambda
    // copies the namespace, arguments and flag, and a later launch failure is reported only
    // through the flag.
    JobQueue::getInstance().postJob(
        new AsyncJob([ns, argv, failed](AsyncJob*) { launchDnsmasq(ns, argv, failed); }, "launch_dnsmasq"));
    return true;
}
