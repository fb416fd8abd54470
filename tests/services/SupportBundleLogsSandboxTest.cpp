// The shipped bundle script, run by the support feature's job, on a profile
// whose logs are at the default limits (the live log and 30 backups of 50 MB)
// with the temporary folder on a 300 MB tmpfs, as a RAM-backed /tmp of an
// appliance: the backups are packed where they are, never copied into the
// temporary folder, the newest of them up to the bundle's limit, and the
// bundle names what it left out. Logs rotated while the bundle is packed do
// not fail it. An archive that does not fit the folder fails the bundle
// with a WARNING that says why.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"
#include "UploadServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uintmax_t kLogBytes = 50000000; // the default log limit
constexpr int kBackups = 30;              // the default number of backups
// The bundle's log limit (max_log_bytes of the script).
constexpr uintmax_t kBundleLogBytes = 209715200;

// Log lines that compress about as the daemon's do: a fixed frame around
// changing numbers, addresses and words.
std::string logText(uintmax_t bytes, uint32_t seed)
{
    static const char* const words[] = {"peer",   "tunnel", "update", "rekey", "keepalive", "relay",
                                        "policy", "route",  "link",   "sa",    "esp",       "heartbeat"};
    std::string text;
    text.reserve(bytes + 256);
    uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
    char line[256];
    for (uint64_t n = 0; text.size() < bytes; ++n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const unsigned r = static_cast<unsigned>(state);
        const int length = snprintf(line, sizeof line,
                                    "[INFO 2024-01-31 %02u:%02u:%02u.%06u] hip: %s %s %u.%u.%u.%u spi=0x%08x "
                                    "bytes=%u seq=%llu\n",
                                    (r >> 3) % 24, (r >> 8) % 60, (r >> 14) % 60, r % 1000000, words[r % 12],
                                    words[(r >> 4) % 12], 10 + (r >> 20) % 4, (r >> 9) % 256, (r >> 17) % 256,
                                    (r >> 25) % 256, static_cast<unsigned>(state >> 32), (r >> 11) % 100000,
                                    static_cast<unsigned long long>(n));
        text.append(line, static_cast<size_t>(length));
    }
    text.resize(bytes);
    return text;
}

void writeLog(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The backup of index i (0 the oldest), its name and mtime in time order.
std::string backupName(int i)
{
    char name[64];
    snprintf(name, sizeof name, "hip_old_202401%02d_%02d0000.log", 1 + i / 20, i % 20);
    return name;
}

void ageBackup(const std::string& path, int i)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(kBackups + 1 - i));
}

// Bytes in use on the file system of `path`.
uintmax_t usedBytes(const std::string& path)
{
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0)
        return 0;
    return static_cast<uintmax_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// Looks at a file system's use in short steps while it lives; the most seen.
