// The hip program started the way an init system starts it, inside the test
// sandbox (private network and mount namespaces, empty /etc/qvr and /run).

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/OverlayHarness.h"
#include "support/ChildProcess.h"
#include "support/HipDaemonFixture.h"
#include "support/HipDaemonProcess.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

namespace fs = std::filesystem;

// The daemon's profile tree; the tests edit files of the office profile here before starting a
// daemon.
const std::string kProfiles = "/etc/qvr/profiles/";

using testsupport::hipProgram;
using testsupport::waitFor;
using Daemon = testsupport::HipDaemonProcess;

std::string daemonFileText(const std::string& path)
{
    return testsupport::readTextFile(path);
}

void writeFile(const std::string& path, const std::string& text)
{
    testsupport::writeTextFile(path, text);
}

// hip0 as getifaddrs reports it: the IPv4 LSI and the IPv6 HIT, each with its prefix length, and
// present telling whether the interface exists at all.
struct Hip0 {
    bool present = false;
    std::string lsi; // IPv4 text
    int lsiPrefix = 0;
    in_addr lsiAddr {};
    in6_addr hitAddr {};
    int hitPrefix = 0;
};

int prefixLength(const sockaddr* mask, int family)
{
    const auto* bytes = family == AF_INET
                            ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                            : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    int length = 0;
    for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i)
        length += __builtin_popcount(bytes[i]);
    return length;
}

// present comes from a name lookup made first, so it is set even when getifaddrs fails and the
// address fields stay zero.
Hip0 hip0()
{
    Hip0 result;
    result.present = if_nametoindex("hip0") != 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || std::string(a->ifa_name) != "hip0")
            continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            result.lsiAddr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            result.lsiPrefix = prefixLength(a->ifa_netmask, AF_INET);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            in6_addr addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            // Only the first byte is checked, so every address starting with 0xfe is skipped.
            if (addr.s6_addr[0] == 0xfe)
                continue; // the kernel's link-local address
            result.hitAddr = addr;
            result.hitPrefix = prefixLength(a->ifa_netmask, AF_INET6);
        }
    }
    freeifaddrs(list);
    return result;
}

// True when the UDP port is taken on that family (a bind without reuse fails).
bool udpPortTaken(int family, int port)
{
    // The socket is opened without SO_REUSEADDR, so its bind collides with a socket the daemon
    // holds on the port.
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage address {};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in;
    } else {
        // IPV6_V6ONLY keeps the IPv6 probe off the IPv4 port, so each family is checked on its
        // own.
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in6;
    }
    // Only EADDRINUSE counts; any other bind failure reports the port as free.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// How many lines of the log text have the level and hold the part.
int countLines(const std::string& text, const std::string& level, const std::string& part)
{
    int count = 0;
    std::istringstream lines(text);
    // A line counts only when it starts with "[LEVEL "; an empty part matches every line of that
    // level, which the no-ERROR checks rely on.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[" + level + " ", 0) == 0 && line.find(part) != std::string::npos)
            ++count;
    return count;
}

bool hasLine(const std::string& text, const std::string& level, const std::string& part)
{
    return countLines(text, level, part) > 0;
}

// What `ip -d link` says of hip0 (sysfs shows the host's namespace here).
std::string linkDetails()
{
    return testsupport::runProgram({"ip", "-d", "link", "show", "hip0"}).out;
}

struct LinkInfo {
    int mtu = 0;
    short flags = 0;
    std::string mac;
};

// Queries hip0 through ioctls on a plain socket; a query that fails leaves its field at 0 or
// empty, which the tests then see as a mismatch.
LinkInfo linkInfo()
{
    LinkInfo info;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request {};
    snprintf(request.ifr_name, IFNAMSIZ, "hip0");
    if (ioctl(fd, SIOCGIFMTU, &request) == 0)
        info.mtu = request.ifr_mtu;
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0)
        info.flags = request.ifr_flags;
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        const auto* b = reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data);
        char text[18];
        // The first six bytes of the hardware address as lower-case colon-separated hex: 17
        // characters plus the NUL.
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        info.mac = text;
    }
    close(fd);
    return info;
}

