// A new device identity: the device id, an RSA key pair seeded with server
// entropy, the key file and the certificate request for the server to sign;
// and the check of a certificate against the device CA directory.
#include "device/DeviceUtils.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "device/PrivateKeyFile.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Lets a unique_ptr call curl_easy_cleanup, so the handle is freed on every return path.
struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

int appConfInt(const char* key, int defaultValue)
{
    std::string path = DeviceUtils::getAppConfPath();
    // Without an app conf path, the default is returned without any file lookup.
    return path.empty() ? defaultValue : getKeyValueInt(path, key, defaultValue);
}

std::string entropyUrl(bool keepPort, int length)
{
    return DeviceUtils::getManagementServerUrl(keepPort) + "/entropy/" + std::to_string(length);
}

// One GET into `response`; the handle is released before returning.
CURLcode fetch(const std::string& url, std::string& response)
{
    response.clear();
    CurlHandle curl(DeviceUtils::initCurl(url.c_str(), response));
    // A null handle from initCurl is reported as CURLE_FAILED_INIT, and no request is made.
    return curl ? curl_easy_perform(curl.get()) : CURLE_FAILED_INIT;
}

// The server's entropy must not outlive its use in memory either.
void wipe(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

} // namespace

std::string DeviceUtils::getEntropy(int length)
{
    std::string url = entropyUrl(true, length);
    std::string response;
    CURLcode code = fetch(url, response);
    // A transfer error triggers a second try at the server URL with keepPort false. Init failure
    // does not, since a new handle would most likely fail the same way.
    if (code != CURLE_OK && code != CURLE_FAILED_INIT) {
        QVR_LOG_ERROR(logger(), "GetEntropy(): Curl failed with error")
            .addParam("err", curl_easy_strerror(code))
            .addParam("URL", url);
        url = entropyUrl(false, length);
        code = fetch(url, response);
    }
    std::string entropy;
    // Entropy is taken only from a successful, non-empty JSON body. A parse failure or a missing
    // "entropy" field returns an empty string.
    if (code == CURLE_OK && !response.empty()) {
        JsonHash body;
        if (JsonUtil::parseInto(response, body))
            entropy = body.getString("entropy");
    }
    // The raw body holds the same entropy, so it is cleansed whether or not parsing succeeded.
    wipe(response);
    if (code != CURLE_OK) {
        QVR_LOG_ERROR(logger(), "GetEntropy(): Curl failed ")
            .addParam("err", curl_easy_strerror(code))
            .addParam("URL", url);
    } else {
        // The text itself seeds keys: only its size is logged.
        QVR_LOG_INFO(logger(), "Entropy").addLong("length", length).addLong("size", long(entropy.size()));
    }
    return entropy;
}

std::string DeviceUtils::getEntropyForKey()
{
    // The length comes from entropy_len in the app conf, or 128 when it is absent.
    return getEntropy(appConfInt("entropy_len", 128));
}

std::string DeviceUtils::generateUniqueID(const std::string& id)
{
    bool fromServer = id.empty();
    // An empty id asks the server for a 6-character value; a non-empty id is used as given.
    std::string deviceId = fromServer ? getEntropy(6) : id;
    // The identity is cleared first, so if no id is obtained the process holds no stale id.
    setDeviceIdentity("");
    if (deviceId.empty())
        return deviceId;
    toUpperInPlace(deviceId);
    // The id also protects the key files, so its value is not logged.
    QVR_LOG_INFO(logger(), "generateUniqueID").addParam("source", fromServer ? "server" : "given");
    setDeviceIdentity(deviceId);
    // A failed write of the device_id file is only logged. The id stays set in memory and is still
    // returned.
    if (!FileUtils::writeTextFile(getConfigPath("device_id"), deviceId, true).isOk()) {
        QVR_LOG_INFO(logger(), "generateUniqueID() Unable to write device ID file.");
    }
    return deviceId;
}

EVP_PKEY* DeviceUtils::generateKey()
{
    QVR_LOG_INFO(logger(), "Generate key pair");
    std::string entropy = getEntropyForKey();
    // Without server entropy no key is generated; the caller gets nullptr.
    if (entropy.empty())
        return nullptr;
    // The PRNG is seeded before the key is generated, and the seed copy is wiped right after.
    RAND_seed(entropy.data(), int(entropy.size()));
    wipe(entropy);
    int result = 0;
    // The RSA length comes from rsa_key_len in the app conf, or 2048 by default. The caller owns
    // the returned key.
    EVP_PKEY* key = qvr_rsa_generate(appConfInt("rsa_key_len", 2048), &result);
    if (key == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to generate keypair").addLong("err", result);
    }
    return key;
}

X509_REQ* DeviceUtils::generateX509_Request(EVP_PKEY* key)
{
    QVR_LOG_INFO(logger(), "Generate X509 Request");
    X509_REQ* request = X509_REQ_new();
    // A device id, a product type and a key are all required. X509_REQ_free is called before the
    // null check inside the condition completes, and it accepts a null request.
    if (request == nullptr || getDeviceID().empty() || getProductType().empty() || key == nullptr) {
        X509_REQ_free(request);
        return nullptr;
    }
    // Version 1, as the server has always been sent.
    X509_REQ_set_version(request, 1);
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    // The CN text is held in a local string because the entries array stores only its c_str()
    // pointer.
    const std::string commonName = getBHI_UID();
    const std::pair<const char*, const char*> entries[] = {
        {"C", "US"}, {"O", "Velmora"}, {"OU", "Nodrik"}, {"CN", commonName.c_str()}};
    for (const auto& [field, value] : entries) {
        if (!X509_NAME_add_entry_by_txt(subject, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                        -1, 0)) {
            X509_REQ_free(request);
            return nullptr;
        }
    }
    std::string hash;
    toLower(hash, getAppConfValue("x509_hash_func"));
    // Only "sha512", in any case, selects SHA-512. Any other value, or none, signs with SHA-256.
    const EVP_MD* digest = hash == "sha512" ? EVP_sha512() : EVP_sha256();
    // The public key is set first, then the request is signed with the private half of the same
    // key pair.
    if (!X509_REQ_set_pubkey(request, key) || X509_REQ_sign(request, key, digest) <= 0) {
        X509_REQ_free(request);
        return nullptr;
    }
    QVR_LOG_INFO(logger(), "X509 request generated");
    return request;
}

