// The directories are fixed once per process, so every case that resolves one
// runs in a child of its own; the parent never resolves a path.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/PrivateLockDir.h"

namespace {

// Keeps values inherited from the parent's environment from steering the child's resolution.
void clearDirectoryVariables()
{
    for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
        unsetenv(name);
}

// The four directories as "config|state|run|hip".
void printAllKinds()
{
    // An empty file name yields the directory itself.
    std::printf("%s|%s|%s|%s\n", DeviceUtils::getConfigPath("").c_str(), DeviceUtils::getStatePath("").c_str(),
                DeviceUtils::getRunPath("").c_str(), DeviceUtils::getHipPath("").c_str());
}

void printLogLines(const testsupport::LogCapture& capture)
{
    for (const std::string& line : capture.lines())
        std::printf("%s\n", line.c_str());
}

// The variable's value is prefixed as it is, so "/etc/x" plus "nodrik.conf" gives
// "/etc/xnodrik.conf".
TEST(DeviceUtilsPaths, VariableIsUsedVerbatimWithoutAddingASeparator)
{
    auto withSlash = testsupport::runInChild([] {
        clearDirectoryVariables();
        setenv("QVR_CONFIG_DIR", "/etc/x/", 1);
        std::printf("%s\n", DeviceUtils::getConfigPath("nodrik.conf").c_str());
    });
    EXPECT_EQ(withSlash.out, "/etc/x/nodrik.conf\n");

    auto withoutSlash = testsupport::runInChild([] {
        clearDirectoryVariables();
        setenv("QVR_CONFIG_DIR", "/etc/x", 1);
        std::printf("%s\n", DeviceUtils::getConfigPath("nodrik.conf").c_str());
    });
    EXPECT_EQ(withoutSlash.out, "/etc/xnodrik.conf\n");
}

// A set but empty QVR_STATE_DIR gives an empty directory, so the path is just "map.state".
// Changing the variable afterwards changes nothing, and no trace line is logged.
TEST(DeviceUtilsPaths, DirectoryIsFixedOnFirstUse)
{
    auto result = testsupport::runInChild([] {
        clearDirectoryVariables();
        setenv("QVR_STATE_DIR", "", 1);
        testsupport::LogCapture capture(BasicLog::TRACE);
        std::printf("[%s]\n", DeviceUtils::getStatePath("map.state").c_str());
        setenv("QVR_STATE_DIR", "/elsewhere/", 1);
        std::printf("[%s]\n", DeviceUtils::getStatePath("map.state").c_str());
        printLogLines(capture);
    });
    EXPECT_EQ(result.out, "[map.state]\n[map.state]\n");
}

// The state directory comes from its variable. The other three kinds each fall back to the working
// directory with a trailing slash and log one "found working dir" line, three lines in all.
TEST(DeviceUtilsPaths, UnsetKindsFallBackToTheWorkingDirectory)
{
    testsupport::TempDir dir;
    std::string cwd = dir.path();
    auto result = testsupport::runInChild([&cwd] {
        clearDirectoryVariables();
        setenv("QVR_STATE_DIR", "/var/state/qvr/", 1);
        if (chdir(cwd.c_str()) != 0)
            return;
        testsupport::LogCapture capture(BasicLog::TRACE);
        printAllKinds();
        printLogLines(capture);
    });
    std::string found = "TRACE found working dir: dir=" + cwd + "/\n";
    EXPECT_EQ(result.out, cwd + "/|/var/state/qvr/|" + cwd + "/|" + cwd + "/\n" + found + found + found);
}

// The directory is removed after the child moves into it, so the working directory cannot be read
// and every kind becomes "./".
TEST(DeviceUtilsPaths, UnreadableWorkingDirectoryGivesDotSlash)
{
    testsupport::TempDir dir;
    std::string gone = dir.path() + "/gone";
    auto result = testsupport::runInChild([&gone] {
        clearDirectoryVariables();
        if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            return;
        printAllKinds();
    });
    EXPECT_EQ(result.out, "./|./|./|./\n");
}

// pathsResolved goes from 0 to 1 once resolvePaths fixes all four kinds. Clearing the variables
// afterwards leaves them unchanged, and a kind number outside the four returns the name "x" alone.
TEST(DeviceUtilsPaths, ResolvePathsFixesEveryKind)
{
    auto result = testsupport::runInChild([] {
        clearDirectoryVariables();
        setenv("QVR_CONFIG_DIR", "/c/", 1);
        setenv("QVR_STATE_DIR", "/s/", 1);
        setenv("QVR_RUN_DIR", "/r/", 1);
        setenv("QVR_HIP_DIR", "/h/", 1);
        std::printf("%d ", DeviceUtils::pathsResolved());
        DeviceUtils::resolvePaths();
        std::printf("%d\n", DeviceUtils::pathsResolved());
        clearDirectoryVariables();
        printAllKinds();
        std::printf("%s\n", DeviceUtils::getPath(99, "x").c_str());
    });
    EXPECT_EQ(result.out, "0 1\n/c/|/s/|/r/|/h/\nx\n");
}

// Each nodrik product type maps to nodrik.conf, "oru" to vorn.conf and "zv" to zv.conf. Unknown
// and empty types give an empty name.
TEST(DeviceUtilsPaths, ApplicationConfigurationFileFollowsProductType)
{
    EXPECT_EQ(DeviceUtils::appConfFileName("nodrik"), "nodrik.conf");
    EXPECT_EQ(DeviceUtils::appConfFileName("nodrik_app"), "nodrik.conf");
    EXPECT_EQ(DeviceUtils::appConfFileName("nodrik_app_shield"), "nodrik.conf");
    EXPECT_EQ(DeviceUtils::appConfFileName("oru"), "vorn.conf");
    EXPECT_EQ(DeviceUtils::appConfFileName("zv"), "zv.conf");
    EXPECT_EQ(DeviceUtils::appConfFileName("other"), "");
    EXPECT_EQ(DeviceUtils::appConfFileName(""), "");
}

// The absent key reads as empty, and the write returns 1. readAppConf finds 2 pairs because the
// comment line is not counted. The spaced "key_treatment = password" still counts as password.
// After the write, the file keeps the comment line and rewrites that pair without spaces.
TEST(DeviceUtilsPaths, ApplicationConfigurationValuesReadAndWrite)
{
    testsupport::TempDir dir;
    dir.write("nodrik.conf", "log_level=DEBUG\n# kept\nkey_treatment = password\n");
    std::string configDir = dir.path() + "/";
    auto result = testsupport::runInChild([&configDir] {
        clearDirectoryVariables();
        setenv("QVR_CONFIG_DIR", configDir.c_str(), 1);
        std::printf("%s\n", DeviceUtils::getAppConfPath().c_str());
        std::printf("%s|%s\n", DeviceUtils::getAppConfValue("log_level").c_str(),
                    DeviceUtils::getAppConfValue("absent").c_str());
        std::printf("%d\n", DeviceUtils::setAppConfValue("log_level", "TRACE"));
        KeyValueMap values;
        bool read = DeviceUtils::readAppConf(values, '=');
        std::printf("%d %zu\n", read, values.size());
        std::printf("%d\n", DeviceUtils::keyTreatmentIsPassword());
    });
    EXPECT_EQ(result.out, dir.path() + "/nodrik.conf\nDEBUG|\n1\n1 2\n1\n");
    EXPECT_EQ(testsupport::readFile(dir.file("nodrik.conf")), "log_level=TRACE\n# kept\nkey_treatment=password\n");
}

// Host and connected flag both come from map.state in the state directory.
TEST(DeviceUtilsPaths, MapStateIsReadFromTheStateDirectory)
{
    testsupport::TempDir dir;
    dir.write("map.state", "map.host=mgmt.example.net\nmap.connected=true\n");
    std::string stateDir = dir.path() + "/";
    auto result = testsupport::runInChild([&stateDir] {
        clearDirectoryVariables();
        setenv("QVR_STATE_DIR", stateDir.c_str(), 1);
        std::printf("%s %d\n", DeviceUtils::getMapHost().c_str(), DeviceUtils::isMapConnected());
    });
    EXPECT_EQ(result.out, "mgmt.example.net 1\n");
}

// Lines are joined with "\n" and the final line end is dropped: "a\n\n" gives "a\n" and "\n" gives
// "". A "\r" is kept. Each read replaces "old".
TEST(DeviceUtilsFiles, ReadFileJoinsLinesWithoutTheFinalLineEnd)
{
    struct Case {
        const char* content;
        const char* text;
    };
    const Case cases[] = {
        {"a\nb\n", "a\nb"}, {"a\n\n", "a\n"}, {"one", "one"}, {"", ""}, {"\n", ""}, {"x\r\ny", "x\r\ny"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.write("f", c.content);
        std::string text = "old";
        EXPECT_TRUE(DeviceUtils::readFile(path, text));
        EXPECT_EQ(text, c.text) << "content: " << c.content;
    }

    std::string untouched = "kept";
    // A missing file returns false and leaves the text unchanged.
    EXPECT_FALSE(DeviceUtils::readFile(dir.file("missing"), untouched));
    EXPECT_EQ(untouched, "kept");
}

// Counts line ends, not lines: "1\n2\n3" gives 2. Empty and missing files both give 0.
TEST(DeviceUtilsFiles, CountLinesCountsLineEnds)
{
    testsupport::TempDir dir;
    EXPECT_EQ(DeviceUtils::countLines(dir.write("a", "1\n2\n3")), 2);
    EXPECT_EQ(DeviceUtils::countLines(dir.write("b", "1\n2\n3\n")), 3);
    EXPECT_EQ(DeviceUtils::countLines(dir.write("c", "")), 0);
    EXPECT_EQ(DeviceUtils::countLines(dir.file("missing")), 0);
}

// The vector is replaced, and only the empty text after the last "\n" is dropped, so the blank
// middle line stays. A failed stream returns false and leaves the previous lines unchanged.
TEST(DeviceUtilsFiles, ReadStreamLinesDropsOnlyTheEmptyTextAfterTheLastLineEnd)
{
    std::istringstream in("a\n\nb\n");
    std::vector<std::string> lines = {"old"};
    EXPECT_TRUE(DeviceUtils::readStreamLines(in, lines));
    EXPECT_EQ(lines, (std::vector<std::string> {"a", "", "b"}));

    std::istringstream broken;
    broken.setstate(std::ios::failbit);
    EXPECT_FALSE(DeviceUtils::readStreamLines(broken, lines));
    EXPECT_EQ(lines, (std::vector<std::string> {"a", "", "b"}));
}

TEST(DeviceUtilsFiles, LineAndByteReadersReportMissingFiles)
{
    testsupport::TempDir dir;
    std::vector<std::string> lines;
    EXPECT_TRUE(DeviceUtils::readLines(dir.write("l", "x\n\ny"), lines));
    EXPECT_EQ(lines, (std::vector<std::string> {"x", "", "y"}));
    EXPECT_FALSE(DeviceUtils::readLines(dir.file("missing"), lines));

    std::vector<uint8_t> bytes;
    // The NUL byte is kept, which shows the bytes are read without text handling.
    EXPECT_TRUE(DeviceUtils::readFileBytes(dir.write("b", std::string("\0\x01", 2)), bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t> {0, 1}));
    EXPECT_FALSE(DeviceUtils::readFileBytes(dir.file("missing"), bytes));
}

TEST(DeviceUtilsFiles, CreateReaderFifoMakesAGroupWritablePipe)
{
    testsupport::TempDir dir;
    std::string path = dir.file("cmd.fifo");
    // The new pipe gets mode 0620: owner read and write, group write only.
    ASSERT_EQ(DeviceUtils::createReaderFifo(path), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0620u);

    // An existing pipe is fine as it is.
    chmod(path.c_str(), 0600);
    // An existing pipe returns 0 and keeps its 0600 mode.
    EXPECT_EQ(DeviceUtils::createReaderFifo(path), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeviceUtilsFiles, CreateReaderFifoFailsWhereNoPipeCanBe)
{
    testsupport::TempDir dir;
    std::string regular = dir.write("plain", "data");
    std::string noParent = dir.file("absent/cmd.fifo");
    testsupport::LogCapture capture;
    // An existing regular file gives "File exists" and keeps its data. A missing parent directory
    // gives "No such file or directory". Both return -1 and log the errno text.
    EXPECT_EQ(DeviceUtils::createReaderFifo(regular), -1);
    EXPECT_EQ(DeviceUtils::createReaderFifo(noParent), -1);
    EXPECT_EQ(testsupport::readFile(regular), "data");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string> {
                  "ERROR createReaderFifo: failed to create named pipe: path=" + regular + " rc=-1 errno=File exists",
                  "ERROR createReaderFifo: failed to create named pipe: path=" + noParent +
                      " rc=-1 errno=No such file or directory",
              }));
}

TEST(DeviceUtilsFiles, FactoryResetMarkerNamedByTheEnvironment)
{
    testsupport::TempDir dir;
    // The request follows the existence of whatever file FACTORY_RESET_FILE names. The variable is
    // removed at the end so later tests do not see it.
    setenv("FACTORY_RESET_FILE", dir.write("reset", "").c_str(), 1);
    EXPECT_TRUE(DeviceUtils::factoryResetRequested());
    setenv("FACTORY_RESET_FILE", dir.file("missing").c_str(), 1);
    EXPECT_FALSE(DeviceUtils::factoryResetRequested());
    unsetenv("FACTORY_RESET_FILE");
}

} // namespace
