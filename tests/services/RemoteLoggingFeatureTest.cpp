// The remote logging feature on an appliance: the script's four arguments
// from the "syslog" settings and the selected links, the checks that keep
// server text out of it, the application edition running nothing, and the
// snippets the stand-in script writes accepted by syslog-ng itself.
#include "services/RemoteLoggingFeature.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/ProcessRunner.h"
#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "ReportRecorder.h"

namespace {

using Argv = std::vector<std::string>;

// The link manager as the feature sees it: the selected links the test sets.
class FakeLinkManager : public LinkManagerFeaturePluggable {
public:
    // Appends the test's links after whatever `out` already holds and ignores the `uint16_t`
    // argument, so every call sees the same list whatever it asks for.
    void getActiveLinks(ActiveLinks& out, uint16_t) override { out.insert(out.end(), links.begin(), links.end()); }
    ActiveLinks links;
};

// One instance is shared by every test in the file. SetUp turns it on and refills its links, and
// TearDown turns it off, so each test starts from the same three links.
FakeLinkManager linkManager;

// Links built with this bit are the ones whose addresses turn up as the script's source. wan0,
// built with 0, never does in any case below.
constexpr int32_t kUp = 0x2;

ActiveLink link(int32_t bits, const std::string& name, const std::string& address)
{
    ActiveLink entry;
    entry.trafficClasses = bits;
    entry.interfaceName = name;
    if (!address.empty())
        entry.address = IpPrefix(IpAddr::fromString(address), address.find(':') == std::string::npos ? 24 : 64);
    return entry;
}

// If the text does not parse, the test is marked failed and the text is printed, and the hash is
// returned as parseInto left it.
JsonHash settings(const std::string& text)
{
    JsonHash hash;
    EXPECT_TRUE(JsonUtil::parseInto(text, hash)) << text;
    return hash;
}

// Starts from the built-in definition and replaces only the type, model and platform. SetUp
// installs "nodrik_tessaro", and the application-edition test installs the "nodrik_app" types.
ProductDefinition product(const std::string& type)
{
    ProductDefinition definition = ProductDefinition::builtIn();
    definition.productType = type;
    definition.productModel = "KTR-500";
    definition.platform = "KTR-500-001";
    return definition;
}

class RemoteLoggingFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceUtils::installProductDefinition(product("nodrik_tessaro"), "SN0001");
        // snippet() reads remote.conf below this root, so the file the script writes lands in the
        // test's temporary directory.
        setenv("QVR_APPLIANCE_ROOT", dir.path().c_str(), 1);
        linkManager.setEnabled(true);
        linkManager.links = {link(0, "wan0", "10.0.0.9"), link(kUp, "lte0", "fd00::5"), link(kUp, "wan1", "10.0.0.5")};
    }
    void TearDown() override
    {
        linkManager.setEnabled(false);
        unsetenv("QVR_APPLIANCE_ROOT");
        DeviceUtils::restoreProductDefinition();
    }
    // The script's arguments after argv[0] for one call; empty when nothing ran.
    Argv scriptArgs(const std::string& text)
    {
        testsupport::ReportRecorder recorder(true);
        feature.configureRemoteLogging(settings(text));
        // An empty result stands for "the feature ran nothing", which the rejection tests check
        // for.
        if (recorder.runs().empty())
            return {};
        EXPECT_EQ(1u, recorder.runs().size());
        const Argv argv = recorder.runs().back();
        // The recorded argv[0] is the bare script name, not a path.
        EXPECT_EQ("syslog-ng_cfg.sh", argv[0]);
        return Argv(argv.begin() + 1, argv.end());
    }
    std::string snippet() const { return testsupport::readFile(dir.file("etc/syslog-ng/conf.d/remote.conf")); }

    testsupport::TempDir dir;
    // A reference to the one object remoteLoggingFeature() returns, so every test in the file
    // drives the same feature.
    RemoteLoggingFeaturePluggableImpl& feature = remoteLoggingFeature();
};

