/*
 * Checks how command results and statuses become output lines. It covers status lines by quiet,
 * verbose and failure; result fields after success; the status given when run sets none; decimal
 * integers; the help and summary layouts; and profile details and profile lists as text, JSON and
 * name=value lines. ReportCommand binds one result of each kind and makes run copy a chosen
 * status. After execute, render sends the command through printCommandOutput into a StringList via
 * StringVectorValueBinder.
 */
#include <gtest/gtest.h>

#include "common/jsObject.h"
#include "peeradm/CommandCore.h"
#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/ProfileCommands.h"

namespace {

// A command whose run leaves a chosen status, with one result of each kind.
class ReportCommand : public PeeradmCommandInstance {
public:
    // Each result registers in results under the name given. The success test shows that _log
    // prints its lines bare, while subcommand prints its heading even when empty.
    ReportCommand()
        : PeeradmCommandInstance("report it"), name(&results, "name"), up(&results, "up"), log(&results, "_log"),
          lines(&results, "subcommand")
    {
    }
    void run(FileResult& status) override { status = outcome; }

    // The status that run copies out. It starts as code 1, which the verbose case renders as
    // success.
    FileResult outcome {1};
    StringResult name;
    BoolResult up;
    StringVectorResultField log;
    StringVectorResultField lines;
};

std::string render(const PeeradmCommandInstance& command)
{
    StringList lines;
    StringVectorValueBinder binder(lines);
    printCommandOutput(command, binder);
    std::string text;
    for (int i = 0; i < lines.size(); ++i)
        text += lines.at(i) + "\n";
    return text;
}

std::string joined(const StringList& lines)
{
    std::string text;
    for (int i = 0; i < lines.size(); ++i)
        text += lines.at(i) + "\n";
    return text;
}

} // namespace

TEST(OutputRendering, StatusLinesDependOnModeAndOutcome)
{
    const struct {
        bool quiet, verbose, failed;
        const char* expected;
    } cases[] = {
        {false, false, false, ""},
        {false, false, true, "status_text: invalid argument (x)\nstatus_code: 0x10000003\n"},
        {true, false, false, ""},
        {true, false, true, "status_code: 0x10000003\n"},
        {false, true, false, "method: report it\nstatus_text: success\nstatus_code: 0x00000001\n"},
        {false, true, true, "method: report it\nstatus_text: invalid argument (x)\nstatus_code: 0x10000003\n"},
    };
    // The status is set directly through statusRecord and printed through command.status without
    // running, so only status lines are compared. A failure shows its text with the first detail
    // in parentheses, and the second detail never appears. Quiet keeps only the code line, while
    // verbose adds the method line and prints even a success.
    for (const auto& c : cases) {
        ReportCommand command;
        command.quiet = c.quiet;
        command.verbose = c.verbose;
        if (c.failed)
            command.statusRecord() = FileResult(0x10000003, "x", "never shown");
        else
            command.statusRecord() = FileResult(1);
        StringList lines;
        StringVectorValueBinder binder(lines);
        command.status.output(binder);
        EXPECT_EQ(c.expected, joined(lines)) << c.quiet << c.verbose << c.failed;
    }
}

TEST(OutputRendering, SuccessPrintsEveryFieldFailureOnlyTheStatus)
{
    ReportCommand command;
    command.name.value = "office";
    command.up.value = true;
    command.log.list.add("line one");
    command.log.list.add("");
    command.log.list.add("line: three");
    // After a successful run every result prints. Strings and booleans print as name: value, the
    // _log items print bare (the empty item as an empty line), and the empty subcommand list
    // prints as its heading alone.
    command.execute();
    EXPECT_EQ("name: office\nup: true\nline one\n\nline: three\nsubcommand:\n", render(command));

    // outputFlag 0 hides the name field. render reads the last run's status again, so this second
    // output needs no new execute.
    command.name.outputFlag = 0;
    command.up.value = false;
    command.log.list.clear();
    EXPECT_EQ("up: false\nsubcommand:\n", render(command));

    // After a failed run only the status lines print, and every field is left out.
    command.outcome = FileResult(0x14000005);
    command.execute();
    EXPECT_EQ("status_text: stdlib error: file open\nstatus_code: 0x14000005\n", render(command));
}

