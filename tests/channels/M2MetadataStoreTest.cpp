/*
 * Tests M2MetadataStore. It covers how update merges data and sets the dirty flag, how save writes
 * the file and load reads it back, and the load rules for damaged files. It also checks that a
 * save killed midway leaves a file that loads, that NUL bytes are refused, and the config and
 * selection queries. The expected file has a first line holding instance_id, then one JSON object
 * per channel in name order with channel, marker and data fields. A fixture provides a temporary
 * directory for the cache file, and tests that never save pass a path that is not used.
 */
#include "channels/M2MetadataStore.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Returns the parsed object as an owned JsonHash, the form update() takes channel data in.
std::unique_ptr<JsonHash> storedObject(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_TRUE(node && node->asHash()) << text;
    return std::unique_ptr<JsonHash>(node ? static_cast<JsonHash*>(node.release()) : nullptr);
}

// Renders buildConfig as JSON text so a case can compare a whole configuration as one string.
std::string configText(const M2::M2MetadataStore& store, const std::vector<std::string>& exclusions = {})
{
    return store.buildConfig(exclusions)->toJson();
}

class M2MetadataStoreFile : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("m2_cache"); }
    void writeFile(const std::string& text) const { dir_.write("m2_cache", text); }

    testsupport::TempDir dir_;
};

TEST_F(M2MetadataStoreFile, SavedStoreReloadsEqualAndStale)
{
    M2::M2MetadataStore store(path());
    store.setInstanceId("I1");
    // Channels are added out of name order; the saved lines come out sorted: nodrik, peer, system.
    store.update("peer:7:attributes", *storedObject(R"({"lsi":"1.0.0.7","n":[1,{"a":true}]})"), "m1");
    // The marker holds a quote, a backslash and a newline, which the saved line must escape as
    // JSON.
    store.update("nodrik:u:attributes", *storedObject(R"({"peer_id":20})"), "say \"hi\" \\ \n");
    // An empty object and an empty marker are still saved as a record.
    store.update("system::attributes", *storedObject(R"({})"), "");
    ASSERT_TRUE(store.isDirty());
    store.save();
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(
        "{\"instance_id\":\"I1\"}\n"
        "{\"channel\":\"nodrik:u:attributes\",\"marker\":\"say \\\"hi\\\" \\\\ \\n\",\"data\":{\"peer_id\":20}}\n"
        "{\"channel\":\"peer:7:attributes\",\"marker\":\"m1\",\"data\":{\"lsi\":\"1.0.0.7\",\"n\":[1,{\"a\":true}]}}\n"
        "{\"channel\":\"system::attributes\",\"marker\":\"\",\"data\":{}}\n",
        testsupport::readFile(path()));

    M2::M2MetadataStore loaded(path());
    ASSERT_TRUE(loaded.load());
    EXPECT_FALSE(loaded.isDirty());
    EXPECT_EQ("I1", loaded.getInstanceId());
    ASSERT_EQ(store.channels().size(), loaded.channels().size());
    for (const auto& [name, channel] : store.channels()) {
        const M2ChannelMetadata* copy = loaded.find(name);
        ASSERT_NE(nullptr, copy) << name;
        EXPECT_TRUE(*copy == *channel) << name;
        EXPECT_EQ(channel->getMarker(), copy->getMarker()) << name;
        // A loaded channel equals the saved one and keeps its marker but is stale, while the
        // original is not.
        EXPECT_TRUE(copy->isStale()) << name;
        EXPECT_FALSE(channel->isStale()) << name;
    }
}

