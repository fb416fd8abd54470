#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netlink/IpPrefix.h"

class JsonArray;
class JsonHash;

// One address of a high-availability pair and the port-group id that this
// device's role uses for it (-1 when the file gives none).
struct HAIpEntry {
    IpPrefix ip;
    int pgId = -1;

    bool operator==(const HAIpEntry& o) const { return ip == o.ip && pgId == o.pgId; }
};

// The high-availability pair this device belongs to, as "ha.conf" in the
// configuration directory describes it: two members named by BHI UID, one pair
// id and one public key. A device reads the port-group ids of its own role.
class HAConfig {
public:
    explicit HAConfig(const std::string& haId = std::string());
    // From the parsed "ha.conf" object.
    explicit HAConfig(const JsonHash& object);
    HAConfig(const HAConfig& other) = default;
    HAConfig& operator=(const HAConfig& other) = default;
    virtual ~HAConfig() = default;

    // Reads "ha.conf" under its lock. Null when the file is missing, the lock
    // cannot be taken or the text is not one JSON object.
    static std::unique_ptr<HAConfig> loadHAConfig();

    bool operator==(const HAConfig& other) const;
    bool operator!=(const HAConfig& other) const { return !(*this == other); }

    // The pair is named and both members are known.
    bool isValid() const { return !haId_.empty() && !primaryBhiUid_.empty() && !secondaryBhiUid_.empty(); }

    const std::string& getHaId() const { return haId_; }
    const std::string& getPrimaryBhiUid() const { return primaryBhiUid_; }
    const std::string& getSecondaryBhiUid() const { return secondaryBhiUid_; }
    const std::string& getActiveBhiUid() const { return activeBhiUid_; }
    const std::string& getPubkey() const { return pubkey_; }
    bool getInCharge() const { return inCharge_; }
    const std::vector<HAIpEntry>& getIpData() const { return ipData_; }
    void setPubkey(const std::string& key);
    // The certificate stored for a member, "" when none.
    std::string getCert(const std::string& bhiUid) const;

    // Refills the address list from an "ip_data" array (null: empty list).
    void readIpData(const JsonArray* array);

    // One compact JSON object. With truncate, the key and certificates are cut
    // to 64 characters followed by "[..]" (for log lines).
    std::ostream& writeJson(std::ostream& out, bool withCerts, bool truncate) const;
    std::string toString() const;

    // Configurations known by name; nothing in the daemon fills it yet.
    static std::map<std::string, HAConfig>& registry();
    // The pair id of the first registered configuration that has the member.
    static std::string findHaIdByMember(const std::string& bhiUid);

private:
    std::string haId_;
    std::string primaryBhiUid_;
    std::string secondaryBhiUid_;
    std::string activeBhiUid_;
    std::vector<HAIpEntry> ipData_;
    bool inCharge_ = false;
    std::string pubkey_;
    std::map<std::string, std::string> certs_;
};
