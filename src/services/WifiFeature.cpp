/*
 * Drives the wireless installation script and the site survey. configureWifi normalises the
 * encryption, checks SSID, encryption and key, builds an argument vector, logs it with the key
 * masked, runs the script found on PATH through the report environment and, on a non-zero status,
 * logs the script's error file. clearWifi runs the same script with "clear". wifiScanAsync posts a
 * "wifi_scan" job whose siteSurvey turns the scanned access points into a JSON object and
 * publishes it on "oru_publish".
 */
#include "services/WifiFeature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"
#include "features/JobQueue.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

WifiFeaturePluggableImpl instance;

constexpr size_t kMaxSsidBytes = 32;
constexpr size_t kMaxKeyBytes = 128;

// The script's error text, trusted only from a regular file of root's that
// is no link; at most its first kMaxErrorBytes.
bool readErrorFile(const std::string& path, std::string& text)
{
    // O_NOFOLLOW refuses a link as the last path part and O_NONBLOCK keeps the open from waiting
    // on a FIFO; fstat on the open descriptor then checks the file it actually got.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) {
        close(fd);
        return false;
    }
    std::string buffer(WifiFeaturePluggableImpl::kMaxErrorBytes, '\0');
    size_t length = 0;
    // Reads until the cap, end of file (0) or an error (negative); what was read before an error
    // is kept.
    while (length < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + length, buffer.size() - length);
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    buffer.resize(length);
    text = buffer;
    return true;
}

// The command as the log shows it: each argument quoted, the key hidden.
std::string loggedCommand(const std::vector<std::string>& argv, bool withKey)
{
    // argv[0] is shown bare; index 3 is where configureWifi puts the key, so with {script, ssid,
    // "psk2", key} the line ends in "***".
    std::string line = argv[0];
    for (size_t i = 1; i < argv.size(); ++i)
        line += " \"" + (withKey && i == 3 ? std::string("***") : argv[i]) + "\"";
    return line;
}

int runScript(const std::vector<std::string>& argv)
{
    // A script missing from PATH yields -1, which configureWifi logs as a launch failure.
    const std::string program = findProgram(WifiFeaturePluggableImpl::kScript);
    if (program.empty())
        return -1;
    return reportEnvironment().run(program, argv, nullptr, {});
}

} // namespace

WifiFeaturePluggableImpl& wifiFeature()
{
    return instance;
}

std::string normaliseEncryption(const std::string& encryption)
{
    std::string name;
    toLower(name, encryption);
    // For example "WPA-PSK" is lowered to "wpa-psk" and becomes "psk2"; other names such as
    // "EAP-TLS" leave as "eap-tls".
    if (name == "psk" || name == "wpa-psk" || name == "psk2" || name == "wpa2-psk")
        return "psk2";
    if (name == "open")
        return "none";
    return name;
}

