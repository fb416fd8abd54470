// The product definition and the facts the device reports about itself.
#include "device/DeviceUtils.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "common/BasicLog.h"
#include "device/ProductDefinition.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

ProductDefinition& definition()
{
    static ProductDefinition product;
    return product;
}

std::mutex& definitionLock()
{
    static std::mutex lock;
    return lock;
}

// The getters hand out references to the process-wide fields, so a field is
// only ever written while it is still empty.
const std::string& field(std::string ProductDefinition::*member)
{
    if ((definition().*member).empty())
        DeviceUtils::readProductDefinition();
    return definition().*member;
}

struct FirmwareFacts {
    std::mutex lock;
    std::string installDate;
    std::string revision;
};

// Set only through the test seam; the daemon has no serial number.
std::string& serialNumber()
{
    static std::string serial;
    return serial;
}

FirmwareFacts& firmware()
{
    static FirmwareFacts facts;
    return facts;
}

std::string envOr(const char* variable, const std::string& fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : fallback;
}

} // namespace

bool DeviceUtils::readProductDefinition()
{
    // A definition file is found through the configuration directory, which
    // in turn asks for the product type: the inner call must not start over.
    static thread_local bool reading = false;
    if (reading)
        return false;
    reading = true;

    ProductDefinition product;
    std::string source;
    bool fromFile = !ProductDefinition::kBuiltIn;
    if (fromFile) {
        source = getConfigPath("product_definition");
        product.readFile(source);
    } else {
        source = "BuiltIn";
        product = ProductDefinition::builtIn();
    }
    bool result = product.finish(source, fromFile);

    {
        std::lock_guard<std::mutex> guard(definitionLock());
        ProductDefinition& current = definition();
        auto fill = [](std::string& target, const std::string& value) {
            if (target.empty())
                target = value;
        };
        fill(current.productName, product.productName);
        fill(current.productType, product.productType);
        fill(current.productModel, product.productModel);
        fill(current.displayProductModel, product.displayProductModel);
        fill(current.platform, product.platform);
        fill(current.pen, product.pen);
    }
    reading = false;
    return result;
}

const std::string& DeviceUtils::getProductName()
{
    return field(&ProductDefinition::productName);
}
const std::string& DeviceUtils::getProductType()
{
    return field(&ProductDefinition::productType);
}
const std::string& DeviceUtils::getProductModel()
{
    return field(&ProductDefinition::productModel);
}
const std::string& DeviceUtils::getDisplayProductModel()
{
    return field(&ProductDefinition::displayProductModel);
}
const std::string& DeviceUtils::getPlatform()
{
    return field(&ProductDefinition::platform);
}
const std::string& DeviceUtils::getPen()
{
    return field(&ProductDefinition::pen);
}

std::set<std::string> DeviceUtils::loadHotfixList()
{
    std::set<std::string> hotfixes;
    std::string path = getConfigPath("qvr_hotfix_list");
    std::vector<std::string> lines;
    if (!FileUtils::isRegularFile(path) || !readLines(path, lines)) {
        QVR_LOG_TRACE(logger(), "no hotfix list file found").addParam("path", path);
        return hotfixes;
    }
    for (std::string& line : lines) {
        trim(line);
        if (!line.empty())
            hotfixes.insert(line);
    }
    return hotfixes;
}

std::unique_ptr<JsonArray> DeviceUtils::getHotfixListJson()
{
    std::set<std::string> hotfixes = loadHotfixList();
    return std::make_unique<JsonArray>(std::vector<std::string>(hotfixes.begin(), hotfixes.end()));
}

std::string DeviceUtils::getFirmwareInstallDate()
{
    FirmwareFacts& facts = firmware();
    std::lock_guard<std::mutex> guard(facts.lock);
    if (!facts.installDate.empty())
        return facts.installDate;

    std::string path = envOr("FIRMWARE_INSTALL_FILE", getConfigPath("firmware_install_record"));
    std::ifstream in(path);
    if (!in.is_open()) {
        // A host of the application edition has no firmware record at all.
        QVR_LOG(logger(), FileUtils::fileExists(path) ? BasicLog::ERROR : BasicLog::INFO,
                "Unable to read firmware install record")
            .addParam("file", path);
        return "";
    }
    std::string line;
    std::getline(in, line);
    size_t equals = line.find('=');
    if (equals != std::string::npos)
        facts.installDate = line.substr(0, equals);
    if (facts.installDate.empty()) {
        QVR_LOG_ERROR(logger(), "no installation date found in firmware install record").addParam("file", path);
    } else {
        QVR_LOG_INFO(logger(), "DeviceUtils: firmware installation date").addParam("date", facts.installDate);
    }
    return facts.installDate;
}

std::string DeviceUtils::getFirmwareRev()
{
    FirmwareFacts& facts = firmware();
    std::lock_guard<std::mutex> guard(facts.lock);
    if (!facts.revision.empty())
        return facts.revision;

    std::string path = envOr("FIRMWARE_REV_FILE", getConfigPath("firmware_revision"));
    std::string text;
    if (FileUtils::isRegularFile(path) && readFile(path, text)) {
        facts.revision = text;
        QVR_LOG_INFO(logger(), "firmware revision: ").addParam("rev", facts.revision);
    } else {
        QVR_LOG(logger(), FileUtils::fileExists(path) ? BasicLog::ERROR : BasicLog::INFO,
                "Unable to read firmware revision file")
            .addParam("filename", path);
    }
    return facts.revision;
}

std::string DeviceUtils::getVersion()
{
    std::string text;
    return readFile(getConfigPath("version"), text) ? text : std::string();
}

std::string DeviceUtils::getSerialNumber()
{
    std::lock_guard<std::mutex> guard(definitionLock());
    return serialNumber();
}

void DeviceUtils::installProductDefinition(const ProductDefinition& product, const std::string& serial)
{
    ProductDefinition finished = product;
    finished.finish("test", false);
    std::lock_guard<std::mutex> guard(definitionLock());
    definition() = finished;
    serialNumber() = serial;
}

void DeviceUtils::restoreProductDefinition()
{
    {
        std::lock_guard<std::mutex> guard(definitionLock());
        definition() = ProductDefinition();
        serialNumber().clear();
    }
    readProductDefinition();
}

bool DeviceUtils::hipBridgeAvailable()
{
    return true;
}

void DeviceUtils::getHipOptions(JsonHash& object)
{
    // A value that does not start with a number (or overflows) counts as unset.
    std::string path = getHipPath("hip.conf");
    auto options = std::make_unique<JsonHash>();
    options->setInt("peer_autoconnect_interval", getKeyValueInt(path, "peer_autoconnect_interval", 60));
    options->setInt("relay_probe_interval", getKeyValueInt(path, "relay_probe_interval", 0));
    object.set("hip_options", options.release());
}

bool DeviceUtils::getCloudAttributes(std::string& json)
{
    std::string path = getConfigPath("cloud_attributes");
    std::map<std::string, std::string> attributes;
    if (!FileUtils::isRegularFile(path) || !readKeyValueFile(path, attributes, '='))
        return false;
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& [key, value] : attributes) {
        if (!first)
            out << ',';
        first = false;
        out << '"';
        JsonUtil::escape(key, out);
        out << "\":\"";
        JsonUtil::escape(value, out);
        out << '"';
    }
    out << '}';
    json = out.str();
    return true;
}
