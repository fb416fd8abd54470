// Random server options through every request of the support feature, and
// random bytes through the reader of sadb.state: no program ever gets a word
// that did not pass its check, and the reader keeps its line rules.
#include "services/SupportFeature.h"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "netlink/IpAddr.h"
#include "services/SadbStateList.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"

namespace {

// Builds zero to four pieces. Each piece is one random byte one time in four, and otherwise one of
// the 20 fixed fragments: addresses good and bad, shell metacharacters, path parts, quotes and
// control bytes. A count of 0 gives the empty string.
std::string randomText(std::mt19937& random)
{
    static const std::string pieces[] = {"10.9.0.2", "::1",   ";", " ",  "$(id)",    "`id`",     "-",
                                         "\n",       "wwan0", "/", "..", "cellular", "=",        "\x01",
                                         "'",        "\"",    "a", "0",  "%",        "1.2.3.4.5"};
    std::string text;
    const size_t count = random() % 5;
    for (size_t i = 0; i < count; ++i)
        text += random() % 4 == 0 ? std::string(1, static_cast<char>(random() % 256)) : pieces[random() % 20];
    return text;
}

TEST(SupportRequestFuzz, NoProgramGetsAnUncheckedWord)
{
    testsupport::programPaths();
    // A fixed seed gives every run the same sequence, so a failing input comes back on the next
    // run.
    std::mt19937 random(20240611);
    testsupport::SupportRecorder recorder;
    SupportFeaturePluggableImpl& feature = supportFeature();
    using Slot = void (SupportFeaturePluggableImpl::*)(const std::string&, const JsonHash*);
    // All eight requests share one signature, so each round sends every one of them the same
    // options object.
    const Slot slots[] = {&SupportFeaturePluggableImpl::pingOverlay,    &SupportFeaturePluggableImpl::pingUnderlay,
                          &SupportFeaturePluggableImpl::checkSas,       &SupportFeaturePluggableImpl::iperfServer,
                          &SupportFeaturePluggableImpl::iperfClient,    &SupportFeaturePluggableImpl::traceRoute,
                          &SupportFeaturePluggableImpl::signalStrength, &SupportFeaturePluggableImpl::ifconfigSet};
    size_t reports = 0;
    for (int round = 0; round < 300; ++round) {
        JsonHash options;
        // Each option is set two rounds in three. When port_type is set, it is "cellular" half the
        // time, so the cellular branches also get reached.
        for (const std::string name : {"ip_address", "port_type", "uci_name"})
            if (random() % 3 != 0)
                options.setString(name, name == "port_type" && random() % 2 == 0 ? "cellular" : randomText(random));
        for (Slot slot : slots)
            (feature.*slot)(randomText(random), random() % 5 == 0 ? nullptr : &options);
        // No upload options: the reports stop before their scripts.
        const std::string types[] = {"support_package", "system_report", randomText(random)};
        const std::string& type = types[random() % 3];
        // Only the two known report types are counted. The random third type is compared by string
        // equality, so it adds to the count only if it spells one of them exactly.
        if (type == types[0] || type == types[1])
            ++reports;
        feature.createDiagnosticReport(type, randomText(random));
        // Drives the periodic work until no "ping_ovl" task is left, so one round's ping is over
        // before the next round starts.
        testsupport::waitFor([&] {
            feature.doPeriodic();
            return !feature.hasTask("ping_ovl");
        });
    }
    const SupportPrograms programs;
    size_t signalRuns = 0;
    // Every recorded run must be one of two things: ping with an address that parses as its last
    // word, or the signal-strength program with exactly three words, the third passing
    // isInterfaceName.
    for (const auto& argv : recorder.runs()) {
        ASSERT_FALSE(argv.empty());
        if (argv[0] == programs.ping) {
            EXPECT_TRUE(IpAddr::fromString(argv.back()).isSet()) << argv.back();
        } else {
            ASSERT_EQ(programs.signalStrength, argv[0]);
            ASSERT_EQ(3u, argv.size());
            EXPECT_TRUE(isInterfaceName(argv[2])) << argv[2];
            ++signalRuns;
        }
    }
    // At least one signal run has to happen, or the checks above could pass without checking
    // anything.
    EXPECT_LT(0u, signalRuns);
    // Another type asks for no upload; the key stays one segment of the path.
    const std::vector<std::string> paths = recorder.uploadPaths();
    EXPECT_EQ(reports, paths.size());
    // The key has to stay one path segment: only unreserved characters and '%' can follow the last
    // slash.
    const std::regex uploadPath("/nodrik_support/(support_bundle|diagnostic)/[A-Za-z0-9%._~-]*");
    for (const std::string& path : paths)
        EXPECT_TRUE(std::regex_match(path, uploadPath)) << path;
}

TEST(SadbStateListFuzz, PairsKeepTheLineRules)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const size_t length = random() % 200;
        for (size_t i = 0; i < length; ++i)
            text += random() % 3 == 0 ? "=\n "[random() % 3] : static_cast<char>(random() % 256);
        support::KeyValueList list;
        list.parse(text);
        for (int i = 0; i < list.size(); ++i) {
            const std::string& key = list.keyAt(i);
            EXPECT_EQ(std::string::npos, key.find('='));
            EXPECT_EQ(std::string::npos, key.find('\n'));
            EXPECT_EQ(std::string::npos, list.valueAt(i).find('\n'));
            std::string value;
            // Only finding the key is checked: with a duplicate key, lookup returns the first
            // value, which need not be the value at i.
            EXPECT_TRUE(list.lookup(key, value));
        }
    }
    // The first of two equal keys wins; blanks stay.
    support::KeyValueList list;
    // " a = 2" keeps its spaces: its key is " a " and its value " 2". "no pair" has no '=' and
    // gives no entry.
    list.parse("a=1\n a = 2\na=3\nno pair\n");
    std::string value;
    EXPECT_TRUE(list.lookup("a", value));
    EXPECT_EQ("1", value);
    EXPECT_TRUE(list.lookup(" a ", value));
    EXPECT_EQ(" 2", value);
    EXPECT_FALSE(list.lookup("no pair", value));
    // value held " 2" before this call, so a failed lookup clears its output.
    EXPECT_EQ("", value);
}

} // namespace
