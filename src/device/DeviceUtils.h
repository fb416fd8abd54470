#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include <openssl/x509.h>

class JsonArray;
class JsonHash;
class NetInterface;

// Where the daemon finds its files, what product it is and who it is. Every
// operation is static and the state is process-wide; the implementation is
// split by concern over the DeviceUtils*.cpp files.
class DeviceUtils {
public:
    virtual ~DeviceUtils() = default;

    // Directory kinds; the numbers are passed as plain integers by the C bridge.
    enum PathKind { CONFIG_PATH = 0, STATE_PATH = 1, RUN_PATH = 2, HIP_PATH = 3 };

    // ---- Directories and the application configuration file ----

    // The directory of the kind followed directly by the name (no separator
    // is inserted). Each directory is fixed on first use for the process.
    static std::string getPath(int kind, const std::string& name);
    static std::string getConfigPath(const std::string& name);
    static std::string getStatePath(const std::string& name);
    static std::string getRunPath(const std::string& name);
    static std::string getHipPath(const std::string& name);
    static void resolvePaths();
    static bool pathsResolved();
    static std::string determineWorkingDir();

    // File name of the application configuration file for a product type
    // ("" when that type has none).
    static std::string appConfFileName(const std::string& productType);
    static std::string getAppConfPath();
    static bool readAppConf(std::map<std::string, std::string>& values, char separator);
    static std::string getAppConfValue(const std::string& key);
    static bool setAppConfValue(const std::string& key, const std::string& value);

    // ---- Small file utilities ----

    static bool readFile(const std::string& path, std::string& text);
    static bool readLines(const std::string& path, std::vector<std::string>& lines);
    static bool readFileBytes(const std::string& path, std::vector<uint8_t>& bytes);
    static bool readStreamLines(std::istream& in, std::vector<std::string>& lines);
    static int countLines(const std::string& path);
    static int createReaderFifo(const std::string& path);
    static bool platformConfigExists();
    static bool diagDirExists();
    static bool isOpenWrt();
    static bool factoryResetRequested();
    static std::string getMapHost();
    static bool isMapConnected();
    static bool readLink(const std::string& path, std::string& target);

    // ---- Product definition ----

    static bool readProductDefinition();
    static const std::string& getProductName();
    static const std::string& getProductType();
    static const std::string& getProductModel();
    static const std::string& getDisplayProductModel();
    static const std::string& getPlatform();
    static const std::string& getPen();

    // ---- Capabilities ----

    static void loadCapabilities();
    static bool hasCapability(const std::string& name);
    static bool hasCapabilityContaining(const std::string& text);
    static bool addCapability(const std::string& name);
    static bool removeCapability(const std::string& name);
    static bool removeCapabilitiesWithPrefix(const std::string& prefix);
    static void capabilitiesChanged();
    // New array owned by the caller.
    static std::unique_ptr<JsonArray> getCapabilitiesJson();

    // ---- Hotfixes, firmware and device description ----

    static std::set<std::string> loadHotfixList();
    static std::unique_ptr<JsonArray> getHotfixListJson();
    static std::string getFirmwareInstallDate();
    static std::string getFirmwareRev();
    static std::string getVersion();
    static std::string getSerialNumber();
    static bool hipBridgeAvailable();
    static void getHipOptions(JsonHash& object);
    static bool getCloudAttributes(std::string& json);

    // ---- Device identity and certificates ----

    static const std::string& getDeviceID();
    static const std::string& getBHI_UID();
    static void reloadIdentity();
    static std::string getPrivateKeyPath();
    static std::string getPrivateKeyFileName();
    static std::string getCertificatePath();
    static std::string getCaCertDir();
    // The caller releases the certificate with X509_free.
    static X509* loadCertificateFile(const std::string& path);
    static std::string getCommonName(const std::string& subject);
    static bool isLegacyCertificate(const X509* certificate);
    static bool deviceCertificateIsLegacy();
    static bool verifyDeviceId();
    static std::string getLocalLsi();
    static void setLocalLsi(const std::string& lsi);
    static const std::string& getLsiPrefixSetting();
    static const char* getKeyPassphrase();
    static void setKeyPassphrase(const std::string& passphrase);
    static bool keyTreatmentIsPassword();

    // ---- Address and version helpers (IPv4 dotted quads unless stated) ----

    static std::string prefixToNetmask(int length);
    static int netmaskToPrefix(const std::string& netmask);
    static void splitCidr(const std::string& cidr, std::string& address, std::string& netmask);
    static std::string getNetworkAddress(const std::string& address, const std::string& netmask);
    static std::string getBroadcastAddress(const std::string& address, const std::string& netmask);
    static std::string getLSIPrefix(const std::string& address);
    static bool addressMatches(const std::string& address, const std::string& cidr);
    static bool networkMatches(const std::string& target, const std::string& network);
    static bool isIpAddress(const std::string& text);
    static bool versionAtLeast(const std::string& version, const std::string& minimum);
    static bool firmwareVersionAtLeast(const std::string& minimum);
    static int compareVersions(const std::string& a, const std::string& b);
    static std::string bytesToHex(const uint8_t* bytes, size_t count);
    static int hexToBytes(const char* text, uint8_t* output, int maximum);

    // ---- Shell commands and daemon restart ----

    // Through the shell: the command text must be the caller's own, never
    // built from outside data. True when the shell exited with status 0;
    // `status` gets 0, the exit code, 128 + the signal that ended the shell,
    // or -1 when no shell could run.
    static bool runCmd(const std::string& command, int& status, bool verbose);
    static bool runCmd(const std::string& command, bool verbose);
    // Appends the command's standard output and trims the whole text; false
    // only when the command could not be started.
    static bool runCmdOutput(const std::string& command, std::string& output, bool verbose);
    // Without a shell: the words of the command (split at blanks, at most 33)
    // are the program path and its arguments. The child's process id, or -1.
    static pid_t execCmd(const std::string& command, bool wait);
    static void runNetworkDefaults();
    // Stops the daemon named in "/var/run/hip.pid"; the init system starts it again.
    static void restartHip();
    // restartHip's stop of the daemon named in a pid file; `waitASecond` runs
    // between the checks for the file's removal.
    static void stopHipFromPidFile(const std::string& pidFile, const std::function<void()>& waitASecond);

    // ---- Interface records ----

    // Appends the host's interfaces. With ipv4Only, one record per IPv4
    // address; otherwise one per interface (hardware address, index, and its
    // last IPv4 address). The list is left as it was when the host's address
    // list cannot be read.
    static void getInterfaces(std::vector<NetInterface>& list, bool ipv4Only);

    // Makes the foundation's host services (HostServices.h) use this layer.
    static void installHostServices();
};

// Plain operating-system helpers of the device layer.
// Ends the process (status 0) so that the init system starts it again.
[[noreturn]] void restartDaemon();
// For the thread monitor: restartDaemon.
[[noreturn]] void restartStuckProcess();
int closeFd(int fd);
int getLastError();
