/*
 * Unit tests of M2::M2Cache, each run on a fresh cache that SetUp builds over a subscription
 * tracker, after setting the device identity to "dev1" and removing any m2_cache file left in the
 * program path directory. A test fills the cache either directly through update (put) or by
 * writing a saved copy with M2MetadataStore and then calling restoreSaved or load, which read that
 * same file. It then checks classification flags, completeness warnings, state, markers, overlay
 * addresses, certificates and copies of stored data. One test runs configure on a second thread
 * while the test thread classifies, to show that each classification sees one whole published rule
 * set.
 */
#include "channels/M2Cache.h"

#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chanmodel/M2Utils.h"
#include "channels/M2CacheTables.h"
#include "channels/M2SubscriptionTracker.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "M2ClientHooksFake.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

std::unique_ptr<JsonHash> cacheObject(const std::string& text)
{
    // Returns null when parsing fails; anything that is not an object records a test failure, so
    // callers that dereference the result pass object text.
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_TRUE(node && node->asHash()) << text;
    // release hands ownership from the parsed node to the returned JsonHash pointer, so the node
    // is not freed twice.
    return std::unique_ptr<JsonHash>(node ? static_cast<JsonHash*>(node.release()) : nullptr);
}

// Another device's uid: the owner of the policy channel in ClassifyUpdate and the HA primary in
// Completeness.
const std::string kPrimaryUid = "BHI@32473#dev9";

class M2CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: own_ is derived after the identity is set, and the saved copy is
        // removed before the cache is created and reset, so no file from an earlier test reaches
        // this one.
        dir_ = testsupport::programPaths().path();
        DeviceUtils::setDeviceIdentity("dev1");
        std::filesystem::remove(dir_ + "/m2_cache");
        own_ = M2Utils::deviceChannel("attributes");
        cache_ = std::make_unique<M2::M2Cache>(&tracker_);
        cache_->reset();
    }

    // Channels written to m2_cache as a saved copy: {channel: data}.
    void saveChannels(const std::string& channels) const
    {
        // Writes the file that load and restoreSaved read; the instance id "I1" is the one
        // LoadTakesManagedStateFromSavedCopy expects back, and each marker is "m-" plus the
        // channel name.
        M2::M2MetadataStore store(dir_ + "/m2_cache");
        store.setInstanceId("I1");
        const std::unique_ptr<JsonHash> saved = cacheObject(channels);
        for (const auto& [name, data] : saved->entries())
            store.update(name, *data->asHash(), "m-" + name);
        store.save();
    }

    // Every put uses the marker "m", which collectChannels shows in ViewsOfTheStore.
    void put(const std::string& channel, const std::string& data) { cache_->update(channel, *cacheObject(data), "m"); }

    std::string dir_;
    std::string own_;
    // Setting its capabilities changes what classifyUpdate does with underlay addresses.
    testsupport::FakeM2Client client_;
    M2::M2SubscriptionTracker tracker_;
    std::unique_ptr<M2::M2Cache> cache_;
};

