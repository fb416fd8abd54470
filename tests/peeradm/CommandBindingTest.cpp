/*
 * Checks how a command's words are bound to its typed parameters, and what each parameter kind
 * accepts and stores. ProbeCommand holds one parameter of every kind, and bindWords feeds it a
 * JSON array that starts with the two command words. The table tests compare the status code, the
 * detail text kept in status.path and the operation name. Later tests call each parameter's
 * setText, assignJsonValue, usageToken and findParam directly, then the marker-file lookup for the
 * init system and the auth identity filler.
 */
#include <gtest/gtest.h>

#include "common/jsObject.h"
#include "peeradm/CommandCore.h"
#include "peeradm/ConfigCommands.h"
#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/ProfileCommands.h"
#include "support/TempDir.h"

namespace {

// A command with one parameter of every kind.
class ProbeCommand : public PeeradmCommandInstance {
public:
    // max_lines defaults to 50 and new_name is the only required named parameter, so every table
    // case that should bind supplies new_name; ostrel is optional here.
    ProbeCommand()
        : PeeradmCommandInstance("probe cmd"), maxLines(&params, "max_lines", 50, false),
          newName(&params, "new_name", "", true), allowRename(&params, "allow_rename", true, false),
          activate(&params, "activate"), ostrel(&params, false), network(&params), logLevel(&params), sys(&params)
    {
    }
    // Reports code 1, the code the binding tests expect for success.
    void run(FileResult& status) override { status = FileResult(1); }

    IntParam maxLines;
    StringParam newName;
    BoolParam allowRename;
    SingleWordParam activate;
    OstrelParam ostrel;
    OptionalNetworkParam network;
    OptionalLogLevelParam logLevel;
    SysImplParam sys;
};

// Binds the words after the two command words "probe cmd".
FileResult bindWords(PeeradmCommandInstance& command, const std::vector<std::string>& words, int consumed = 2)
{
    // The holder owns the array and args only points into it, so args must not outlive this call.
    ScopedJson holder(jsObject::makeArray());
    jsArray* args = jsObject::asArray(holder.get());
    args->appendString("probe");
    args->appendString("cmd");
    for (const auto& w : words)
        args->appendString(w);
    // Starting at 0 shows that binding wrote the code: the tests expect 1 on success and
    // 0x10000003 on failure.
    FileResult status(0);
    bindInputArgs(status, command, args, consumed);
    return status;
}

} // namespace

// Each failure gives code 0x10000003, operation "bind_json_args" and a detail text; unknown names
// are checked before required ones and are reported in the order given. The names auth, requestID,
// output and command_name bind without a parameter to match, and 2147483648 is one past the
// largest 32-bit int.
TEST(CommandBinding, ReportsTheFirstProblemAsInvalidArgument)
{
    const struct {
        std::vector<std::string> words;
        const char* details; // null: binds
    } cases[] = {
        {{"new_name=x"}, nullptr},
        {{"new_name="}, nullptr}, // an empty text still counts as given
        {{}, "illegal or missing parameter: new_name"},
        {{"new_name=x", "max_lines=12abc"}, "illegal value presented: \"12abc\""},
        {{"new_name=x", "max_lines=2147483648"}, "illegal value presented: \"2147483648\""},
        {{"new_name=x", "activate=yes"}, "illegal single-word input: \"yes\""},
        {{"new_name=x", "allow_rename=maybe"}, "illegal value presented: \"maybe\""},
        {{"new_name=x", "network"}, "parameter value required"},
        {{"new_name=x", "network=<single-word-command-absent>"}, "parameter value required"},
        {{"new_name=x", "ostrel="}, "illegal value presented: \"\""},
        {{"bogus", "other=1"}, "disregarding unused input: bogus"}, // before the missing new_name
        {{"new_name=x", "zeta=1", "alpha=1"}, "disregarding unused input: zeta"},
        {{"new_name=x", "=x", ""}, nullptr}, // nameless words add nothing
        {{"new_name=x", "auth=token", "requestID=7", "output=o"}, nullptr},
        {{"new_name=x", "command_name=x"}, nullptr},
    };
    // A new command for each case, since binding fills its parameters.
    for (const auto& c : cases) {
        ProbeCommand command;
        const FileResult status = bindWords(command, c.words);
        // The joined words tag any failure message with the case that produced it.
        std::string words;
        for (const auto& w : c.words)
            words += w + " ";
        // A case that binds must also leave no detail text behind.
        if (!c.details) {
            EXPECT_EQ(1u, status.code) << words << status.path;
            EXPECT_EQ("", status.path) << words;
            continue;
        }
        EXPECT_EQ(0x10000003u, status.code) << words;
        EXPECT_EQ(c.details, status.path) << words;
        EXPECT_EQ("bind_json_args", status.operation) << words;
    }
}

