// Peer certificates: does a peer's certificate, as the management server
// distributed it, carry the claimed HIT and chain up to a trusted CA; and the
// peer's public key for the engine.
#include "hipcfg/HipConfigPlugin.h"

#include <sys/stat.h>

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_hi.h"
#include "hipcfg/HitText.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// Parses the first PEM certificate in the text through a read-only memory BIO over the string's
// bytes. It returns null when the BIO or the parse fails, and the caller owns a returned
// certificate and must X509_free it.
X509* readCertificate(const std::string& pem)
{
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    return certificate;
}

// Called by the library for every certificate of a chain.
int callb(int ok, X509_STORE_CTX* context)
{
    int error = X509_STORE_CTX_get_error(context);
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    char subject[1024] = {};
    if (certificate != nullptr)
        X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    // Returning 1 here keeps the library's verdict of success, while both failure branches below
    // return 0, so no library error is turned into acceptance.
    if (ok == 1) {
        QVR_LOG_DEBUG(logger(), "accepting cert").addParam("x509", subject);
        return 1;
    }
    // Validity-period errors get their own message, and the OpenSSL error queue is cleared so the
    // rejection leaves no stale entry for later calls on this thread.
    if (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED) {
        QVR_LOG_ERROR(logger(), "Rejecting expired cert").addParam("x509", subject);
        ERR_clear_error();
        return 0;
    }
    QVR_LOG_ERROR(logger(), "Error with certificate")
        .addParam("x509", subject)
        .addLong("rc", ok)
        .addLong("error", error)
        .addLong("depth", X509_STORE_CTX_get_error_depth(context));
    return 0;
}

// True only when X509_verify_cert returns 1 for the certificate against the store. No untrusted
// chain is passed, so every issuer up to a root must be found in the store itself. The context is
// freed on each path.
bool verify_certificate(X509_STORE* store, X509* certificate)
{
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (context == nullptr) {
        QVR_LOG_ERROR(logger(), "Error creating a cert store context");
        return false;
    }
    if (X509_STORE_CTX_init(context, store, certificate, nullptr) != 1) {
        QVR_LOG_ERROR(logger(), "Error initializing cert store context");
        X509_STORE_CTX_free(context);
        return false;
    }
    int verified = X509_verify_cert(context);
    X509_STORE_CTX_free(context);
    if (verified != 1) {
        QVR_LOG_ERROR(logger(), "Error verifying signature against cert chain");
        return false;
    }
    return true;
}

// The HIT of a public key; false when no host identity can be made of it.
bool hitOfKey(EVP_PKEY* key, hip_hit& hit)
{
    // The host identity is built in a scratch node only to read its HIT. The node is freed on both
    // outcomes, and hit is left untouched on failure.
    hi_node* scratch = new_hi_node();
    bool made = scratch != nullptr && mkHIfromPkey(key, scratch) == 0;
    if (made)
        hit = scratch->hit;
    free_hi_node(scratch);
    return made;
}

} // namespace

// Modification time of the CA folder, used as a cheap change marker: adding, removing or renaming
// a file in it changes the stamp, while rewriting a file in place need not. A failed stat yields
// the zero stamp.
timespec HipConfigPlugin::caFolderStamp()
{
    struct stat info {};
    if (stat(DeviceUtils::getCaCertDir().c_str(), &info) != 0)
        return timespec {};
    return info.st_mtim;
}