TEST_F(M2CacheTest, ClassifyUpdate)
{
    struct Case {
        const char* what;
        std::string channel;
        const char* data;
        bool stale;
        M2::UpdateFlags flags;
    };
    // Each row's flags are the whole expected bit set; pairs of rows with the same channel and
    // data show what staleness alone changes.
    const Case cases[] = {
        {"stale own attributes: every attributes rule", own_, R"({"routes":[]})", true, 0xA6001D},
        {"own attributes: the key's rule", own_, R"({"routes":[]})", false, 0x40008},
        {"peer: keyed rule and catch-all", "peer:7:attributes", R"({"lsi":"1.0.0.7","zz":1})", false, 0x6000D},
        {"key no rule names", own_, R"({"port_stats":{}})", false, 0x40001},
        {"removal request", "peer:7:attributes", R"({"lsi":{"unset":true}})", false, 0x6000C | 0x80000},
        {"stale channel: removals not looked for", "peer:7:attributes", R"({"lsi":{"unset":true}})", true, 0x126000D},
        {"another device's policy", M2Utils::deviceChannel("policy", kPrimaryUid), R"({"a":1})", false, 0x26000C},
        {"certificates", "certificates::attributes", R"({"d":"pem"})", false, 0x10000},
        {"own publish channel", M2Utils::deviceChannel("publish"), R"({"a":1})", false, 0x150001},
        {"system hip port", "system::attributes", R"({"hip_port":10500,"version":"2"})", false, 0x860001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first keeps a channel stored by an earlier row from affecting this one.
        cache_->clear();
        // The channel is stored with empty data so that it exists in the cache before it is marked
        // stale and classified.
        put(c.channel, "{}");
        if (c.stale)
            cache_->invalidateAll();
        std::unique_ptr<JsonHash> data = cacheObject(c.data);
        // The second call only streams the value in hex, for comparison with the table.
        EXPECT_EQ(c.flags, cache_->classifyUpdate(c.channel, *data))
            << std::hex << cache_->classifyUpdate(c.channel, *data);
    }
}

TEST_F(M2CacheTest, UnderlayAddressDroppedWhenServerPublishesIt)
{
    const char* update = R"({"lsi":"1.0.0.7","underlay_ip":"192.0.2.7"})";
    std::unique_ptr<JsonHash> data = cacheObject(update);
    EXPECT_EQ(0x106000Du, cache_->classifyUpdate("peer:7:attributes", *data));
    // Without the capability the classified data keeps underlay_ip.
    EXPECT_EQ(update, data->toJson());

    client_.capabilities = {"oru_publish/underlay_ips"};
    M2::UpdateFlags flags = cache_->classifyUpdate("peer:7:attributes", *data);
    EXPECT_TRUE(flags & M2::UPDATE_UNDERLAY);
    // With the capability, the stored record no longer holds underlay_ip, as the next check shows.
    EXPECT_TRUE(cache_->update("peer:7:attributes", *data, "m1"));
    EXPECT_EQ(R"({"lsi":"1.0.0.7"})", cache_->getChannelData("peer:7:attributes")->toJson());
    // Only a peer's attributes lose it.
    data = cacheObject(update);
    cache_->classifyUpdate("peer:7:other", *data);
    EXPECT_EQ(update, data->toJson());
}

// A reconfiguration on another thread rebuilds the rules while updates are
// classified; every classification sees one whole set.
TEST_F(M2CacheTest, ClassificationDuringReconfiguration)
{
    std::atomic<bool> stop {false};
    std::thread reconfigure([&] {
        while (!stop)
            cache_->configure();
    });
    bool allEqual = true;
    // Up to 2000 classifications run while the other thread reconfigures; the loop ends at the
    // first mismatch.
    for (int i = 0; i < 2000 && allEqual; ++i) {
        std::unique_ptr<JsonHash> data = cacheObject(R"({"lsi":"1.0.0.7","zz":1})");
        allEqual = cache_->classifyUpdate("peer:7:attributes", *data) == 0x6000Du;
    }
    // The thread is stopped and joined before the check, so it never touches cache_ after the
    // fixture destroys it.
    stop = true;
    reconfigure.join();
    EXPECT_TRUE(allEqual);
}

// A rebuild publishes new tables: the set a classification already holds
// stays as it was, and a capability added since takes effect at the next
// reconfiguration.
TEST_F(M2CacheTest, ReconfigurationPublishesNewTables)
{
    const std::string ha = M2Utils::deviceChannel("ha");
    // The shared pointer keeps this snapshot alive and unchanged after newer tables are published.
    const std::shared_ptr<const M2::M2CacheTables> before = M2::M2CacheTables::current();
    ASSERT_EQ(0u, before->staticChannels.count(ha));
    ASSERT_TRUE(DeviceUtils::addCapability("ha"));
    // A capability added since does not change the current tables until configure runs.
    EXPECT_EQ(0u, M2::M2CacheTables::current()->staticChannels.count(ha));
    cache_->configure();
    // Removing the capability at once keeps "ha" away from later tests; the tables configure
    // published still hold it.
    DeviceUtils::removeCapability("ha");
    EXPECT_EQ(1u, M2::M2CacheTables::current()->staticChannels.count(ha));
    EXPECT_EQ(0u, before->staticChannels.count(ha));
    // The held snapshot still has its full rule set of 35.
    EXPECT_EQ(35u, before->updateRules.size());
}

TEST_F(M2CacheTest, OwnNotifyChannelIsNeverStored)
{
    // The update is refused, nothing is stored and the cache is not marked dirty.
    EXPECT_FALSE(cache_->update(M2Utils::deviceChannel("notify"), *cacheObject(R"({"a":1})"), "m1"));
    EXPECT_EQ("{}", cache_->getChannelData(M2Utils::deviceChannel("notify"))->toJson());
    EXPECT_FALSE(cache_->isDirty());
}

TEST_F(M2CacheTest, Completeness)
{
    const std::string ha = M2Utils::deviceChannel("ha");
    // Makes dev1 the HA secondary of kPrimaryUid, whose peer id is 17.
    const std::string secondaryHa =
        R"({"secondary":"BHI@32473#dev1","primary":")" + kPrimaryUid + R"(","primary_peer_id":"17","ha_uid":"p1"})";
    const std::string primaryAttributes = M2Utils::deviceChannel("attributes", kPrimaryUid);
    struct Case {
        const char* what;
        std::string channels; // the saved copy
        bool managed;
        bool complete;
        std::string warning; // "" for none
    };
    const Case cases[] = {
        {"unmanaged and empty", "{}", false, true, ""},
        {"managed without peer_id", R"({")" + own_ + R"(":{"managed":true}})", true, false,
         "M2 cache incomplete (missing local peer_id)"},
        {"own peer channel missing", R"({")" + own_ + R"(":{"peer_id":20}})", true, false,
         "M2 cache incomplete (missing local peer attributes channel data)"},
        {"stand-alone device", R"({")" + own_ + R"(":{"peer_id":20},"peer:20:attributes":{"nodrik_uid":"u20"}})", true,
         true, ""},
        {"HA secondary without the primary's attributes",
         R"({")" + own_ + R"(":{"peer_id":20},"peer:20:attributes":{"nodrik_uid":"u20"},")" + ha + "\":" + secondaryHa +
             "}",
         true, false, "M2 cache incomplete (missing HA-primary nodrik attributes)"},
        {"HA secondary whose primary peer lacks nodrik_uid",
         R"({")" + own_ + R"(":{"peer_id":20},"peer:20:attributes":{"nodrik_uid":"u20"},")" + ha + "\":" + secondaryHa +
             ",\"" + primaryAttributes + R"(":{"peer_id":17},"peer:17:attributes":{"lsi":"x"}})",
         true, false, "M2 cache incomplete (missing HA-primary peer attributes channel data)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cache_->clear();
        saveChannels(c.channels);
        cache_->restoreSaved();
        cache_->setManaged(c.managed);
        // The capture covers only isComplete, so the listed lines are the warnings it writes; each
        // incomplete case writes exactly one.
        testsupport::LogCapture capture;
        EXPECT_EQ(c.complete, cache_->isComplete());
        std::vector<std::string> warnings;
        if (!c.warning.empty())
            warnings.push_back("WARNING " + c.warning);
        // The complete managed case stores peer 20 with neither an LSI nor a HIT, so isComplete
        // also warns about both.
        if (c.complete && c.managed)
            warnings = {"WARNING No LSI found in cache: key=peer:20:attributes",
                        "WARNING No HIT found in cache: key=peer:20:attributes"};
        EXPECT_EQ(warnings, capture.lines());
    }
}

