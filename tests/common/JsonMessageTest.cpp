/*
 * Tests JsonMessage, a JSON object built from text that keeps the original text and may carry a
 * job callback. With a job and no msg member, msg reads as run_async without changing the text
 * that toJson returns. A parse failure logs one error to the nkcommon logger and keeps whatever
 * members were read before it. Copies and assignment carry both text and job, and runJob passes
 * the object it is called on to the callback. Equality compares members only.
 */
#include "common/JsonMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/LogCapture.h"

TEST(JsonMessageTest, JobMessageWithoutMsgBecomesRunAsync)
{
    // toJson returns the stored text, while copying into a JsonHash writes the members, which
    // shows that run_async was added as a real member.
    JsonMessage message("{}", [](JsonMessage*) {});
    EXPECT_EQ("run_async", message.getMsg());
    EXPECT_EQ("{}", message.toJson());
    EXPECT_EQ("{\"msg\":\"run_async\"}", JsonHash(message).toJson());
}

TEST(JsonMessageTest, JobMessageKeepsAnExistingMsgOfAnyKind)
{
    JsonMessage config("{\"msg\":\"config\"}", [](JsonMessage*) {});
    EXPECT_EQ("config", config.getMsg());

    // An existing msg, even a number, stops run_async from being added. getMsg returns "" for a
    // non-string msg.
    JsonMessage number("{\"msg\":3}", [](JsonMessage*) {});
    EXPECT_EQ("", number.getMsg());
    EXPECT_EQ("3", number.getAsString("msg"));
}

TEST(JsonMessageTest, ToJsonReturnsTheTextWhileWriteGivesTheCompactForm)
{
    // The leading word does not stop parsing: msg is still found. The clone writes compact text
    // with keys in sorted order.
    const std::string text = "hello { \"msg\" : \"config\", \"b\" : [ 1 ], \"a\" : true }";
    JsonMessage message(text);
    EXPECT_EQ(text, message.toJson());
    EXPECT_EQ(text, message.rawText());
    EXPECT_EQ("config", message.getMsg());
    std::unique_ptr<JsonNode> copy(message.clone());
    EXPECT_EQ("{\"a\":true,\"b\":[1],\"msg\":\"config\"}", copy->toJson());
}

TEST(JsonMessageTest, TextThatIsNotAnObjectLogsOneError)
{
    testsupport::LogCapture capture;
    JsonMessage message("garbage");
    EXPECT_EQ(std::vector<std::string> {"ERROR error parsing message: msg=garbage"}, capture.lines());
    EXPECT_EQ("nkcommon", capture.messages().at(0).logger);
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ("", message.getMsg());
    EXPECT_EQ("garbage", message.toJson());
}

TEST(JsonMessageTest, PartlyParsedTextKeepsTheMembersReadBeforeTheError)
{
    testsupport::LogCapture capture;
    // The error in x's array drops x, but msg, read before the error, is kept.
    JsonMessage message("{\"msg\":\"ping\",\"x\":[1,]}");
    EXPECT_EQ(1, capture.count("ERROR", "error parsing message"));
    EXPECT_EQ("ping", message.getMsg());
    EXPECT_EQ(nullptr, message.get("x"));
}

TEST(JsonMessageTest, CopiesCarryTextAndJobAndCompareByMembers)
{
    std::vector<JsonMessage*> ranWith;
    // The job records the pointer it is handed, so the test can tell which object ran it.
    JsonMessage original("{\"n\":1}", [&ranWith](JsonMessage* m) { ranWith.push_back(m); });
    JsonMessage copy(original);
    EXPECT_EQ("{\"n\":1}", copy.toJson());
    EXPECT_EQ("run_async", copy.getMsg());
    EXPECT_TRUE(copy.equals(original));
    copy.runJob();
    ASSERT_EQ(1u, ranWith.size());
    // The copy runs the job with its own address, not the original's.
    EXPECT_EQ(&copy, ranWith[0]);

    JsonMessage assigned("{\"other\":true}");
    // Assignment replaces all members, so other is gone, and it also takes over the original's
    // job.
    assigned = original;
    EXPECT_EQ("{\"n\":1}", assigned.toJson());
    EXPECT_EQ(nullptr, assigned.get("other"));
    assigned.runJob();
    EXPECT_EQ(&assigned, ranWith.at(1));

    // Equality ignores the text.
    EXPECT_TRUE(JsonMessage("{\"a\":1}").equals(JsonMessage(" {\"a\" :1} ")));
}

TEST(JsonMessageTest, RunJobWithoutAJobOnlyLogs)
{
    testsupport::LogCapture capture;
    JsonMessage message("{\"msg\":\"run_async\"}");
    message.runJob();
    // The warning text includes the msg value.
    EXPECT_EQ(std::vector<std::string> {"WARNING message has no job to run: msg=run_async"}, capture.lines());
}
