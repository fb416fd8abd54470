/*
 * Carries out the customer PKI requests: it makes a customer key in the device keystore and a
 * certificate request through openssl, publishes the request, installs the signed certificate
 * after checking it, and installs or removes the customer trust chain and identity files. Outside
 * effects go through applianceEnvironment(), fetched per request, so tests can replace publishing,
 * reconnecting, sleeping and program runs. The request file is state shared between calls:
 * createCSR writes it, connected() republishes it while it exists, and installCert and
 * clearCustomerCertificate delete it. Trust chains are staged in a fresh temporary directory and
 * copied over the store only when their content differs.
 */
#include "services/CustomerPkiFeature.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "device/Keystore.h"
#include "services/ApplianceEnvironment.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

// The single feature object that customerPkiFeature() hands out.
CustomerPkiFeaturePluggableImpl instance;

// Names under the device configuration directory; the key name also serves as the keystore's key
// id in createCSR and certificateFits.
const char* const kKeyName = "customer.key";
const char* const kRequestName = "customer.req";
const char* const kCertificateName = "customer.pem";
const char* const kCaDirName = "customer-certs";
const char* const kChainName = "Customer-CA-Chain.pem";

std::string configFile(const char* name)
{
    return DeviceUtils::getConfigPath(name);
}

// Deleters for unique_ptr, so the OpenSSL objects are freed on every early return.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;

// Reads the first PEM certificate in the text; the pointer is empty when the memory BIO or the
// parse fails, and BIO_free accepts the null BIO of that path.
CertificatePtr parseCertificate(const std::string& pem)
{
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    return CertificatePtr(certificate);
}

// The heartbeat of the calling thread is left out while a key is made and
// openssl runs: both may take longer than the promised rate.
class HeartbeatPause {
public:
    // Pauses only when heartbeats are enabled and the thread has a client; the flag records this
    // so the destructor re-registers only what was unregistered.
    HeartbeatPause() : paused_(HbClient::isEnabled() && HbClient::hbc != nullptr)
    {
        if (paused_)
            HbClient::hbc->unregisterClient();
    }
    ~HeartbeatPause()
    {
        // hbc is checked again so a client cleared during the pause is not dereferenced.
        if (paused_ && HbClient::hbc != nullptr)
            HbClient::hbc->registerClient();
    }
    HeartbeatPause(const HeartbeatPause&) = delete;
    HeartbeatPause& operator=(const HeartbeatPause&) = delete;

private:
    bool paused_;
};

// The certificate belongs to the customer key and, when the device has a
// customer CA store, chains to it. Logs why not.
bool certificateFits(const std::string& pem)
{
    CertificatePtr certificate = parseCertificate(pem);
    if (!certificate) {
        QVR_LOG_ERROR(logger(), "customer certificate refused: no PEM certificate");
        return false;
    }
    std::unique_ptr<Keystore> keystore = Keystore::create();
    // The unique_ptr frees the key the keystore returns; a missing keystore or key refuses the
    // certificate the same way a key mismatch does.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(keystore ? keystore->getOpensslEvpPkey(kKeyName) : nullptr);
    if (!key || X509_check_private_key(certificate.get(), key.get()) != 1) {
        QVR_LOG_ERROR(logger(), "customer certificate refused: it does not belong to the customer key");
        return false;
    }
    const std::string caDir = configFile(kCaDirName);
    // Without a customer CA directory, matching the key is enough.
    if (!FileUtils::isDirectory(caDir))
        return true;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    // hash_dir finds issuers by "<subject hash>.0" file names, the layout stageChain writes.
    X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    // Stops at the first failing step; the logged reason is the context's error, or error code 0
    // when no context was made.
    const bool verified = lookup != nullptr && context &&
                          X509_LOOKUP_add_dir(lookup, caDir.c_str(), X509_FILETYPE_PEM) == 1 &&
                          X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) == 1 &&
                          X509_verify_cert(context.get()) == 1;
    if (!verified)
        QVR_LOG_ERROR(logger(), "customer certificate refused: it does not chain to the customer CA certificates")
            .addParam("error", X509_verify_cert_error_string(context ? X509_STORE_CTX_get_error(context.get()) : 0));
    return verified;
}

