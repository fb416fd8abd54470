#include "hostnet/ProcessCheck.h"

#include <fstream>
#include <iterator>

#include "common/FileUtils.h"
#include "common/StringUtils.h"

pid_t parsePidText(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(text));
}

pid_t verifiedPidFileProcess(const std::string& pidFile, const std::string& comm, const std::string& words)
{
    std::string text;
    if (!FileUtils::readFirstLine(text, pidFile).isOk())
        return 0;
    trim(text);
    const pid_t pid = parsePidText(text);
    if (pid <= 0)
        return 0;
    std::string name;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!FileUtils::readFirstLine(name, proc + "/comm").isOk() || (trim(name), name != comm))
        return 0;
    // A /proc file reports size 0: read it to its end.
    std::ifstream in(proc + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(words) != std::string::npos ? pid : 0;
}
