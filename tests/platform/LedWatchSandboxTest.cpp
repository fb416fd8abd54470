#include <dirent.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AnManager.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "AnnunciatorWorld.h"

namespace {

using testsupport::AnnunciatorWorld;

struct Change {
    int64_t ms;
    int level;
};

// The watcher's lines for one LED; every line must have the watcher's form.
std::vector<Change> changesOf(const std::string& text, const std::string& led)
{
    static const std::regex form("([0-9]+) ([a-z-]+) ([01])");
    std::vector<Change> changes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, form)) << line;
        if (!match.empty() && match[2] == led)
            changes.push_back({std::stoll(match[1]), std::stoi(match[3])});
    }
    return changes;
}

int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string comm = testsupport::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (comm == name + "\n")
            ++count;
    }
    closedir(tasks);
    return count;
}

// The real thread and clock against a fake LED class, read by the watcher
// as a separate process: code 3 is three lit periods of about 0.3 s with
// about 0.15 s between them, then about 1.5 s dark. The bounds only tell the
// parts of the code apart; a slow machine stretches every period.
TEST(LedWatchSandboxTest, TheWatcherShowsTheCodeOfAFirmwareUpdate)
{
    AnnunciatorWorld world;
    const std::string out = world.dir().file("watch.txt");
    auto manager = std::make_unique<AnManager>();
    manager->setStatus("updatingFirmware", true);
    testsupport::BackgroundProgram watcher({"sh", "-c", "exec \"$0\" \"$1\" > \"$2\"",
                                            testsupport::sourceDir() + "/tools/led-watch", world.dir().path(), out});
    ASSERT_TRUE(testsupport::waitFor([&] { return !changesOf(testsupport::readFile(out), "map").empty(); }))
        << "the watcher did not start";

    manager->run();
    ASSERT_TRUE(testsupport::waitFor([] { return threadsNamed("anmgr") == 1; }));
    manager->run();
    // Two whole codes and the start of a third.
    ASSERT_TRUE(testsupport::waitFor([&] { return changesOf(testsupport::readFile(out), "status").size() >= 13; }));

    const std::vector<Change> status = changesOf(testsupport::readFile(out), "status");
    ASSERT_EQ(1, status[0].level);
    for (size_t i = 0; i + 1 < 13; ++i) {
        const int64_t length = status[i + 1].ms - status[i].ms;
        const size_t period = i / 2 % 3; // which blink of the code
        if (status[i].level == 1)
            EXPECT_TRUE(length >= 150 && length <= 700) << "lit " << length << " ms at line " << i;
        else if (period < 2)
            EXPECT_TRUE(length >= 40 && length <= 450) << "dark between blinks " << length << " ms at line " << i;
        else
            EXPECT_TRUE(length >= 1100 && length <= 2500) << "dark after the code " << length << " ms at line " << i;
    }
    EXPECT_EQ(std::vector<int>({1}), [&] {
        std::vector<int> levels;
        for (const Change& change : changesOf(testsupport::readFile(out), "fault"))
            levels.push_back(change.level);
        return levels;
    }());

    EXPECT_EQ(1, threadsNamed("anmgr")) << "a second run starts no second thread";

    // The destructor ends the thread within about one tick.
    const auto before = std::chrono::steady_clock::now();
    manager.reset();
    const auto stopped = std::chrono::steady_clock::now() - before;
    EXPECT_LT(stopped, std::chrono::milliseconds(1000));
    EXPECT_EQ(0, threadsNamed("anmgr"));
}

} // namespace
