/*
 * Checks the status-code text registry: the generic table, the tool's own lookup registered as
 * domain 1, the fallback texts for unknown codes, and the mapping of child exit and signal
 * outcomes to status codes.
 */
#include <gtest/gtest.h>

#include "peeradm/StatusTextRegistry.h"

namespace {

// These lookups are registered in a later test. secondOpinion knows only a code the tool's table
// leaves unanswered; shadowing knows only a code that table already answers.
const char* secondOpinion(uint32_t code)
{
    return code == 0x12001777 ? "late text" : nullptr;
}
const char* shadowing(uint32_t code)
{
    return code == 0x12001001 ? "shadowed" : nullptr;
}

} // namespace

// One process-wide registry: the control tool's domain is registered once for
// the whole program, as the entry point does.
class StatusTextRegistryTest : public ::testing::Test {
protected:
    // Registered once per suite rather than per test, because registrations persist in the process
    // and a later test adds more lookups to domain 1.
    static void SetUpTestSuite() { registerStatusDomain(1, peeradmStatusText); }
};

TEST_F(StatusTextRegistryTest, TextsByCodeCategoryAndSign)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x00000000, "invalid status code"},
        {0x00000001, "success"},
        {0x00000005, "generic success"},
        {0x10000003, "invalid argument"},
        {0x12000002, "authentication error (peeradm requires sudo for this command)"},
        {0x12000099, "generic application error"},
        {0x14000013, "stdlib error: system"},
        {0x00001001, "profile is active"},
        {0x00001002, "profile is currently running"},
        {0x12001001, "profile not found"},
        {0x12001002, "command cannot be executed while the profile is running"},
        {0x16001001, "child process returned nonzero exit code"},
        {0x16001002, "child process terminated by a signal"},
        {0x16001999, "generic external-dependency error"},
        {0x10002001, "generic client error"}, // a domain nobody registered
        {0x14000fff, "generic host error"},
        {0x20000002, "unrecognized informational status code"},
        {0x22000001, "unrecognized transient-error status code"},
        {0x24000003, "unrecognized internal-error status code"},
        {0x15000001, "generic error code"},
        {0x11000001, "generic error code"},
        {0x7f000001, "unrecognized status code value"},
        {0x80000001, "integer is not a status code"},
        {0xffffffff, "integer is not a status code"},
    };
    // The code is streamed in hex so a failing case names its code.
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, statusCodeText(c.code)) << std::hex << c.code;
}

TEST_F(StatusTextRegistryTest, GenericTableIgnoresCodesWithADomain)
{
    // The generic table answers plain codes such as 1 but nothing that carries a domain. The
    // tool's lookup, in turn, gives nothing for a generic code.
    EXPECT_STREQ("success", genericStatusText(1));
    EXPECT_EQ(nullptr, genericStatusText(0x00001001));
    EXPECT_EQ(nullptr, genericStatusText(0x00001000 | 0x10000003));
    EXPECT_EQ(nullptr, peeradmStatusText(0x10000003));
}

TEST_F(StatusTextRegistryTest, LaterLookupsOfADomainAnswerWhatEarlierOnesDoNot)
{
    // A null lookup is accepted without error. The tool's text still wins for 0x12001001, while
    // secondOpinion supplies a code the tool's table lacks.
    registerStatusDomain(1, nullptr);
    registerStatusDomain(1, secondOpinion);
    registerStatusDomain(1, shadowing);
    EXPECT_STREQ("late text", statusCodeText(0x12001777));
    // The first registered lookup that knows a code wins.
    EXPECT_STREQ("profile not found", statusCodeText(0x12001001));
}

TEST_F(StatusTextRegistryTest, ChildOutcomesMapToStatusCodes)
{
    // Exit status 0 maps to 1000 and signal 9 maps to 2009. 1999 is still an exit value and 2000
    // is already a signal value. Exit 0 gives success, and exit 3 and signal 9 each give their own
    // code. Both 3001 and 999 give 0x1400000b.
    EXPECT_EQ(1000, childExitValue(0));
    EXPECT_EQ(2009, childSignalValue(9));
    EXPECT_TRUE(isChildExitValue(1999));
    EXPECT_FALSE(isChildExitValue(2000));
    EXPECT_TRUE(isChildSignalValue(2000));
    EXPECT_FALSE(isChildSignalValue(3000));

    EXPECT_EQ(0x00000001u, childOutcomeStatus(childExitValue(0)));
    EXPECT_EQ(0x16001001u, childOutcomeStatus(childExitValue(3)));
    EXPECT_EQ(0x16001002u, childOutcomeStatus(childSignalValue(9)));
    EXPECT_EQ(0x1400000bu, childOutcomeStatus(3001));
    EXPECT_EQ(0x1400000bu, childOutcomeStatus(999));
}
