#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "PeeradmRun.h"
#include "common/FileUtils.h"
#include "peeradm/InitSystem.h"
#include "peeradm/Privileges.h"
#include "peeradm/ServiceStatus.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace peeradmtest {

inline constexpr const char* kStore = "/etc/qvr/profiles/";
inline constexpr int64_t kNow = 1700000000;

inline std::string profilePathOf(const std::string& dirName, const std::string& file = "")
{
    return std::string(kStore) + dirName + (file.empty() ? "" : "/" + file);
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(FileUtils::writeFile(path, content.data(), content.size()).isOk()) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

inline std::string readText(const std::string& path)
{
    return testsupport::readFile(path);
}

// Every file and directory below the root with its content ("<dir>" for a
// directory), without following links.
inline std::map<std::string, std::string> treeSnapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        entries[path] = entry.is_symlink() ? "<link>" : entry.is_directory() ? "<dir>" : readText(path);
    }
    return entries;
}

inline mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Stand-ins for the programs of the init systems and the support script:
// each appends its program name and words to a log and exits with the status
// held in a file ("signal" makes it kill itself).
class StandInInit {
public:
    StandInInit()
    {
        log_ = dir_.file("calls.log");
        const std::string script = dir_.write("stand-in", "#!/bin/sh\n"
                                                          "echo \"$(basename \"$0\") $*\" >> '" +
                                                              log_ +
                                                              "'\n"
                                                              "rc=$(cat '" +
                                                              dir_.file("exit") +
                                                              "' 2>/dev/null || echo 0)\n"
                                                              "[ \"$rc\" = signal ] && kill -KILL $$\n"
                                                              "exit $rc\n");
        ::chmod(script.c_str(), 0755);
        ServicePrograms programs;
        programs.systemctl = link(script, "systemctl");
        programs.initdScript = link(script, "hip");
        programs.killall = link(script, "killall");
        programs.initctl = link(script, "initctl");
        programs.supportBundle = link(script, "qvr-sendbundle.sh");
        setServicePrograms(programs);
    }
    ~StandInInit() { setServicePrograms(ServicePrograms()); }

    // What the stand-ins were asked to do, one call per line.
    std::string calls() const { return readText(log_); }
    void clearCalls() const { std::filesystem::remove(log_); }
    void exitWith(const std::string& status) const { dir_.write("exit", status); }

private:
    std::string link(const std::string& script, const std::string& name) const
    {
        const std::string path = dir_.file(name);
        std::filesystem::create_symlink(script, path);
        return path;
    }

    testsupport::TempDir dir_;
    std::string log_;
};

// An empty profile store with a template, a stand-in init system, a fixed
// clock and a caller who may change the system.
class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all("/etc/qvr/profiles");
        std::filesystem::remove("/etc/qvr/.systemctl");
        std::filesystem::create_directories(std::string(kStore) + ".factory");
        ::chmod(kStore, 0755);
        setSuperuserProbe([] { return true; });
        selectSystemImpl("systemd");
    }
    void TearDown() override
    {
        setSuperuserProbe(nullptr);
        std::filesystem::remove_all("/etc/qvr/profiles");
    }

    // Status files are judged against this fixed time.
    testsupport::FakeClock clock_ {kNow * 1000000};

    // A profile directory with its display name.
    static void makeProfile(const std::string& dirName, const std::string& displayName)
    {
        std::filesystem::create_directories(profilePathOf(dirName));
        writeFile(profilePathOf(dirName, "profile_name"), displayName + "\n", 0640);
    }
    static void makeActive(const std::string& dirName) { writeFile(std::string(kStore) + ".current", dirName + "\n"); }
    static std::string current() { return readText(std::string(kStore) + ".current"); }
    // The daemon's status file, refreshed `age` seconds ago after `uptime`
    // seconds of running.
    static void daemonStatus(const std::string& dirName, int age, int uptime = 60, const std::string& more = "")
    {
        writeFile(profilePathOf(dirName, "hipvars.txt"), "uptime.now=" + std::to_string(kNow - age) +
                                                             "\nuptime.started=" + std::to_string(kNow - age - uptime) +
                                                             "\n" + more);
    }
    static std::string out(const std::vector<std::string>& words) { return runPeeradm(words).out; }

    StandInInit init;
};

} // namespace peeradmtest
