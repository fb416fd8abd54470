// Certificates named by their SHA-1 digest in the channel documents, fetched
// with a "get" on "certificates::attributes" into the peer certificate store.
#include <openssl/evp.h>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2ClientBase.h"

QVR_FILE_LOGGER("map2")

using namespace M2;

namespace {

// The channel that every certificate fetch is sent on; it is also the first half of each fetch's
// tracker marker.
const char* const kCertificateChannel = "certificates::attributes";

// The digest as the store names its files: 40 lower-case hex digits.
std::string sha1Hex(const std::string& text)
{
    // The buffer fits the largest EVP digest, and for SHA-1 length becomes 20. On failure the
    // empty string is returned, which never equals a requested 40-digit key.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    std::string hex;
    // For example, 20 bytes of hash become 40 hex characters, the form isDigest accepts.
    appendHex(hex, hash, static_cast<int>(length), true, '\0');
    return hex;
}

bool isDigest(const std::string& text)
{
    // Accepts exactly 40 characters from 0-9 and a-f. Upper-case digits, other lengths and any
    // name containing a slash fail.
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string directoryOf(const std::string& path)
{
    // For example, /a/b/c.pem gives /a/b. A path without a slash gives the empty string, which
    // handleGetCertificate takes as no directory to create.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

std::string M2ClientBase::fetchMarker(const std::string& channel, const std::string& key)
{
    // For example, certificates::attributes and key k give certificates::attributes/k.
    // handleGetCertificate rebuilds the same text from the request's channel and key to remove it.
    return channel + "/" + key;
}

void M2ClientBase::forgetLoadedCertificate(const std::string& digest)
{
    std::lock_guard<std::mutex> guard(mutex);
    loadedCertificates.erase(digest);
}

bool M2ClientBase::certificateMatches(const std::string& digest, const std::string& path, bool useLoadedSet)
{
    // A missing file also drops the digest from the loaded set, so a file that comes back is
    // fingerprinted again. With useLoadedSet, a remembered digest is accepted without reading the
    // file. Otherwise the fingerprint must equal the digest, and a match is then remembered.
    if (digest.empty())
        return false;
    if (!FileUtils::isRegularFile(path)) {
        forgetLoadedCertificate(digest);
        return false;
    }
    if (useLoadedSet) {
        std::lock_guard<std::mutex> guard(mutex);
        if (loadedCertificates.count(digest))
            return true;
    }
    // The lock is released while the fingerprint is computed, so the lookup and the insert are
    // separate critical sections.
    if (M2Utils::getFingerprint(path) != digest)
        return false;
    if (useLoadedSet) {
        std::lock_guard<std::mutex> guard(mutex);
        loadedCertificates.insert(digest);
    }
    return true;
}

void M2ClientBase::getPeerCertificates(const std::set<std::string>& channels)
{
    for (const std::string& channel : channels) {
        // Only channels already Subscribed that match peer:…:attributes are considered.
        if (tracker.getState(channel) != Subscribed || !M2Utils::matchChannel(channel, "peer:", "", ":attributes"))
            continue;
        const std::string digest = cache.getString(channel, "cert_digest");
        if (digest.empty())
            continue;
        // peerCertPath refuses (and logs) anything but a digest: a name from
        // the server must not lead out of the store.
        const std::string path = M2Utils::peerCertPath(digest);
        // A channel with a refused digest, with a matching file on disk, or with a fetch already
        // in flight (its marker in the tracker) is skipped.
        if (path.empty() || certificateMatches(digest, path, true))
            continue;
        const std::string marker = fetchMarker(kCertificateChannel, digest);
        if (tracker.contains(marker))
            continue;
        QVR_LOG_DEBUG(logger(), "getPeerCertificates getting key").addParam("fingerprint", marker);
        // The marker is entered before the get is sent, so a second pass in the meantime sends no
        // duplicate request.
        tracker.setState(marker, SubscribeSent);
        get(kCertificateChannel, digest, [this, path](const M2Message* reply, const M2Message* request) {
            // A certificate that completes the cache leaves the full update to
            // the completion's own, which follows: it would go out twice.
            const bool complete = cache.getState() == CACHE_COMPLETE;
            // complete is read when the reply arrives, before handleGetCertificate re-runs the
            // state machine, which may complete the cache itself. Only a cache that was already
            // complete triggers onPeerCertificateLoaded here.
            handleGetCertificate(reply, request, path, [this, complete](const std::string&) {
                if (complete)
                    onPeerCertificateLoaded();
            });
        });
    }
}

bool M2ClientBase::loadCertificate(const std::string& digest, const std::string& path, CertificateDone done)
{
    // Unlike getPeerCertificates, this checks the digest format itself and ignores any file
    // already on disk. It also returns false when a fetch for the digest is already in flight.
    if (!isDigest(digest)) {
        QVR_LOG_WARNING(logger(), "ignoring certificate name that is no digest").addParam("name", digest);
        return false;
    }
    const std::string marker = fetchMarker(kCertificateChannel, digest);
    if (tracker.contains(marker))
        return false;
    QVR_LOG_DEBUG(logger(), "getting ostrel key").addParam("digest", marker);
    tracker.setState(marker, SubscribeSent);
    return get(kCertificateChannel, digest,
               [this, path, done = std::move(done)](const M2Message* reply, const M2Message* request) {
                   // done is moved into the reply handler and receives path once a usable answer
                   // has been handled, whether or not the file was written.
                   handleGetCertificate(reply, request, path, done);
               });
}

void M2ClientBase::handleGetCertificate(const M2Message* reply, const M2Message* request, const std::string& path,
                                        const CertificateDone& done)
{
    const int32_t code = reply ? reply->getStatus() : M2Message::UNKNOWN_ERROR;
    const JsonHash* requestBody = request ? request->getBody() : nullptr;
    // On an error status the fetch marker is removed when the request is known, and a reconnect is
    // requested. done is not called.
    if (code != M2Message::SUCCESS) {
        if (requestBody) {
            const std::string& channel = requestBody->getString("channel");
            const std::string& key = requestBody->getString("key");
            QVR_LOG_DEBUG(logger(), "get request failed")
                .addParam("channel", channel)
                .addParam("key", key)
                .addParam("error", M2Message::statusName(code));
            tracker.remove(fetchMarker(channel, key));
        } else {
            QVR_LOG_ERROR(logger(), "got M2 get error status - no request available")
                .addParam("err", M2Message::statusName(code));
        }
        setReconnectRequested(true);
        return;
    }
    const JsonHash* body = reply->getBody();
    // A success reply without a body returns before the marker is removed or done is called.
    if (body == nullptr)
        return;
    const std::string& channel = body->getString("channel");
    const JsonHash* data = body->getHash("data");
    // The request body is needed because the digest is taken from the request's key, not from the
    // answer.
    if (channel.empty() || data == nullptr || requestBody == nullptr) {
        QVR_LOG_ERROR(logger(), "missing data handleGetCertificate status")
            .addParam("channel", channel)
            .addParam("data", data ? std::string("<certificates>") : std::string("NULL"));
        setReconnectRequested(true);
        return;
    }
    // Only the requested digest is taken, and only a text that hashes to it:
    // the plug-in trusts a file by its name. The file is replaced whole, as
    // the plug-in may read it at any moment.
    const std::string& digest = requestBody->getString("key");
    const JsonNode* value = data->get(digest);
    if (value == nullptr || value->type() != JSON_STRING) {
        QVR_LOG_ERROR(logger(), "certificate missing in the get answer").addParam("digest", digest);
    } else if (sha1Hex(value->toString()) != digest) {
        QVR_LOG_ERROR(logger(), "certificate does not match its digest").addParam("digest", digest);
    } else {
        const std::string directory = directoryOf(path);
        // The directory is created with mode 0750 only when it is missing. The certificate file
        // itself is written with mode 0640.
        if (!directory.empty() && !FileUtils::isDirectory(directory))
            FileUtils::makeDir(directory, 0750);
        if (!FileUtils::writeFileAtomic(path, value->toString(), 0640).isOk())
            QVR_LOG_ERROR(logger(), "error saving certificate").addParam("path", path);
    }
    {
        std::lock_guard<std::mutex> guard(channelStateMutex);
        // The marker is removed and the state machine re-run whether or not the file was written,
        // so the cache state sees the fetch as finished either way.
        tracker.remove(fetchMarker(requestBody->getString("channel"), digest));
        // No flags and no change: this only lets the cache move to complete once the fetch is
        // gone. A non-zero result is the collected full update.
        const UpdateFlags update = manageCacheState(0, false);
        if (update != 0)
            cache.scheduleConfigUpdate(update, false);
    }
    // done runs after channelStateMutex has been released.
    if (done)
        done(path);
}

void M2ClientBase::onPeerCertificateLoaded()
{
    // Instant with a complete cache: both full configurations go out now;
    // before completion the completion itself sends them.
    if (cache.getState() == CACHE_COMPLETE)
        cache.scheduleConfigUpdate(UPDATE_POLICY | UPDATE_OVERLAY, true);
}

void M2ClientBase::purgePeerCertificates()
{
    std::set<std::string> wanted;
    // The wanted set holds each cert_digest of the cached peer attributes channels, the HA
    // secondary digest and three system digests. A file in peer_certs whose name matches none of
    // these exactly is deleted and dropped from the loaded set.
    cache.collectValues("peer", "attributes", "cert_digest", wanted);
    wanted.insert(cache.getValueText(M2Utils::deviceChannel("ha"), "secondary_cert_digest"));
    for (const char* key : {"cert_digest", "ccert_digest", "ccert_ca_digest"})
        wanted.insert(cache.getValueText("system::attributes", key));
    const std::string directory = DeviceUtils::getConfigPath("peer_certs");
    DirListing listing(directory);
    for (int i = 0; i < listing.files.size(); ++i) {
        const std::string& name = listing.files.at(i);
        if (wanted.count(name))
            continue;
        FileUtils::removeFile(directory + "/" + name);
        forgetLoadedCertificate(name);
    }
}

bool M2ClientBase::publishCsr(const std::string& csr)
{
    auto* data = new JsonHash();
    data->setString("csr", csr);
    // Sent on oru_publish with a status answer requested and no resend.
    return publishOn("oru_publish", data, false, true);
}