namespace {

bool sameStamp(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Builds a store whose chain checks all go through callb, plus the default system CA locations. It
// returns null if the store cannot be allocated, and the caller owns it.
X509_STORE* HipConfigPlugin::newCertStore()
{
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    X509_STORE_set_verify_cb(store, callb);
    X509_STORE_set_default_paths(store);
    return store;
}

// Rebuilds the CA store when the folder stamp differs from the one of the last successful load.
// The shared-lock check keeps the common unchanged case from blocking readers. The test is
// repeated under the exclusive lock because another thread may have rebuilt the store in between.
void HipConfigPlugin::refreshCaStore()
{
    timespec stamp = caFolderStamp();
    {
        RwLockGuard hold(&hipCfgLock, false);
        if (_certStore == nullptr || sameStamp(stamp, caDirStamp))
            return;
    }
    RwLockGuard hold(&hipCfgLock, true);
    if (_certStore == nullptr || sameStamp(stamp, caDirStamp))
        return;
    // A CA the store has read once stays in it: removing one from the folder
    // only takes effect in a new store.
    X509_STORE* store = newCertStore();
    if (store == nullptr)
        return;
    // The new store is installed before getCACert runs. On failure the previous store is put back
    // and caDirStamp keeps its old value, so the next call tries again.
    X509_STORE* previous = _certStore;
    _certStore = store;
    if (getCACert(DeviceUtils::getCaCertDir().c_str()) != 0) {
        X509_STORE_free(store);
        _certStore = previous;
        return;
    }
    X509_STORE_free(previous);
    caDirStamp = stamp;
    // Cached HIT results were decided against the old CAs, so each is dropped and the next
    // verifyCert walks the chain again.
    for (auto& [uid, entry] : _certs) {
        entry.cachedHit.clear();
        entry.cachedAt = 0;
    }
    QVR_LOG_DEBUG(logger(), "CA certificates changed, verifications are made again");
}

// Returns 1 when the HIT is accepted, 0 when a key was found but yields a different HIT, and -1
// when the peer, its certificate or a usable key is missing or the chain does not verify. The
// checks run under the shared lock; only the cache write takes the exclusive one.
int HipConfigPlugin::verifyCert(const char* url, const hip_hit& hit)
{
    std::string text = hitText(hit);
    QVR_LOG_TRACE(logger(), "verifyCert").addParam("hit", text).addParam("url", url ? url : "NULL");
    // Called while no lock is held here, since refreshCaStore takes hipCfgLock itself, in
    // exclusive mode when it rebuilds.
    refreshCaStore();

    std::string verifiedUrl;
    std::string verifiedPem;
    {
        RwLockGuard hold(&hipCfgLock, false);
        std::string uid = hitToPeerId(text);
        if (uid.empty()) {
            QVR_LOG_WARNING(logger(), "peer not found").addParam("HIT", text);
            return -1;
        }
        const NodrikConfig& device = nodrikConfigs.at(uid);
        if (device.getHaActiveHit() == text) {
            // The HA identity has no certificate: it is accepted only as the
            // HIT of the HA public key that the configuration gives.
            hip_hit haHit {};
            std::string haText;
            hi_node* record = new_hi_node();
            bool known = record != nullptr && !device.getHaPubkey().empty() &&
                         getHITFromPubkey(device.getHaPubkey(), &haHit, &haText, record) == 0;
            free_hi_node(record);
            if (!known) {
                QVR_LOG_ERROR(logger(), "Missing public key for HA peer").addParam("HIT", text);
                return -1;
            }
            if (!hit_equal(haHit, hit)) {
                QVR_LOG_WARNING(logger(), "HA HIT does not match HA public key").addParam("HIT", text);
                return 0;
            }
            QVR_LOG_TRACE(logger(), "peer certificate verification not necessary for HA identity");
            return 1;
        }
        std::string name = url ? url : "";
        if (url == nullptr) {
            auto record = hit_to_peers.find(text);
            if (record == hit_to_peers.end()) {
                QVR_LOG_ERROR(logger(), "Unable to find DN").addParam("HIT", text);
                return -1;
            }
            name = record->second->name;
        }
        auto entry = _certs.find(name);
        if (entry == _certs.end()) {
            QVR_LOG_ERROR(logger(), "Unable to find cert").addParam("URL", name);
            return -1;
        }
        const CertEntry& cert = entry->second;
        QVR_LOG_TRACE(logger(), "cached_hit").addParam("hit", cert.cachedHit);
        // An empty cache must not read as the all-zero HIT and pass.
        hip_hit cached {};
        if (!cert.cachedHit.empty() && text_to_hit(&cached, cert.cachedHit.c_str()) >= 0 && hit_equal(cached, hit))
            return 1;

        // On a cache miss the full check runs in order: chain verification, public key, the HIT of
        // that key, then comparison. The first step that fails decides the result.
        X509* certificate = readCertificate(cert.pem);
        if (certificate == nullptr) {
            QVR_LOG_DEBUG(logger(), "error reading certificate data").addParam("URL", name);
            return -1;
        }
        int result = -1;
        EVP_PKEY* key = nullptr;
        hip_hit computed {};
        if (!verify_certificate(_certStore, certificate)) {
            QVR_LOG_ERROR(logger(), "Cert not verified").addParam("URL", name);
        } else if ((key = X509_get_pubkey(certificate)) == nullptr) {
            QVR_LOG_ERROR(logger(), "Error getting X509 public key from certificate").addParam("URL", name);
        } else if (!hitOfKey(key, computed)) {
            QVR_LOG_ERROR(logger(), "Error getting host identity from public key").addParam("URL", name);
        } else if (!hit_equal(computed, hit)) {
            QVR_LOG_WARNING(logger(), "HIT does not match").addParam("URL", name);
            result = 0;
        } else {
            result = 1;
        }
        // EVP_PKEY_free accepts the null key left when an earlier step failed, so one cleanup
        // serves every branch.
        EVP_PKEY_free(key);
        X509_free(certificate);
        if (result != 1)
            return result;
        // These are copies, not references, because after the shared lock is released the entry
        // may be replaced or erased.
        verifiedUrl = name;
        verifiedPem = cert.pem;
    }
    // Raised by releasing first: the entry is looked up again and gets the
    // cache only if it still holds the certificate that was checked.
    RwLockGuard hold(&hipCfgLock, true);
    auto entry = _certs.find(verifiedUrl);
    // The return is 1 even when the entry changed meanwhile: the certificate that was checked did
    // verify, it just is not cached.
    if (entry != _certs.end() && entry->second.pem == verifiedPem) {
        entry->second.cachedHit = text;
        entry->second.cachedAt = time(nullptr);
    }
    return 1;
}

// The caller owns the returned key and must free it, and the result is null on any lookup or parse
// failure. The HA identity's key comes from the configured PEM public key; every other key comes
// from the certificate named by the HIT's peer record.
EVP_PKEY* HipConfigPlugin::peerHitToPubKey(const hip_hit& hit)
{
    std::string text = hitText(hit);
    RwLockGuard hold(&hipCfgLock, false);
    std::string uid = hitToPeerId(text);
    if (!uid.empty()) {
        const NodrikConfig& device = nodrikConfigs.at(uid);
        if (!device.getHaActiveHit().empty() && device.getHaActiveHit() == text) {
            if (device.getHaPubkey().empty()) {
                QVR_LOG_ERROR(logger(), "Missing public key for HA peer").addParam("HIT", text);
                return nullptr;
            }
            QVR_LOG_TRACE(logger(), "HA lookup has HA pubkey").addParam("uid", uid);
            const std::string& pem = device.getHaPubkey();
            BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            EVP_PKEY* key = memory ? PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(memory);
            if (key == nullptr)
                QVR_LOG_ERROR(logger(), "Error reading PEM data of public key");
            return key;
        }
    }
    auto record = hit_to_peers.find(text);
    if (record == hit_to_peers.end()) {
        QVR_LOG_ERROR(logger(), "Unable to find DN").addParam("HIT", text);
        return nullptr;
    }
    std::string url = record->second->name;
    auto entry = _certs.find(url);
    if (entry == _certs.end()) {
        QVR_LOG_ERROR(logger(), "Unable to find cert for").addParam("URL", url);
        return nullptr;
    }
    X509* certificate = readCertificate(entry->second.pem);
    if (certificate == nullptr) {
        QVR_LOG_DEBUG(logger(), "Error reading certificate data").addParam("url", url);
        return nullptr;
    }
    // X509_get_pubkey returns its own reference, so the key stays valid after the certificate is
    // freed.
    EVP_PKEY* key = X509_get_pubkey(certificate);
    X509_free(certificate);
    if (key == nullptr)
        QVR_LOG_ERROR(logger(), "Error getting X509 public key from certificate").addParam("URL", url);
    return key;
}
