#pragma once

// The DHCP setting of one port group, as the management server sends it, and
// the dnsmasq instance that serves it inside the port group's namespace. One
// instance per port group, with "dnsmasq-<ns>.conf" and "dhcp-leases.<ns>" in
// the configuration folder and "dnsmasq-<ns>.pid" in the run folder. An
// instance left running by an earlier daemon is adopted when its saved
// configuration equals the setting.
//
// The server's texts end up as lines of dnsmasq's configuration, which runs
// as root: a setting whose fields are not plain addresses, lease times and
// domain names is refused whole (invalidField), never written.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "features/FeatureInterfaces.h"

class JsonHash;

class DhcpConfig {
public:
    enum : int32_t { DISABLED = 0, SERVER = 1, RELAY = 2 };

    // Set by the launch job when dnsmasq could not be started: the feature
    // then treats the next identical setting as a change.
    using LaunchFailed = std::shared_ptr<std::atomic<bool>>;

    int32_t dhcp_type = DISABLED;
    int32_t pg_id = -1;
    std::string range_begin;
    std::string range_end;
    std::string gateway;
    std::string netmask;
    std::string dns1;
    std::string dns2;
    std::string domain;
    std::string lease_time;
    std::string upstream_server;

    void clear();
    bool isEnabled() const { return dhcp_type != DISABLED; }

    static int32_t portGroupIdOf(const JsonHash& setting);
    void fromJson(const JsonHash& setting);
    bool sameAs(const JsonHash& setting) const;
    bool differsFrom(const JsonHash& setting) const { return !sameAs(setting); }
    // pg_id is not compared.
    bool operator==(const DhcpConfig& other) const;
    std::string toString() const;

    // Reads back a file that configure wrote; false when it cannot be read or
    // holds a line configure would not write.
    bool load(const std::string& path);

    // The name of the first field that the record's kind uses and that is not
    // sound; "" when all are.
    std::string invalidField() const;

    // Brings the host in line with the record. False when it could not
    // (unknown port group, refused field, no relay address, conf not
    // written). *failed is cleared first; the launch job sets it when
    // dnsmasq could not be started.
    bool configure(const LaunchFailed& failed = nullptr) const;

    // The configuration file's text for the port group; the relay's own
    // address is needed for a relay record only.
    std::string confText(const PortGroupInfo& group, const std::string& relayAddress) const;

    static std::string confPath(const std::string& ns);
    static std::string pidPath(const std::string& ns);
    static std::string leasePath(const std::string& ns);

private:
    void stopInstance(const std::string& ns, const std::string& pidFile) const;
    std::string relayAddress(const PortGroupInfo& group) const;
};