// The value is everything after the first "=", and "allow_rename=OFF" shows that bool words ignore
// case. A bare word sets a single-word flag, "host:1:2" keeps only the part up to the second colon
// as the port, and log levels are stored in upper case.
TEST(CommandBinding, ValuesReachTheirParameters)
{
    ProbeCommand command;
    ASSERT_EQ(1u, bindWords(command, {"new_name=a", "new_name=b=c", "max_lines=-7", "allow_rename=OFF", "activate",
                                      "ostrel=host:1:2", "network=eth1", "log_level=debug", "sys=upstart"})
                      .code);
    EXPECT_EQ("b=c", command.newName.text()); // the last word of a name wins
    EXPECT_EQ(-7, command.maxLines.value());
    EXPECT_FALSE(command.allowRename.value());
    EXPECT_TRUE(command.activate.isPresent());
    EXPECT_EQ("host", command.ostrel.host());
    EXPECT_EQ(1, command.ostrel.port());
    EXPECT_EQ("eth1", command.network.text());
    EXPECT_EQ("DEBUG", command.logLevel.text());
    EXPECT_EQ("upstart", command.sys.text());
}

// Defaults that differ from the given forms: the log level stays lower-case "info", the ostrel
// port is 8096 with an empty host, and sys stays empty after binding.
TEST(CommandBinding, DefaultsStayWhenNothingIsGiven)
{
    ProbeCommand command;
    ASSERT_EQ(1u, bindWords(command, {"new_name=a"}).code);
    EXPECT_EQ(50, command.maxLines.value());
    EXPECT_TRUE(command.allowRename.value());
    EXPECT_FALSE(command.activate.isPresent());
    EXPECT_EQ("<single-word-command-absent>", command.activate.text());
    EXPECT_EQ("", command.ostrel.host());
    EXPECT_EQ(8096, command.ostrel.port());
    EXPECT_EQ("auto", command.network.text());
    EXPECT_EQ("info", command.logLevel.text());
    EXPECT_EQ("", command.sys.text());
}

// true and false are matched without regard to case, but the two marker texts must match exactly.
// An empty text counts as absent, and "yes" and "1" are refused.
TEST(CommandBinding, SingleWordFlagTexts)
{
    const struct {
        const char* text;
        bool accepted;
        bool present;
    } cases[] = {
        {"true", true, true},
        {"TRUE", true, true},
        {"<single-word-command-present>", true, true},
        {"false", true, false},
        {"False", true, false},
        {"", true, false},
        {"<single-word-command-absent>", true, false},
        {"yes", false, false},
        {"1", false, false},
        {"<SINGLE-WORD-COMMAND-PRESENT>", false, false},
    };
    for (const auto& c : cases) {
        InputParamList list;
        SingleWordParam flag(&list, "activate");
        EXPECT_EQ(c.accepted, flag.setText(c.text)) << c.text;
        // set becomes nonzero only when the text is accepted.
        EXPECT_EQ(c.accepted, flag.set != 0) << c.text;
        EXPECT_EQ(c.present, flag.isPresent()) << c.text;
    }
}