int DeviceUtils::saveX509_Request(X509_REQ* request, const std::string& path)
{
    BIO* file = BIO_new_file(path.c_str(), "wb");
    if (file == nullptr)
        return IDENTITY_REQUEST_NOT_OPENED;
    // A null request fails the write but still leaves the file created or truncated.
    bool written = request != nullptr && PEM_write_bio_X509_REQ(file, request) == 1;
    // The BIO_free result is folded in, so a failed close also counts as not written.
    written = BIO_free(file) == 1 && written;
    if (!written)
        return IDENTITY_NOT_WRITTEN;
    QVR_LOG_INFO(logger(), "x509 Request pem written");
    return IDENTITY_OK;
}

int DeviceUtils::writePrivateKey(EVP_PKEY* key, const char* passphrase)
{
    std::string path = getPrivateKeyPath();
    // A null passphrase falls back to getKeyPassphrase. Any result other than the two failures
    // counted here returns IDENTITY_OK.
    PrivateKeyFileResult result = writePrivateKeyFile(path, key, PrivateKeyFormat::Pkcs8,
                                                      passphrase != nullptr ? passphrase : getKeyPassphrase());
    if (result == PrivateKeyFileResult::OpenFailed) {
        QVR_LOG_ERROR(logger(), "Could not open private key file.");
        return IDENTITY_NOT_WRITTEN;
    }
    if (result == PrivateKeyFileResult::WriteFailed) {
        QVR_LOG_ERROR(logger(), "Unable to write private key to file.");
        return IDENTITY_NOT_WRITTEN;
    }
    return IDENTITY_OK;
}

int DeviceUtils::validateCertFile(const std::string& path)
{
    std::string caDir = getCaCertDir();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    bool valid = false;
    // The device CA directory alone: OpenSSL's default directory would let
    // any public CA vouch for a device certificate.
    X509_STORE* store = X509_STORE_new();
    X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, caDir.c_str(), X509_FILETYPE_PEM) == 1) {
        X509* certificate = loadCertificateFile(path);
        // A certificate that fails to load leaves the context null. Both free calls below accept
        // null, and the result stays invalid.
        X509_STORE_CTX* context = certificate ? X509_STORE_CTX_new() : nullptr;
        if (context != nullptr && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1)
            valid = X509_verify_cert(context) > 0;
        X509_STORE_CTX_free(context);
        X509_free(certificate);
    }
    X509_STORE_free(store);
    // The path is logged whether verification passed or failed.
    QVR_LOG_INFO(logger(), "verifying certificate").addParam("path", path);
    return valid ? IDENTITY_OK : IDENTITY_CERT_INVALID;
}

int DeviceUtils::validateDeviceCertificate()
{
    return validateCertFile(getCertificatePath());
}

int DeviceUtils::generateKeysAndCsr(const char* id, EVP_PKEY** key)
{
    if (key == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to generate key pair into null struct.");
        return IDENTITY_NOT_MADE;
    }
    *key = nullptr;
    if (generateUniqueID(id != nullptr ? id : "").empty())
        return IDENTITY_NO_DEVICE_ID;
    EVP_PKEY* pair = generateKey();
    if (pair == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to generate key pair.");
        return IDENTITY_NOT_MADE;
    }
    // When qvr_engine_enabled() is true, the key is not written to a file here.
    if (!qvr_engine_enabled() && writePrivateKey(pair, getKeyPassphrase()) != IDENTITY_OK) {
        EVP_PKEY_free(pair);
        QVR_LOG_ERROR(logger(), "Unable to write private key to file.");
        return IDENTITY_NOT_MADE;
    }
    X509_REQ* request = generateX509_Request(pair);
    if (request == nullptr) {
        EVP_PKEY_free(pair);
        QVR_LOG_ERROR(logger(), "Unable to generate X509 CSR Request.");
        return IDENTITY_NOT_MADE;
    }
    // The request is freed once it is saved, whatever the outcome. On success only the key pair
    // passes to the caller through *key.
    int saved = saveX509_Request(request, getConfigPath("x509request.pem"));
    X509_REQ_free(request);
    if (saved != IDENTITY_OK) {
        EVP_PKEY_free(pair);
        QVR_LOG_ERROR(logger(), "Unable to persist CSR.");
        return saved;
    }
    *key = pair;
    return IDENTITY_OK;
}

int DeviceUtils::getRetryInterval(int attempt, int maximum)
{
    // A maximum of 0 means use max_retry_interval from the app conf, with 300 as the default. A
    // cap of 0 or less gives 0.
    int cap = maximum != 0 ? maximum : appConfInt("max_retry_interval", 300);
    if (cap <= 0)
        return 0;
    // 5, 10, 20, ... seconds; the shift stops long before it could overflow.
    long interval = 5L << std::clamp(attempt - 1, 0, 20);
    // Attempt 1 gives 5, attempt 3 gives 20. Attempt 0 or less is clamped to 5. With cap 300,
    // attempt 7 gives 320, which is cut to 300.
    return int(std::min<long>(interval, cap));
}
