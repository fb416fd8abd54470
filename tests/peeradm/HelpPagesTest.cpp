/*
 * Compares every help, usage and reference page that peeradm prints with golden text files kept in
 * the source tree. Most pages run through runPeeradm; the no-argument case calls peeradmMain
 * directly with a program path. The last test calls referenceWithFieldsText and checks the
 * standard field description appended after the reference page.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "PeeradmRun.h"
#include "peeradm/HelpCommands.h"
#include "support/BuildTree.h"
#include "support/TempDir.h"

using peeradmtest::runPeeradm;

namespace {

std::string golden(const std::string& name)
{
    // Golden files are read from the source tree, not the build tree, so the tests find them
    // wherever the binaries live.
    const std::string path = testsupport::sourceDir() + "/tests/peeradm/golden/" + name;
    const std::string text = testsupport::readFile(path);
    // An empty read most likely means the file is missing; this flags it at once instead of only
    // as a mismatch.
    EXPECT_FALSE(text.empty()) << "missing golden file " << path;
    return text;
}

struct PageCase {
    std::vector<std::string> words;
    const char* goldenFile;
};

} // namespace

TEST(HelpPages, EveryPageMatchesItsGoldenText)
{
    // An unknown category gives the general page, and an unknown command gives its category's
    // page. Plural category words, show for list and bounce for restart all give the same pages,
    // and words after a full page name are ignored.
    const PageCase cases[] = {
        {{"help"}, "help-general.txt"},
        {{"help", "foo"}, "help-general.txt"},
        {{"help", "profile"}, "help-profile.txt"},
        {{"help", "profiles", "create"}, "help-profile.txt"},
        {{"help", "profile", "bogus"}, "help-profile.txt"},
        {{"help", "service"}, "help-service.txt"},
        {{"help", "services", "start"}, "help-service.txt"},
        {{"help", "list"}, "help-list.txt"},
        {{"help", "show"}, "help-list.txt"},
        {{"help", "support"}, "help-support.txt"},
        {{"help", "internal"}, "help-internal.txt"},
        {{"help", "log"}, "help-log.txt"},
        {{"help", "profile", "create"}, "page-profile-create.txt"},
        {{"help", "profile", "activate"}, "page-profile-activate.txt"},
        {{"help", "profile", "delete"}, "page-profile-delete.txt"},
        {{"help", "profile", "details"}, "page-profile-details.txt"},
        {{"help", "profile", "modify", "ignored"}, "page-profile-modify.txt"},
        {{"help", "profile", "rename"}, "page-profile-rename.txt"},
        {{"help", "service", "start"}, "page-service-start.txt"},
        {{"help", "service", "stop"}, "page-service-stop.txt"},
        {{"help", "service", "restart"}, "page-service-restart.txt"},
        {{"help", "service", "bounce"}, "page-service-restart.txt"},
        {{"help", "service", "status"}, "page-service-status.txt"},
        {{"help", "list", "interfaces"}, "page-list-interfaces.txt"},
        {{"help", "show", "profiles"}, "page-list-profiles.txt"},
        {{"help", "list", "profiles"}, "page-list-profiles.txt"},
        {{"help", "list", "log"}, "page-list-log.txt"},
        {{"help", "list", "versions"}, "page-list-versions.txt"},
        {{"help", "support", "reset"}, "page-support-reset.txt"},
        {{"help", "support", "bundle"}, "page-support-bundle.txt"},
        {{"help", "json"}, "page-json.txt"},
        {{"help", "json", "{}", "x"}, "page-json.txt"},
        {{"usage"}, "usage.txt"},
        {{"reference"}, "reference.txt"},
    };
    for (const PageCase& c : cases) {
        std::string words;
        for (const auto& w : c.words)
            words += w + " ";
        const auto result = runPeeradm(c.words);
        // Each help page exits 0.
        EXPECT_EQ(0, result.exitStatus) << words;
        EXPECT_EQ(golden(c.goldenFile), result.out) << words;
    }
}

TEST(HelpPages, NoArgumentPrintsTheUsageLinesWithTheProgramName)
{
    std::string program = "/usr/sbin/peeradm";
    // argv ends in a null pointer, as a real argv does.
    char* argv[] = {program.data(), nullptr};
    std::ostringstream out;
    EXPECT_EQ(0, peeradmMain(1, argv, out));
    EXPECT_EQ(golden("no-arguments.txt"), out.str());
}

TEST(HelpPages, HelpIsQuietUnlessAskedToBeVerbose)
{
    EXPECT_EQ(golden("help-log.txt"), runPeeradm({"help", "log", "--quiet"}).out);
    // A later switch overrides the quiet mode the help command starts in; the
    // switch word itself is a page word, so this is the general page.
    EXPECT_EQ("method: help\nstatus_text: success\nstatus_code: 0x00000001\n" + golden("help-general.txt"),
              runPeeradm({"help", "--verbose"}).out);
}

// The "stale" line must be gone, so the call replaces the list's contents and does not add to
// them.
TEST(HelpPages, ReferenceWithFieldsAppendsTheStandardFields)
{
    StringList lines;
    lines.add("stale");
    referenceWithFieldsText(lines);
    std::string text;
    for (int i = 0; i < lines.size(); ++i)
        text += lines.at(i) + "\n";
    EXPECT_EQ(golden("reference.txt") + "\n"
                                        "Commands also return standard fields for result status:\n"
                                        "  method: <string, the name of the method invoked>\n"
                                        "  status_code: <integer, a code giving the specific result>\n"
                                        "  status_text: <string, readable explanatory text for the status>\n"
                                        "  status_details: <optional string, more detail about the status code>\n"
                                        "  status_context: <optional string, detail about where an error occurred>\n"
                                        "\n"
                                        "Commands that return profile details do so with this set of fields:\n"
                                        "  profile_name: <string, the common name of the profile>\n"
                                        "  profile_dir: <string, the subdirectory in which the profile is stored>\n"
                                        "  network: <string, the name of the underlay interface>\n"
                                        "  deviceID: <string, the device ID for a managed profile\n"
                                        "  overlay_device_ip: <string, the IP address on the overlay network>\n"
                                        "  overlay_mask: <string, the subnet mask for this HIP service>\n"
                                        "  ostrel: <string in host:port form, the Ostrel address>\n"
                                        "  networks: <local interfaces suitable for use as the underlay network>\n",
              text);
}
