#pragma once

#include <chrono>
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

#include <curl/curl.h>
#include <openssl/x509.h>

class JsonArray;
class JsonHash;
class NetInterface;
struct ProductDefinition;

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
    // Forgets the resolved paths, for test programs that resolve them anew in
    // one process; the daemon resolves them once.
    static void forgetPaths();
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
    // The text of a symbolic link; false, with the target unchanged, when the
    // path is no link.
    static bool readLink(const std::string& path, std::string& target);

    // ---- Product definition ----

    static bool readProductDefinition();
    static const std::string& getProductName();
    static const std::string& getProductType();
    static const std::string& getProductModel();
    static const std::string& getDisplayProductModel();
    static const std::string& getPlatform();
    static const std::string& getPen();
    // For tests: the product definition and serial number stand until
    // restoreProductDefinition brings back the built-in definition. Set only
    // while no other thread reads them.
    static void installProductDefinition(const ProductDefinition& product, const std::string& serialNumber);
    static void restoreProductDefinition();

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
    // Replaces the cached device id and its BHI UID (the file is the caller's).
    static void setDeviceIdentity(const std::string& deviceId);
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
    // The LSI a HIT (IPv6 text) gives: the first octet of the LSI prefix
    // setting and the HIT's last three bytes; empty for a text that is no HIT.
    static std::string lsiOfHit(const std::string& hit);
    static bool addressMatches(const std::string& address, const std::string& cidr);
    static bool networkMatches(const std::string& target, const std::string& network);
    static bool isIpAddress(const std::string& text);
    static bool versionAtLeast(const std::string& version, const std::string& minimum);
    static bool firmwareVersionAtLeast(const std::string& minimum);
    static int compareVersions(const std::string& a, const std::string& b);
    static std::string bytesToHex(const uint8_t* bytes, size_t count);
    static int hexToBytes(const char* text, uint8_t* output, int maximum);

    // ---- Shell commands and daemon restart ----

    // runCmd, runCmdOutput and execCmd take a command line. They are used only
    // with constant command text written in this code; a caller that passes
    // data (a path, a name, an address) runs the program with runProgram
    // (common/ProcessRunner.h) and its argument vector instead.
    //
    // Through the shell, which with everything it started is killed when it
    // runs past its deadline (kDefaultProgramDeadline unless given). True
    // when the shell exited with status 0 in time; `status` gets 0, the exit
    // code, 128 + the signal that ended the shell (SIGKILL at the deadline),
    // or -1 when no shell could run.
    static bool runCmd(const std::string& command, int& status, bool verbose);
    static bool runCmd(const std::string& command, int& status, bool verbose, std::chrono::milliseconds deadline);
    static bool runCmd(const std::string& command, bool verbose);
    // Through the shell, under the same deadline. Appends the command's
    // standard output and trims the whole text; false when the command could
    // not be started or was stopped at its deadline (the output untouched).
    static bool runCmdOutput(const std::string& command, std::string& output, bool verbose);
    // Without a shell, but the words of the line (split at blanks, at most
    // 33) are the program path and its arguments, so a word cannot hold a
    // blank. The child's process id, or -1.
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

    // ---- HTTPS requests to the management server ----

    // A multipart form, released with libcurl's curl_mime_free.
    using CurlForm = std::shared_ptr<curl_mime>;
    // Builds the form for a handle (a CURL*); an empty holder on failure.
    using CurlFormBuilder = std::function<CurlForm(void* curl)>;

    // "map_uri" of "mapconfig.static" followed by "/api/v" and the API
    // version ("ostrel_api_version", default 1), without the port unless
    // `keepPort`; "" when "map_uri" is empty. Published as "ostrel.url".
    static std::string getManagementServerUrl(bool keepPort);
    // "map_uri" names a host and a port.
    static bool managementServerConfigured();
    // libcurl's global set-up, which is not thread-safe: once per process,
    // before any handle is made.
    static void initCurlGlobal();
    // A handle for a request to `url` that verifies the server against the
    // device CA directory only, host name included, sends "X-QVR-Proxy: 1"
    // and appends the body to `response`; none on failure. The caller
    // releases it with curl_easy_cleanup.
    static CURL* initCurl(const char* url, std::string& response);
    static size_t writeCallback(char* data, size_t size, size_t count, void* response);
    // Posts the form with the device's client identity; true when posted.
    static bool postToCurrentMapServer(const std::string& url, long port, const CurlFormBuilder& builder);
    // A form of one part: the file's contents under `partName`.
    static bool uploadFileToCurrentMapServer(const std::string& url, long port, const std::string& path,
                                             const std::string& partName, const std::string& contentType);

    // ---- Device key pair and certificate request ----

    // Results of the identity operations below.
    enum IdentityResult {
        IDENTITY_OK = 0,
        IDENTITY_NO_DEVICE_ID = 18,
        IDENTITY_REQUEST_NOT_OPENED = 27,
        IDENTITY_CERT_INVALID = 39,
        IDENTITY_NOT_MADE = 54,
        IDENTITY_NOT_WRITTEN = 57,
    };

    // The "entropy" text the management server serves for the length; "".
    // Never logged: it seeds key generation.
    static std::string getEntropy(int length);
    static std::string getEntropyForKey();
    // Makes `id` (or, when empty, 6 characters of server entropy) the device
    // id, upper-cased, with its BHI UID and "device_id" file; the id in use,
    // or "" when none was obtained.
    static std::string generateUniqueID(const std::string& id);
    // A new RSA key ("rsa_key_len" bits, default 2048, exponent 65537) after
    // mixing server entropy into OpenSSL's generator; none without entropy.
    // The caller frees it with EVP_PKEY_free.
    static EVP_PKEY* generateKey();
    // A request signed by the key for the subject C=US, O=Velmora, OU=Nodrik,
    // CN=<BHI UID>; none on failure. The caller frees it with X509_REQ_free.
    static X509_REQ* generateX509_Request(EVP_PKEY* key);
    // 0, IDENTITY_REQUEST_NOT_OPENED or IDENTITY_NOT_WRITTEN.
    static int saveX509_Request(X509_REQ* request, const std::string& path);
    // The key file of the identity, encrypted under the pass phrase (the key
    // pass phrase when null); 0 or IDENTITY_NOT_WRITTEN.
    static int writePrivateKey(EVP_PKEY* key, const char* passphrase);
    // 0 when the certificate verifies against the device CA directory alone,
    // else IDENTITY_CERT_INVALID.
    static int validateCertFile(const std::string& path);
    static int validateDeviceCertificate();
    // Device id, key pair, key file (unless the engine holds keys) and
    // "x509request.pem"; the key goes to *key, owned by the caller.
    static int generateKeysAndCsr(const char* id, EVP_PKEY** key);
    // Seconds before retry `attempt` (from 1): doubling from 5, never more than
    // `maximum` (0: "max_retry_interval", default 300).
    static int getRetryInterval(int attempt, int maximum);

    // Makes the foundation's host services (HostServices.h) use this layer.
    static void installHostServices();

    // ---- Restarts asked for by the configuration plug-in ----

    // The process-ending restartDaemon below, through the class so that one
    // hook stands in for both restarts.
    static void restartDaemon();
    // While a hook is set, restartHip and DeviceUtils::restartDaemon only call
    // it, with "hip" or "daemon"; tests record restarts this way. Empty: none.
    using RestartHook = std::function<void(const std::string& what)>;
    static void setRestartHook(RestartHook hook);
    // True when a hook took the restart.
    static bool restartHooked(const std::string& what);
};

// The fixed appliance path joined to $QVR_APPLIANCE_ROOT (empty by default):
// tests put the appliance's hardware and files under a folder of their own.
std::string appliancePath(const std::string& path);

// Plain operating-system helpers of the device layer.
// Ends the process (status 0) so that the init system starts it again.
[[noreturn]] void restartDaemon();
// For the thread monitor: restartDaemon.
[[noreturn]] void restartStuckProcess();
int closeFd(int fd);
int getLastError();