TEST_F(RemoteLoggingFeatureTest, SettingsAndLinksGiveTheScriptsArguments)
{
    struct Case {
        const char* settings;
        Argv args;
    };
    // The arguments are server, port, transport and source. With log_nodrik false the port and
    // source are kept but the server is emptied. A port given as the string "514" counts like the
    // number 514. use_tls switches "udp" to "tls". A host name takes lte0's fd00::5. The strings
    // "true" for log_nodrik and use_tls count as not set.
    const Case cases[] = {
        {"{}", {"", "", "udp", ""}},
        {R"({"log_nodrik":false,"server":"1.2.3.4","port":514})", {"", "514", "udp", "10.0.0.5"}},
        {R"({"log_nodrik":true,"server":"1.2.3.4","port":514})", {"1.2.3.4", "514", "udp", "10.0.0.5"}},
        {R"({"log_nodrik":true,"server":"1.2.3.4","port":"514"})", {"1.2.3.4", "514", "udp", "10.0.0.5"}},
        {R"({"log_nodrik":true,"server":"fd00::1","port":6514,"use_tls":true})", {"fd00::1", "6514", "tls", "fd00::5"}},
        {R"({"log_nodrik":true,"server":"logs.example-1.com","use_tls":true})",
         {"logs.example-1.com", "", "tls", "fd00::5"}},
        {R"({"log_nodrik":"true","server":"1.2.3.4","use_tls":"true"})", {"", "", "udp", "10.0.0.5"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.args, scriptArgs(c.settings)) << c.settings;
}

TEST_F(RemoteLoggingFeatureTest, NoMatchingLinkLeavesTheSourceEmpty)
{
    // No IPv6 link carries the bit, so an IPv6 server still runs, with an empty source.
    linkManager.links = {link(0, "wan0", "10.0.0.9"), link(kUp, "wan1", "10.0.0.5")};
    EXPECT_EQ((Argv {"fd00::1", "514", "udp", ""}), scriptArgs(R"({"log_nodrik":true,"server":"fd00::1","port":514})"));
    // Only wan0, without the bit, is left, so an IPv4 server also gets an empty source.
    linkManager.links = {link(0, "wan0", "10.0.0.9")};
    EXPECT_EQ((Argv {"1.2.3.4", "514", "udp", ""}), scriptArgs(R"({"log_nodrik":true,"server":"1.2.3.4","port":514})"));
}

TEST_F(RemoteLoggingFeatureTest, ServerTextThatIsNoAddressOrHostNameRunsNothing)
{
    // Quote and shell characters, a space, a leading hyphen, ports 0 and 65536, a port string
    // holding a space, and boolean or null ports are each refused.
    for (const char* text :
         {R"({"log_nodrik":true,"server":"1.2.3.4\"; reboot"})", R"x({"log_nodrik":true,"server":"$(reboot)"})x",
          R"({"log_nodrik":true,"server":"a b"})", R"({"log_nodrik":true,"server":"-x.example"})",
          R"({"log_nodrik":true,"server":"1.2.3.4","port":0})",
          R"({"log_nodrik":true,"server":"1.2.3.4","port":65536})",
          R"({"log_nodrik":true,"server":"1.2.3.4","port":"51 4"})",
          R"({"log_nodrik":true,"server":"1.2.3.4","port":true})",
          R"({"log_nodrik":true,"server":"1.2.3.4","port":null})"}) {
        // A fresh capture for each text, so the error count belongs to that text alone.
        testsupport::LogCapture log;
        EXPECT_TRUE(scriptArgs(text).empty()) << text;
        int errors = 0;
        for (const auto& record : log.messages())
            errors += record.level == "ERROR";
        // Exactly one ERROR record per refusal, not zero and not several.
        EXPECT_EQ(1, errors) << text;
    }
}

TEST_F(RemoteLoggingFeatureTest, TheApplicationEditionRunsNothing)
{
    for (const char* type : {"nodrik_app", "nodrik_app_shield"}) {
        DeviceUtils::installProductDefinition(product(type), "");
        // Checks that the install took effect, so the empty result below comes from the edition
        // and not from a failed install.
        EXPECT_EQ(type, DeviceUtils::getProductType());
        EXPECT_TRUE(scriptArgs(R"({"log_nodrik":true,"server":"1.2.3.4","port":514})").empty()) << type;
    }
}

TEST_F(RemoteLoggingFeatureTest, ResetAndLinkChanges)
{
    testsupport::ReportRecorder recorder(true);
    // A reset runs the script once, with the same arguments "{}" gives.
    feature.resetConfiguration();
    ASSERT_EQ(1u, recorder.runs().size());
    EXPECT_EQ((Argv {"syslog-ng_cfg.sh", "", "", "udp", ""}), recorder.runs()[0]);

    // Nothing cached: nothing runs.
    ActiveLinks changed {link(kUp, "wan2", "10.0.0.7")};
    feature.activeLinksChanged(changed);
    EXPECT_EQ(1u, recorder.runs().size());
    // The recorder takes ownership of the node. A cached string rather than a hash still runs
    // nothing.
    recorder.cache("system::attributes", "syslog", new JsonString("text"));
    feature.activeLinksChanged(changed);
    EXPECT_EQ(1u, recorder.runs().size());

    // The cached settings with the new links.
    recorder.cache("system::attributes", "syslog",
                   JsonUtil::parse(R"({"log_nodrik":true,"server":"1.2.3.4","port":514})"));
    feature.activeLinksChanged(changed);
    ASSERT_EQ(2u, recorder.runs().size());
    EXPECT_EQ((Argv {"syslog-ng_cfg.sh", "1.2.3.4", "514", "udp", "10.0.0.7"}), recorder.runs()[1]);
}

TEST_F(RemoteLoggingFeatureTest, SyslogNgAcceptsEverySnippetWritten)
{
    // An empty result means no syslog-ng was found.
    const std::string syslogNg = findProgram("syslog-ng");
    ASSERT_FALSE(syslogNg.empty()) << "syslog-ng is missing (Debian package syslog-ng-core): run scripts/setup";
    for (const char* text : {"{}", R"({"log_nodrik":true,"server":"1.2.3.4","port":514})",
                             R"({"log_nodrik":true,"server":"fd00::1","port":6514,"use_tls":true})",
                             R"({"log_nodrik":true,"server":"logs.example.com"})"}) {
        ASSERT_FALSE(scriptArgs(text).empty()) << text;
        const std::string written = snippet();
        ASSERT_FALSE(written.empty()) << text;
        // Wraps the snippet in a complete configuration, with a version line, a source and a log
        // path, so `--syntax-only` can check it.
        const std::string config = dir.write("syslog-ng.conf", "@version: 3.38\n" + written +
                                                                   "source s_test { internal(); };\n"
                                                                   "log { source(s_test); };\n");
        const testsupport::ChildResult result = testsupport::runProgram({syslogNg, "--syntax-only", "-f", config});
        // The program must exit normally with status 0. On failure the snippet and stderr are
        // shown.
        EXPECT_TRUE(result.exited && result.exitStatus == 0) << written << result.err;
    }
    EXPECT_EQ(R"(destination d_remote { network("1.2.3.4" port(514) transport("udp") localip("10.0.0.5")); };)"
              "\n",
              (scriptArgs(R"({"log_nodrik":true,"server":"1.2.3.4","port":514})"), snippet()));
}

} // namespace
