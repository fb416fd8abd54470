#pragma once

// The end-to-end harness: `hip` daemons that see each other only across a veth
// pair, each in a network namespace and a mount namespace of its own, with
// empty tmpfs folders over the fixed paths (/etc/qvr, /run, /var/state,
// /tmp/lock) filled from a staging folder just before the program starts.
// Runs inside the test sandbox (scripts/sandbox-run), which already gives the
// test program a private network and mount namespace; the harness still
// removes every namespace, link and process it made when it is destroyed, so
// a failed test leaves nothing behind for the next one in the same sandbox.
//
//   OverlayPair pair;                      // namespaces, veth, addresses
//   pair.a().writeProfile(...); ...        // identity and settings
//   pair.a().start(); pair.b().start();
//   pair.a().waitForLog("Base exchange completed");

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/FifoLine.h"
#include "support/KernelNames.h"
#include "support/TestTiming.h"

namespace overlaytest {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Waits until condition holds; false when the time ran out first. The limit
// scales with the run's load factor: it is a cap, not the expected time.
inline bool waitFor(const std::function<bool()>& condition, int seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(seconds));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

using testsupport::buildDir;

// The lines of a log of one level ("ERROR"), from a byte offset on.
inline std::vector<std::string> linesOfLevel(const std::string& log, const std::string& level, size_t from = 0)
{
    std::vector<std::string> lines;
    std::istringstream in(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[" + level + " ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// A file of the daemon kept open, so that it can still be read once the
// daemon, and the mount namespace it lived in, are gone.
class HeldFile {
public:
    explicit HeldFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~HeldFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    size_t size() const
    {
        struct stat info {};
        return fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    }
    // The text from the byte offset on.
    std::string read(size_t from = 0) const
    {
        std::string text;
        char buffer[65536];
        for (off_t at = static_cast<off_t>(from);;) {
            const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
            if (got <= 0)
                return text;
            text.append(buffer, static_cast<size_t>(got));
            at += got;
        }
    }

private:
    int fd_;
};

// Runs a command that must succeed while the harness sets up; the failure is
// kept so the test can show it.
inline bool run(const std::vector<std::string>& argv, std::string* error)
{
    testsupport::ChildResult result = testsupport::runProgram(argv);
    if (result.exited && result.exitStatus == 0)
        return true;
    if (error) {
        std::string line;
        for (const std::string& word : argv)
            line += word + " ";
        *error += line + "failed: " + result.err;
    }
    return false;
}

// One daemon: its network namespace (made by OverlayPair), its staging folder
// and, while it runs, its process.
class OverlayNode {
public:
    OverlayNode(std::string name, std::string netns, std::string address)
        : name_(std::move(name)), netns_(std::move(netns)), address_(std::move(address))
    {
        // The sandbox's scratch tmpfs, so nothing is left on the host.
        const std::string scratch = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        staging_ = scratch + "/overlay-" + testsupport::uniqueName(name_);
        fs::remove_all(staging_);
        fs::create_directories(staging_ + "/etc/qvr");
    }
    ~OverlayNode()
    {
        stop();
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
    }
    OverlayNode(const OverlayNode&) = delete;
    OverlayNode& operator=(const OverlayNode&) = delete;

    const std::string& name() const { return name_; }
    const std::string& netns() const { return netns_; }
    // The underlay address of the node's end of the veth pair.
    const std::string& address() const { return address_; }

    // Where a file of the daemon's /etc/qvr goes before start: the folder
    // the daemon sees as /etc/qvr. Write identity, hip.conf and nodrik.conf
    // of profile "default" here.
    std::string etcQvr() const { return staging_ + "/etc/qvr"; }
    std::string profileDir() const { return etcQvr() + "/profiles/" + profileName_ + "/"; }
    // The profile folder as the daemon sees it.
    std::string profile() const { return "/etc/qvr/profiles/" + profileName_ + "/"; }
    // The name of the profile folder: "default" unless set (before start).
    const std::string& profileName() const { return profileName_; }
    void setProfileName(std::string name) { profileName_ = std::move(name); }

    // Extra environment for the daemon ("NAME=value").
    void addEnvironment(const std::string& entry) { environment_.push_back(entry); }

    // Runs the daemon under tools/service-standin.sh, as its service unit
    // runs it: started again `delaySeconds` after every end of its own (the
    // restart it asks for itself), in the same namespaces, so that what it
    // wrote into its /etc/qvr stays. Before start.
    void superviseRestarts(int delaySeconds = 2) { restartDelay_ = delaySeconds; }

    // Starts `hip` in the node's namespaces. False when it could not be
    // started (the reason is in the node's stderr file).
    bool start(const std::vector<std::string>& extraArgs = {})
    {
        if (pid_ > 0)
            return true;
        std::vector<std::string> args {buildDir() + "/src/daemon/hip"};
        if (restartDelay_ >= 0)
            args = {"/bin/sh", testsupport::sourceDir() + "/tools/service-standin.sh", std::to_string(restartDelay_),
                    args[0]};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
            childMain(args); // never returns
        // Here too: a kill of the group may come before the child's own call.
        if (restartDelay_ >= 0)
            setpgid(pid_, pid_);
        return true;
    }

    // SIGTERM, then SIGKILL when the daemon has not ended after `seconds`.
    // The exit status, or -1 when a signal ended it. A stop that ends with
    // status 0 must have logged no ERROR (or FATAL) on its way: a clean stop
    // that reads as an alarm fails the test.
    int stop(int seconds = 10)
    {
        if (pid_ <= 0)
            return status_;
        showLogOnFailure();
        const HeldFile log(path(profile() + "hip.log"));
        const size_t stopAt = log.size();
        kill(pid_, SIGTERM);
        if (!waitExit(seconds)) {
            killAll();
            waitExit(seconds);
        }
        if (status_ == 0 && log.ok()) {
            const std::string text = log.read(stopAt);
            for (const char* level : {"ERROR", "FATAL"}) {
                std::vector<std::string> lines = linesOfLevel(text, level);
                std::erase_if(lines, [&](const std::string& line) {
                    return std::any_of(allowedAtStop_.begin(), allowedAtStop_.end(),
                                       [&](const std::string& part) { return line.find(part) != std::string::npos; });
                });
                EXPECT_EQ(std::vector<std::string> {}, lines)
                    << name_ << ": a clean stop logs no " << level << "\n" << text;
            }
        }
        return status_;
    }
    // An ERROR line holding the text is no fault at stop: the test provokes it
    // (a server that leaves the last request unanswered, say).
    void allowErrorAtStop(const std::string& text) { allowedAtStop_.push_back(text); }
    // SIGKILL at once, as a crash would end it.
    void kill9()
    {
        if (pid_ <= 0)
            return;
        showLogOnFailure();
        killAll();
        waitExit(10);
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // A path as the running daemon sees it (through its mount namespace).
    std::string path(const std::string& inside) const { return "/proc/" + std::to_string(pid_) + "/root" + inside; }
    std::string log() const { return readFile(path(profile() + "hip.log")); }
    std::string stdoutText() const { return readFile(staging_ + "/stdout"); }
    std::string stderrText() const { return readFile(staging_ + "/stderr"); }
    std::string statusVars() const { return readFile(path(profile() + "hipvars.txt")); }

    bool waitForLog(const std::string& text, int seconds = 30) const
    {
        return waitFor([&] { return running() && log().find(text) != std::string::npos; }, seconds);
    }

    // Copies what the running daemon has written into its /etc/qvr (saved
    // cache, fetched certificates, pinned server) back into the staging
    // folder, so that the next start finds it as a restart would; its log and
    // status variables are left behind. Only while the daemon runs (its
    // folder is reached through its process): false otherwise or when the
    // copy failed.
    bool keepEtcQvr() const
    {
        if (!running())
            return false;
        std::error_code error;
        fs::copy(path("/etc/qvr"), etcQvr(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
        if (error)
            return false;
        for (const char* name : {"hip.log", "hipvars.txt"})
            fs::remove(profileDir() + name, error);
        return true;
    }

    // Writes one line into a named pipe of the daemon (e.g. its
    // configuration pipe): true once the daemon's reader has taken it.
    bool writeToPipe(const std::string& inside, const std::string& line, int seconds = 30) const
    {
        return testsupport::writeFifoLine(path(inside), line,
                                          testsupport::scaled(std::chrono::seconds(seconds)));
    }

    // Whether the daemon's overlay device is up and carries its LSI: until
    // then the kernel has no route into the overlay and a ping fails at once.
    bool overlayDeviceUp() const
    {
        const testsupport::ChildResult result = exec({"ip", "-o", "-4", "addr", "show", "dev", "hip0", "up"});
        return result.exitStatus == 0 && result.out.find(" inet ") != std::string::npos;
    }

    // Runs a command inside the node's network namespace.
    testsupport::ChildResult exec(std::vector<std::string> argv, int timeoutSeconds = 30) const
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
        return testsupport::runProgram(argv, {}, timeoutSeconds);
    }

private:
    // SIGKILL to the daemon, and with a service stand-in to the daemon it
    // runs too (its process group).
    void killAll() { kill(restartDelay_ >= 0 ? -pid_ : pid_, SIGKILL); }

    [[noreturn]] void childMain(std::vector<std::string> args)
    {
        if (restartDelay_ >= 0)
            setpgid(0, 0);
        int out = open((staging_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((staging_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        const std::string nsPath = "/run/netns/" + netns_;
        int nsFd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
            fail("setns");
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("mount private");
        // The staging folder lives on the sandbox's scratch space, which
        // stays visible under the new tmpfs mounts.
        for (const char* dir : {"/etc/qvr", "/run", "/var/state", "/tmp/lock"}) {
            const char* mode = std::string(dir) == "/tmp/lock" ? "mode=0700" : "mode=0755";
            if (mount("overlay-node", dir, "tmpfs", 0, mode) != 0)
                fail(dir);
        }
        std::error_code copyError;
        fs::copy(etcQvr(), "/etc/qvr", fs::copy_options::recursive, copyError);
        if (copyError)
            fail("copy /etc/qvr");
        // A leak found at exit is reported on stderr, which the harness reads
        // once the daemon has ended.
        setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
        // The daemon finds its folders as an installed one does: folders that
        // tests of this program pointed the device layer at stay with them.
        for (const char* variable : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR", "QVR_TMP_DIR",
                                     "QVR_APPLIANCE_ROOT", "QVR_STANDIN_DIR"})
            unsetenv(variable);
        for (const std::string& entry : environment_)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        fail("execv");
    }

    [[noreturn]] static void fail(const char* step)
    {
        perror(step);
        _exit(126);
    }

    bool waitExit(int seconds)
    {
        int status = 0;
        const bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (done) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            // A sanitizer report at exit (a leak, say) ends no test by itself.
            const std::string report = testsupport::sanitizerReport(stderrText());
            if (!report.empty())
                ADD_FAILURE() << name_ << ": the daemon's error output holds a sanitizer report:\n" << report;
        }
        return done;
    }

    // Once the test has failed, the end of the daemon's log and its error
    // output, while the daemon still runs (its log lives in its own mount
    // namespace and goes with it).
    void showLogOnFailure() const
    {
        if (!::testing::Test::HasFailure())
            return;
        auto tail = [](const std::string& text) {
            size_t at = text.size();
            for (int lines = 0; lines < 150 && at > 0; ++lines) {
                const size_t newline = text.rfind('\n', at - 1);
                at = newline == std::string::npos ? 0 : newline;
            }
            return text.substr(at);
        };
        std::printf("--- %s: end of hip.log\n%s\n--- %s: end of stderr\n%s\n", name_.c_str(), tail(log()).c_str(),
                    name_.c_str(), tail(stderrText()).c_str());
    }

    std::string name_;
    std::string netns_;
    std::string address_;
    std::string staging_;
    std::string profileName_ = "default";
    std::vector<std::string> environment_;
    // Periodic ERRORs that may fall into the stop without coming from it:
    // every run of the link manager's repair and link status monitors
    // (firmware kind) reports that its step is not implemented, and a daemon
    // configured through its pipe never learns its own LSI from a server, which
    // each check of hip0's addresses (every 60 s, the first at a random offset)
    // reports.
    std::vector<std::string> allowedAtStop_ {"exec unimplemented", "verifyOverlayIPs - local_lsi is not set"};
    // Seconds before the service stand-in starts the daemon again; -1: no
    // stand-in, the daemon is the node's process.
    int restartDelay_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A wall-clock stamp as printed ("YYYY-MM-DD HH:MM:SS.uuuuuu" and its
// kin), counted as microseconds since the epoch of that clock.
inline std::chrono::microseconds wallStamp(int year, int month, int day, int hour, int minute, int second, int micros)
{
    const std::chrono::sys_days date {std::chrono::year(year) / month / day};
    return std::chrono::duration_cast<std::chrono::microseconds>(
        date.time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second) + std::chrono::microseconds(micros));
}

// A line of a daemon's log: the stamp the daemon wrote on it ("[LEVEL
// YYYY-MM-DD HH:MM:SS.uuuuuu] text") and where it ends.
struct LoggedLine {
    std::chrono::microseconds stamp;
    size_t end;
};

// The first line of the log at or after `from` that holds the text; nothing
// when there is none. Two stamps of one log time what the daemon did,
// however late a test looked.
inline std::optional<LoggedLine> loggedAt(const std::string& log, const std::string& text, size_t from = 0)
{
    const size_t at = log.find(text, from);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t newline = log.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    const size_t blank = log.find(' ', start);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (log[start] != '[' || blank == std::string::npos ||
        std::sscanf(log.c_str() + blank + 1, "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second,
                    &micros) != 7)
        return std::nullopt;
    const size_t end = log.find('\n', at);
    return LoggedLine {wallStamp(year, month, day, hour, minute, second, micros),
                       end == std::string::npos ? log.size() : end};
}

// How long a daemon's own stop took by its log's stamps, from taking up
// SIGTERM to the last line of its stop: neither the test's wait nor the
// process's end (a sanitizer's exit scan) counts. Nothing when a line is
// missing.
inline std::optional<std::chrono::microseconds> loggedStopTime(const std::string& log)
{
    const std::optional<LoggedLine> handled = loggedAt(log, "executing handler for SIGTERM");
    if (!handled)
        return std::nullopt;
    const std::optional<LoggedLine> ended = loggedAt(log, "init_hip: deinit successful, exiting", handled->end);
    if (!ended)
        return std::nullopt;
    return ended->stamp - handled->stamp;
}

// Now on the clock of a daemon's log stamps (local wall time), to time what
// the daemon did from an event the test itself brought about.
inline std::chrono::microseconds logClockNow()
{
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    tm local {};
    localtime_r(&seconds, &local);
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) +
           std::chrono::seconds(local.tm_gmtoff);
}

// One SA record of "sadb.state" ("sa.N.key=value" lines), by key.
using SaRecord = std::map<std::string, std::string>;

inline std::vector<SaRecord> saRecords(const std::string& text)
{
    std::map<int, SaRecord> byIndex;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t dot = line.find('.', 3);
        size_t eq = line.find('=');
        if (line.rfind("sa.", 0) != 0 || dot == std::string::npos || eq == std::string::npos || eq < dot)
            continue;
        byIndex[std::stoi(line.substr(3, dot - 3))][line.substr(dot + 1, eq - dot - 1)] = line.substr(eq + 1);
    }
    std::vector<SaRecord> records;
    for (auto& [index, record] : byIndex)
        records.push_back(record);
    return records;
}

// The daemon's file from its state directory (the profile folder unless set
// otherwise).
inline std::string stateFile(const OverlayNode& node, const std::string& name)
{
    for (const std::string& dir : {node.profile(), std::string("/var/state/")}) {
        std::string text = readFile(node.path(dir + name));
        if (!text.empty())
            return text;
    }
    return "";
}

// The node's SA of direction "in" or "out" (empty when it has none).
inline SaRecord saOf(const OverlayNode& node, const std::string& dir)
{
    for (const SaRecord& record : saRecords(stateFile(node, "sadb.state")))
        if (record.count("dir") && record.at("dir") == dir)
            return record;
    return {};
}

// Runs a command in the daemon's network and mount namespaces, so it sees the
// daemon's /etc/qvr and /run.
inline testsupport::ChildResult inDaemon(const OverlayNode& node, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(node.pid()), "-m", "-n"});
    return testsupport::runProgram(argv, {}, 60);
}

// How often `what` occurs in text.
inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    if (what.empty())
        return 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Whether the daemon's status variables hold that whole line ("name=value").
inline bool hasVar(const OverlayNode& node, const std::string& line)
{
    return ("\n" + node.statusVars()).find("\n" + line + "\n") != std::string::npos;
}

// Two nodes, "a" and "b", each in a network namespace of its own. Layout Veth:
// a veth pair joins them, its ends carrying 10.77.0.1 (a) and 10.77.0.2 (b).
// Layout Bridge: a bridge in the test program's own namespace carries
// 10.77.0.1, where a stand-in of a server can listen, and a veth pair from it
// reaches each node (a 10.77.0.2, b 10.77.0.3).
class OverlayPair {
public:
    enum class Layout { Veth, Bridge };

    explicit OverlayPair(Layout layout = Layout::Veth) : layout_(layout)
    {
        const bool bridged = layout_ == Layout::Bridge;
        a_ = std::make_unique<OverlayNode>("a", testsupport::uniqueName("ovla"), bridged ? "10.77.0.2" : "10.77.0.1");
        b_ = std::make_unique<OverlayNode>("b", testsupport::uniqueName("ovlb"), bridged ? "10.77.0.3" : "10.77.0.2");
        vethA_ = testsupport::uniqueKernelName("va");
        vethB_ = testsupport::uniqueKernelName("vb");
        ok_ = run({"ip", "netns", "add", a_->netns()}, &error_) && run({"ip", "netns", "add", b_->netns()}, &error_);
        if (!bridged) {
            ok_ = ok_ && run({"ip", "link", "add", vethA_, "type", "veth", "peer", "name", vethB_}, &error_) &&
                  run({"ip", "link", "set", vethA_, "netns", a_->netns()}, &error_) &&
                  run({"ip", "link", "set", vethB_, "netns", b_->netns()}, &error_);
        } else {
            bridge_ = testsupport::uniqueKernelName("ob");
            ok_ = ok_ && run({"ip", "link", "add", bridge_, "type", "bridge"}, &error_) &&
                  run({"ip", "addr", "add", "10.77.0.1/24", "dev", bridge_}, &error_) &&
                  run({"ip", "link", "set", bridge_, "up"}, &error_);
            for (const auto& [node, veth] : {std::pair {a_.get(), vethA_}, std::pair {b_.get(), vethB_}}) {
                ports_.push_back(testsupport::uniqueKernelName("op"));
                ok_ = ok_ && run({"ip", "link", "add", veth, "type", "veth", "peer", "name", ports_.back()}, &error_) &&
                      run({"ip", "link", "set", veth, "netns", node->netns()}, &error_) &&
                      run({"ip", "link", "set", ports_.back(), "master", bridge_, "up"}, &error_);
            }
        }
        ok_ = ok_ && configure(*a_, vethA_) && configure(*b_, vethB_);
    }
    ~OverlayPair()
    {
        // Daemons first: they hold links of their namespaces.
        a_->stop();
        b_->stop();
        // The links go at once; with the namespaces alone they would go later.
        if (layout_ == Layout::Veth)
            testsupport::removeLink(vethA_, a_->netns());
        for (const std::string& port : ports_)
            testsupport::removeLink(port);
        if (!bridge_.empty())
            testsupport::removeLink(bridge_);
        for (const OverlayNode* node : {a_.get(), b_.get()})
            run({"ip", "netns", "del", node->netns()}, nullptr);
    }
    OverlayPair(const OverlayPair&) = delete;
    OverlayPair& operator=(const OverlayPair&) = delete;

    // False when the namespaces or the link could not be made; error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    OverlayNode& a() { return *a_; }
    OverlayNode& b() { return *b_; }
    const std::string& vethA() const { return vethA_; }
    const std::string& vethB() const { return vethB_; }
    bool bridged() const { return layout_ == Layout::Bridge; }

private:
    bool configure(const OverlayNode& node, const std::string& link)
    {
        const std::string ns = node.netns();
        return run({"ip", "-n", ns, "link", "set", "lo", "up"}, &error_) &&
               run({"ip", "-n", ns, "addr", "add", node.address() + "/24", "dev", link}, &error_) &&
               run({"ip", "-n", ns, "link", "set", link, "up"}, &error_);
    }

    Layout layout_;
    std::unique_ptr<OverlayNode> a_;
    std::unique_ptr<OverlayNode> b_;
    std::string vethA_;
    std::string vethB_;
    std::string bridge_; // Bridge only, with a port per node
    std::vector<std::string> ports_;
    std::string error_;
    bool ok_ = false;
};

// Both daemons' logs and error output, for failure messages.
inline std::string pairLogs(OverlayPair& pair)
{
    return "\n--- a:\n" + pair.a().log() + pair.a().stderrText() + "\n--- b:\n" + pair.b().log() +
           pair.b().stderrText();
}

// Nodes "a", "b", "c", ... (10.77.0.1, .2, .3, ...), each in a network
// namespace of its own and joined by a veth pair to one bridge in a hub
// namespace: one underlay segment on which every node reaches every other.
class OverlayHub {
public:
    explicit OverlayHub(int count = 3)
    {
        // The pid and a counter of this process; link names stay within 15 characters.
        const std::string tag = testsupport::uniqueKernelName("");
        hubNetns_ = "ovlhub" + tag;
        bridge_ = "hb" + tag;
        ok_ = run({"ip", "netns", "add", hubNetns_}, &error_) &&
              run({"ip", "-n", hubNetns_, "link", "add", bridge_, "type", "bridge"}, &error_) &&
              run({"ip", "-n", hubNetns_, "link", "set", bridge_, "up"}, &error_);
        for (int i = 0; ok_ && i < count; ++i) {
            const std::string letter(1, static_cast<char>('a' + i));
            nodes_.push_back(
                std::make_unique<OverlayNode>(letter, "ovl" + letter + tag, "10.77.0." + std::to_string(i + 1)));
            const OverlayNode& node = *nodes_.back();
            links_.push_back("h" + letter + tag);
            const std::string& link = links_.back();
            const std::string port = "p" + letter + tag;
            ok_ = run({"ip", "netns", "add", node.netns()}, &error_) &&
                  run({"ip", "link", "add", link, "type", "veth", "peer", "name", port}, &error_) &&
                  run({"ip", "link", "set", link, "netns", node.netns()}, &error_) &&
                  run({"ip", "link", "set", port, "netns", hubNetns_}, &error_) &&
                  run({"ip", "-n", hubNetns_, "link", "set", port, "master", bridge_, "up"}, &error_) &&
                  run({"ip", "-n", node.netns(), "link", "set", "lo", "up"}, &error_) &&
                  run({"ip", "-n", node.netns(), "addr", "add", node.address() + "/24", "dev", link}, &error_) &&
                  run({"ip", "-n", node.netns(), "link", "set", link, "up"}, &error_);
        }
    }
    ~OverlayHub()
    {
        // Daemons first: they hold links of their namespaces. Each link is
        // removed and waited for before its namespace goes.
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i]->stop();
            testsupport::removeLink(links_[i], nodes_[i]->netns());
            run({"ip", "netns", "del", nodes_[i]->netns()}, nullptr);
        }
        run({"ip", "-n", hubNetns_, "link", "del", bridge_}, nullptr);
        run({"ip", "netns", "del", hubNetns_}, nullptr);
    }
    OverlayHub(const OverlayHub&) = delete;
    OverlayHub& operator=(const OverlayHub&) = delete;

    // False when a namespace or a link could not be made; error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    size_t size() const { return nodes_.size(); }
    OverlayNode& node(size_t i) { return *nodes_.at(i); }
    // The node's end of its veth pair.
    const std::string& link(size_t i) const { return links_.at(i); }

private:
    std::vector<std::unique_ptr<OverlayNode>> nodes_;
    std::vector<std::string> links_;
    std::string hubNetns_;
    std::string bridge_;
    std::string error_;
    bool ok_ = false;
};

} // namespace overlaytest