// The regular files of a directory, in name order, one after the other.
bool directoryContent(const std::string& dir, std::string& content)
{
    DirListing listing(dir);
    if (!listing.isOk())
        return false;
    std::vector<std::string> names;
    // Names are sorted so two directories holding the same files produce the same concatenation
    // whatever the listing order.
    for (int i = 0; i < listing.files.size(); ++i)
        names.push_back(listing.files.at(i));
    std::sort(names.begin(), names.end());
    content.clear();
    for (const std::string& name : names) {
        std::string text;
        // An unreadable file returns false, which installTrustChain counts as changed content and
        // answers with a replacement.
        if (!FileUtils::readFile(text, FileUtils::joinPath(dir, name)).isOk())
            return false;
        content += text;
    }
    return true;
}

// Each certificate as "<subject hash>.0" (a later one of the same hash
// replaces an earlier one) and all of them in the chain file.
bool stageChain(const std::vector<std::string>& certificates, const std::string& staging)
{
    std::string chain;
    for (const std::string& pem : certificates) {
        CertificatePtr certificate = parseCertificate(pem);
        if (!certificate) {
            QVR_LOG_ERROR(logger(), "error while trying to save customer certificates");
            return false;
        }
        char name[32];
        // The subject hash prints as at least eight hex digits plus ".0", well within the 32-byte
        // buffer.
        snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
        // The hash file gets the certificate re-encoded from its parsed form, while the chain file
        // below gets each block's text as given.
        BIO* out = BIO_new(BIO_s_mem());
        const bool written = out != nullptr && PEM_write_bio_X509(out, certificate.get()) == 1;
        char* data = nullptr;
        const long length = written ? BIO_get_mem_data(out, &data) : 0;
        const std::string text = length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
        BIO_free(out);
        if (text.empty() || FileUtils::writeFileAtomic(FileUtils::joinPath(staging, name), text, 0644, false,
                                                       FileUtils::AtomicRefuseLink)
                                .isError()) {
            QVR_LOG_ERROR(logger(), "error while trying to save customer certificates");
            return false;
        }
        chain += pem;
    }
    // An empty certificate list still writes an empty chain file and returns true, so such an
    // input replaces the store with just that file.
    if (FileUtils::writeFileAtomic(FileUtils::joinPath(staging, kChainName), chain, 0644, false,
                                   FileUtils::AtomicRefuseLink)
            .isError()) {
        QVR_LOG_ERROR(logger(), "error while trying to save customer certificates");
        return false;
    }
    return true;
}

// The staged store in place of the installed one.
bool replaceStore(const std::string& staging, const std::string& caDir)
{
    // The installed store is removed first; when a copy fails, the directory holds only the files
    // copied before it.
    FileUtils::removeTree(caDir);
    if (FileUtils::makeDir(caDir, 0750).isError())
        return false;
    DirListing listing(staging);
    for (int i = 0; i < listing.files.size(); ++i) {
        const std::string& name = listing.files.at(i);
        if (FileUtils::copyFile(FileUtils::joinPath(staging, name), FileUtils::joinPath(caDir, name)).isError())
            return false;
    }
    // A listing that failed yields false here even though nothing was copied.
    return listing.isOk();
}

} // namespace

CustomerPkiFeaturePluggableImpl& customerPkiFeature()
{
    return instance;
}

