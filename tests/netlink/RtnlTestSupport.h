#pragma once

// Shared pieces of the route-netlink tests: the `ip` runner, a capture of the
// library's own log lines, and a fixture that opens a handle and removes the
// links a test created, also after a failed assertion.

#include "netlink/rtnl.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <net/if.h>

namespace rtnltest {

inline std::string ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testsupport::runProgram(argv);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << "ip failed: " << result.err;
    return result.out;
}

inline bool linkExists(const std::string& name)
{
    return if_nametoindex(name.c_str()) != 0;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Collects the library's log lines (priority, text) while it lives.
struct RtnlLogCapture {
    std::vector<std::pair<int, std::string>> lines;
    RtnlLogCapture() { rtnl_log_set_sink(&RtnlLogCapture::sink, this); }
    ~RtnlLogCapture() { rtnl_log_set_sink(nullptr, nullptr); }
    static void sink(void* ctx, int priority, const char* line)
    {
        static_cast<RtnlLogCapture*>(ctx)->lines.emplace_back(priority, line);
    }
    bool has(int priority, const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.first == priority && l.second == text)
                return true;
        return false;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.second);
        return out;
    }
};

class RtnlKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = rtnl_open();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        rtnl_close(h);
        for (const auto& link : created)
            testsupport::runProgram({"ip", "link", "del", link});
    }

    // A veth pair with both ends up, so routes through it are accepted.
    void vethPair(const std::string& a, const std::string& b)
    {
        ip({"link", "add", a, "type", "veth", "peer", "name", b});
        created.push_back(a);
        ip({"link", "set", a, "up"});
        ip({"link", "set", b, "up"});
    }

    rtnl_handle* h = nullptr;
    std::vector<std::string> created;
};

} // namespace rtnltest
