/*
 * Runs the uci program with an argument vector, a cap on the output it collects and a deadline,
 * and reports success only for a normal exit with status 0. uciShowWords builds on runUci to turn
 * the value of one "uci show" line into words. NetworkReplacement works in two steps. Its
 * constructor makes a fresh directory, which mkdtemp creates with mode 0700, and saves "uci export
 * network" there. apply then imports and commits the new text, and imports and commits the saved
 * export when that fails. The destructor removes the directory and everything in it.
 */
#include "platform/UciCommand.h"

#include <stdlib.h>
#include <sys/wait.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// More than any network package holds.
constexpr size_t kMaxUciOutput = 4 << 20;

} // namespace

// Returns false in three cases: uci is not found, the runner reports a failure, or uci exits with
// a non-zero status or is ended by a signal.
bool runUci(const std::vector<std::string>& args, std::string* output, bool logged)
{
    const std::string program = findProgram("uci");
    std::vector<std::string> argv {"uci"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (logged)
        QVR_LOG_DEBUG(logger(), "running uci").addParam("cmd", join(' ', argv));
    // The command is logged before this check, so the log shows what was asked even when uci is
    // missing.
    if (program.empty()) {
        QVR_LOG_ERROR(logger(), "uci not found");
        return false;
    }
    std::string text;
    int rawStatus = 0;
    const int result =
        runProgramOutput(program, argv, text, rawStatus, kMaxUciOutput, platformProbes().programDeadline);
    if (result == kRunStopped)
        QVR_LOG_ERROR(logger(), "uci stopped: past its deadline, or what it left running held its output")
            .addParam("cmd", join(' ', argv));
    if (result != 0)
        return false;
    // Output is appended before the exit status is checked, so a failing uci still hands back its
    // text. Text already in `output` is kept, and the trim covers the whole string.
    if (output != nullptr) {
        output->append(text);
        trim(*output);
    }
    const bool ok = WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == 0;
    if (!ok && logged)
        QVR_LOG_DEBUG(logger(), "uci failed").addParam("cmd", join(' ', argv)).addLong("status", rawStatus);
    return ok;
}

// Example: "network.lan.ports='eth0 eth1'" gives "'eth0 eth1'" after the first "=", and the words
// "eth0" and "eth1" once the quotes are removed. A line without "=" gives no words.
std::vector<std::string> uciShowWords(const std::string& key)
{
    std::string output;
    std::vector<std::string> words;
    if (!runUci({"-q", "show", key}, &output))
        return words;
    const size_t equals = output.find('=');
    if (equals == std::string::npos)
        return words;
    std::string value = output.substr(equals + 1);
    splitWords(removeChars(value, "'"), words);
    return words;
}

// Each early return leaves ready_ false. dir_ is set only after mkdtemp succeeds, so the
// destructor removes only a directory that was created.
NetworkReplacement::NetworkReplacement()
{
    std::string pattern = appliancePath("/tmp/portsXXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error creating tmp file").addParam("file", pattern);
        return;
    }
    dir_ = pattern;
    std::string exported;
    if (!runUci({"export", "network"}, &exported)) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: uci export network returned error");
        return;
    }
    saved_ = dir_ + "/network.old";
    if (!FileUtils::writeTextFile(saved_, exported, true).isOk()) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: can't write file").addParam("file", saved_);
        return;
    }
    ready_ = true;
}

NetworkReplacement::~NetworkReplacement()
{
    if (!dir_.empty())
        FileUtils::removeTree(dir_);
}

// On the restore path the saved export is always imported under the name "network", whatever
// `namedImport` is. The call returns false even when the restore succeeds.
bool NetworkReplacement::apply(const std::string& text, bool namedImport)
{
    if (!ready_)
        return false;
    const std::string generated = dir_ + "/network";
    if (!FileUtils::writeTextFile(generated, text, false).isOk()) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error creating tmp file").addParam("file", generated);
        return false;
    }
    if (importAndCommit(generated, namedImport))
        return true;
    QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error running uci commit network");
    // The appliance must not stay without the network it had.
    if (!importAndCommit(saved_, true))
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error restoring the network configuration");
    return false;
}

// The commit runs only when the import succeeded. With `namedImport` the command is "uci -f FILE
// import network".
bool NetworkReplacement::importAndCommit(const std::string& file, bool namedImport)
{
    std::vector<std::string> import {"-f", file, "import"};
    if (namedImport)
        import.push_back("network");
    return runUci(import) && runUci({"commit", "network"});
}