bool isValidCertificateSubject(const std::string& subject)
{
    // "/CN=dev" passes; "CN=dev", an empty string or a 1025-byte subject fail.
    if (subject.empty() || subject[0] != '/' || subject.size() > CustomerPkiFeaturePluggableImpl::kMaxSubjectBytes)
        return false;
    // Bytes below 0x20 and DEL are refused, so a line end or tab cannot reach openssl; bytes above
    // 0x7f, such as UTF-8, pass.
    return std::none_of(subject.begin(), subject.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::vector<std::string> splitCertificateChain(const std::string& text)
{
    std::vector<std::string> certificates;
    std::string current;
    bool open = false;
    size_t start = 0;
    // Walks line by line, each line without its "\n"; text after the last "\n" is never examined.
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        // A new BEGIN restarts the block, so a BEGIN inside an unterminated block drops the lines
        // gathered before it.
        if (line.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
            open = true;
            current.clear();
        }
        if (!open)
            continue;
        current += line + "\n";
        if (line.find("-----END CERTIFICATE-----") != std::string::npos) {
            certificates.push_back(current);
            open = false;
        }
    }
    return certificates;
}

void CustomerPkiFeaturePluggableImpl::createCSR(const std::string& subject)
{
    if (!isValidCertificateSubject(subject)) {
        QVR_LOG_ERROR(logger(), "customer certificate subject refused: it must start with \"/\", hold no control "
                                "character and have at most 1024 bytes");
        return;
    }
    std::unique_ptr<Keystore> keystore = Keystore::create();
    if (!keystore) {
        QVR_LOG_ERROR(logger(), "no keystore available for customer key");
        return;
    }
    const ApplianceEnvironment environment = applianceEnvironment();
    // Held until return, covering key generation, the openssl run and the publish.
    HeartbeatPause pause;
    keystore->generateKey(kKeyName);
    // A request of the key just replaced would be offered again at every
    // connection, for a certificate the new key cannot use.
    const std::string request = configFile(kRequestName);
    FileUtils::removeFile(request);
    // The key path comes from the keystore; a software key is read with the passphrase in the
    // device_id file, an engine key through that engine.
    std::vector<std::string> argv {"openssl", "req", "-new", "-key", keystore->getKeyPath(kKeyName), "-out", request};
    if (keystore->getEngineId().empty())
        argv.insert(argv.end(), {"-passin", "file:" + configFile("device_id")});
    else
        argv.insert(argv.end(), {"-engine", keystore->getEngineId(), "-keyform", "engine"});
    argv.insert(argv.end(), {"-nodes", "-subj", subject});
    // The logged line starts with the full openssl path while argv[0] stays "openssl"; the subject
    // appears in the log.
    std::string line = kOpenssl;
    for (size_t i = 1; i < argv.size(); ++i)
        line += " " + argv[i];
    QVR_LOG_INFO(logger(), "CustomerPkiFeature command").addParam("cmd", line);
    // Run with the argument vector directly, so a subject like "/CN=a b" stays one argument.
    const int status = environment.run(kOpenssl, argv, nullptr, {});
    if (status != 0) {
        QVR_LOG_ERROR(logger(), "error running command").addLong("rc", status).addLong("child_exit", status);
        return;
    }
    std::string csr;
    // A missing file and an empty one are treated alike.
    FileUtils::readFile(csr, request);
    if (csr.empty()) {
        QVR_LOG_ERROR(logger(), "error creating CSR: cannot read file").addParam("name", request);
        return;
    }
    // Its result is ignored: the request file stays, and connected() offers it again at the next
    // connection.
    environment.publishCsr(csr);
}

void CustomerPkiFeaturePluggableImpl::installCert(const std::string& certificate)
{
    if (!certificateFits(certificate))
        return;
    if (FileUtils::writeFileAtomic(configFile(kCertificateName), certificate, 0644, true, FileUtils::AtomicRefuseLink)
            .isError()) {
        QVR_LOG_ERROR(logger(), "error storing customer provided certificate: cannot write /etc/velmora/customer.cert");
        return;
    }
    // With the certificate in place, connected() no longer offers the request.
    FileUtils::removeFile(configFile(kRequestName));
    const ApplianceEnvironment environment = applianceEnvironment();
    // JsonBool true on the device's own channel with the suffix "oru_publish"; the node is handed
    // over to the publish call.
    environment.publish("oru_publish", new JsonBool(true));
    environment.sleepSeconds(2);
    applianceHeartbeat();
    QVR_LOG_INFO(logger(), "received new customer certificates - will restart hip to load new identity");
    // Restart comes before the reconnect here; reConnect(true, false) ends the session without
    // skipping the delay.
    DeviceUtils::restartHip();
    environment.reConnect(true, false);
}

void CustomerPkiFeaturePluggableImpl::clearCustomerCertificate()
{
    const ApplianceEnvironment environment = applianceEnvironment();
    applianceHeartbeat();
    bool removed = false;
    for (const char* name : {kKeyName, kRequestName, kCertificateName}) {
        const std::string path = configFile(name);
        if (!FileUtils::isRegularFile(path))
            continue;
        QVR_LOG_INFO(logger(), "CustomerPkiFeature: removing file").addParam("file", path);
        // removeFile is evaluated first, so every present file is removed; removed is true when
        // any removal succeeded.
        removed = FileUtils::removeFile(path).isOk() || removed;
    }
    std::string wireless;
    // Wireless settings are cleared only when the Wifi feature exists and its configuration names
    // customer.pem, which is removed above.
    if (findFeature(WifiFeatureInterface::featureName()) != nullptr &&
        FileUtils::readFile(wireless, appliancePath(kWirelessConfig)).isOk() &&
        wireless.find("customer.pem") != std::string::npos) {
        QVR_LOG_INFO(logger(), "removing wireless configuration (customer certificate no longer valid)");
        FeatureCall {&WifiFeatureInterface::clearWifi}();
        environment.sleepSeconds(2);
    }
    applianceHeartbeat();
    // With nothing removed, the daemon keeps its current identity: no reconnect and no restart.
    if (!removed)
        return;
    // Unlike installCert, the reconnect is requested before the daemon restart.
    environment.reConnect(true, false);
    QVR_LOG_INFO(logger(), "received request to reset customer certificates - will restart hip to load Corvane "
                           "Networks factory-installed identity");
    DeviceUtils::restartHip();
}

void CustomerPkiFeaturePluggableImpl::installTrustChain(const std::string& path)
{
    std::string text;
    if (!FileUtils::isRegularFile(path) || FileUtils::readFile(text, path).isError()) {
        QVR_LOG_ERROR(logger(), "installTrustChain() - bad input file").addParam("file", path);
        return;
    }
    const std::vector<std::string> certificates = splitCertificateChain(text);
    // A private directory of its own: a fixed name in a shared directory
    // could be a link someone planted.
    std::string pattern = FileUtils::tmpPath("customer-certs-new.XXXXXX");
    // mkdtemp replaces the XXXXXX in place, which is why pattern is a mutable string whose result
    // becomes staging.
    if (mkdtemp(pattern.data()) == nullptr) {
        QVR_LOG_ERROR(logger(), "error while trying to save customer certificates").addErrno();
        return;
    }
    const std::string staging = pattern;
    // An unparsable certificate or a failed write ends staging and leaves the installed store
    // untouched.
    const bool staged = stageChain(certificates, staging);
    applianceHeartbeat();
    if (staged) {
        const std::string caDir = configFile(kCaDirName);
        std::string installed;
        std::string fresh;
        // Equal content skips the replacement; a missing store or a read failure on either side
        // counts as changed.
        if (FileUtils::isDirectory(caDir) && directoryContent(caDir, installed) && directoryContent(staging, fresh) &&
            installed == fresh) {
            QVR_LOG_INFO(logger(), "customer CA-certificates already installed");
        } else {
            QVR_LOG_INFO(logger(), "installing new/changed customer CA-certificates").addParam("path", caDir);
            if (!replaceStore(staging, caDir))
                QVR_LOG_ERROR(logger(), "failed to copy new customer CA-certificates").addErrno();
        }
        applianceHeartbeat();
    }
    // The staging directory is removed on every path once mkdtemp has succeeded.
    FileUtils::removeTree(staging);
}

void CustomerPkiFeaturePluggableImpl::connected()
{
    const std::string request = configFile(kRequestName);
    // Each new connection resends a pending request until installCert or clearCustomerCertificate
    // removes the file.
    if (!FileUtils::isRegularFile(request))
        return;
    std::string csr;
    FileUtils::readFile(csr, request);
    // The read result is not checked, so an unreadable file is published as an empty CSR.
    if (!applianceEnvironment().publishCsr(csr))
        QVR_LOG_WARNING(logger(), "failed to publish CSR metadata");
}
