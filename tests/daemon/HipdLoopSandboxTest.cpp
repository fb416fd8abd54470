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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
};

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
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    std::vector<int> fds = descriptorsOf(pid);
    std::sort(fds.begin(), fds.end());
    int found = -1;
    for (int target : fds) {
        int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (copy < 0)
            continue;
        if (found < 0 && isUnnamedUnixDatagram(copy)) {
            found = copy;
            continue;
        }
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

double wallSeconds()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The time stamp of the first log line holding the text, as seconds of the
// wall clock ("[LEVEL YYYY-MM-DD HH:MM:SS.uuuuuu] text", local time); 0 when
// there is none.
double stampOf(const std::string& log, const std::string& text)
{
    size_t at = log.find(text);
    if (at == std::string::npos)
        return 0;
    size_t line = log.rfind("\n[", at);
    line = line == std::string::npos ? 0 : line + 1;
    size_t stamp = log.find(' ', line);
    if (stamp == std::string::npos)
        return 0;
    tm parts {};
    const char* rest = strptime(log.c_str() + stamp + 1, "%Y-%m-%d %H:%M:%S", &parts);
    if (rest == nullptr || *rest != '.')
        return 0;
    parts.tm_isdst = -1;
    return static_cast<double>(mktime(&parts)) + std::strtod(rest, nullptr);
}

TEST_F(HipdLoop, ChecksWhatTheDatapathWritesAndStopsInOrder)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logHas("Listening for HIP control packets..."); })) << log();
    int pair = datapathEnd(daemon.pid());
    ASSERT_GE(pair, 0) << "the daemon's socket pair";

    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    std::vector<uint8_t> outsidePrefix(16, 0);
    inet_pton(AF_INET6, "2001:20::1", outsidePrefix.data());
    const Case cases[] = {
        {message(1, 16, outsidePrefix), "received ESP_ACQUIRE_LSI with invalid hit"},
        {message(9, 0), "unknown data received from the ESP thread: 9"},
        {message(3, 200, std::vector<uint8_t>(60, 0)), "mismatched length received from ESP thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(send(pair, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(waitFor([&] { return logHas(c.text); })) << log();
    }
    close(pair);

    EXPECT_TRUE(waitFor([] {
        return ("\n" + readTextFile(kProfiles + "office/hipvars.txt")).find("\nassoc.count=0\n") != std::string::npos;
    })) << readTextFile(kProfiles + "office/hipvars.txt");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    std::string text = log();
    size_t waiting = text.find("hipd_main waiting for g_state");
    size_t shutdown = text.find("hipd_main thread shutdown.");
    ASSERT_NE(waiting, std::string::npos) << text;
    ASSERT_NE(shutdown, std::string::npos) << text;
    EXPECT_LT(waiting, shutdown);
}

TEST_F(HipdLoop, SigtermWhileTheLoopWaitsEndsTheDaemonWithinASecond)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    ASSERT_TRUE(waitFor([&] { return logHas("Listening for HIP control packets..."); })) << log();
    pid_t hipd = threadNamed(daemon.pid(), "hipd");
    ASSERT_GT(hipd, 0);
    double sent = wallSeconds();
    // To the hipd thread itself, which spends its time in select.
    ASSERT_EQ(syscall(SYS_tgkill, daemon.pid(), hipd, SIGTERM), 0);
    EXPECT_EQ(daemon.wait(), 0) << log();
    // The log's own stamps tell when hipd took the signal and ended, however
    // long the test took to notice.
    std::string text = log();
    double handled = stampOf(text, "executing handler for SIGTERM");
    double ended = stampOf(text, "hipd_main thread shutdown.");
    ASSERT_GT(handled, 0) << text;
    ASSERT_GT(ended, 0) << text;
    EXPECT_LT(ended - sent, 1.0) << text;
    EXPECT_LE(handled, ended);
    EXPECT_LT(ended, stampOf(text, "init_hip: deinit successful, exiting")) << text;
}

TEST_F(HipdLoop, UnusableDiffieHellmanGroupEndsStartUpNamingTheSetting)
{
    testsupport::writeTextFile(kProfiles + "office/hip.conf", "dh_group=1\nhip_sa_transforms=3\nesp_sa_transforms=3\n");
    Daemon daemon({});
    EXPECT_EQ(daemon.wait(), 101);
    EXPECT_TRUE(logHas("dh_group=1 in hip.conf is not supported")) << log();
    EXPECT_TRUE(logHas("main_loop:hip_main_error_exit")) << log();
    struct stat info;
    EXPECT_NE(stat("/var/run/hip.pid", &info), 0) << "the pid file goes with the daemon";
}

} // namespace