std::string peeradmProgram()
{
    // peeradm is taken from the build directory.
    return testsupport::buildDir() + "/src/peeradm/peeradm";
}

// A UDP socket bound without reuse to the port of every address.
class TakenPort {
public:
    // While this object lives, a daemon's IPv4 bind to the port fails; bound() tells whether this
    // bind got there first.
    explicit TakenPort(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TakenPort() { close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

using HipDaemon = testsupport::HipDaemonFixture;

// A start that cannot complete ends with status 1 and says why: in hip.log,
// or on standard error when the settings open no log file.
TEST_F(HipDaemon, AFailedStartExitsWith1AndLogsItsReason)
{
    struct Case {
        const char* what;
        bool logFile;
        bool portTaken;
        bool wrongPassPhrase;
        const char* error;
    };
    const Case cases[] = {
        {"UDP port taken", true, true, false, "Error creating IPv4 UDP input socket."},
        {"wrong pass phrase", true, false, true, "Unable to get private key"},
        {"wrong pass phrase, no log file", false, false, true, "Unable to get private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = kProfiles + "office/";
        // Without log_dest there is no hip.log, so the error has to appear on standard error.
        writeFile(dir + "nodrik.conf", c.logFile ? "log_level=INFO\nlog_dest=hip.log\n" : "log_level=INFO\n");
        if (c.wrongPassPhrase) {
            const std::string key = dir + "device.key";
            // Re-encrypts device.key under a different pass phrase than the one it had, so the
            // daemon can no longer open it; the key file is replaced only after openssl succeeded.
            ASSERT_EQ(0, testsupport::runProgram({"openssl", "pkey", "-in", key, "-passin", "pass:4711",
                                                  "-aes-128-cbc", "-passout", "pass:another", "-out", key + ".new"})
                             .exitStatus);
            fs::rename(key + ".new", key);
        }
        // port lives until the end of the iteration, so it stays bound through the daemon's whole
        // start.
        std::optional<TakenPort> port;
        if (c.portTaken) {
            port.emplace(10500);
            ASSERT_TRUE(port->bound());
        }

        Daemon daemon({});
        // 1 is the failed-start status; log() is added to the message to show the reason when the
        // status differs.
        ASSERT_EQ(1, daemon.wait()) << daemon.err() << log();
        // The reason is read from hip.log when the settings open one, otherwise from standard
        // error.
        const std::string text = c.logFile ? log() : daemon.err();
        EXPECT_TRUE(hasLine(text, "ERROR", c.error)) << "hip.log:\n" << log() << "\nstderr:\n" << daemon.err();

        // TearDown and SetUp between cases give each case a fresh sandbox, since the previous case
        // changed the profile's files.
        TearDown();
        SetUp();
    }
}

TEST_F(HipDaemon, StartsOneInstanceAndStopsCleanlyOnSigterm)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();

    Hip0 tap = hip0();
    ASSERT_TRUE(tap.present);
    std::string details = linkDetails();
    EXPECT_NE(details.find("tun type tap"), std::string::npos) << details;
    // With the default single io worker the tap device has no multi_queue; the twoIoWorkers case
    // expects two queues.
    EXPECT_EQ(details.find("multi_queue"), std::string::npos) << details;
    LinkInfo link = linkInfo();
    EXPECT_EQ(link.flags & IFF_UP, IFF_UP);
    EXPECT_EQ(link.mtu, 1400);
    const auto* lsi = reinterpret_cast<const uint8_t*>(&tap.lsiAddr);
    char mac[18];
    // The expected MAC is 4a:06:6a followed by the last three bytes of the LSI, formatted the way
    // linkInfo formats it.
    snprintf(mac, sizeof mac, "4a:06:6a:%02x:%02x:%02x", lsi[1], lsi[2], lsi[3]);
    EXPECT_EQ(link.mac, mac);
    // The LSI is in a /8 and the HIT in a /28.
    EXPECT_EQ(tap.lsiPrefix, 8);
    EXPECT_EQ(tap.hitPrefix, 28);
    // The LSI carries the HIT's last three bytes.
    EXPECT_EQ(std::vector<uint8_t>(lsi + 1, lsi + 4),
              std::vector<uint8_t>(tap.hitAddr.s6_addr + 13, tap.hitAddr.s6_addr + 16));
    // Both families hold 10500, the port used when neither -p nor udp_port is given.
    EXPECT_TRUE(udpPortTaken(AF_INET, 10500));
    EXPECT_TRUE(udpPortTaken(AF_INET6, 10500));

    // The pid file holds the daemon's pid and a newline, with mode 0644.
    EXPECT_EQ(daemonFileText("/var/run/hip.pid"), std::to_string(daemon.pid()) + "\n");
    struct stat info;
    ASSERT_EQ(stat("/var/run/hip.pid", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // A second start while the first holds the lock exits 1 with the lock message on standard
    // output.
    testsupport::ChildResult second = testsupport::runProgram({hipProgram()});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.out, "hip_acquirelock: another instance of hip is already running, exiting.\n");
    testsupport::ChildResult version = testsupport::runProgram({hipProgram(), "-V"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("hip v2.2.2 daemon\nRevision: ", 0), 0u) << version.out;

    // A route the overlay installed goes with the daemon.
    ASSERT_EQ(testsupport::runProgram({"ip", "route", "add", "10.99.0.0/16", "dev", "lo", "proto", "139"}).exitStatus,
              0);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    // hipvars.txt records the finished state once the stop has completed.
    EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
    EXPECT_FALSE(fs::exists("/var/run/hip.pid")) << "the stop's last step";
    // At once, not only once the status file has aged.
    const std::string status = testsupport::runProgram({peeradmProgram(), "service", "status"}).out;
    EXPECT_EQ(status.rfind("running: false\n", 0), 0u) << status;
    EXPECT_FALSE(hip0().present);
    EXPECT_EQ(testsupport::runProgram({"ip", "route", "show", "proto", "139"}).out, "");
    std::string text = log();
    // The log must hold the start's slab and io worker report as well as the final deinit line.
    EXPECT_NE(text.find("Number of packets in a slab: 3254"), std::string::npos);
    EXPECT_NE(text.find("  io_worker 0 0x0"), std::string::npos);
    EXPECT_NE(text.find("init_hip: deinit successful, exiting"), std::string::npos);
}

TEST_F(HipDaemon, SighupStopsWithStatus0)
{
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    // SIGHUP ends the daemon with status 0 and the same cleanup as SIGTERM.
    daemon.signal(SIGHUP);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(log().find("executing handler for SIGHUP"), std::string::npos);
    EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
    EXPECT_FALSE(hip0().present);
}

// An init system stops a daemon whenever it likes: a stop that comes while
// the daemon still starts (its threads not yet up) is an orderly stop too,
// not a kill that leaves hip0 and a stale status behind.
TEST_F(HipDaemon, StopDuringTheStartIsAnOrderlyStop)
{
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Daemon daemon({});
        // The pid file is written first of all, well before the threads run.
        const std::string pidLine = std::to_string(daemon.pid()) + "\n";
        ASSERT_TRUE(waitFor([&] { return daemonFileText("/var/run/hip.pid") == pidLine; }, std::chrono::seconds(30),
                            std::chrono::milliseconds(1)))
            << daemon.err();
        daemon.signal(signal);
        // Status 0 and the deinit line show the signal took the orderly path rather than ending
        // the process at once.
        EXPECT_EQ(daemon.wait(), 0) << daemon.err();
        const std::string text = log();
        EXPECT_NE(text.find(signal == SIGTERM ? "executing handler for SIGTERM" : "executing handler for SIGHUP"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("init_hip: deinit successful, exiting"), std::string::npos) << text;
        EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
        EXPECT_FALSE(hip0().present);

        // A fresh sandbox for the next signal, since this start changed the profile's state.
        TearDown();
        SetUp();
    }
}

// The NOTICE text the daemon logs when a stop arrives during the certificate wait, matched as a
// part of log lines.
const char* const kStoppedWaiting = "stop signal received while waiting for the device certificate; stopping";

// A device not yet enrolled waits for its certificate without end: a stop
// then, by the init system or a shutdown, is an orderly stop and not a kill
// after the stop timeout. SIGHUP stops as it does a running daemon.
TEST_F(HipDaemon, StopWhileWaitingForTheCertificateIsAnOrderlyStop)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // Without device.pem the daemon stays in the certificate wait, which is where each signal
        // must arrive.
        fs::remove(kProfiles + "office/device.pem");
        Daemon daemon({});
        ASSERT_TRUE(waitFor([] { return hasLine(log(), "WARNING", "waiting for the device certificate"); }))
            << daemon.err() << log();
        const auto sent = std::chrono::steady_clock::now();
        daemon.signal(signal);
        // The unit's stop timeout (15 s, scaled for a loaded machine): beyond
        // it the daemon would be killed.
        EXPECT_EQ(daemon.wait(std::chrono::seconds(15)), 0) << daemon.err() << log();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        // The measured stop time is recorded per signal abbreviation, such as stop_ms_TERM, in the
        // test report.
        RecordProperty(std::string("stop_ms_") + sigabbrev_np(signal), static_cast<int>(took.count()));
        const std::string text = log();
        // Exactly one NOTICE: the stop was seen once, during the wait.
        EXPECT_EQ(countLines(text, "NOTICE", kStoppedWaiting), 1) << text;
        // The product's bound, on the daemon's own clock from the moment it
        // saw the signal to the last line of its stop: the test's wait above
        // only gives a loaded machine room.
        const auto saw = overlaytest::loggedAt(text, kStoppedWaiting);
        const auto ended = overlaytest::loggedAt(text, "init_hip: deinit successful, exiting");
        ASSERT_TRUE(saw && ended) << text;
        EXPECT_LT(ended->stamp - saw->stamp, std::chrono::seconds(15)) << text;
        EXPECT_TRUE(hasLine(text, "INFO", signal == SIGHUP ? "executing handler for SIGHUP" : "executing handler for SIGTERM"))
            << text;
        EXPECT_TRUE(hasLine(text, "INFO", "init_hip: deinit successful, exiting")) << text;
        // An empty part matches any ERROR line, so the orderly stop must log no error at all.
        EXPECT_FALSE(hasLine(text, "ERROR", "")) << text;
        EXPECT_FALSE(fs::exists("/var/run/hip.pid"));
        EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
        EXPECT_FALSE(hip0().present);
        // 10500 is free again after the stop.
        EXPECT_FALSE(udpPortTaken(AF_INET, 10500));

        TearDown();
        SetUp();
    }
}

// The wait the stop now ends still ends the legitimate way: the certificate
// arrives (as provisioning puts it in place) and the daemon starts and runs.
TEST_F(HipDaemon, CertificateArrivingDuringTheWaitStartsTheDaemon)
{
    const std::string pem = kProfiles + "office/device.pem";
    // Moving device.pem aside instead of deleting it lets the test put the same certificate back.
    fs::rename(pem, kProfiles + "office/device.pem.staged");
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return hasLine(log(), "WARNING", "waiting for the device certificate"); }))
        << daemon.err() << log();
    // Renaming it back into place must end the wait and let the start finish.
    fs::rename(kProfiles + "office/device.pem.staged", pem);
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err() << log();
    EXPECT_TRUE(hip0().present);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    const std::string text = log();
    // No stop NOTICE: the wait ended because the certificate arrived, not because of a signal.
    EXPECT_EQ(countLines(text, "NOTICE", kStoppedWaiting), 0) << text;
    EXPECT_TRUE(hasLine(text, "INFO", "init_hip: deinit successful, exiting")) << text;
    EXPECT_FALSE(fs::exists("/var/run/hip.pid"));
    EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
    EXPECT_FALSE(hip0().present);
}