class PeakUse {
public:
    explicit PeakUse(std::string path) : path_(std::move(path)), base_(usedBytes(path_))
    {
        thread_ = std::thread([this] {
            while (!done_) {
                const uintmax_t used = usedBytes(path_);
                if (used > peak_)
                    peak_ = used;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~PeakUse() { stop(); }
    PeakUse(const PeakUse&) = delete;
    PeakUse& operator=(const PeakUse&) = delete;

    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Above what was in use when it began.
    uintmax_t peak() const { return peak_ > base_ ? peak_ - base_ : 0; }

private:
    std::string path_;
    uintmax_t base_;
    std::atomic<uintmax_t> peak_ {0};
    std::atomic<bool> done_ {false};
    std::thread thread_;
};

class SupportBundleLogsSandbox : public testsupport::SupportUploadFixture {
protected:
    void SetUp() override
    {
        SupportUploadFixture::SetUp();
        // The temporary folder as small as an appliance's; the profile in RAM
        // too, where a file never written takes no room.
        ASSERT_EQ(0, mount("qvr-test", temporary().c_str(), "tmpfs", 0, "size=300m,mode=0700"));
        ASSERT_EQ(0, mount("qvr-test", profile.path().c_str(), "tmpfs", 0, "mode=0700"));
        profile.write("hipvars.txt", "hipd_state=running\n");
        profile.write("device.key", "SECRET\n");
        server = testsupport::startUploadServer(*ca, store.path(), "200", recorder);
        ASSERT_GT(server->port(), 0);
        SupportPrograms programs;
        programs.sendBundle = testsupport::sourceDir() + "/packaging/qvr-sendbundle.sh";
        recorder.setPrograms(programs);
    }
    void TearDown() override
    {
        for (const std::string& path : {temporary(), profile.path()})
            umount2(path.c_str(), MNT_DETACH);
    }

    static std::string temporary() { return testsupport::processTemporaryDir().path(); }

    // Asks for a bundle and waits for it; the stored archive's path.
    std::string bundle(const std::string& key)
    {
        testsupport::LogCapture log;
        feature.createDiagnosticReport("support_package", key);
        EXPECT_TRUE(testsupport::waitFor([&] { return !server->requests().empty(); }, 300s))
            << testing::PrintToString(log.lines());
        EXPECT_TRUE(testsupport::jobsDone());
        for (const auto& record : log.messages())
            EXPECT_TRUE(record.level != "WARNING" && record.level != "ERROR") << record.line();
        const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 1);
        if (seen.empty())
            return "";
        EXPECT_EQ("", seen[0].getString("incomplete"));
        const std::string stored = seen[0].getString("stored");
        return stored.empty() ? "" : store.file(stored);
    }

    static std::vector<std::string> listing(const std::string& archive)
    {
        const testsupport::ChildResult listed = testsupport::runProgram({"tar", "-tzf", archive});
        EXPECT_EQ(0, listed.exitStatus) << listed.err;
        std::vector<std::string> names;
        std::string name;
        for (char c : listed.out) {
            if (c != '\n') {
                name += c;
                continue;
            }
            names.push_back(name);
            name.clear();
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool has(const std::vector<std::string>& names, const std::string& name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    std::unique_ptr<testsupport::ManagementServerStandin> server;
};

TEST_F(SupportBundleLogsSandbox, DefaultSizeLogsFitATemporaryFolderOf300Mb)
{
    // The live log and the newest backups within the limit are read and get
    // real text; the older backups are left out unread and stay sparse.
    const std::string text = logText(kLogBytes, 1);
    writeLog(profile.file("hip.log"), text);
    const int taken = static_cast<int>(kBundleLogBytes / kLogBytes) - 1;
    for (int i = 0; i < kBackups; ++i) {
        const std::string path = profile.file(backupName(i));
        if (i >= kBackups - taken) {
            writeLog(path, text);
        } else {
            writeLog(path, "");
            fs::resize_file(path, kLogBytes);
        }
        ageBackup(path, i);
    }

    PeakUse use(temporary());
    const auto begun = std::chrono::steady_clock::now();
    const std::string archive = bundle("logs");
    const auto took = std::chrono::steady_clock::now() - begun;
    use.stop();
    ASSERT_FALSE(archive.empty());
    const uintmax_t archiveBytes = fs::file_size(archive);

    const std::vector<std::string> names = listing(archive);
    EXPECT_TRUE(has(names, "hip.log"));
    EXPECT_TRUE(has(names, "hipvars.txt"));
    EXPECT_TRUE(has(names, "left-out.txt"));
    EXPECT_FALSE(has(names, "device.key"));
    std::string expectedLeftOut;
    for (int i = 0; i < kBackups; ++i) {
        EXPECT_EQ(i >= kBackups - taken, has(names, backupName(i))) << backupName(i);
        if (i < kBackups - taken)
            expectedLeftOut = backupName(i) + ": " + std::to_string(kLogBytes) +
                              " bytes, older than what fitted the bundle's log limit of " +
                              std::to_string(kBundleLogBytes) + " bytes\n" + expectedLeftOut;
    }
    const testsupport::ChildResult leftOut = testsupport::runProgram({"tar", "-xzOf", archive, "left-out.txt"});
    EXPECT_EQ(expectedLeftOut, leftOut.out);
    // The backups it took were never copied: at most the live log's copy and
    // the archive were there at once (and a little for the small files).
    EXPECT_LT(use.peak(), kLogBytes + archiveBytes + (4u << 20));
    EXPECT_LT(use.peak(), taken * kLogBytes);
    EXPECT_TRUE(testsupport::waitFor([] { return fs::is_empty(temporary()); }));
    // The device lets a server that took the whole upload a minute for its
    // answer: the stand-in's part of that is shown beside the rest.
    const std::vector<JsonHash> uploads = testsupport::uploadRequests(*server, 1);
    ASSERT_FALSE(uploads.empty());
    std::cout << "[  figures ] " << kBackups + 1 << " logs of " << kLogBytes / 1000000
              << " MB, temporary folder of 300 MB: peak use " << use.peak() / 1000000 << " MB, archive "
              << archiveBytes / 1000000 << " MB, " << taken << " backups taken, bundle ready and uploaded in "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count()
              << " s, the server's answer " << uploads[0].getString("handled_s") << " s after the last byte\n";
}

// A rotation while tar reads: one backup it was to take is removed, another
// changes under it. tar (a stand-in first on the script's search path, in
// this test's mount namespace) does that right before the real one runs and
// while it runs; the bundle still completes with what was there.
TEST_F(SupportBundleLogsSandbox, LogsRotatedWhileTheBundleIsPackedDoNotFailIt)
{
    writeLog(profile.file("hip.log"), logText(1000000, 2));
    for (int i = 0; i < 3; ++i) {
        const std::string path = profile.file(backupName(i));
        writeLog(path, logText(20000000, 3 + i));
        ageBackup(path, i);
    }
    // On the sandbox's scratch tmpfs: an overlay's upper layer cannot be on any file system.
    const std::string overlay = "/dev/shm/" + testsupport::uniqueName("qvrsbin");
    fs::create_directories(overlay + "/upper");
    fs::create_directories(overlay + "/work");
    const std::string options = "lowerdir=/usr/sbin,upperdir=" + overlay + "/upper,workdir=" + overlay + "/work";
    ASSERT_EQ(0, mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()));
    const std::string status = profile.file("tar.status");
    {
        std::ofstream tar("/usr/sbin/tar");
        tar << "#!/bin/sh\nrm -f " << profile.file(backupName(1)) << "\n(while :; do date >> "
            << profile.file(backupName(2)) << "; sleep 0.01; done) &\nwriter=$!\n/usr/bin/tar \"$@\"\nstatus=$?\n"
            << "kill $writer\necho $status > " << status << "\nexit $status\n";
    }
    fs::permissions("/usr/sbin/tar", fs::perms::owner_all);
    const std::string archive = bundle("rotated");
    umount2("/usr/sbin", MNT_DETACH);
    fs::remove_all(overlay);
    ASSERT_FALSE(archive.empty());
    const std::vector<std::string> names = listing(archive);
    EXPECT_TRUE(has(names, "hip.log"));
    EXPECT_TRUE(has(names, backupName(0)));
    EXPECT_FALSE(has(names, backupName(1)));
    EXPECT_TRUE(has(names, backupName(2)));
    EXPECT_FALSE(has(names, "left-out.txt"));
    // tar ran, and said that the file changed (1) or did not notice (0).
    const std::string said = testsupport::readFile(status);
    EXPECT_TRUE(said == "0\n" || said == "1\n") << said;
    std::cout << "[  figures ] tar's status with a backup removed and one growing: " << said;
}

// The archive runs out of room: the WARNING says so (gzip's message begins
// with an empty line), nothing is uploaded and the folder is left empty.
TEST_F(SupportBundleLogsSandbox, ArchiveThatDoesNotFitSaysWhy)
{
    ASSERT_EQ(0, mount("qvr-test", temporary().c_str(), "tmpfs", MS_REMOUNT, "size=2m,mode=0700"));
    writeLog(profile.file("hip.log"), logText(100000, 6));
    // Packed where it is, and incompressible: only its archive takes room.
    std::string noise(8u << 20, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
    writeLog(profile.file(backupName(0)), noise);

    testsupport::LogCapture log;
    feature.createDiagnosticReport("support_package", "full");
    ASSERT_TRUE(testsupport::jobsDone());
    const auto failed = log.first("WARNING", "support script failed");
    ASSERT_TRUE(failed.has_value()) << testing::PrintToString(log.lines());
    ASSERT_EQ(3u, failed->params.size()) << failed->line();
    EXPECT_EQ("job=support_bundle", failed->params[0]);
    EXPECT_EQ("status=2", failed->params[1]);
    EXPECT_THAT(failed->params[2], testing::HasSubstr("No space left on device"));
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(testsupport::waitFor([] { return fs::is_empty(temporary()); }));
    std::cout << "[  figures ] " << failed->line() << "\n";
}

} // namespace