bool isValidSsid(const std::string& ssid)
{
    if (ssid.empty() || ssid.size() > kMaxSsidBytes)
        return false;
    // Bytes from 0x80 up pass, so UTF-8 names are accepted; the 32-byte limit counts bytes, not
    // characters.
    return std::none_of(ssid.begin(), ssid.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool isValidWifiKey(const std::string& key)
{
    if (key.size() > kMaxKeyBytes)
        return false;
    // An empty key passes here; configureWifi decides whether the encryption needs one.
    return std::all_of(key.begin(), key.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

void WifiFeaturePluggableImpl::configureWifi(const std::string& ssid, const std::string& encryption,
                                             const std::string& key)
{
    const std::string normalised = normaliseEncryption(encryption);
    if (ssid.empty() || normalised.empty()) {
        QVR_LOG_ERROR(logger(), "ssid and encryption must be defined");
        return;
    }
    // Only "none" and "eap-tls" may go without a key.
    if (normalised != "none" && normalised != "eap-tls" && key.empty()) {
        QVR_LOG_ERROR(logger(), "key must be defined if encryption != none or eap-tls");
        return;
    }
    if (!isValidSsid(ssid)) {
        QVR_LOG_ERROR(logger(), "ssid refused: 1 to 32 bytes without control characters");
        return;
    }
    // The encryption also becomes a script argument, so it gets the SSID's rule: 1 to 32 bytes, no
    // control characters.
    if (!isValidSsid(normalised)) {
        QVR_LOG_ERROR(logger(), "encryption refused").addParam("encryption", normalised);
        return;
    }
    if (!isValidWifiKey(key)) {
        QVR_LOG_ERROR(logger(), "key refused: printable characters only");
        return;
    }
    // Without a key the script gets two arguments after its name, so argv[3] exists only when a
    // key does.
    std::vector<std::string> argv {kScript, ssid, normalised};
    if (!key.empty())
        argv.push_back(key);
    QVR_LOG_DEBUG(logger(), "executing shell command").addParam("cmd", loggedCommand(argv, !key.empty()));
    const int status = runScript(argv);
    // Negative means the script could not be started, zero success; any other status sends the
    // code to the error file.
    if (status < 0) {
        QVR_LOG_ERROR(logger(), "failed to launch wireless interface configuration script");
        return;
    }
    if (status == 0)
        return;
    std::string error;
    // The error text is logged only when readErrorFile accepts the file under the appliance root.
    if (readErrorFile(appliancePath(kErrorFile), error))
        QVR_LOG_DEBUG(logger(), "wireless configuration failed").addParam("err", error);
    else
        QVR_LOG_ERROR(logger(), "wireless configuration failed (error unknown) ");
}

void WifiFeaturePluggableImpl::clearWifi()
{
    const std::vector<std::string> argv {kScript, "clear"};
    QVR_LOG_DEBUG(logger(), "executing shell command").addParam("cmd", loggedCommand(argv, false));
    const int status = runScript(argv);
    if (status != 0)
        QVR_LOG_ERROR(logger(), "wireless configuration could not be cleared").addLong("status", status);
}

void WifiFeaturePluggableImpl::wifiScanAsync(const std::string& interfaceName)
{
    if (interfaceName.empty()) {
        QVR_LOG_ERROR(logger(), "Netlink::wifiScanAsync() - no wifi interface found");
        return;
    }
    // interfaceName is captured by value because the job runs later, on the job queue.
    JobQueue::getInstance().postJob(
        new AsyncJob([interfaceName](AsyncJob*) { siteSurvey(interfaceName); }, "wifi_scan"));
}

void WifiFeaturePluggableImpl::siteSurvey(const std::string& interfaceName)
{
    const ReportEnvironment environment = reportEnvironment();
    WirelessAPMap aps;
    std::string scan;
    if (environment.scanAccessPoints(aps, interfaceName)) {
        // The access points text is closed with "]" here and, after the optional "info" member,
        // with "}"; the parse below checks that the whole text forms one object.
        scan = Netlink::accessPointsToJson(aps) + "]";
        WirelessAccessPoint associated;
        WirelessClientInfo station;
        // Station details are added only when an associated access point is found and the station
        // read succeeds.
        if (Netlink::findAssociatedAP(aps, associated) && environment.readStation(aps, station, interfaceName)) {
            std::ostringstream info;
            station.toJson(info);
            scan += ",\"info\":" + info.str();
        }
        scan += "}";
    } else {
        std::string stamp;
        // A failed scan still publishes, with just a timestamp object as the scan.
        formatTimestamp(stamp, currentTimeMicros(), true, ' ');
        scan = "{\"timestamp\":\"" + stamp + "\"}";
    }
    const std::string text = "{\"wireless_site_survey\":{\"scan\":" + scan + "}}";
    auto survey = std::make_unique<JsonHash>();
    // Malformed text is logged and nothing is published.
    if (!JsonUtil::parseInto(text, *survey)) {
        QVR_LOG_ERROR(logger(), "site survey is no JSON object");
        return;
    }
    // release() hands the parsed object to publish.
    environment.publish("oru_publish", survey.release());
}
