// The answer to "new_session": the server checks and the start of a session.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include "channels/M2Redaction.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "mgmt/M2Connection.h"

// Handles the reply to new_session and the checks that decide whether a session may start.
// sendNewSession queues the request with onNewSession as its callback. On success, onNewSession
// checks the server's pinned identity and, for some product models, its version. It then sets the
// session id and capabilities under the mutex, reports the connection and flushes parked requests.
// verifyOstrelIdentity compares the peer certificate's SHA-1 and the server's shared key with a
// pin file, updating or rejecting as they match, and any failed check requests a reconnect
// instead.
QVR_FILE_LOGGER("map2")

namespace {

const char* const kIdentityFile = "ostrel_identity";

} // namespace

std::string M2Connection::redactedText(const M2Message& message)
{
    // A message without a body is logged as is; otherwise a redacted copy is logged and the
    // message that is sent keeps its secrets.
    if (message.getBody() == nullptr)
        return message.toString(true);
    M2Message copy(message);
    redactSecrets(*copy.getBody());
    return copy.toString(true);
}

bool M2Connection::writeOstrelIdentity(const std::map<std::string, std::string>& identity)
{
    std::string text;
    for (const auto& [key, value] : identity) {
        // One unwritable pair aborts the whole write before the file is touched.
        if (!isWritableKeyValue(key, value))
            return false;
        text += formatKeyValueLine(key, value) + "\n";
    }
    // The shared key is a secret: the file is the daemon's alone.
    return FileUtils::writeFileAtomic(DeviceUtils::getConfigPath(kIdentityFile), text, 0600, true,
                                      FileUtils::AtomicExactMode | FileUtils::AtomicRefuseLink)
        .isOk();
}

bool M2Connection::sendNewSession()
{
    auto* body = new JsonHash();
    body->setString("uid", DeviceUtils::getBHI_UID());
    // The session string is empty; canQueue lets NEW_SESSION through without one.
    auto* message = new M2Message(M2Message::NEW_SESSION, "", body);
    int seconds;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seconds = messageTimeout;
    }
    auto callback = [this](const M2Message* reply, const M2Message* request) { onNewSession(reply, request); };
    return sendM2(message, new M2StatusHandler(message->getId(), callback, nullptr, seconds, true), false);
}

void M2Connection::onNewSession(const M2Message* reply, const M2Message*)
{
    QVR_LOG_DEBUG(logger(), "onNewSession()");
    const int32_t status = reply->getStatus();
    // While the server is not ready, the request goes out again after a one second pause and a
    // heartbeat, with no limit on retries.
    if (status == M2Message::NOT_INITIALIZED) {
        Clock::sleepMicros(1000000);
        if (HbClient::hbc)
            HbClient::hbc->beat();
        sendNewSession();
        return;
    }
    if (status != M2Message::SUCCESS) {
        QVR_LOG_ERROR(logger(), "new_session returned error").addParam("log", redactedText(*reply));
        setReconnectRequested(true);
        return;
    }
    // Every later request carries the session word: a success without one
    // would leave a session in which nothing can be sent.
    if (reply->getSession().empty()) {
        QVR_LOG_ERROR(logger(), "new_session returned no session id").addParam("log", redactedText(*reply));
        setReconnectRequested(true);
        return;
    }
    const JsonHash* body = reply->getBody();
    serverVersion = body->getString("version");
    // The identity check comes before sessionId is set, so on failure no other request can be
    // queued on this connection.
    if (!verifyOstrelIdentity(body->getString("shared_key"))) {
        setReconnectRequested(true);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        sessionId = reply->getSession();
        instanceId = body->getString("instance_uid");
        // Capabilities of an earlier session are cleared, so a server that sends none leaves none.
        serverCapabilities.reset();
        if (const JsonHash* capabilities = body->getHash("capabilities")) {
            QVR_LOG_DEBUG(logger(), "ostrel capabilities").addParam("json", capabilities->toJson());
            serverCapabilities = std::make_unique<JsonHash>(*capabilities);
        } else {
            QVR_LOG_DEBUG(logger(), "no Ostrel capabilities set");
        }
    }
    // On a failed version check the session id is already set; the reconnect that follows clears
    // it through closeConnection.
    if (!verifyOstrelVersion()) {
        setReconnectRequested(true);
        return;
    }
    FeatureCall {&SystemFeatureInterface::checkTimeDrift}(body->getString("time"), int64_t(0));
    if (HbClient::hbc)
        HbClient::hbc->beat();
    bool managedValue = false;
    const bool* managed = nullptr;
    // managed stays null when the body has no boolean "managed", so connected can tell an absent
    // value from false.
    if (const JsonNode* node = body->get("managed"); node && node->type() == JSON_BOOL) {
        managedValue = node->isTrue();
        managed = &managedValue;
    }
    connected(*reply, managed);
    // Parked requests are queued only after connected has run, behind anything it queues.
    flushResendList();
}

