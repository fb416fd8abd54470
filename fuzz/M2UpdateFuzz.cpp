// libFuzzer target for the management client's channel documents: the first
// byte of the input picks what the rest is, an "update" body or the answer
// to a subscribe (of the channel the body names, or of the device's own
// attributes channel) or to a certificate get (of the digest its "key"
// names), handed to a client with its real cache and tracker on
// a connection without a socket. Beyond "no crash, no leak, no out-of-bounds
// read" it checks that the client only ever queues requests of the kinds it
// sends, and that every file in peer_certs is named by a digest and holds
// the text of that digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzScratch.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2Client.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

class FuzzClient : public M2Client {
public:
    FuzzClient()
    {
        std::lock_guard<std::mutex> guard(mutex);
        connState = 2;
        sessionId = "S1";
    }
    // Empties the send queue, checking each request's kind.
    void drain()
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& message : sendQueue) {
            const uint32_t verb = message->getType();
            check(verb == M2Message::SUBSCRIBE || verb == M2Message::GET || verb == M2Message::CLEAR_MARKER ||
                  verb == M2Message::PUBLISH);
        }
        sendQueue.clear();
        statusHandlers.clear();
        reconnectRequested = false;
    }
};

FuzzClient* client;

void checkCertificateStore()
{
    const std::string directory = DeviceUtils::getConfigPath("peer_certs");
    DirListing listing(directory);
    for (int i = 0; i < listing.files.size(); ++i) {
        const std::string& name = listing.files.at(i);
        check(!M2Utils::peerCertPath(name).empty());
        check(M2Utils::getFingerprint(directory + "/" + name) == name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setDefaultLogLevel(BasicLog::FATAL);
    scratchDir = fuzzscratch::deviceFolder("/tmp/m2clientfuzz.XXXXXX");
    FileUtils::makeDir(scratchDir + "/peer_certs", 0750);
    client = new FuzzClient();
    client->subscribeAll();
    client->drain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 4;
    std::unique_ptr<JsonNode> parsed(
        JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
    JsonHash* body = parsed ? parsed->asHash() : nullptr;
    if (!body)
        return 0;
    if (mode == 0) {
        client->handleUpdate(*body);
    } else if (mode == 3) {
        // A get answer for the digest its "key" names.
        const std::string key = body->getString("key");
        const std::string path = M2Utils::peerCertPath(key);
        if (path.empty())
            return 0;
        auto* request = new JsonHash();
        request->setString("channel", "certificates::attributes");
        request->setString("key", key);
        M2Message get(M2Message::GET, "S1", request);
        M2Message reply(M2Message::STATUS, "S1", static_cast<JsonHash*>(parsed.release()));
        client->handleGetCertificate(&reply, &get, path, nullptr);
    } else {
        auto* request = new JsonHash();
        request->setString("channel", mode == 1 ? body->getString("channel") : M2Utils::deviceChannel("attributes"));
        M2Message subscribe(M2Message::SUBSCRIBE, "S1", request);
        M2Message reply(M2Message::STATUS, "S1", static_cast<JsonHash*>(parsed.release()));
        client->handleSubscriptionStatus(&reply, &subscribe);
    }
    client->drain();
    checkCertificateStore();
    return 0;
}
