// The four directories of the daemon and the application configuration file.
#include "device/DeviceUtils.h"

#include <cstdlib>
#include <mutex>

#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

const char* const kUndefined = "undefined";

struct PathRow {
    std::string value;
    const char* variable;
};

// Rows are indexed by DeviceUtils::PathKind. A resolved row changes again only
// when a test program forgets the paths.
struct PathTable {
    std::mutex lock;
    PathRow rows[4] = {
        {kUndefined, "QVR_CONFIG_DIR"},
        {kUndefined, "QVR_STATE_DIR"},
        {kUndefined, "QVR_RUN_DIR"},
        {kUndefined, "QVR_HIP_DIR"},
    };
};

PathTable& pathTable()
{
    static PathTable table;
    return table;
}

bool isApplicationEdition(const std::string& productType)
{
    return productType == "nodrik_app" || productType == "nodrik_app_shield";
}

} // namespace

std::string DeviceUtils::getPath(int kind, const std::string& name)
{
    if (kind < CONFIG_PATH || kind > HIP_PATH)
        return name;
    PathTable& table = pathTable();
    PathRow& row = table.rows[kind];
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (row.value != kUndefined)
            return row.value + name;
    }

    // Worked out without the lock: the product type and the working directory
    // may log, and reading a product definition file needs a path itself.
    std::string value;
    bool fromDefault = false;
    if (const char* env = std::getenv(row.variable)) {
        value = env;
    } else if (isApplicationEdition(getProductType())) {
        value = determineWorkingDir();
    } else {
        fromDefault = true;
    }

    std::lock_guard<std::mutex> guard(table.lock);
    if (row.value == kUndefined) {
        row.value = value;
        if (fromDefault) {
            QVR_LOG_TRACE(logger(), "path type info").addLong("type", kind).addParam("dir", row.value);
        }
    }
    return row.value + name;
}

std::string DeviceUtils::getConfigPath(const std::string& name)
{
    return getPath(CONFIG_PATH, name);
}
std::string DeviceUtils::getStatePath(const std::string& name)
{
    return getPath(STATE_PATH, name);
}
std::string DeviceUtils::getRunPath(const std::string& name)
{
    return getPath(RUN_PATH, name);
}
std::string DeviceUtils::getHipPath(const std::string& name)
{
    return getPath(HIP_PATH, name);
}

void DeviceUtils::resolvePaths()
{
    for (int kind = CONFIG_PATH; kind <= HIP_PATH; ++kind)
        getPath(kind, "");
}

bool DeviceUtils::pathsResolved()
{
    PathTable& table = pathTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.rows[CONFIG_PATH].value != kUndefined;
}

void DeviceUtils::forgetPaths()
{
    PathTable& table = pathTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (PathRow& row : table.rows)
        row.value = kUndefined;
}

std::string DeviceUtils::determineWorkingDir()
{
    std::string dir;
    bool haveCwd = FileUtils::getCwd(dir).isOk();
    if (haveCwd && FileUtils::isRegularFile(dir + "/" + "nodrik.conf"))
        return dir + "/";
    std::string text = dir.empty() ? std::string(".") : dir;
    text += "/";
    QVR_LOG_TRACE(logger(), "found working dir").addParam("dir", text);
    return text;
}

std::string DeviceUtils::appConfFileName(const std::string& productType)
{
    if (productType == "nodrik" || isApplicationEdition(productType))
        return "nodrik.conf";
    if (productType == "oru")
        return "vorn.conf";
    if (productType == "zv")
        return "zv.conf";
    return "";
}

std::string DeviceUtils::getAppConfPath()
{
    std::string name = appConfFileName(getProductType());
    return name.empty() ? std::string() : getConfigPath(name);
}

bool DeviceUtils::readAppConf(std::map<std::string, std::string>& values, char separator)
{
    std::string path = getAppConfPath();
    return !path.empty() && readKeyValueFile(path, values, separator);
}

std::string DeviceUtils::getAppConfValue(const std::string& key)
{
    std::string path = getAppConfPath();
    return path.empty() ? std::string() : getKeyValue(path, key);
}

bool DeviceUtils::setAppConfValue(const std::string& key, const std::string& value)
{
    std::string path = getAppConfPath();
    return !path.empty() && setKeyValue(path, key, value);
}

std::string appliancePath(const std::string& path)
{
    const char* root = std::getenv("QVR_APPLIANCE_ROOT");
    return (root != nullptr ? std::string(root) : std::string()) + path;
}