// A missing port gives 8096, and a non-numeric port gives 0. A refused text with a blank or line
// break keeps "old:5". The empty text is also refused, yet it ends with an empty host and port
// 8096.
TEST(CommandBinding, OstrelTexts)
{
    const struct {
        const char* text;
        bool accepted;
        const char* host;
        int port;
    } cases[] = {
        {"host", true, "host", 8096},
        {"host:9000", true, "host", 9000},
        {"host:abc", true, "host", 0},
        {"host:1:2", true, "host", 1},
        {":7", true, "", 7},
        {"", false, "", 8096},
        // One setting line in a file: a blank or a line break is refused.
        {"host\nmap_uri=evil", false, "old", 5},
        {"a b:1", false, "old", 5},
    };
    for (const auto& c : cases) {
        InputParamList list;
        OstrelParam ostrel(&list, true);
        // Clearing set after seeding "old:5" lets the next check see whether this text alone
        // marked the parameter as given.
        ASSERT_TRUE(ostrel.setText("old:5"));
        ostrel.set = 0;
        EXPECT_EQ(c.accepted, ostrel.setText(c.text)) << c.text;
        EXPECT_EQ(c.accepted, ostrel.set != 0) << c.text;
        EXPECT_EQ(c.host, ostrel.host()) << c.text;
        EXPECT_EQ(c.port, ostrel.port()) << c.text;
    }
}

// Log level words are matched without regard to case, and an unknown or empty word is stored as
// INFO. A network name with a blank or line break is refused and leaves "auto" in place. Bools
// take true/yes/on and false/no/off in any case, but not "" or "1".
TEST(CommandBinding, TextKindsOfOtherParameters)
{
    InputParamList list;
    OptionalLogLevelParam level(&list);
    for (const auto& [text, stored] : std::vector<std::pair<const char*, const char*>> {
             {"debug", "DEBUG"}, {"Warn", "WARNING"}, {"verbose", "INFO"}, {"", "INFO"}, {"e~", "ERROR"}}) {
        EXPECT_TRUE(level.setText(text));
        EXPECT_EQ(stored, level.text()) << text;
    }

    OptionalNetworkParam network(&list);
    EXPECT_FALSE(network.setText("eth0\nmap_uri=x"));
    EXPECT_FALSE(network.setText("eth 0"));
    EXPECT_EQ("auto", network.text());
    EXPECT_TRUE(network.setText(""));

    BoolParam flag(&list, "allow_rename", false, false);
    for (const char* yes : {"true", "Yes", "ON"}) {
        // Resetting to false before each yes word proves that the text itself turned the flag on.
        flag.setBool(false);
        EXPECT_TRUE(flag.setText(yes));
        EXPECT_TRUE(flag.value()) << yes;
    }
    for (const char* no : {"false", "NO", "off"}) {
        EXPECT_TRUE(flag.setText(no));
        EXPECT_FALSE(flag.value()) << no;
    }
    EXPECT_FALSE(flag.setText(""));
    EXPECT_FALSE(flag.setText("1"));
}

// A JSON value reaches a parameter only when its type fits the parameter's kind. A number goes to
// an int and a bool goes to a bool. A bool, number or array offered to a string is refused, and so
// is null offered to an int; a refused value leaves set at 0.
TEST(CommandBinding, JsonValuesGoToTheMatchingSetter)
{
    InputParamList list;
    IntParam count(&list, "n", 0, false);
    BoolParam flag(&list, "b", false, false);
    StringParam text(&list, "s", nullptr, false);

    jsObject* number = jsObject::makeNumber(-7.9);
    EXPECT_TRUE(assignJsonValue(count, number));
    EXPECT_EQ(-7, count.value()); // truncated toward zero
    jsObject::release(number);
    EXPECT_TRUE(assignJsonValue(flag, jsObject::makeBool(true)));
    EXPECT_TRUE(flag.value());
    EXPECT_FALSE(assignJsonValue(text, jsObject::makeBool(true)));
    EXPECT_FALSE(assignJsonValue(count, jsObject::makeNull()));
    EXPECT_FALSE(assignJsonValue(text, jsObject::makeNumber(1)));
    EXPECT_EQ(0, text.set);

    ScopedJson array(jsObject::makeArray());
    EXPECT_FALSE(assignJsonValue(text, array.get()));
    EXPECT_FALSE(text.setOther(array.get()));
}

