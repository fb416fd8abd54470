// The plug-in's own identity: the device certificate and private key, or the
// HA key pair, and the CA store.
#include "hipcfg/HipConfigPlugin.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "device/HAConfig.h"
#include "hip/hip_hi.h"
#include "hip/hip_packet.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// Set as the R1 generation counter of both identities built here, the device one and the HA one.
constexpr uint64_t kR1GenerationCounter = 10;
// Longest subject name oneLine keeps; the buffer holds it plus the terminating zero.
constexpr size_t kDnMax = 1023;

// Gives the subject in OpenSSL's one-line form. X509_NAME_oneline writes at most the buffer size,
// terminator included, so longer names are cut to kDnMax characters.
std::string oneLine(X509_NAME* name)
{
    char text[kDnMax + 1] = {};
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

// The certificate as PEM text; false (logged) when it cannot be written.
bool certificatePem(X509* certificate, std::string& pem)
{
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) {
        QVR_LOG_DEBUG(logger(), "Unable to allocate memory for storing cert");
        return false;
    }
    bool written = PEM_write_bio_X509(memory, certificate) == 1;
    if (!written) {
        QVR_LOG_DEBUG(logger(), "Unable to write cert to memory");
    } else {
        // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into pem before
        // BIO_free releases it.
        char* data = nullptr;
        long length = BIO_get_mem_data(memory, &data);
        pem.assign(data, static_cast<size_t>(length));
    }
    BIO_free(memory);
    return written;
}

// Opens the PEM file and reads the first certificate in it. If either step fails, it logs openText
// or readText at the given level and returns null. The caller owns the certificate and must
// X509_free it.
X509* readCertificateFile(const char* path, const BasicLog::LogLevel* level, const char* openText, const char* readText)
{
    BIO* file = BIO_new_file(path, "r");
    if (file == nullptr) {
        QVR_LOG(logger(), level, openText).addParam("file", path);
        return nullptr;
    }
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    if (certificate == nullptr)
        QVR_LOG(logger(), level, readText).addParam("file", path);
    return certificate;
}

// Copies the name and cuts it one byte short of the field so the terminating zero always fits.
// name_len gets the kept length, not the full name's.
void copyName(hi_node* node, const std::string& name)
{
    size_t length = std::min(name.size(), sizeof node->name - 1);
    memcpy(node->name, name.data(), length);
    node->name[length] = '\0';
    node->name_len = static_cast<int>(length);
}

std::string lsiText(const hi_node* node)
{
    char text[LSI_TEXT_SIZE] = {};
    inet_ntop(AF_INET, &node->lsi, text, sizeof text);
    return text;
}

// No pass phrase callback may prompt on a terminal: the daemon has none.
int noPassphrase(char*, int, int, void*)
{
    // Returning -1 makes OpenSSL fail the read of an encrypted key instead of using any pass
    // phrase.
    return -1;
}

// Identities replaced by a newer one (a second load of the configuration):
// the engine may still use them for as long as the process lives, also while
// static objects, this plug-in among them, are destroyed at exit. So the list
// is never destroyed, and what it holds stays reachable.
std::vector<hi_node*>& retiredIdentities()
{
    // Built with new on first use and never deleted, so no static destructor ever runs on it.
    static auto* list = new std::vector<hi_node*>;
    return *list;
}

} // namespace

// The previous identity, if any, is not freed but moved to the retired list. A node handed out
// earlier stays valid after the swap.
void HipConfigPlugin::setHostIdentity(hi_node* identity)
{
    if (_hostIdentity != nullptr)
        retiredIdentities().push_back(_hostIdentity);
    _hostIdentity = identity;
}

// Stores the certificate's PEM text as _localCert and its one-line subject as both _DN and
// _localCertUrl, then returns 0. Any failure returns -1 and leaves those fields as they were. No
// host identity is built here, unlike getHITFromCert.
int HipConfigPlugin::loadCert(const char* path)
{
    X509* certificate =
        readCertificateFile(path, BasicLog::DEBUG, "error opening cert file", "error reading certificate");
    if (certificate == nullptr)
        return -1;
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::string pem;
    int result = -1;
    if (subject == nullptr) {
        QVR_LOG_DEBUG(logger(), "error getting subject name from certificate").addParam("file", path);
    } else {
        QVR_LOG_DEBUG(logger(), "CN from cert file").addParam("CN", subjectCommonName(subject));
        if (certificatePem(certificate, pem)) {
            _localCert = pem;
            _DN = oneLine(subject);
            _localCertUrl = _DN;
            result = 0;
        }
    }
    // The subject name belongs to the certificate, so _DN must be taken before this free.
    X509_free(certificate);
    return result;
}