TEST(OutputRendering, RunThatSetsNoStatusReportsApplicationError)
{
    class Silent : public PeeradmCommandInstance {
    public:
        Silent() : PeeradmCommandInstance("silent") {}
        // run leaves the status alone, and such a run is reported as an application error rather
        // than success.
        void run(FileResult&) override {}
    } command;
    command.execute();
    EXPECT_EQ("status_text: application error\nstatus_code: 0x12000001\n", render(command));
}

TEST(OutputRendering, IntegerValuesAreDecimal)
{
    StringList lines;
    StringVectorValueBinder binder(lines);
    // setInteger writes the value in decimal with its sign.
    binder.setInteger("n", -42);
    EXPECT_EQ("n: -42\n", joined(lines));

    // The base ValueBinder accepts no values, so both setters return false.
    ValueBinder sink;
    EXPECT_FALSE(sink.setText("a", "b"));
    EXPECT_FALSE(sink.setStringList("a", lines));
}

TEST(OutputRendering, HelpPageLayout)
{
    InputParamList params;
    // A hidden parameter appears neither in USAGE nor under PARAMETERS.
    AuthParam auth(&params);
    auth.hidden = 1;
    BoolParam allowRename(&params, "allow_rename", true, false);
    StringParam longName(&params, "a_parameter_name_of_20", "", true);
    StringList lines;
    lines.add("stale");
    // renderCommandHelp replaces the earlier lines, so stale is gone. allow_rename is bracketed in
    // USAGE and a_parameter_name_of_20 is not. Names are padded to 20 columns under PARAMETERS, so
    // the 22-character name runs straight into its type.
    renderCommandHelp(lines, params, "do thing", " <what>", "Does it.");
    EXPECT_EQ("\nNAME\ndo thing - Does it.\n\nUSAGE\n"
              "do thing <what> [allow_rename=<boolean>] a_parameter_name_of_20=<string>\n"
              "\nPARAMETERS\n"
              "allow_rename        boolean\n"
              "a_parameter_name_of_20string\n",
              joined(lines));

    InputParamList hiddenOnly;
    AuthParam hiddenAuth(&hiddenOnly);
    hiddenAuth.hidden = 1;
    // With only hidden parameters, the PARAMETERS section is left out and the usage line ends at
    // the command name.
    renderCommandHelp(lines, hiddenOnly, "do thing", "", "Does it.");
    EXPECT_EQ("\nNAME\ndo thing - Does it.\n\nUSAGE\ndo thing\n", joined(lines));
}

TEST(OutputRendering, SummaryLayout)
{
    Hipcmd_GetProfiles profiles;
    StringList lines;
    lines.add("kept");
    // The summary is appended after the existing lines. It gives the command name indented two
    // spaces, then the result names with type placeholders on one line indented nine spaces, then
    // a blank line.
    renderCommandSummary(lines, profiles.params, profiles.results, "list profiles");
    EXPECT_EQ("kept\n  list profiles\n"
              "         _profiles=<profile-list> current_dir=<string> current_name=<string> root_dir=<string>\n\n",
              joined(lines));

    ResultParamList none;
    lines.clear();
    // With no results, the second line becomes a fixed placeholder.
    renderCommandSummary(lines, profiles.params, none, "x");
    EXPECT_EQ("  x\n         <no additional result data>\n\n", joined(lines));
}