TEST_F(HipDaemon, SignalsReachNoProcessOutsideTheDaemon)
{
    // A process in the daemon's process group, as when both are started from
    // one shell line: the daemon's shutdown must leave it alone.
    pid_t neighbour = fork();
    if (neighbour == 0) {
        // The child becomes leader of its own process group; the daemon then joins that group, so
        // a signal sent to the daemon's group would reach this child.
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    // Waiting until the group exists keeps the daemon's setpgid from targeting a group that is not
    // there yet, which would fail.
    ASSERT_TRUE(waitFor([&] { return getpgid(neighbour) == neighbour; }));
    pid_t daemonPid = fork();
    if (daemonPid == 0) {
        setpgid(0, neighbour);
        // Leak checks are off in the daemon and its output goes to /dev/null, so only its exit
        // status and the neighbour's survival are measured.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(hipProgram().c_str(), "hip", nullptr);
        // 127 marks a failed exec.
        _exit(127);
    }
    ASSERT_TRUE(waitFor([] { return running(); }));
    kill(daemonPid, SIGTERM);
    int status = 0;
    // WNOHANG turns waitpid into a poll inside waitFor; the daemon is this test's child, so
    // waitpid also reaps it.
    ASSERT_TRUE(waitFor([&] { return waitpid(daemonPid, &status, WNOHANG) == daemonPid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // waitpid with WNOHANG returns 0 while the neighbour is still running; had the daemon
    // signalled its group, the neighbour would have ended and been reaped here.
    EXPECT_EQ(waitpid(neighbour, &status, WNOHANG), 0) << "the neighbour still runs";
    // The neighbour only sleeps in pause, so it is killed and reaped here.
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
}

// One parametrised start: optional replacements for hip.conf and dataplane.conf, the arguments,
// and either the exit status of a daemon that ends on its own or -1 for one stopped with SIGTERM.
struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const char* hipConf; // replaces the office profile's
    const char* dataplane; // "dataplane.conf", or null
    int exitStatus; // -1: runs until stopped
    const char* text; // in the log, or on stdout/stderr when the daemon ends itself
};

class HipDaemonStart : public HipDaemon, public ::testing::WithParamInterface<StartCase> {};

TEST_P(HipDaemonStart, Outcome)
{
    const StartCase& c = GetParam();
    if (c.hipConf != nullptr)
        writeFile(kProfiles + "office/hip.conf", c.hipConf);
    if (c.dataplane != nullptr)
        writeFile(kProfiles + "office/dataplane.conf", c.dataplane);
    Daemon daemon(c.args);
    // A daemon that ends on its own is judged by its status and by the text anywhere in stdout,
    // stderr or hip.log.
    if (c.exitStatus >= 0) {
        EXPECT_EQ(daemon.wait(), c.exitStatus);
        std::string all = daemon.out() + daemon.err() + log();
        EXPECT_NE(all.find(c.text), std::string::npos) << all;
        return;
    }
    ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err();
    std::string name = c.name;
    // Extra checks chosen by case name; the names are those of the instantiation below.
    if (name == "mtu1280") {
        EXPECT_EQ(linkInfo().mtu, 1280);
    } else if (name == "mtu1279") {
        EXPECT_EQ(linkInfo().mtu, 1400);
    } else if (name == "portOutOfRange") {
        EXPECT_TRUE(udpPortTaken(AF_INET, 10500) && udpPortTaken(AF_INET6, 10500));
    } else if (name == "twoIoWorkers") {
        std::string details = linkDetails();
        EXPECT_NE(details.find("multi_queue numqueues 2"), std::string::npos) << details;
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(log().find(c.text), std::string::npos) << log();
}

// The transform settings each replaced hip.conf in these tests carries.
const char* const kTransforms = "hip_sa_transforms=3\nesp_sa_transforms=3\n";

// noCores fails with status 1, -t 1 and -bogus print usage and end with 0, and reader and writer
// counts that disagree end with 101; the lambda makes each case's name the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, HipDaemonStart,
    ::testing::Values(
        StartCase {"mtu1280",
                   {},
                   "overlay_mtu=1280\nhip_sa_transforms=3\nesp_sa_transforms=3\n",
                   nullptr,
                   -1,
                   "HIP threads initialization completed."},
        StartCase {"mtu1279",
                   {},
                   "overlay_mtu=1279\nhip_sa_transforms=3\nesp_sa_transforms=3\n",
                   nullptr,
                   -1,
                   "HIP threads initialization completed."},
        StartCase {
            "portOutOfRange", {"-p", "70000"}, kTransforms, nullptr, -1, "HIP threads initialization completed."},
        StartCase {"twoIoWorkers", {}, kTransforms, R"({"io_workers":{"count":2}})", -1, "  io_worker 1 0x0"},
        StartCase {"noCores", {"-nc", "0"}, nullptr, nullptr, 1, "Incorrect number of cores provided: 0\n"},
        StartCase {"usage", {"-t", "1"}, nullptr, nullptr, 0, "hip v2.2.2 daemon\n\n"},
        StartCase {"unknownOption", {"-bogus"}, nullptr, nullptr, 0, "hip v2.2.2 daemon\n\n"},
        StartCase {"readersWritersDisagree",
                   {},
                   nullptr,
                   R"({"readers":{"count":2},"workers":{"count":4},"writers":{"count":1}})",
                   101,
                   "Invalid dataplane config: reader and writer thread counts must agree"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The sockets listen on udp_port, where the peers send (a server's port
// change takes effect at the restart that follows it); "-p" still wins.
TEST_F(HipDaemon, ListensOnUdpPortUnlessPortIsGiven)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string hipConf;
        int listens;
        int free;
        const char* level;
        const char* logged;
    };
    // Each case names the port that must be taken on both families, one that must be free, and the
    // log line that records the choice; -p differing from udp_port logs a WARNING.
    const Case cases[] = {
        {"udp_port", {}, "udp_port=10600\n", 10600, 10500, "INFO",
         "UDP port of the engine's sockets: 10600 (udp_port of hip.conf, or its default)"},
        {"no udp_port", {}, "", 10500, 10600, "INFO",
         "UDP port of the engine's sockets: 10500 (udp_port of hip.conf, or its default)"},
        {"-p and udp_port", {"-p", "10700"}, "udp_port=10600\n", 10700, 10600, "WARNING",
         "UDP port 10700 given with -p differs from udp_port 10600, the port peers send to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // kTransforms follows udp_port in every case, so only the udp_port line differs between
        // cases.
        writeFile(kProfiles + "office/hip.conf", c.hipConf + kTransforms);
        Daemon daemon(c.args);
        ASSERT_TRUE(waitFor([] { return running(); })) << daemon.err() << log();
        EXPECT_TRUE(udpPortTaken(AF_INET, c.listens) && udpPortTaken(AF_INET6, c.listens));
        EXPECT_FALSE(udpPortTaken(AF_INET, c.free) || udpPortTaken(AF_INET6, c.free));
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(), 0);
        EXPECT_TRUE(hasLine(log(), c.level, c.logged)) << log();

        TearDown();
        SetUp();
    }
}

TEST_F(HipDaemon, DetachedDaemonRunsItsThreadsAndOwnsThePidFile)
{
    // With -d the started process exits 0 after printing the background notice; the daemon itself
    // is another process, found through the pid file.
    Daemon parent({"-d"});
    EXPECT_EQ(parent.wait(), 0);
    EXPECT_NE(parent.out().find("Running in background as daemon.\n"), std::string::npos);
    ASSERT_TRUE(waitFor([] { return running(); }));
    pid_t detached = std::stoi(daemonFileText("/var/run/hip.pid"));
    EXPECT_NE(detached, parent.pid());
    // /proc comm confirms that the pid in the file belongs to a hip process.
    EXPECT_EQ(daemonFileText("/proc/" + std::to_string(detached) + "/comm"), "hip\n");
    EXPECT_TRUE(hip0().present);
    kill(detached, SIGTERM);
    // kill with signal 0 fails once the process is gone; the detached daemon is not this test's
    // child, so it cannot be waited for.
    EXPECT_TRUE(waitFor([&] { return kill(detached, 0) != 0; }));
    EXPECT_NE(daemonFileText(kProfiles + "office/hipvars.txt").find("hipd_state=finished\n"), std::string::npos);
    EXPECT_NE(log().find("HIP threads initialization completed."), std::string::npos);
}

TEST_F(HipDaemon, ProfileWithoutHipConfFallsBackToDefault)
{
    // bare gets no hip.conf, so the .current that names it falls back to default, which is the
    // profile running() is asked about.
    makeProfile("default", kTransforms);
    makeProfile("bare", nullptr);
    writeFile(kProfiles + ".current", "bare\n");
    Daemon daemon({});
    ASSERT_TRUE(waitFor([] { return running("default"); })) << daemon.err();
    // Nothing is written into bare, which shows the daemon ran from default.
    EXPECT_FALSE(fs::exists(kProfiles + "bare/hipvars.txt"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