// Builds the device identity from the certificate. The public key yields HIT, LSI and algorithm in
// a scratch node, the subject yields _DN, and the private key file must hold the matching key.
// _HIT, _LSI, _DN and the installed node are set before the private key is read. The method
// returns 0 only when that key is attached.
int HipConfigPlugin::getHITFromCert(const char* path)
{
    QVR_LOG_DEBUG(logger(), "Reading cert file").addParam("file", path);
    X509* certificate =
        readCertificateFile(path, BasicLog::ERROR, "Error opening cert file", "Error reading certificate");
    if (certificate == nullptr)
        return -1;
    X509_NAME* subject = X509_get_subject_name(certificate);
    EVP_PKEY* publicKey = nullptr;
    hi_node* scratch = new_hi_node();
    std::string pem;
    bool built = false;
    if (subject == nullptr) {
        QVR_LOG_DEBUG(logger(), "Error getting subject name from certificate ").addParam("file", path);
    } else {
        QVR_LOG_DEBUG(logger(), "CN from cert file").addParam("CN", subjectCommonName(subject));
        publicKey = X509_get_pubkey(certificate);
        if (publicKey == nullptr) {
            QVR_LOG_DEBUG(logger(), "Error getting X509 public key from certificate").addParam("file", path);
        } else if (scratch == nullptr || mkHIfromPkey(publicKey, scratch) != 0) {
            QVR_LOG_DEBUG(logger(), "Error getting HIT from public key in certificate ").addParam("file", path);
        } else {
            built = certificatePem(certificate, pem);
        }
    }
    // X509_get_pubkey returned a new reference, released on every path; a null key is ignored by
    // EVP_PKEY_free.
    EVP_PKEY_free(publicKey);
    // Any earlier failure (subject, public key, HIT or PEM text) leaves built false and ends here.
    if (!built) {
        free_hi_node(scratch);
        X509_free(certificate);
        return -1;
    }
    char hitText[HIT_TEXT_SIZE];
    hipcfg_hit_to_str(hitText, scratch->hit);
    QVR_LOG_DEBUG(logger(), "from cert").addParam("HIT", hitText).addParam("LSI", lsiText(scratch));
    _localCert = pem;
    _DN = oneLine(subject);
    QVR_LOG_TRACE(logger(), "setting DN").addParam("DN", _DN);
    _localCertUrl = _DN;
    _HIT = hitText;
    _LSI = lsiText(scratch);
    X509_free(certificate);

    // The own node copies only scratch's public fields. Scratch's key objects go with it at
    // free_hi_node, and the private key is attached afterwards.
    hi_node* own = new_hi_node();
    own->hit = scratch->hit;
    own->lsi = scratch->lsi;
    copyName(own, _DN.substr(0, 254));
    own->algorithm = scratch->algorithm;
    own->size = scratch->size;
    setHostIdentity(own);
    // The algorithm is saved now because scratch is freed before the key is attached.
    int algorithm = scratch->algorithm;

    // openPrivateKey accepts RSA only, so a DSA certificate always ends in -1 here.
    EVP_PKEY* privateKey = openPrivateKey(algorithm, DeviceUtils::getKeyPassphrase());
    // A key of another pair would sign for a HIT that it does not own: no peer
    // could ever complete a base exchange with this device.
    const EVP_PKEY* certified = algorithm == HI_ALG_RSA ? scratch->rsa : scratch->dsa;
    // EVP_PKEY_eq returns 1 only for the same public key; 0 or a negative result (types not
    // comparable) both reject it.
    if (privateKey != nullptr && EVP_PKEY_eq(privateKey, certified) != 1) {
        QVR_LOG_ERROR(logger(), "private key does not match the device certificate")
            .addParam("file", DeviceUtils::getPrivateKeyPath());
        EVP_PKEY_free(privateKey);
        privateKey = nullptr;
    }
    // Freed only after the comparison, because certified points into scratch.
    free_hi_node(scratch);
    if (privateKey == nullptr)
        return -1;
    // The key object now belongs to the installed node.
    if (algorithm == HI_ALG_RSA)
        own->rsa = privateKey;
    else
        own->dsa = privateKey;
    own->r1_gen_counter = kR1GenerationCounter;
    return 0;
}

