// The route monitor with real namespaces, addresses and links in the test
// sandbox, where /var/run/netns starts empty.

#include "netlink/rtnl_monitor.h"
#include "netlink/RtnlTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_addr.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace rtnltest;
using namespace std::chrono_literals;

struct Event {
    int type;
    std::string ns;
    std::string address;
};

// Shared by the monitor thread, which appends in onNewAddr, and the test thread, which reads in
// addressEventFrom; eventsChanged is notified after each append under this lock so a waiter
// rechecks the vector.
std::mutex eventsLock;
std::condition_variable eventsChanged;
std::vector<Event> events;

// Splits the address message's attributes into tb, indexed by attribute type, and renders only
// IFA_LOCAL; a message without it gives the empty string, which never equals an address a test
// waits for.
std::string addressOf(nlmsghdr* msg)
{
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(msg));
    // Zeroed so attributes absent from the message read as null pointers.
    rtattr* tb[IFA_MAX + 1] = {};
    rtnl_parse_attrs(tb, IFA_MAX, IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(msg)));
    // INET6_ADDRSTRLEN fits either family's text, and the zero fill leaves "" when no IFA_LOCAL is
    // present.
    char text[INET6_ADDRSTRLEN] = {};
    if (tb[IFA_LOCAL])
        inet_ntop(ifa->ifa_family, RTA_DATA(tb[IFA_LOCAL]), text, sizeof(text));
    return text;
}

// Runs on the monitor thread for every RTM_NEWADDR; ns is copied into a std::string before the
// callback returns.
int onNewAddr(nlmsghdr* msg, const char* ns)
{
    std::lock_guard<std::mutex> guard(eventsLock);
    events.push_back({RTM_NEWADDR, ns, addressOf(msg)});
    eventsChanged.notify_all();
    return 0;
}

// Namespaces are per thread, so the calling thread's own /proc entry is read; equal inode numbers
// before and after a call show the thread ended in the namespace it started in.
ino_t monitorOwnNamespace()
{
    struct stat st {};
    stat("/proc/thread-self/ns/net", &st);
    return st.st_ino;
}

// The count includes ".", ".." and the descriptor opendir itself holds; it is only compared with
// another count taken the same way, so those extras cancel. Returns 0 if the directory cannot be
// opened.
int openDescriptors()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