// The plug-in takes a missing LSI from the HIT: only a peer without either is
// warned about.
TEST_F(M2CacheTest, APeerWhoseHitGivesTheLsiIsNoWarning)
{
    // Peer 20 has a HIT, so only peer 21, which has neither, is warned about.
    saveChannels(R"({")" + own_ +
                 R"(":{"peer_id":20},"peer:20:attributes":{"nodrik_uid":"u20","hit":"2001:10::14"},)"
                 R"("peer:21:attributes":{"nodrik_uid":"u21"}})");
    cache_->restoreSaved();
    cache_->setManaged(true);
    testsupport::LogCapture capture;
    EXPECT_TRUE(cache_->isComplete());
    EXPECT_EQ((std::vector<std::string> {"WARNING No LSI found in cache: key=peer:21:attributes",
                                         "WARNING No HIT found in cache: key=peer:21:attributes"}),
              capture.lines());
}

TEST_F(M2CacheTest, LoadTakesManagedStateFromSavedCopy)
{
    saveChannels(R"({")" + own_ + R"(":{"managed":true,"peer_id":20}})");
    ASSERT_TRUE(cache_->load());
    EXPECT_EQ(M2::CACHE_COMPLETE, cache_->getState());
    EXPECT_TRUE(cache_->isManaged());
    // The peer id saved as the number 20 comes back as the text "20", and the own channel counts
    // as stale because it came from the saved copy.
    EXPECT_EQ("20", cache_->getLocalPeerId());
    EXPECT_TRUE(cache_->isStale(own_));
    EXPECT_EQ("I1", cache_->getInstanceId());

    // A corrupt copy is reported and ignored: nothing of it is applied.
    M2::M2Cache fresh(&tracker_);
    testsupport::TempDir scratch;
    std::string text = testsupport::readFile(dir_ + "/m2_cache");
    // The valid copy with text appended after it is copied back over m2_cache.
    scratch.write("m2_cache", text + "not json\n");
    std::filesystem::copy_file(scratch.file("m2_cache"), dir_ + "/m2_cache",
                               std::filesystem::copy_options::overwrite_existing);
    testsupport::LogCapture capture;
    EXPECT_FALSE(fresh.load());
    EXPECT_EQ(1, capture.count("ERROR", "M2MetadataStore::load(): metadata store is corrupt - cancelling load"));
    // The failed load leaves the fresh cache reset, unmanaged and without the own channel's data.
    EXPECT_EQ(M2::CACHE_RESET, fresh.getState());
    EXPECT_FALSE(fresh.isManaged());
    EXPECT_EQ("{}", fresh.getChannelData(own_)->toJson());
}