// A non-string element after the command words stops binding with its own operation name, not the
// "bind_json_args" used for parameter problems.
TEST(CommandBinding, ParameterThatIsNotAStringStopsBinding)
{
    ProbeCommand command;
    ScopedJson holder(jsObject::makeArray());
    jsArray* args = jsObject::asArray(holder.get());
    args->appendString("probe");
    args->appendString("cmd");
    args->appendNumber(5);
    FileResult status;
    bindInputArgs(status, command, args, 2);
    EXPECT_EQ(0x10000003u, status.code);
    EXPECT_EQ("parameter not a string", status.path);
    EXPECT_EQ("binding input args", status.operation);
}

// These commands take their third word from the constructor, and a named word can replace it, as
// new_name=y does. Create requires ostrel, while modify binds with no words at all.
TEST(CommandBinding, CommandWordOverriddenByANamedWord)
{
    Hipcmd_CreateProfile create("x");
    ASSERT_EQ(1u, bindWords(create, {"new_name=y", "ostrel=h"}, 2).code);
    EXPECT_EQ("y", create.newName.text());

    Hipcmd_ModifyProfile modify("x");
    EXPECT_EQ(1u, bindWords(modify, {}, 2).code); // ostrel is optional here
    EXPECT_EQ("x", modify.profile.text());

    Hipcmd_CreateProfile missing("x");
    const FileResult status = bindWords(missing, {}, 2);
    EXPECT_EQ("illegal or missing parameter: ostrel", status.path);
}

// Each token is appended to the text already in the string, and optional parameters are wrapped in
// brackets.
TEST(CommandBinding, UsageTokens)
{
    InputParamList list;
    OptionalNetworkParam network(&list);
    StringParam newName(&list, "new_name", "", true);
    SingleWordParam activate(&list, "activate");
    OstrelParam ostrel(&list, true);
    const struct {
        const InputParamBase* param;
        const char* token;
    } cases[] = {
        {&network, "[network=<interface | auto>]"},
        {&newName, "new_name=<string>"},
        {&activate, "[activate]"},
        {&ostrel, "ostrel=<addr:port>"},
    };
    for (const auto& c : cases) {
        std::string token = "x";
        usageToken(*c.param, token);
        EXPECT_EQ(std::string("x") + c.token, token);
    }
    // Lookup by name is case-sensitive.
    EXPECT_EQ(&newName, findParam(list, "new_name"));
    EXPECT_EQ(nullptr, findParam(list, "New_name"));
}

// Neither marker file gives null, the init.d script alone gives "initd", and the systemctl marker
// wins once both exist.
TEST(CommandBinding, SysImplDefaultComesFromTheMarkerFiles)
{
    testsupport::TempDir dir;
    const std::string systemd = dir.file("systemctl");
    const std::string initd = dir.file("hip");
    EXPECT_EQ(nullptr, systemImplNameFromMarkers(systemd.c_str(), initd.c_str()));
    dir.write("hip", "");
    EXPECT_STREQ("initd", systemImplNameFromMarkers(systemd.c_str(), initd.c_str()));
    dir.write("systemctl", "");
    EXPECT_STREQ("systemd", systemImplNameFromMarkers(systemd.c_str(), initd.c_str()));

    InputParamList list;
    SysImplParam sys(&list);
    ASSERT_TRUE(sys.setText("upstart"));
    // applyDefault replaces nothing once a value has been given.
    sys.applyDefault();
    EXPECT_EQ("upstart", sys.text()); // a given value is kept
}

// Uid 0 is written as "root" and other uids as numbers. A negative uid keeps the earlier identity,
// and an auth text set explicitly is never replaced.
TEST(CommandBinding, AuthIdentity)
{
    InputParamList list;
    AuthParam auth(&list);
    auth.fillIdentity(0);
    EXPECT_EQ("authUID:root", auth.text());
    auth.fillIdentity(1000);
    EXPECT_EQ("authUID:1000", auth.text());
    auth.fillIdentity(-1);
    EXPECT_EQ("authUID:1000", auth.text());
    ASSERT_TRUE(auth.setText("authToken:abc"));
    auth.fillIdentity(0);
    EXPECT_EQ("authToken:abc", auth.text());
}
