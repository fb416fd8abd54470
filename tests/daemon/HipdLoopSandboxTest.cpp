// The hipd thread of a running daemon: what arrives on its socket pair, the
// status it publishes, and how it ends.

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/EspspMessage.h"
#include "support/HipDaemonFixture.h"
#include "support/HipDaemonProcess.h"

namespace {

using testsupport::readTextFile;
using testsupport::waitFor;
using Daemon = testsupport::HipDaemonProcess;

class HipdLoop : public testsupport::HipDaemonFixture {
protected:
    // Searches the whole daemon log captured so far, so tests poll it through waitFor until an
    // expected line has been written.
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// Lists the descriptor numbers of a process from the entries of its /proc fd directory, skipping
// the dot entries; the order is whatever readdir gives, and the list is empty when the directory
// cannot be opened.
std::vector<int> descriptorsOf(pid_t pid)
{
    std::vector<int> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(std::stoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Matches a connected AF_UNIX datagram socket whose peer address holds only the family field,
// which is how an unnamed peer such as the other end of a socketpair reports; an unconnected
// socket fails getpeername and is not matched.
bool isUnnamedUnixDatagram(int fd)
{
    int domain = 0;
    int type = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
        return false;
    sockaddr_storage peer {};
    socklen_t peerLen = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && peerLen == sizeof(sa_family_t);
}

// A copy of the daemon's end of the socket pair that the datapath writes to:
// of the pair of unnamed datagram sockets made at start-up, the first one.
// -1 when there is none.
int datapathEnd(pid_t pid)
{
    // pidfd_getfd needs a pidfd for the target process and duplicates one of its descriptors into
    // this one, so the daemon's sockets can be inspected and written from the test.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    std::vector<int> fds = descriptorsOf(pid);
    // Sorted ascending so that, of the matching sockets, the lowest-numbered one is taken as the
    // first of the pair.
    std::sort(fds.begin(), fds.end());
    int found = -1;
    for (int target : fds) {
        int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        // A descriptor that closed in the meantime, or cannot be copied, is skipped.
        if (copy < 0)
            continue;
        if (found < 0 && isUnnamedUnixDatagram(copy)) {
            found = copy;
            continue;
        }
        // Every copy other than the one returned is closed here; the caller owns the returned one
        // and must close it.
        close(copy);
    }
    close(pidfd);
    return found;
}

using Message = std::vector<uint8_t>;

Message message(uint8_t type, uint32_t value, const Message& payload = {})
{
    return testsupport::espspMessage(type, value, payload);
}

// The id of the daemon's thread of that name, or -1.
pid_t threadNamed(pid_t pid, const std::string& name)
{
    // Matches the thread's name in each task's comm file, which ends in a newline; if several
    // threads share the name, the last one read wins.
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    pid_t found = -1;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (readTextFile(dir + "/" + e->d_name + "/comm") == name + "\n")
                found = std::stoi(e->d_name);
        }
        closedir(d);
    }
    return found;
}

TEST_F(HipdLoop, ChecksWhatTheDatapathWritesAndStopsInOrder)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logHas("Listening for HIP control packets..."); })) << log();
    // Sending on this copy is the same as the datapath writing on its end: each datagram arrives
    // at the peer end that the hipd thread reads.
    int pair = datapathEnd(daemon.pid());
    ASSERT_GE(pair, 0) << "the daemon's socket pair";

    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    // Sixteen bytes holding a binary IPv6 address from inet_pton, used as the payload of the first
    // case.
    std::vector<uint8_t> outsidePrefix(16, 0);
    inet_pton(AF_INET6, "2001:20::1", outsidePrefix.data());
    const Case cases[] = {
        {message(1, 16, outsidePrefix), "received ESP_ACQUIRE_LSI with invalid hit"},
        {message(9, 0), "unknown data received from the ESP thread: 9"},
        {message(3, 200, std::vector<uint8_t>(60, 0)), "mismatched length received from ESP thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A datagram is sent whole or not at all, so a full-length result means the hipd thread
        // receives exactly this message.
        ASSERT_EQ(send(pair, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(waitFor([&] { return logHas(c.text); })) << log();
    }
    // Only the test's copy is closed; the daemon keeps its own descriptor for the same socket.
    close(pair);

    // A newline is put in front of the file so that even its first line matches only as a whole
    // "assoc.count=0" line: none of the messages above may have left an association behind.
    EXPECT_TRUE(waitFor([] {
        return ("\n" + readTextFile(kProfiles + "office/hipvars.txt")).find("\nassoc.count=0\n") != std::string::npos;
    })) << readTextFile(kProfiles + "office/hipvars.txt");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    std::string text = log();
    // Only the first occurrence of each line counts; the wait must be logged before the thread's
    // shutdown.
    size_t waiting = text.find("hipd_main waiting for g_state");
    size_t shutdown = text.find("hipd_main thread shutdown.");
    ASSERT_NE(waiting, std::string::npos) << text;
    ASSERT_NE(shutdown, std::string::npos) << text;
    EXPECT_LT(waiting, shutdown);
}

// How fast the daemon leaves is measured by bench/daemon-stop.sh; here the
// bound only guards against a hang.
TEST_F(HipdLoop, SigtermWhileTheLoopWaitsEndsTheDaemonInOrder)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logHas("Listening for HIP control packets..."); })) << log();
    pid_t hipd = threadNamed(daemon.pid(), "hipd");
    ASSERT_GT(hipd, 0);
    // To the hipd thread itself, which spends its time in select.
    ASSERT_EQ(syscall(SYS_tgkill, daemon.pid(), hipd, SIGTERM), 0);
    // The ten-second bound only turns a hang into a failure.
    ASSERT_EQ(daemon.wait(std::chrono::seconds(10)), 0) << log();
    std::string text = log();
    std::vector<size_t> order;
    for (const char* line :
         {"executing handler for SIGTERM", "hipd_main waiting for g_state", "hipd_main thread shutdown.",
          "HIP shutdown: joining", "exiting from threadmon::run", "init_hip: deinit successful, exiting"}) {
        // Each first position is kept, and std::is_sorted below then requires the six lines to
        // appear in the listed order.
        order.push_back(text.find(line));
        ASSERT_NE(order.back(), std::string::npos) << line << "\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
    EXPECT_NE(readTextFile(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
}

TEST_F(HipdLoop, UnusableDiffieHellmanGroupEndsStartUpNamingTheSetting)
{
    // The unsupported group is written before the daemon starts, so start-up must end with exit
    // status 101 and must not leave its pid file behind.
    testsupport::writeTextFile(kProfiles + "office/hip.conf", "dh_group=1\nhip_sa_transforms=3\nesp_sa_transforms=3\n");
    Daemon daemon({});
    EXPECT_EQ(daemon.wait(), 101);
    EXPECT_TRUE(logHas("dh_group=1 in hip.conf is not supported")) << log();
    EXPECT_TRUE(logHas("main_loop:hip_main_error_exit")) << log();
    struct stat info;
    EXPECT_NE(stat("/var/run/hip.pid", &info), 0) << "the pid file goes with the daemon";
}

} // namespace