TEST_F(M2CacheTest, RestoreSavedWithoutFileLeavesEmptyCompleteCache)
{
    put("peer:1:attributes", R"({"lsi":"1.0.0.1"})");
    // SetUp removed the file, so restoring drops what put stored and still marks the cache
    // complete.
    cache_->restoreSaved();
    EXPECT_EQ(M2::CACHE_COMPLETE, cache_->getState());
    EXPECT_EQ("{}", cache_->getChannelData("peer:1:attributes")->toJson());
}

TEST_F(M2CacheTest, MarkerOnlyForTheCachedInstance)
{
    cache_->setInstanceId("I1");
    cache_->update("peer:1:attributes", *cacheObject(R"({"lsi":"1.0.0.1"})"), "m7");
    // A marker is returned only for the cache's own instance id and a stored channel; any other
    // pair gives "".
    EXPECT_EQ("m7", cache_->getMarker(M2::InstanceId("I1"), "peer:1:attributes"));
    EXPECT_EQ("", cache_->getMarker(M2::InstanceId("I2"), "peer:1:attributes"));
    EXPECT_EQ("", cache_->getMarker(M2::InstanceId("I1"), "peer:2:attributes"));
}

TEST_F(M2CacheTest, LocalOverlayAddress)
{
    // No own peer_id is stored yet, so no address can be found.
    EXPECT_EQ("", cache_->getLocalOverlayAddress(AF_INET6));
    put(own_, R"({"peer_id":20})");
    put("peer:20:attributes", R"({"hit":"2001:10::20","lsi":"1.0.0.20"})");
    EXPECT_EQ("2001:10::20", cache_->getLocalOverlayAddress(AF_INET6));
    EXPECT_EQ("1.0.0.20", cache_->getLocalOverlayAddress(AF_INET));
    // The update merges into the stored record, so the LSI stays, while the HA pair's HIT is
    // preferred over the peer's own.
    put("peer:20:attributes", R"({"ha":{"hit":"2001:10::99"}})");
    EXPECT_EQ("2001:10::99", cache_->getLocalOverlayAddress(AF_INET6));
    EXPECT_EQ("1.0.0.20", cache_->getLocalOverlayAddress(AF_INET));
}

TEST_F(M2CacheTest, PeerCertificateOnlyFromTheStore)
{
    const std::string digest = "0123456789abcdef0123456789abcdef01234567";
    std::filesystem::create_directories(dir_ + "/peer_certs");
    testsupport::TempDir scratch;
    std::filesystem::copy_file(scratch.write("c", "PEM"), dir_ + "/peer_certs/" + digest,
                               std::filesystem::copy_options::overwrite_existing);
    put("peer:1:attributes", R"({"cert_digest":")" + digest + "\"}");
    put("peer:2:attributes", R"({"cert_digest":"../m2_cache"})");
    // The certificate is read from peer_certs named by the peer's cert_digest; a digest leading
    // outside that folder, or a peer with no record, gives "".
    EXPECT_EQ("PEM", cache_->getPeerCertificate("1"));
    EXPECT_EQ("", cache_->getPeerCertificate("2"));
    EXPECT_EQ("", cache_->getPeerCertificate("3"));
}

TEST_F(M2CacheTest, ViewsOfTheStore)
{
    put("peer:1:attributes", R"({"lsi":"1.0.0.1","list":[1],"map":{"a":"b\""}})");
    put("relay:1:attributes", R"({"relays":[1]})");
    EXPECT_EQ(R"({"peer:1:attributes":{"list":[1],"lsi":"1.0.0.1","map":{"a":"b\""}}})",
              cache_->getConfigJson({"relay::attributes/*"})->toJson());
    std::map<std::string, std::unique_ptr<JsonNode>> lines;
    // One line per peer attributes channel, holding its name, marker and data.
    cache_->collectChannels("peer", "attributes", lines);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(R"({"channel":"peer:1:attributes","marker":"m","data":{"list":[1],"lsi":"1.0.0.1","map":{"a":"b\""}}})",
              lines["peer:1:attributes"]->toJson());
    EXPECT_EQ("[1]", cache_->getArrayCopy("peer:1:attributes", "list")->toJson());
    // A member that is not an array gives no copy.
    EXPECT_EQ(nullptr, cache_->getArrayCopy("peer:1:attributes", "map"));
    EXPECT_EQ(R"({"a":"b\""})", cache_->getHashCopy("peer:1:attributes", "map")->toJson());
    EXPECT_EQ("b\"", cache_->getNodeCopy("peer:1:attributes", "map", "a")->stringValue());
    cache_->clearChannel("relay:1:attributes");
    EXPECT_EQ("{}", cache_->getChannelData("relay:1:attributes")->toJson());
}

} // namespace