// Runs the monitor on its own thread for the test.
class RtnlMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler table is initialised before the handler is registered, and events left by an
        // earlier test are dropped so they cannot match; the lock is taken because onNewAddr
        // writes the same vector.
        monitor_init(0);
        ASSERT_EQ(monitor_event_handler_add(MONITOR_NEWADDR, onNewAddr), 0);
        std::lock_guard<std::mutex> guard(eventsLock);
        events.clear();
    }
    void TearDown() override
    {
        // The thread is joined before the handler is removed and the namespaces deleted, so none
        // of this happens while monitor_run is still going. Results are not checked, since most
        // tests create only some of a, b and c; the flush removes the global addresses the tests
        // added to lo in the sandbox's own namespace.
        stopMonitor();
        monitor_event_handler_remove(MONITOR_NEWADDR);
        for (const std::string ns : {"a", "b", "c"})
            testsupport::runProgram({"ip", "netns", "del", ns});
        testsupport::runProgram({"ip", "addr", "flush", "dev", "lo", "scope", "global"});
    }
    void startMonitor()
    {
        // Counted before the thread starts, so a later comparison measures only what monitor_run
        // opened and did not close.
        descriptorsBefore = openDescriptors();
        // result is written only when monitor_run returns; until then it holds 99, which differs
        // from the 0 the tests expect.
        monitorThread = std::thread([this] { result = monitor_run(&stop); });
    }
    void stopMonitor()
    {
        // The joinable check makes a second call, such as TearDown after a test has already
        // joined, do nothing.
        stop = 1;
        if (monitorThread.joinable())
            monitorThread.join();
    }
    // Adds the address in the namespace (none: the sandbox's own) until its
    // event arrives: the monitor may not have opened its sockets yet.
    std::string addressEventFrom(const std::string& ns, const std::string& address)
    {
        // Plain "ip" acts on the sandbox's own namespace; "ip -n ns" runs the command inside the
        // named one.
        std::vector<std::string> prefix {"ip"};
        if (!ns.empty())
            prefix = {"ip", "-n", ns};
        const auto run = [&](const char* verb) {
            auto argv = prefix;
            argv.insert(argv.end(), {"addr", verb, address + "/32", "dev", "lo"});
            testsupport::runProgram(argv);
        };
        // Each round adds the address, waits up to 200 ms, and if no event came, deletes it again
        // so the next add makes a fresh RTM_NEWADDR instead of failing on an existing address.
        // With a 10 s limit, that is at most about 50 rounds. "<no event>" never equals a
        // namespace name a test expects.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            run("add");
            std::unique_lock<std::mutex> lock(eventsLock);
            // The predicate is checked under the lock before waiting, on each wakeup and at the
            // timeout, so an event appended before the wait began is still found.
            const bool seen = eventsChanged.wait_for(lock, 200ms, [&] {
                for (const Event& e : events)
                    if (e.address == address)
                        return true;
                return false;
            });
            if (seen) {
                // Returns the namespace of the first matching event; on success the address stays
                // on lo until TearDown flushes it.
                for (const Event& e : events)
                    if (e.address == address)
                        return e.ns;
            }
            // Released before running ip, so the lock is never held while an external program runs
            // and the handler can append meanwhile.
            lock.unlock();
            run("del");
        }
        return "<no event>";
    }

    // Written by the test thread and read by monitor_run on the other thread through its address.
    std::atomic<int32_t> stop {0};
    std::thread monitorThread;
    int result = 99;
    int descriptorsBefore = 0;
};

TEST_F(RtnlMonitorTest, EventsCarryTheNameOfTheirNamespaceAndStopClosesSockets)
{
    // Two named namespaces are watched. The count of 2 after events from both "b" and the
    // sandbox's own namespace (named "default") shows the count covers only named namespaces.
    ip({"netns", "add", "a"});
    ip({"netns", "add", "b"});
    startMonitor();
    EXPECT_EQ(addressEventFrom("b", "10.20.0.2"), "b");
    EXPECT_EQ(addressEventFrom("", "10.20.0.9"), "default");
    EXPECT_EQ(monitor_namespace_count(), 2);

    // Shutdown must finish within 3 s of setting stop, return 0, and leave the descriptor count
    // equal to the one taken before start, meaning every socket the monitor opened was closed.
    const auto asked = std::chrono::steady_clock::now();
    stop = 1;
    monitorThread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(RtnlMonitorTest, StartingNamespaceIsWatchedWithoutNamedOnes)
{
    // One round has an empty /var/run/netns directory and the other has none; in both, events from
    // the current namespace arrive as "default" and a warning is logged.
    for (const bool storeExists : {true, false}) {
        SCOPED_TRACE(storeExists ? "empty /var/run/netns" : "no /var/run/netns");
        if (storeExists)
            mkdir("/var/run/netns", 0755);
        else
            rmdir("/var/run/netns");
        // A fresh capture in each round makes the warning check cover only that round.
        RtnlLogCapture log;
        // The previous round's stopMonitor left stop at 1; without this reset, monitor_run would
        // return at once.
        stop = 0;
        startMonitor();
        // events is not cleared between rounds and the first round's address stays on lo, so the
        // second round needs a different address to be told apart.
        const std::string address = storeExists ? "10.21.0.1" : "10.21.0.2";
        EXPECT_EQ(addressEventFrom("", address), "default");
        stopMonitor();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log.has(LOG_WARNING, "No namespaces set up - Monitoring current namespace"));
    }
}

