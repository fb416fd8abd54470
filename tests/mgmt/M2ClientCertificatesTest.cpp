// Peer certificates fetched by digest into peer_certs, on a connection
// without a socket.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "M2ClientTestPeer.h"
#include "chanmodel/M2Utils.h"
#include "common/FileUtils.h"
#include "support/LogCapture.h"

namespace {

using mgmttest::ClientFixture;

// Channel of the peer whose "cert_digest" the tests set, and the only key passed to
// getPeerCertificates here.
const std::string kPeer = "peer:21:attributes";
// PEM text whose digest SetUp stores; answers in the tests carry it with escaped newlines so that
// the written file hashes back to this digest.
const std::string kCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Fixture over ClientFixture that primes a peer's digest, collects the "get" lines the client
// queues, and answers them as the server would.
class M2ClientCertificatesTest : public ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        // The digest is taken with the same fingerprint function the client checks files with, so
        // stored files can be compared against it directly.
        digest = sha1(kCertificate);
    }
    std::string sha1(const std::string& text)
    {
        // Hashes by writing the text to a scratch file and fingerprinting that file; each call
        // overwrites the same digest.tmp.
        const std::string path = dir + "/digest.tmp";
        EXPECT_TRUE(FileUtils::writeTextFile(path, text, false).isOk());
        return M2Utils::getFingerprint(path);
    }
    // A subscribed peer naming the digest.
    void peerNames(const std::string& certDigest)
    {
        JsonHash data;
        data.setString("cert_digest", certDigest);
        data.setString("nodrik_uid", "u21");
        // Cache data and the Subscribed state together make the peer count as a subscribed peer
        // naming this digest; calling it again in a loop resets the same entry.
        client->getCache().update(kPeer, data, "m");
        client->tracker.setState(kPeer, M2::Subscribed);
    }
    std::vector<std::string> gets()
    {
        std::vector<std::string> out;
        // takeSent drains the queue, so lines other than gets are discarded and a later call sees
        // only newer lines; rfind(..., 0) == 0 is a prefix test.
        for (const std::string& line : client->takeSent())
            if (line.rfind("get ", 0) == 0)
                out.push_back(line);
        return out;
    }
    // Answers the get with a data object.
    void answerGet(const std::string& line, const std::string& data)
    {
        // The request id is the word after "get ": for "get 7 S1 {...}", find(' ', 4) is 5, so
        // substr(4, 1) gives "7".
        const std::string id = line.substr(4, line.find(' ', 4) - 4);
        // The reply names the certificates channel and wraps the given object as "data", with a
        // success status.
        client->receive("status " + id + R"( S1 {"channel":"certificates::attributes","data":)" + data +
                        R"(,"status":"success"})");
    }
    std::string certPath(const std::string& name) { return dir + "/peer_certs/" + name; }
    // Appends one label per full-type text, plugin texts first, so "plugin dispatcher " means
    // exactly one full update reached each receiver.
    std::string fullUpdates()
    {
        std::string all;
        for (const std::string& text : plugin.texts)
            if (text.find(R"("type": "full")") != std::string::npos)
                all += "plugin ";
        for (const std::string& text : dispatcher)
            if (text.find(R"("type": "full")") != std::string::npos)
                all += "dispatcher ";
        return all;
    }

    std::string digest;
};

TEST_F(M2ClientCertificatesTest, AMissingCertificateIsFetchedOnceAndStoredUnderItsDigest)
{
    peerNames(digest);
    // The second call comes while the first get is still pending; only one get may go out.
    client->getPeerCertificates({kPeer});
    client->getPeerCertificates({kPeer});
    std::vector<std::string> sent = gets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find(R"({"channel":"certificates::attributes","key":")" + digest + "\"}"));
    // The outstanding get counts as a pending subscription until its answer arrives.
    EXPECT_TRUE(client->tracker.havePendingSubscriptions());

    // The "\\n" pairs become JSON escapes, which decode to the newlines of kCertificate, so the
    // written file hashes to the digest.
    answerGet(sent[0], R"({")" + digest + R"(":")" +
                           "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n" + R"("})");
    EXPECT_EQ(digest, M2Utils::getFingerprint(certPath(digest)));
    struct stat info {};
    ASSERT_EQ(0, stat(certPath(digest).c_str(), &info));
    // Only the mode bits are compared: owner read/write, group read, nothing for others.
    EXPECT_EQ(0640u, info.st_mode & 0777);
    EXPECT_FALSE(client->tracker.havePendingSubscriptions());
    // A successful fetch must not request a reconnection.
    EXPECT_FALSE(client->takeReconnect());

    // Present and matching: nothing more to fetch.
    client->getPeerCertificates({kPeer});
    EXPECT_TRUE(gets().empty());
}

TEST_F(M2ClientCertificatesTest, AFileThatDoesNotHashToItsNameIsFetchedAgain)
{
    // The file exists under the digest's name but its content hashes to something else, so it
    // counts as missing.
    ASSERT_TRUE(FileUtils::writeTextFile(certPath(digest), "tampered", false).isOk());
    peerNames(digest);
    client->getPeerCertificates({kPeer});
    EXPECT_EQ(1u, gets().size());
}

