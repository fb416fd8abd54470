#include "device/HAConfig.h"

#include <ostream>
#include <sstream>
#include <string_view>

#include "common/BasicLog.h"
#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Keys and certificates in log lines are cut to this many characters.
constexpr size_t kTruncatedLength = 64;

bool ownRoleIsPrimary(const std::string& primaryBhiUid)
{
    return DeviceUtils::getBHI_UID() == primaryBhiUid;
}

// A JSON string member, always escaped: identifiers come from the management
// server and may hold any character.
void writeMember(std::ostream& out, const char* name, std::string_view text, bool truncate)
{
    out << '"' << name << "\":\"";
    if (truncate && text.size() > kTruncatedLength) {
        JsonUtil::escape(text.substr(0, kTruncatedLength), out);
        out << "[..]";
    } else {
        JsonUtil::escape(text, out);
    }
    out << '"';
}

} // namespace

HAConfig::HAConfig(const std::string& haId) : haId_(haId) {}

HAConfig::HAConfig(const JsonHash& object)
    : haId_(object.getString("ha_id")), primaryBhiUid_(object.getString("primary_bhiuid")),
      secondaryBhiUid_(object.getString("secondary_bhiuid")), activeBhiUid_(object.getString("active_bhiuid")),
      pubkey_(object.getString("pubkey"))
{
    readIpData(object.getArray("ip_data"));
    if (const JsonNode* flag = object.get("in_charge"))
        inCharge_ = flag->boolValue();
    else
        inCharge_ = ownRoleIsPrimary(primaryBhiUid_);
    certs_[primaryBhiUid_] = object.getString("primary_cert");
    certs_[secondaryBhiUid_] = object.getString("secondary_cert");
}

std::unique_ptr<HAConfig> HAConfig::loadHAConfig()
{
    std::string path = DeviceUtils::getConfigPath("ha.conf");
    if (!FileUtils::isRegularFile(path))
        return nullptr;
    QVR_LOG_DEBUG(logger(), "HAConfig::loadHAConfig loading file").addParam("file", path);

    // The plug-in rewrites the file under the same lock: never read half of it.
    std::string lockPath = FileUtils::lockPath("ha.conf");
    int lock = lockFile(lockPath, true);
    if (lock < 0) {
        QVR_LOG_ERROR(logger(), "HipConfigPlugin::loadCfg(): error obtaining lock").addParam("lockfile", lockPath);
        return nullptr;
    }
    std::string text;
    DeviceUtils::readFile(path, text);
    unlockFile(lock, lockPath);

    JsonHash object;
    if (!JsonUtil::parseInto(text, object))
        return nullptr;
    auto config = std::make_unique<HAConfig>(object);
    std::string keyPath = DeviceUtils::getConfigPath("ha.pubkey");
    if (config->pubkey_.empty() && FileUtils::isRegularFile(keyPath)) {
        std::string key;
        DeviceUtils::readFile(keyPath, key);
        config->setPubkey(key);
    }
    return config;
}

bool HAConfig::operator==(const HAConfig& o) const
{
    return haId_ == o.haId_ && activeBhiUid_ == o.activeBhiUid_ && primaryBhiUid_ == o.primaryBhiUid_ &&
           secondaryBhiUid_ == o.secondaryBhiUid_ && ipData_ == o.ipData_ && inCharge_ == o.inCharge_ &&
           pubkey_ == o.pubkey_ && certs_ == o.certs_;
}

void HAConfig::setPubkey(const std::string& key)
{
    if (key != pubkey_)
        pubkey_ = key;
}

std::string HAConfig::getCert(const std::string& bhiUid) const
{
    auto it = certs_.find(bhiUid);
    return it == certs_.end() ? std::string() : it->second;
}

void HAConfig::readIpData(const JsonArray* array)
{
    ipData_.clear();
    if (!array)
        return;
    const char* pgKey = ownRoleIsPrimary(primaryBhiUid_) ? "primary_pg_id" : "secondary_pg_id";
    for (const JsonNode* element : *array) {
        HAIpEntry entry;
        entry.ip = IpPrefix::fromString(element->getString("ip"));
        const JsonHash* object = element->asHashConst();
        entry.pgId = object ? object->getInt(pgKey) : -1;
        ipData_.push_back(entry);
    }
}

std::ostream& HAConfig::writeJson(std::ostream& out, bool withCerts, bool truncate) const
{
    out << '{';
    writeMember(out, "ha_id", haId_, false);
    out << ',';
    writeMember(out, "active_bhiuid", activeBhiUid_, false);
    out << ',';
    writeMember(out, "primary_bhiuid", primaryBhiUid_, false);
    out << ',';
    writeMember(out, "secondary_bhiuid", secondaryBhiUid_, false);
    out << ",\"in_charge\":" << (inCharge_ ? "true" : "false") << ",\"ip_data\":[";
    const char* pgKey = ownRoleIsPrimary(primaryBhiUid_) ? "primary_pg_id" : "secondary_pg_id";
    for (size_t i = 0; i < ipData_.size(); ++i) {
        out << (i ? "," : "") << "{\"ip\":\"" << ipData_[i].ip.toString() << "\",\"" << pgKey
            << "\":" << ipData_[i].pgId << '}';
    }
    out << "],";
    writeMember(out, "pubkey", pubkey_, truncate);
    if (withCerts) {
        out << ',';
        writeMember(out, "primary_cert", getCert(primaryBhiUid_), truncate);
        out << ',';
        writeMember(out, "secondary_cert", getCert(secondaryBhiUid_), truncate);
    }
    return out << '}';
}

std::string HAConfig::toString() const
{
    std::ostringstream out;
    writeJson(out, true, true);
    return out.str();
}

std::map<std::string, HAConfig>& HAConfig::registry()
{
    static std::map<std::string, HAConfig> configs;
    return configs;
}

std::string HAConfig::findHaIdByMember(const std::string& bhiUid)
{
    for (const auto& [name, config] : registry()) {
        if (config.primaryBhiUid_ == bhiUid || config.secondaryBhiUid_ == bhiUid)
            return config.haId_;
    }
    return std::string();
}