TEST_F(RtnlMonitorTest, RefreshAddsNamespacesAndLeavesTheCallerAtHome)
{
    ip({"netns", "add", "a"});
    startMonitor();
    EXPECT_EQ(addressEventFrom("a", "10.22.0.1"), "a");
    EXPECT_EQ(monitor_namespace_count(), 1);

    // "c" is created after the monitor started; refresh picks it up, raising the count from 1 to
    // 2. The inode comparison shows the test thread is back in its own namespace afterwards.
    ip({"netns", "add", "c"});
    const ino_t home = monitorOwnNamespace();
    EXPECT_EQ(monitor_refresh_namespaces(), 0);
    EXPECT_EQ(monitorOwnNamespace(), home);
    EXPECT_EQ(monitor_namespace_count(), 2);
    EXPECT_EQ(addressEventFrom("c", "10.22.0.3"), "c");

    // Reset drops the named namespaces (count 0), but the current namespace is still watched,
    // since its events keep arriving as "default".
    EXPECT_EQ(monitor_reset_namespaces(), 0);
    EXPECT_EQ(monitorOwnNamespace(), home);
    EXPECT_EQ(monitor_namespace_count(), 0);
    EXPECT_EQ(addressEventFrom("", "10.22.0.9"), "default");
}

// SetUp only initialises and registers; without monitor_run started, both calls return 0 and
// register no namespace.
TEST_F(RtnlMonitorTest, RefreshAndResetDoNothingWhileNotRunning)
{
    EXPECT_EQ(monitor_refresh_namespaces(), 0);
    EXPECT_EQ(monitor_reset_namespaces(), 0);
    EXPECT_EQ(monitor_namespace_count(), 0);
}

TEST(RtnlMonitorHandlers, UnknownEventTypesAreRefused)
{
    RtnlLogCapture log;
    // Both 8 and -1 are refused with -1, as is removal of 8; only the log line for 8 is checked.
    EXPECT_EQ(monitor_event_handler_add(8, onNewAddr), -1);
    EXPECT_EQ(monitor_event_handler_add(-1, onNewAddr), -1);
    EXPECT_EQ(monitor_event_handler_remove(8), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "Unknown event_type 8"));
}

TEST(RtnlMonitorHandlers, UnknownMessageTypeInABatchDoesNotStopTheRest)
{
    std::vector<std::string> seen;
    // Static so the capture-free lambda below, which converts to a plain function pointer, can
    // still reach the test's local vector.
    static std::vector<std::string>* sink;
    sink = &seen;
    monitor_init(0);
    monitor_event_handler_add(MONITOR_DELLINK, [](nlmsghdr*, const char* ns) {
        sink->push_back(ns);
        return 0;
    });
    // With 16-byte nlmsghdr and ifinfomsg, NLMSG_LENGTH and NLMSG_SPACE are both 32, so the batch
    // is 64 bytes and the second header sits where NLMSG_NEXT finds it; alignas keeps the casts
    // aligned.
    alignas(nlmsghdr) char batch[2 * NLMSG_SPACE(sizeof(ifinfomsg))] = {};
    auto* first = reinterpret_cast<nlmsghdr*>(batch);
    first->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    first->nlmsg_type = 99;
    auto* second = reinterpret_cast<nlmsghdr*>(batch + NLMSG_SPACE(sizeof(ifinfomsg)));
    second->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    second->nlmsg_type = RTM_DELLINK;
    RtnlLogCapture log;
    // The first message's type 99 is logged as unknown, yet dispatch goes on to the second and
    // calls the RTM_DELLINK handler with the namespace text "x".
    monitor_dispatch(batch, sizeof(batch), "x");
    EXPECT_TRUE(log.has(LOG_ERR, "Unknown netlink nlmsg_type 99\n"));
    EXPECT_EQ(seen, std::vector<std::string> {"x"});
    // Removed by hand, since this test has no fixture TearDown.
    monitor_event_handler_remove(MONITOR_DELLINK);
}

} // namespace