TEST_F(M2ClientCertificatesTest, OnlyTheRequestedDigestWithTheRightTextIsWritten)
{
    struct Case {
        const char* name;
        std::string data;
    };
    const std::string other = sha1("other");
    // Each answer is unusable: a wrong key, wrong text for the right key, a path as a key, or a
    // non-string value; none may produce a file.
    const std::vector<Case> cases = {
        {"another member only", R"({")" + other + R"(":"other"})"},
        {"text of another digest", R"({")" + digest + R"(":"other"})"},
        {"a path in place of a digest", R"({"../../hip.conf":"x"})"},
        {"not a string", R"({")" + digest + R"(":{"a":1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerNames(digest);
        client->getPeerCertificates({kPeer});
        std::vector<std::string> sent = gets();
        ASSERT_EQ(1u, sent.size());
        answerGet(sent[0], c.data);
        EXPECT_FALSE(FileUtils::isRegularFile(certPath(digest)));
        EXPECT_FALSE(FileUtils::isRegularFile(certPath(other)));
        // The path key must not have been resolved against peer_certs to write outside it.
        EXPECT_FALSE(FileUtils::isRegularFile(dir + "/hip.conf"));
        // The fetch has ended: the next pass asks again.
        EXPECT_FALSE(client->tracker.havePendingSubscriptions());
    }
}

TEST_F(M2ClientCertificatesTest, ADigestThatIsNoDigestIsNeverFetched)
{
    // A path, forty 'A' characters and the digest with one extra character; each is rejected
    // without sending a get.
    for (const std::string& name : {std::string("../hip.conf"), std::string(40, 'A'), digest + "0"}) {
        peerNames(name);
        client->getPeerCertificates({kPeer});
        // Loading by such a name also fails, so it is never used as a file name under peer_certs.
        EXPECT_FALSE(client->loadCertificate(name, dir + "/server.pem"));
    }
    EXPECT_TRUE(gets().empty());
}

TEST_F(M2ClientCertificatesTest, OnlyACertificateArrivingInACompleteCacheSendsFullConfigurationsAtOnce)
{
    struct Case {
        const char* name;
        M2::CacheState state;
        M2::SubscriptionState other; // of another subscription
        bool full;
    };
    // A full configuration is sent at once only when the cache is already complete; otherwise it
    // is left to whatever completes the cache.
    const std::vector<Case> cases = {
        {"complete", M2::CACHE_COMPLETE, M2::Subscribed, true},
        {"another subscription unanswered", M2::CACHE_RESET, M2::SubscribeSent, false},
        // The completion's own delayed update follows; nothing goes twice.
        {"the certificate completes the cache", M2::CACHE_RESET, M2::Subscribed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file makes each case fetch again; the received texts are cleared so each
        // case counts only its own.
        std::filesystem::remove(certPath(digest));
        plugin.texts.clear();
        dispatcher.clear();
        peerNames(digest);
        client->getCache().setState(c.state);
        // own("notify") stands for another subscription whose state decides whether the cache can
        // complete.
        client->tracker.setState(own("notify"), c.other);
        client->getPeerCertificates({kPeer});
        std::vector<std::string> sent = gets();
        ASSERT_EQ(1u, sent.size());
        answerGet(sent[0], R"({")" + digest + R"(":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})");
        EXPECT_EQ(c.full ? "plugin dispatcher " : "", fullUpdates());
    }
}

TEST_F(M2ClientCertificatesTest, PurgeDeletesCertificatesNothingNames)
{
    const std::string kept = digest;
    const std::string system = sha1("system");
    // Four files: one named by a peer, one named by system attributes, one named by nothing, and
    // one whose name is no digest.
    for (const std::string& name : {kept, system, sha1("stale"), std::string("not-a-certificate")})
        ASSERT_TRUE(FileUtils::writeTextFile(certPath(name), "x", false).isOk());
    peerNames(kept);
    JsonHash attributes;
    // The system attributes name their certificate under "ccert_digest", and purge keeps that file
    // too.
    attributes.setString("ccert_digest", system);
    client->getCache().update("system::attributes", attributes, "m");
    client->purgePeerCertificates();

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/peer_certs"))
        left.insert(entry.path().filename());
    // Only the two named files remain; the stale digest and the non-digest name are deleted.
    EXPECT_EQ((std::set<std::string> {kept, system}), left);
}

TEST_F(M2ClientCertificatesTest, AFailedGetEndsTheFetchAndReconnects)
{
    peerNames(digest);
    client->getPeerCertificates({kPeer});
    std::vector<std::string> sent = gets();
    ASSERT_EQ(1u, sent.size());
    const std::string id = sent[0].substr(4, sent[0].find(' ', 4) - 4);
    // An error status for the get; the id is extracted as in answerGet.
    client->receive("status " + id + R"( S1 {"status":"error","error_code":"bad_request"})");
    EXPECT_TRUE(client->takeReconnect());
    // The failed fetch is no longer pending, so a later pass may ask again.
    EXPECT_FALSE(client->tracker.havePendingSubscriptions());
}

} // namespace