TEST_F(M2MetadataStoreFile, LoadTable)
{
    const std::string head = "{\"instance_id\":\"I1\"}\n";
    const std::string a = "{\"channel\":\"a::x\",\"marker\":\"m1\",\"data\":{\"k\":1}}\n";
    const std::string b = "{\"channel\":\"b::x\",\"marker\":\"m2\",\"data\":{\"k\":2}}\n";
    const std::string aAgain = "{\"channel\":\"a::x\",\"marker\":\"m9\",\"data\":{\"k\":9}}\n";
    struct Case {
        const char* what;
        std::string text;
        bool loads;
        std::string instanceId;
        std::string config; // buildConfig of what loaded
        std::string error; // the ERROR logged, "" for none
    };
    // The table shows the load rules. A blank line, or a last line without its line feed, ends the
    // load with what came before and still succeeds, so b is missing. The first line is always
    // taken as the header, so a channel there is dropped and the instance id becomes empty. For a
    // repeated channel the first record wins, and removal requests in stored data are dropped. Any
    // line that is not a JSON object, or that lacks a name or object data, fails the whole load.
    const Case cases[] = {
        {"whole file", head + a + b, true, "I1", R"({"a::x":{"k":1},"b::x":{"k":2}})", ""},
        {"blank line mid-file", head + a + "\n" + b, true, "I1", R"({"a::x":{"k":1}})", ""},
        {"last line without its line feed", head + a + b.substr(0, b.size() - 1), true, "I1", R"({"a::x":{"k":1}})",
         ""},
        {"channel on the first line", a + b, true, "", R"({"b::x":{"k":2}})", ""},
        {"duplicate channel keeps the first", head + a + aAgain, true, "I1", R"({"a::x":{"k":1}})", ""},
        {"removal requests are not loaded", head + "{\"channel\":\"a::x\",\"data\":{\"k\":{\"unset\":1},\"j\":2}}\n",
         true, "I1", R"({"a::x":{"j":2}})", ""},
        {"line that is no JSON", head + a + "{\"channel\":\n" + b, false, "", "{}",
         "M2MetadataStore::load(): metadata store is corrupt - cancelling load"},
        {"line that is an array", head + a + "[1]\n", false, "", "{}",
         "M2MetadataStore::load(): metadata store is corrupt - cancelling load"},
        {"raw NUL byte in a string", head + a + "{\"channel\":\"b:" + std::string(1, '\0') + ":x\",\"data\":{}}\n",
         false, "", "{}", "M2MetadataStore::load(): metadata store is corrupt - cancelling load"},
        {"channel without a name", head + a + "{\"data\":{}}\n", false, "", "{}",
         "M2MetadataStore::load(): empty metadata channel name or data - cancelling load"},
        {"data that is no storedObject", head + a + "{\"channel\":\"b::x\",\"data\":[]}\n", false, "", "{}",
         "M2MetadataStore::load(): empty metadata channel name or data - cancelling load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.text);
        testsupport::LogCapture capture;
        M2::M2MetadataStore store(path());
        // A successful load replaces this id with the file's id, or with "" when the header has
        // none. A failed load clears it, so "before" never survives.
        store.setInstanceId("before");
        EXPECT_EQ(c.loads, store.load());
        EXPECT_EQ(c.instanceId, store.getInstanceId());
        EXPECT_EQ(c.config, configText(store));
        // A successful load leaves the store clean, while a failed one leaves it empty and dirty.
        EXPECT_EQ(c.loads, !store.isDirty());
        EXPECT_EQ(c.error.empty() ? 0 : 1, capture.count("ERROR", c.error));
    }
}

TEST_F(M2MetadataStoreFile, MissingFileLoadsNothingAndCleanStoreSavesNothing)
{
    testsupport::LogCapture capture;
    M2::M2MetadataStore store(path());
    // A missing file fails the load without logging. Saving a clean store then writes nothing, so
    // the file stays empty or absent.
    EXPECT_FALSE(store.load());
    store.save();
    EXPECT_TRUE(testsupport::readFile(path()).empty());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(M2MetadataStoreFile, FailedSaveKeepsStoreDirty)
{
    // The parent directory does not exist, so the save cannot write the file and the data stays
    // marked unsaved.
    M2::M2MetadataStore store(dir_.file("missing/m2_cache"));
    store.update("a::x", *storedObject(R"({"k":1})"), "m1");
    testsupport::LogCapture capture;
    store.save();
    EXPECT_TRUE(store.isDirty());
    EXPECT_EQ(1, capture.count("ERROR", "cannot save metadata"));
}

// A process killed in the middle of a save leaves the previous copy or the
// new one, never a file that does not load.
TEST_F(M2MetadataStoreFile, KilledSaveLeavesLoadableFile)
{
    // Many channels make each save long enough that the kill can land in the middle of a write.
    constexpr int kChannels = 5000;
    M2::M2MetadataStore store(path());
    store.setInstanceId("I1");
    for (int i = 0; i < kChannels; ++i)
        store.update("peer:" + std::to_string(i) + ":attributes",
                     *storedObject(R"({"lsi":"1.0.0.1","hit":"2001:10::1","nodrik_uid":"BHI@32473#dev"})"), "m1");
    store.save();
    for (int round = 1; round <= 8; ++round) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child loops until it is killed and never returns into the test.
        if (child == 0) {
            close(ready[0]);
            for (int n = 0;; ++n) {
                // A new value each pass keeps the store dirty; a clean store would save nothing.
                store.update("peer:0:attributes", *storedObject("{\"n\":" + std::to_string(n) + "}"), "m1");
                // Saves are under way from the first byte on.
                if (write(ready[1], "s", 1) != 1)
                    _exit(1);
                store.save();
            }
        }
        close(ready[1]);
        // A different number of finished saves each round moves the kill
        // point through the write.
        char byte;
        // The parent waits for round bytes, one per update, before killing the child, so each
        // round kills at a later point.
        for (int seen = 0; seen < round; ++seen)
            ASSERT_EQ(1, read(ready[0], &byte, 1));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(ready[0]);
        // Whatever the kill left behind must load with all the channels.
        M2::M2MetadataStore loaded(path());
        ASSERT_TRUE(loaded.load()) << "round " << round;
        EXPECT_EQ(static_cast<size_t>(kChannels), loaded.channels().size());
    }
}

TEST(M2MetadataStore, UpdateChangesAndDirtyFlag)
{
    struct Case {
        const char* what;
        const char* data;
        const char* marker;
        bool changed;
        bool dirty;
        const char* config;
    };
    // update returns true only when the data changes. A new marker alone dirties the store but is
    // not a change. An unset request removes the key, and unsetting a key that is absent still
    // reports a change.
    const Case cases[] = {
        {"equal value", R"({"k":1})", "m1", false, false, R"({"c::x":{"k":1}})"},
        {"new marker only", R"({"k":1})", "m2", false, true, R"({"c::x":{"k":1}})"},
        {"new value", R"({"k":2})", "m2", true, true, R"({"c::x":{"k":2}})"},
        {"new key, others kept", R"({"j":[1]})", "m2", true, true, R"({"c::x":{"j":[1],"k":2}})"},
        {"removal of a key", R"({"k":{"unset":true}})", "m2", true, true, R"({"c::x":{"j":[1]}})"},
        {"removal of an absent key", R"({"k":{"unset":true}})", "m2", true, true, R"({"c::x":{"j":[1]}})"},
    };
    // One store whose dirty flag a save clears between the cases.
    testsupport::TempDir dir;
    M2::M2MetadataStore store(dir.file("m2_cache"));
    // A new channel keeps its plain keys but not the removal request, so only k is stored.
    EXPECT_TRUE(store.update("c::x", *storedObject(R"({"k":1,"gone":{"unset":true}})"), "m1"));
    EXPECT_EQ(R"({"c::x":{"k":1}})", configText(store));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Saving before each case clears the dirty flag so that the case's own effect is measured.
        store.save();
        ASSERT_FALSE(store.isDirty());
        // Each update clears the stale mark, even when the value is equal.
        store.markStale("c::x");
        EXPECT_EQ(c.changed, store.update("c::x", *storedObject(c.data), c.marker));
        EXPECT_EQ(c.dirty, store.isDirty());
        EXPECT_FALSE(store.isStale("c::x"));
        EXPECT_EQ(c.config, configText(store));
    }
}

// A NUL byte is taken by the parser inside a string but its escape is not:
// a store holding one would save a file that does not load.
TEST_F(M2MetadataStoreFile, DataWithNulByteIsNotStored)
{
    M2::M2MetadataStore store(path());
    store.update("a::x", *storedObject(R"({"k":1})"), "m1");
    const std::string nul("\0", 1);
    std::unique_ptr<JsonHash> nested = storedObject(R"({"k":[{"v":""}]})");
    nested->getArray("k")->at(0)->asHash()->setString("v", "a" + nul);
    std::unique_ptr<JsonHash> key = storedObject("{}");
    key->setInt("k" + nul, 1);
    testsupport::LogCapture capture;
    // The NUL byte sits in the channel name, the marker, a nested string and a key, in that order.
    // Each one is refused with its own ERROR, and a::x keeps k:1.
    EXPECT_FALSE(store.update("b:" + nul + ":x", *storedObject(R"({"k":1})"), "m1"));
    EXPECT_FALSE(store.update("a::x", *storedObject(R"({"k":2})"), "m" + nul));
    EXPECT_FALSE(store.update("a::x", *nested, "m1"));
    EXPECT_FALSE(store.update("a::x", *key, "m1"));
    EXPECT_EQ(4, capture.count("ERROR", "M2MetadataStore ignoring channel data that holds a NUL byte"));
    // The saved file must load, so none of the refused data reached it.
    store.save();
    M2::M2MetadataStore loaded(path());
    ASSERT_TRUE(loaded.load());
    EXPECT_EQ(R"({"a::x":{"k":1}})", configText(loaded));
}

TEST(M2MetadataStore, ConfigExclusions)
{
    M2::M2MetadataStore store("unused");
    const std::string own = "nodrik:BHI@32473#dev1:attributes";
    store.update(own, *storedObject(R"({"peer_id":20,"routes":[1],"port_stats":{}})"), "m");
    store.update("nodrik:other:attributes", *storedObject(R"({"peer_id":21,"routes":[2]})"), "m");
    store.update("relay:5:attributes", *storedObject(R"({"relays":[1]})"), "m");
    store.update("relay::attributes", *storedObject(R"({"x":1})"), "m");
    store.update("relay:5:policy", *storedObject(R"({"y":1})"), "m");
    store.update("quote\"d::x", *storedObject(R"({"z":1})"), "m");
    const std::vector<std::string> exclusions = {"relay::attributes/*", own + "/routes", own + "/absent",
                                                 "no slash here"};
    const std::string expected = "{\"nodrik:BHI@32473#dev1:attributes\":{\"peer_id\":20,\"port_stats\":{}},"
                                 "\"nodrik:other:attributes\":{\"peer_id\":21,\"routes\":[2]},"
                                 "\"quote\\\"d::x\":{\"z\":1},"
                                 "\"relay:5:policy\":{\"y\":1}}";
    EXPECT_EQ(expected, configText(store, exclusions));
    // writeConfig gives the same text as rendering buildConfig.
    EXPECT_EQ(expected, store.writeConfig(exclusions));
}

TEST(M2MetadataStore, SelectionsByKindAndSuffix)
{
    M2::M2MetadataStore store("unused");
    store.update("peer:1:attributes", *storedObject(R"({"lsi":"1.0.0.1","hit":"h1"})"), "m");
    store.update("peer:2:attributes", *storedObject(R"({"hit":"h2"})"), "m");
    store.update("peer:3:other", *storedObject(R"({"lsi":"1.0.0.3"})"), "m");
    store.update("overlay:1:attributes", *storedObject(R"({"lsi":"9"})"), "m");
    // Only channels of kind peer with suffix attributes are selected, so peer:3:other and
    // overlay:1 are left out.
    EXPECT_EQ(R"({"peer:1:attributes":{"hit":"h1","lsi":"1.0.0.1"},"peer:2:attributes":{"hit":"h2"}})",
              store.collectData("peer", "attributes")->toJson());
    std::map<std::string, std::unique_ptr<JsonHash>> selected;
    // Only listed keys that are present are copied; peer:2 has none of them and maps to an empty
    // object.
    store.selectKeys("peer", "attributes", {"lsi", "absent"}, selected);
    ASSERT_EQ(2u, selected.size());
    EXPECT_EQ(R"({"lsi":"1.0.0.1"})", selected["peer:1:attributes"]->toJson());
    EXPECT_EQ("{}", selected["peer:2:attributes"]->toJson());
    std::set<std::string> values;
    // An empty suffix matches every peer channel. peer:2 has no lsi and adds "", and peer:3:other
    // adds its own lsi.
    store.collectValues("peer", "", "lsi", values);
    EXPECT_EQ((std::set<std::string> {"", "1.0.0.1", "1.0.0.3"}), values);
}

} // namespace
