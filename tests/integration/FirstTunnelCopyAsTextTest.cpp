// The README's copy of B's identity as text, done as an operator does it:
// the archive that A's command prints is pasted into a terminal on B, where
// the receiving command reads it. The terminal is a fresh pseudo-terminal in
// canonical mode with echo on, and the test types into it what the operator
// does: the paste, Enter, Ctrl-D. Both commands come from the README; the
// four files come from the README's identity block.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/FirstTunnelSection.h"
#include "integration/ReadmeBlocks.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCopyBegin = "<!-- copy-as-text: begin -->";
constexpr const char* kCopyEnd = "<!-- copy-as-text: end -->";
const char* const kCopiedFiles[] = {"ca.pem", "b.key", "b.pem", "b.id"};
// The most of one line that a canonical terminal hands a program.
constexpr size_t kTerminalLine = 4095;
// Adds about 680 characters to the archive as one line.
constexpr size_t kFillerBytes = 512;

// Runs the command in bash whose standard input is a new pseudo-terminal, as
// it reads in an operator's shell, and types there: the pasted text, as a
// terminal sends a paste (its line breaks as carriage returns), then Enter,
// then Ctrl-D. The echo is read off and dropped meanwhile: a full terminal
// output buffer would hold up the typing. The command's own output and
// status come back.
testsupport::ChildResult pastedInto(const std::string& command, const std::string& pasted, const std::string& home)
{
    return testsupport::runInChild([&] {
        int terminal = -1;
        int slave = -1;
        if (openpty(&terminal, &slave, nullptr, nullptr, nullptr) != 0) {
            perror("openpty");
            _exit(125);
        }
        termios modes {};
        tcgetattr(slave, &modes);
        if (!(modes.c_lflag & ICANON) || !(modes.c_lflag & ECHO)) {
            fprintf(stderr, "a new terminal is not in canonical mode with echo\n");
            _exit(125);
        }
        setenv("HOME", home.c_str(), 1);
        const pid_t shell = fork();
        if (shell == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            close(slave);
            close(terminal);
            execlp("bash", "bash", "-c", command.c_str(), nullptr);
            _exit(127);
        }
        close(slave);
        std::string typed = pasted;
        std::replace(typed.begin(), typed.end(), '\n', '\r');
        typed += '\r';
        typed += static_cast<char>(modes.c_cc[VEOF]);
        fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
        size_t sent = 0;
        // Reading the terminal fails with EIO once the command and all it
        // started have closed it.
        while (true) {
            pollfd ready {terminal, static_cast<short>(POLLIN | (sent < typed.size() ? POLLOUT : 0)), 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                break;
            if (ready.revents & POLLOUT) {
                const ssize_t n = write(terminal, typed.data() + sent, typed.size() - sent);
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
                char echo[4096];
                const ssize_t n = read(terminal, echo, sizeof echo);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
            }
        }
        int status = 0;
        while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {}
        if (sent < typed.size())
            fprintf(stderr, "the terminal took %zu of %zu characters typed\n", sent, typed.size());
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    });
}

// The lines of a text and its longest one.
std::pair<size_t, size_t> lineCounts(const std::string& text)
{
    size_t lines = 0;
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        ++lines;
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return {lines, longest};
}

TEST(FirstTunnelCopyAsText, TheArchiveReachesBWholeThroughATerminal)
{
    const std::string readme = testsupport::readFile(testsupport::sourceDir() + "/README.md");
    std::string error;
    const std::vector<std::string> copy = ReadmeBlocks::read(readme, kCopyBegin, kCopyEnd, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(2u, copy.size()) << "the copy as text is a block on A and one on B";
    const std::vector<firsttunnel::Block> blocks = firsttunnel::FirstTunnelSection::read(readme, error);
    ASSERT_TRUE(error.empty()) << error;
    // The identities are made in the first block that runs on A alone.
    const auto identities = std::find_if(blocks.begin(), blocks.end(), [](const firsttunnel::Block& block) {
        return block.oneMachine && block.onA && !block.onB;
    });
    ASSERT_NE(blocks.end(), identities);

    testsupport::TempDir work;
    const std::string onA = work.file("a");
    fs::create_directories(onA);
    const testsupport::ChildResult made =
        testsupport::runProgram({"bash", "-c", "cd '" + onA + "' || exit 1\na_ip=10.99.0.1\n" + identities->text});
    ASSERT_TRUE(made.exited && made.exitStatus == 0) << made.err;
    for (const char* file : kCopiedFiles)
        ASSERT_FALSE(testsupport::readFile(onA + "/" + file).empty()) << file;
    // The four files as one line come to 4,084-4,132 characters, by the keys
    // drawn: some fit the terminal's 4,095. A fixed filler that gzip cannot
    // shrink puts the line surely past it.
    std::mt19937 fixed(1);
    std::string filler(kFillerBytes, '\0');
    for (char& byte : filler)
        byte = static_cast<char>(fixed());
    work.write("a/filler", filler);

    const struct {
        const char* name;
        std::string copyCommand;
        bool arrives;
    } cases[] = {
        {"as the README copies", copy[0], true},
        // The archive as one line, longer than a terminal hands a program.
        {"as one line", "tar -cz ca.pem b.key b.pem b.id filler | base64 -w0; echo", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ChildResult printed =
            testsupport::runProgram({"bash", "-c", "cd '" + onA + "' || exit 1\n" + c.copyCommand});
        ASSERT_TRUE(printed.exited && printed.exitStatus == 0) << printed.err;
        // What the operator selects: the lines, without the break after the last.
        std::string pasted = printed.out;
        while (!pasted.empty() && pasted.back() == '\n')
            pasted.pop_back();
        const auto [lines, longest] = lineCounts(pasted);
        std::printf("%s: %zu lines, the longest %zu characters\n", c.name, lines, longest);
        ASSERT_EQ(c.arrives, longest <= kTerminalLine) << "what the row stands for";

        const std::string home = work.file("b" + std::to_string(++round));
        fs::create_directories(home + "/first-tunnel");
        const testsupport::ChildResult received = pastedInto(copy[1], pasted, home);
        bool same = true;
        for (const char* file : kCopiedFiles)
            same = same && testsupport::readFile(home + "/first-tunnel/" + file) == testsupport::readFile(onA + "/" + file);
        const bool arrived = received.exited && received.exitStatus == 0 && received.err.empty() && same;
        EXPECT_EQ(c.arrives, arrived) << "exit status " << received.exitStatus << ", files "
                                      << (same ? "identical" : "not identical") << "\n--- errors\n"
                                      << received.err;
    }
}

} // namespace