// Reads the device private key file with the pass phrase. Only an RSA key is returned; a DSA or
// unknown algorithm argument, or a non-RSA key in the file, gives null. The caller owns the
// returned key.
EVP_PKEY* HipConfigPlugin::openPrivateKey(int algorithm, const char* passphrase)
{
    // Cleared first so the error code logged on failure comes from this read.
    ERR_clear_error();
    std::string path = DeviceUtils::getPrivateKeyPath();
    if (algorithm == HI_ALG_DSA) {
        QVR_LOG_ERROR(logger(), "DSA key is not supported!");
        return nullptr;
    }
    if (algorithm != HI_ALG_RSA) {
        QVR_LOG_DEBUG(logger(), "unknown key");
        return nullptr;
    }
    // A missing or empty pass phrase is only logged; the read still runs, with an empty string.
    if (passphrase == nullptr || *passphrase == '\0')
        QVR_LOG_ERROR(logger(), "Unable to get device ID");
    QVR_LOG_TRACE(logger(), "openPrivateKey");
    QVR_LOG_DEBUG(logger(), "Reading private key file").addParam("file", path);
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to open private key file").addParam("path", path).addLong("errno", errno);
        return nullptr;
    }
    // With no callback, OpenSSL takes the last argument as the pass phrase text.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, nullptr, const_cast<char*>(passphrase ? passphrase : ""));
    BIO_free(file);
    // A key of another type is dropped and reported like a failed read.
    if (key != nullptr && EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (key == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to get private key");
        // After a type mismatch OpenSSL raised no error, so the logged code can be 0.
        unsigned long code = ERR_get_error();
        char message[128] = {};
        ERR_error_string_n(code, message, sizeof message);
        QVR_LOG_ERROR(logger(), "ssl error").addLong("err", static_cast<long>(code));
        QVR_LOG_ERROR(logger(), "ssl error message").addParam("error", message);
    }
    return key;
}

// True when the RSA key file opens and parses with this pass phrase. The key is freed at once, so
// only the outcome is kept.
bool HipConfigPlugin::hasPrivateKey(const char* passphrase)
{
    EVP_PKEY* key = openPrivateKey(HI_ALG_RSA, passphrase);
    EVP_PKEY_free(key);
    return key != nullptr;
}

// Makes the HA pair's identity current. The public node supplies HIT, LSI, algorithm and size;
// ha.key supplies the private key, read without a pass phrase. Unlike the device key, DSA is
// accepted. Returns -1 and leaves _HIT, _LSI and the current identity unchanged when the file is
// missing, the algorithm is unknown, or the key does not match.
int HipConfigPlugin::setHAIdentity(const hi_node* haPublic, const HAConfig& haConfig)
{
    std::string path = DeviceUtils::getConfigPath("ha.key");
    QVR_LOG_DEBUG(logger(), "Reading private key file").addParam("file", path);
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to open private key file ").addParam("file", path);
        return -1;
    }
    // Checked after opening, so this path must free the file itself.
    if (haPublic->algorithm != HI_ALG_RSA && haPublic->algorithm != HI_ALG_DSA) {
        BIO_free(file);
        QVR_LOG_ERROR(logger(), "Unknown key");
        return -1;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, noPassphrase, nullptr);
    BIO_free(file);
    int wanted = haPublic->algorithm == HI_ALG_RSA ? EVP_PKEY_RSA : EVP_PKEY_DSA;
    const EVP_PKEY* publicKey = haPublic->algorithm == HI_ALG_RSA ? haPublic->rsa : haPublic->dsa;
    // The private key must be the one of the HA public key: another key would
    // sign for a HIT that it does not own.
    if (key == nullptr || EVP_PKEY_base_id(key) != wanted || EVP_PKEY_eq(key, publicKey) != 1) {
        EVP_PKEY_free(key);
        QVR_LOG_ERROR(logger(), "Unable to read private key in file ").addParam("file", path);
        return -1;
    }
    char hitText[HIT_TEXT_SIZE];
    hipcfg_hit_to_str(hitText, haPublic->hit);
    _HIT = hitText;
    _LSI = lsiText(haPublic);

    // The new node takes ownership of key; nothing else frees it.
    hi_node* own = new_hi_node();
    own->hit = haPublic->hit;
    own->lsi = haPublic->lsi;
    own->algorithm = haPublic->algorithm;
    own->size = haPublic->size;
    copyName(own, haConfig.getHaId().substr(0, 254));
    if (own->algorithm == HI_ALG_RSA)
        own->rsa = key;
    else
        own->dsa = key;
    own->r1_gen_counter = kR1GenerationCounter;
    setHostIdentity(own);
    return 0;
}

// Adds a hashed-directory lookup to _certStore, so CA certificates in the folder are found by
// subject hash during verification. Returns 0 or -1.
int HipConfigPlugin::getCACert(const char* directory)
{
    X509_LOOKUP* lookup = X509_STORE_add_lookup(_certStore, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) {
        QVR_LOG_DEBUG(logger(), "Unable to add lookup to cert store");
        return -1;
    }
    // The lookup accepts any path; a missing folder would only show later as
    // peers that never verify.
    if (!FileUtils::isDirectory(directory) || X509_LOOKUP_add_dir(lookup, directory, X509_FILETYPE_PEM) != 1) {
        QVR_LOG_ERROR(logger(), "Error loading ca cert file").addParam("file", directory);
        return -1;
    }
    // Also adds OpenSSL's default certificate directory; its result does not affect the return
    // value.
    X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    return 0;
}