bool M2Connection::verifyOstrelIdentity(const std::string& sharedKey)
{
    const std::string path = DeviceUtils::getConfigPath(kIdentityFile);
    KeyValueMap pinned;
    {
        std::lock_guard<std::mutex> guard(mutex);
        bool read = FileUtils::isRegularFile(path) && readKeyValueFile(path, pinned);
        // A pin file that is missing, unreadable, has at most one entry or lacks either value is
        // deleted and treated as no pin.
        if (!read || pinned.size() <= 1 || pinned["cert_sha"].empty() || pinned["shared_key"].empty()) {
            pinned.clear();
            FileUtils::removeFile(path);
        }
    }

    // SSL_get1_peer_certificate adds a reference, hence the X509_free, which also accepts null.
    X509* certificate = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A missing certificate or a digest that is not 20 bytes fails the check.
    const bool hashed = certificate && X509_digest(certificate, EVP_sha1(), digest, &length) == 1 && length == 20;
    X509_free(certificate);
    if (!hashed)
        return false;
    const std::string certSha = DeviceUtils::bytesToHex(digest, length);

    // With no pin the server is accepted on first sight; its identity is only kept in
    // serverIdentity, not written here.
    if (pinned.empty()) {
        std::lock_guard<std::mutex> guard(mutex);
        serverIdentity = {{"cert_sha", certSha}, {"shared_key", sharedKey}};
        return true;
    }
    const bool certMatches = pinned["cert_sha"] == certSha;
    // An empty key never matches: writing it would erase the pin.
    if (sharedKey.empty()) {
        QVR_LOG_WARNING(logger(), "Ostrel sent an empty shared key, disconnecting...")
            .addParam("cert", certMatches ? "matches" : "differs");
        return false;
    }
    const bool keyMatches = pinned["shared_key"] == sharedKey;
    if (certMatches && keyMatches) {
        QVR_LOG_TRACE(logger(), "Ostrel cert and key match");
        std::lock_guard<std::mutex> guard(mutex);
        serverIdentity = {pinned.begin(), pinned.end()};
        return true;
    }
    // One matching value is enough: the other is replaced and the file rewritten. With pin cert A
    // and key K, a server showing cert B with key K gets cert_sha set to B's hash and is accepted.
    if (certMatches) {
        QVR_LOG_TRACE(logger(), "Ostrel cert matches, key doesn't match. Writing new config.");
        pinned["shared_key"] = sharedKey;
    } else if (keyMatches) {
        QVR_LOG_TRACE(logger(), "Ostrel key matches, cert doesn't match. Writing new config.");
        pinned["cert_sha"] = certSha;
    } else {
        QVR_LOG_WARNING(logger(), "Cached Ostrel identity (cert and shared key) don't match, disconnecting...")
            .addParam("cert", "differs")
            .addParam("key", "differs");
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex);
    serverIdentity = {pinned.begin(), pinned.end()};
    // A failed write is logged, but the server is still accepted for this session.
    if (!writeOstrelIdentity(serverIdentity))
        QVR_LOG_ERROR(logger(), "failed to write the Ostrel identity").addParam("path", path);
    return true;
}

bool M2Connection::verifyOstrelVersion()
{
    // Only models whose name starts with "KTR-470" need a minimum server version; every other
    // model passes.
    if (DeviceUtils::getProductModel().rfind("KTR-470", 0) != 0)
        return true;
    if (DeviceUtils::versionAtLeast(serverVersion, "2.1.0"))
        return true;
    QVR_LOG_DEBUG(logger(), "ostrel needs to be version 2.1.0 or higher, disconnecting now")
        .addParam("version", serverVersion.empty() ? std::string("<unknown>") : serverVersion);
    return false;
}

bool M2Connection::hasServerCapability(const std::string& path)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!serverCapabilities)
        return false;
    // A capability counts only when the path exists and its value is true.
    const JsonNode* value = serverCapabilities->getPath(path);
    return value != nullptr && value->isTrue();
}