TEST(OutputRendering, ProfileFieldsRenderOneLinePerValue)
{
    ResultParamList results;
    ProfileDetailsResultField details(&results);
    details.details.profile.dirName = "profile-123123";
    details.details.profile.displayName = "office";
    details.details.network = "eth0";
    details.details.ostrelHost = "map.example";
    details.details.ostrelPort = "8096";
    details.details.logLevel = "INFO";
    StringList lines;
    StringVectorValueBinder binder(lines);
    // Every detail prints as one line, an empty one as name followed by a colon and space; ostrel
    // joins host and port with a colon.
    details.output(binder);
    EXPECT_EQ("profile_dir: profile-123123\nprofile_name: office\nnetwork: eth0\ndeviceID: \n"
              "overlay_device_ip: \noverlay_mask: \nostrel: map.example:8096\nlog_level: INFO\n",
              joined(lines));

    lines.clear();
    // Clearing the host drops the ostrel line entirely, even though the port is still set.
    details.details.ostrelHost.clear();
    details.output(binder);
    EXPECT_EQ(std::string::npos, joined(lines).find("ostrel"));

    Hipcmd_GetProfiles::ProfileListResultField list(&results);
    list.names.add("office#2");
    list.dirs.add("profile-123123");
    lines.clear();
    // The first output prints only the display name. Once verbose is set, the second prints the
    // directory, a tab and the quoted name.
    list.output(binder);
    list.verbose = 1;
    list.output(binder);
    EXPECT_EQ("office#2\nprofile-123123\t'office#2'\n", joined(lines));
}

TEST(OutputRendering, ProfileDetailsAsJsonObjectAndNameValueLines)
{
    ResultParamList results;
    ProfileDetailsResultField details(&results);
    ProfileDetails& d = details.details;
    d.profile.dirName = "profile-123123";
    d.profile.displayName = "office";
    d.network = "eth0";
    d.networks.add("eth0");
    d.networks.add("wlan0");
    d.deviceId = "dev-7";
    d.overlayDeviceIp = "10.1.0.7";
    d.overlayMask = "255.255.0.0";
    d.ostrelHost = "map.example";
    d.ostrelPort = "8096";
    d.logLevel = "info";

    // toJsonObject emits members in a fixed order, with networks as an array after ostrel.
    // nameValueLines puts profile_name and ostrel first.
    ScopedJson object(details.toJsonObject());
    std::string text;
    appendJson(text, object.get());
    EXPECT_EQ("{ \"profile_dir\":\"profile-123123\", \"profile_name\":\"office\", \"network\":\"eth0\", "
              "\"deviceID\":\"dev-7\", \"overlay_device_ip\":\"10.1.0.7\", \"overlay_mask\":\"255.255.0.0\", "
              "\"ostrel\":\"map.example:8096\", \"networks\":[ \"eth0\", \"wlan0\" ], \"log_level\":\"info\" }",
              text);
    StringList lines;
    details.nameValueLines(lines);
    EXPECT_EQ("profile_name=office\nostrel=map.example:8096\nprofile_dir=profile-123123\nnetwork=eth0\n"
              "deviceID=dev-7\noverlay_device_ip=10.1.0.7\noverlay_mask=255.255.0.0\nlog_level=info\n",
              joined(lines));

    // Without a host there is no ostrel member; without a port no ":".
    d.networks.clear();
    d.ostrelHost.clear();
    object.reset(details.toJsonObject());
    text.clear();
    appendJson(text, object.get());
    EXPECT_EQ(std::string::npos, text.find("ostrel")) << text;
    // An empty networks list still appears, as an empty array in the same place.
    EXPECT_NE(std::string::npos, text.find("\"networks\":[ ], \"log_level\"")) << text;
    lines.clear();
    details.nameValueLines(lines);
    EXPECT_EQ(std::string::npos, joined(lines).find("ostrel"));
    d.ostrelHost = "h";
    d.ostrelPort.clear();
    lines.clear();
    details.nameValueLines(lines);
    // With a host but no port, ostrel is the bare host and keeps second place.
    EXPECT_EQ(0u, joined(lines).find("profile_name=office\nostrel=h\nprofile_dir=")) << joined(lines);
}
