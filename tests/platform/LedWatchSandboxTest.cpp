#include <dirent.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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

// What the watcher printed: the changes of each LED, and the polls that came
// late ("gap" lines: when, and how long after the poll before).
struct Watch {
    std::map<std::string, std::vector<Change>> leds;
    std::vector<std::pair<int64_t, int64_t>> gaps;

    const std::vector<Change>& of(const std::string& led) const
    {
        static const std::vector<Change> none;
        auto found = leds.find(led);
        return found == leds.end() ? none : found->second;
    }
};

// Every line must have one of the watcher's forms.
Watch watchOf(const std::string& text)
{
    static const std::regex change("([0-9]+) ([a-z-]+) ([01])");
    static const std::regex gap("([0-9]+) gap ([0-9]+)");
    Watch watch;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, gap))
            watch.gaps.emplace_back(std::stoll(match[1]), std::stoll(match[2]));
        else if (std::regex_match(line, match, change))
            watch.leds[match[2]].push_back({std::stoll(match[1]), std::stoi(match[3])});
        else
            ADD_FAILURE() << line;
    }
    return watch;
}

// A poll later than this can hide a period or show its end late; a code in
// which one fell is not judged.
constexpr int64_t kMostGapMs = 50;

// Where the codes the watcher saw whole and on time begin: status lines k to
// k + 6 (lit, dark, lit, dark, lit, dark, lit), k the first line or the first
// after the dark of a pause, and no late poll from the line before k to line
// k + 6. Judged codes never overlap.
std::vector<size_t> codesSeenOnTime(const Watch& watch)
{
    const std::vector<Change>& status = watch.of("status");
    std::vector<size_t> starts;
    for (size_t k = 0; k + 6 < status.size(); ++k) {
        if (status[k].level != 1 || (k > 0 && status[k].ms - status[k - 1].ms < 1100))
            continue;
        const int64_t from = status[k > 0 ? k - 1 : 0].ms;
        const int64_t to = status[k + 6].ms;
        bool late = false;
        for (const auto& [at, length] : watch.gaps)
            late = late || (length > kMostGapMs && at >= from && at <= to);
        if (late || (!starts.empty() && k < starts.back() + 6))
            continue;
        starts.push_back(k);
    }
    return starts;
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
// parts of the code apart; a slow machine stretches every period. A watcher
// held up by the machine sees a period late or not at all: only codes it saw
// on time are judged, and it watches on until it saw two.
TEST(LedWatchSandboxTest, TheWatcherShowsTheCodeOfAFirmwareUpdate)
{
    AnnunciatorWorld world;
    const std::string out = world.dir().file("watch.txt");
    auto manager = std::make_unique<AnManager>();
    manager->setStatus("updatingFirmware", true);
    testsupport::BackgroundProgram watcher({"sh", "-c", "exec \"$0\" \"$1\" > \"$2\"",
                                            testsupport::sourceDir() + "/tools/led-watch", world.dir().path(), out});
    ASSERT_TRUE(testsupport::waitFor([&] { return !watchOf(testsupport::readFile(out)).of("map").empty(); }))
        << "the watcher did not start";

    manager->run();
    ASSERT_TRUE(testsupport::waitFor([] { return threadsNamed("anmgr") == 1; }));
    manager->run();
    ASSERT_TRUE(testsupport::waitFor([&] { return codesSeenOnTime(watchOf(testsupport::readFile(out))).size() >= 2; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << testsupport::readFile(out);

    const Watch watch = watchOf(testsupport::readFile(out));
    const std::vector<Change>& status = watch.of("status");
    ASSERT_EQ(1, status[0].level);
    for (size_t k : codesSeenOnTime(watch)) {
        SCOPED_TRACE("the code from line " + std::to_string(k));
        for (size_t i = k; i < k + 6; ++i) {
            const int64_t length = status[i + 1].ms - status[i].ms;
            if (status[i].level == 1)
                EXPECT_TRUE(length >= 150 && length <= 700) << "lit " << length << " ms at line " << i;
            else if (i < k + 5)
                EXPECT_TRUE(length >= 40 && length <= 450) << "dark between blinks " << length << " ms at line " << i;
            else
                EXPECT_TRUE(length >= 1100 && length <= 2500) << "dark after the code " << length << " ms at line " << i;
        }
    }
    EXPECT_EQ(std::vector<int>({1}), [&] {
        std::vector<int> levels;
        for (const Change& change : watch.of("fault"))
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
