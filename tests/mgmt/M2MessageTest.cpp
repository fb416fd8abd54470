#include "mgmt/M2Message.h"
#include "mgmt/M2MessageReader.h"
#include "support/TestTiming.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

namespace {

JsonHash* object(const std::string& text)
{
    return static_cast<JsonHash*>(JsonUtil::parse(text));
}

// Every test takes ids from the one counter; the first test to build a
// message sees the counter at its start.
TEST(M2MessageWrite, RequestLinesAndIdsFromOneCounter)
{
    M2Message first(M2Message::GET, "S1", object(R"({"key":"k","channel":"c"})"));
    M2Message second(M2Message::NEW_SESSION, "", object(R"({"uid":"BHI@32473#dev1"})"));
    long firstId = std::stol(first.getId());
    EXPECT_EQ(std::to_string(firstId + 1), second.getId());
    EXPECT_EQ("get " + first.getId() + " S1 {\"channel\":\"c\",\"key\":\"k\"}\n", first.toLine());
    EXPECT_EQ("new_session " + second.getId() + " {\"uid\":\"BHI@32473#dev1\"}", second.toString(true));
    EXPECT_EQ("new_session " + second.getId(), second.toString(false));

    // A body never carries a raw line feed.
    M2Message publish(M2Message::PUBLISH, "S1", object("{\"data\":\"a\\nb\"}"));
    std::string line = publish.toLine();
    EXPECT_EQ(line.size() - 1, line.find('\n'));
}

TEST(M2MessageWrite, ErrorMessagesWriteTheirCode)
{
    EXPECT_EQ("error 7 {\"error_code\":\"bad_json\"}", M2Message::error(2, "7", "")->toString(true));
    EXPECT_EQ("error 7 {}", M2Message::error(0, "7", "")->toString(true));
    M2Message copy(*M2Message::error(5, "9", "s t"));
    EXPECT_EQ("error 9 s t {\"error_code\":\"not_implemented\"}\n", copy.toLine());
}

TEST(M2MessageStatus, NamesAndReplyStatus)
{
    EXPECT_STREQ("unknown_error", M2Message::statusName(42));
    EXPECT_STREQ("unknown_error", M2Message::statusName(-1));
    EXPECT_STREQ("bad_proto", M2Message::statusName(8));
    EXPECT_EQ(8, M2Message::statusFromName("bad_proto"));
    EXPECT_EQ(7, M2Message::statusFromName("Bad_json"));
    EXPECT_EQ(7, M2Message::statusFromName(""));

    struct Case {
        uint32_t type;
        const char* body;
        int32_t status;
    } cases[] = {
        {M2Message::STATUS, R"({"status":"error","error_code":"not_initialized"})", 4},
        {M2Message::STATUS, R"({"status":"error"})", 7},
        {M2Message::STATUS, R"({"status":"error","error_code":5})", 7},
        {M2Message::STATUS, R"({"status":"success","error_code":"bad_json"})", 0},
        {M2Message::UPDATE, R"({"status":"success"})", 1},
        {M2Message::STATUS, nullptr, 1},
    };
    for (const Case& c : cases) {
        M2Message message(c.type, "1", "", c.body ? object(c.body) : nullptr);
        EXPECT_EQ(c.status, message.getStatus()) << (c.body ? c.body : "(no body)");
    }
}

struct Expected {
    uint32_t type;
    std::string id;
    std::string session;
    int32_t code;
};

std::vector<Expected> readAll(M2MessageReader& reader)
{
    std::vector<Expected> out;
    while (std::unique_ptr<M2Message> m = reader.nextMessage())
        out.push_back({m->getType(), m->getId(), m->getSession(), m->getCode()});
    return out;
}

bool feed(M2MessageReader& reader, std::string bytes)
{
    return reader.processData(bytes.data(), bytes.size());
}

TEST(M2MessageReaderLines, OneLineEach)
{
    struct Case {
        const char* line;
        Expected message;
    } cases[] = {
        {"status 12 {\"status\":\"success\"}\n", {M2Message::STATUS, "12", "", 0}},
        {"update 4 abc {}\n", {M2Message::UPDATE, "4", "abc", 0}},
        {"update 4 abc def {}\n", {M2Message::UPDATE, "4", "abc def", 0}},
        {"hello 1 {}\n", {M2Message::ERROR, "", "", 1}},
        {"error 1 {}\n", {M2Message::ERROR, "", "", 1}},
        {"status {}\n", {M2Message::ERROR, "", "", 1}},
        {" status 1 {}\n", {M2Message::ERROR, "", "", 1}},
        {"status 7 {\"a\":\n", {M2Message::ERROR, "7", "", 2}},
        {"status 7 {} x\n", {M2Message::ERROR, "7", "", 2}},
        {"update 4 @3\nabc", {M2Message::ERROR, "4", "@3", 5}},
        // Neither a body nor a length: reported, and nothing is held up.
        {"status 5\n", {M2Message::ERROR, "", "", 1}},
        {"{\"status\":\"success\"}\n", {M2Message::ERROR, "", "", 1}},
        {"status 5 @0\n", {M2Message::ERROR, "", "", 1}},
    };
    for (const Case& c : cases) {
        M2MessageReader reader;
        ASSERT_TRUE(feed(reader, c.line));
        std::vector<Expected> got = readAll(reader);
        ASSERT_EQ(1u, got.size()) << c.line;
        EXPECT_EQ(c.message.type, got[0].type) << c.line;
        EXPECT_EQ(c.message.id, got[0].id) << c.line;
        EXPECT_EQ(c.message.session, got[0].session) << c.line;
        EXPECT_EQ(c.message.code, got[0].code) << c.line;
        EXPECT_EQ(0u, reader.pendingBytes()) << c.line;
    }
}

TEST(M2MessageReaderLines, StatusBodyIsKept)
{
    M2MessageReader reader;
    ASSERT_TRUE(feed(reader, "status 12 {\"status\":\"success\"}\n"));
    std::unique_ptr<M2Message> m = reader.nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(0, m->getStatus());
    EXPECT_EQ("status 12 {\"status\":\"success\"}", m->toString(true));
}

TEST(M2MessageReaderSplit, LinesAndBodiesAcrossReads)
{
    M2MessageReader reader;
    // A line over three reads comes out after the third, before what follows.
    ASSERT_TRUE(feed(reader, "status 1 {\"st"));
    ASSERT_TRUE(feed(reader, "atus\":\"succ"));
    EXPECT_TRUE(readAll(reader).empty());
    ASSERT_TRUE(feed(reader, "ess\"}\nupdate 2 s {}\nstatus 3 {}\n"));
    std::vector<Expected> got = readAll(reader);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("1", got[0].id);
    EXPECT_EQ(M2Message::STATUS, got[0].type);
    EXPECT_EQ("2", got[1].id);
    EXPECT_EQ("3", got[2].id);

    // "@3" with its three bytes over later reads: one error 5, the bytes
    // consumed, and the next line read normally.
    ASSERT_TRUE(feed(reader, "update 4 @3\n"));
    ASSERT_TRUE(feed(reader, "a"));
    EXPECT_TRUE(readAll(reader).empty());
    ASSERT_TRUE(feed(reader, "b"));
    ASSERT_TRUE(feed(reader, "cstatus 5 {}\n"));
    got = readAll(reader);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(5, got[0].code);
    EXPECT_EQ("4", got[0].id);
    EXPECT_EQ(M2Message::STATUS, got[1].type);
    EXPECT_EQ("5", got[1].id);
    EXPECT_EQ(0u, reader.pendingBytes());

    // A length on a header that does not parse does not carry over.
    ASSERT_TRUE(feed(reader, "hello 1 @2\nxystatus 6 {}\n"));
    got = readAll(reader);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1, got[0].code);
    EXPECT_EQ(M2Message::STATUS, got[1].type);
}

// Resident memory of the process in bytes.
long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Lines over the cap, arriving in reads as the connection makes them, on a
// long-lived thread other than the main one (where the C library keeps what
// is freed in the thread's own arena, which malloc_trim does not shrink):
// each is refused once the cap is passed, the reader never holds more than
// the cap, and the memory the lines took is given back.
TEST(M2MessageReaderCap, OversizedLinesOnAnotherThreadLeaveNoMemoryBehind)
{
    constexpr size_t kRead = 4095;
    constexpr size_t kCap = M2MessageReader::kDefaultMaxLine;
    struct Measured {
        long before = 0, peak = 0, after = 0;
        size_t heldPeak = 0, heldAfter = 0;
        std::vector<size_t> fed;
        std::vector<bool> refused;
        bool readsAfter = false;
        char touched = 0;
    } m;
    std::thread connection([&m] {
        // A large block that came and went, as on a connection thread that
        // has handled a full configuration: the C library's mmap threshold
        // has moved up, so large blocks come from the thread's arena now.
        {
            std::string large(16u << 20, 'b');
            m.touched = large[large.size() / 2];
        }
        M2MessageReader reader;
        feed(reader, "status 1 {}\n");
        m.before = m.peak = residentBytes();
        for (int line = 0; line < 3; ++line) {
            std::string chunk = "update 1 S1 {\"x\":\"" + std::string(kRead, 'a');
            chunk.resize(kRead);
            size_t fed = 0;
            bool accepted = true;
            while (accepted && fed <= kCap + kRead) {
                std::string bytes = chunk;
                accepted = reader.processData(bytes.data(), bytes.size());
                fed += kRead;
                m.peak = std::max(m.peak, residentBytes());
                m.heldPeak = std::max(m.heldPeak, reader.heldCapacity());
                chunk.assign(kRead, 'a');
            }
            m.fed.push_back(fed);
            m.refused.push_back(!accepted && reader.pendingBytes() == 0);
            reader.reset();
        }
        m.after = residentBytes();
        m.heldAfter = reader.heldCapacity();
        m.readsAfter = feed(reader, "status 2 {}\n") && reader.nextMessage() != nullptr;
    });
    connection.join();

    std::cout << "resident before " << m.before / 1024 << " KiB, peak " << m.peak / 1024 << " KiB, after "
              << m.after / 1024 << " KiB; held at most " << m.heldPeak / 1024 << " KiB, after " << m.heldAfter / 1024
              << " KiB\n";
    ASSERT_EQ(3u, m.fed.size());
    for (size_t fed : m.fed) {
        EXPECT_GT(fed, kCap);
        EXPECT_LE(fed, kCap + kRead);
    }
    EXPECT_EQ(std::vector<bool>(3, true), m.refused);
    EXPECT_LE(m.heldPeak, kCap);
    EXPECT_GE(m.heldPeak, kCap / 2);
    EXPECT_LE(m.heldAfter, LineBuffer::kKept);
    EXPECT_TRUE(m.readsAfter);
    // A sanitizer's allocator keeps what is freed by design; the reader's own
    // holding above stands for it there.
    if (!testsupport::sanitizerBuild()) {
        EXPECT_GE(m.peak - m.before, long(kCap) / 2);
        EXPECT_LT(m.after - m.before, 1L << 20);
    }
}

TEST(M2MessageReaderCap, LongLinesAndBodiesAreRefused)
{
    M2MessageReader reader(64);
    std::string longLine = "status 1 {\"a\":\"" + std::string(60, 'x') + "\"}\n";
    EXPECT_FALSE(feed(reader, longLine));
    EXPECT_EQ(0u, reader.pendingBytes());

    // Growing over several reads is caught before the cap is passed.
    M2MessageReader growing(64);
    EXPECT_TRUE(feed(growing, std::string(40, 'x')));
    EXPECT_FALSE(feed(growing, std::string(40, 'x')));
    EXPECT_EQ(0u, growing.pendingBytes());

    M2MessageReader announced(64);
    EXPECT_FALSE(feed(announced, "update 4 @1000000000\n"));
    EXPECT_EQ(0u, announced.pendingBytes());

    // Up to the cap all is well, and the reader is usable after a refusal.
    EXPECT_TRUE(feed(reader, "status 2 {}\n"));
    ASSERT_EQ(1u, readAll(reader).size());
}

} // namespace
