/*
 * Answers address literals directly and keeps other names in `entries` under `mutex`. `lookup`
 * only reads and expires entries. `resolve` checks the name, steps out of heartbeat supervision,
 * and runs one A and one AAAA query through `runDig` with the words from `digArguments`. It then
 * reads the answers with `parseDigOutput` and stores an entry only when some address came back.
 * The lock is taken just for the map and never around dig.
 */
#include "linkmon/DNSCache.h"

#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace {

// An entry is fresh while its age in whole seconds is at most 180.
constexpr int64_t kMaxAgeMicros = 180'999'999;
// Limits that isHostName and isLabel apply: the whole name, then each dot-separated label.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
// dig's short answer is a few lines; more is not an answer.
constexpr size_t kMaxDigOutput = 64 * 1024;

// The literal in the output of its family; false for any other name.
bool takeLiteral(const std::string& name, IpAddr& addr4, IpAddr& addr6)
{
    if (!DeviceUtils::isIpAddress(name))
        return false;
    (addressFamilyOfText(name) == AF_INET ? addr4 : addr6) = IpAddr::fromString(name);
    return true;
}

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isLabel(const std::string& label)
{
    // Refuses labels such as "", "-a" or "a-", and any label over 63 characters.
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!isAsciiAlnum(c) && c != '-')
            return false;
    return true;
}

// dig's standard output; empty when it could not run.
std::string runDig(const std::vector<std::string>& argv)
{
    std::string output;
    const std::string program = findProgram("dig");
    int rawStatus = 0;
    // A missing dig or a nonzero result from runProgramOutput discards whatever was captured, so
    // partial output is never parsed; capture stops at kMaxDigOutput bytes.
    if (program.empty() || runProgramOutput(program, argv, output, rawStatus, kMaxDigOutput) != 0)
        output.clear();
    trim(output);
    return output;
}

} // namespace

DNSCache* const dnsCache = new DNSCache();

bool DNSCache::lookup(const std::string& name, IpAddr& addr4, IpAddr& addr6)
{
    // Literals never take the lock and never reach the map.
    if (takeLiteral(name, addr4, addr6))
        return true;
    std::lock_guard<std::mutex> guard(mutex);
    auto found = entries.find(name);
    if (found == entries.end())
        return false;
    const int64_t now = currentTimeMicros();
    const int64_t created = found->second.createdUs;
    // Worked case: stored at 1'000'000, read at 181'000'000 gives an age of 180'000'000, which is
    // fresh; at 182'000'000 the entry is stale. An entry stamped at or after now also fails the
    // first test.
    if (created < now && now - created <= kMaxAgeMicros) {
        addr4 = found->second.addr4;
        addr6 = found->second.addr6;
        return true;
    }
    // The stale entry goes at once, so the caller's next step is resolve rather than a second miss
    // on the same entry.
    entries.erase(found);
    return false;
}

bool DNSCache::resolve(const std::string& name, const std::vector<IpAddr>& dnsServers, const IpAddr& source,
                       IpAddr& addr4, IpAddr& addr6)
{
    if (takeLiteral(name, addr4, addr6))
        return true;
    // The name comes from the server's or the device's configuration: only a
    // host name may become an argument of dig.
    if (!isHostName(name)) {
        QVR_LOG_ERROR(logger(), "DNSCache: ping target is neither a host name nor an address").addParam("target", name);
        return false;
    }
    // Two queries may outlast the thread's promised heartbeat rate.
    HbClient* heartbeat = HbClient::isEnabled() ? HbClient::hbc : nullptr;
    // Every return after this point passes the re-registration below; the early returns above come
    // before the unregistration.
    if (heartbeat != nullptr)
        heartbeat->unregisterClient();

    bool found = false;
    for (int kind : {AF_INET, AF_INET6}) {
        QVR_LOG_DEBUG(logger(), "DNSCache::resolve").addParam("cmd", makeDigCommand(dnsServers, source, name, kind));
        // `found` stands on the right so parseDigOutput still runs for AAAA after A succeeded;
        // both queries write into the same addr4/addr6.
        found = parseDigOutput(runDig(digArguments(dnsServers, source, name, kind)), addr4, addr6) || found;
    }
    if (found) {
        std::lock_guard<std::mutex> guard(mutex);
        // emplace keeps an entry already stored under the name, such as one another worker stored
        // while dig ran.
        entries.emplace(name, DNSCacheEntry {addr4, addr6, currentTimeMicros()});
    }

    if (heartbeat != nullptr)
        heartbeat->registerClient();
    return found;
}

std::vector<std::string> DNSCache::digArguments(const std::vector<IpAddr>& dnsServers, const IpAddr& source,
                                                const std::string& name, int kind)
{
    // Each server becomes one "@address" word; dig is given the list as separate arguments, never
    // through a shell.
    std::vector<std::string> argv {"dig"};
    for (const IpAddr& server : dnsServers)
        argv.push_back("@" + server.toString());
    if (source.isSet()) {
        argv.push_back("-b");
        argv.push_back(source.toString());
    }
    if (kind == 0) {
        argv.push_back("ANY");
    } else {
        argv.push_back("-t");
        argv.push_back(kind == AF_INET ? "A" : "AAAA");
    }
    // "+short" leaves only the answer lines that parseDigOutput reads.
    argv.push_back("+short");
    argv.push_back("+nocookie");
    argv.push_back(name);
    return argv;
}

std::string DNSCache::makeDigCommand(const std::vector<IpAddr>& dnsServers, const IpAddr& source,
                                     const std::string& name, int kind)
{
    // Used only for the log line; dig itself always receives the separate words.
    return join(' ', digArguments(dnsServers, source, name, kind));
}

bool DNSCache::parseDigOutput(const std::string& output, IpAddr& addr4, IpAddr& addr6)
{
    bool found = false;
    std::vector<std::string> lines;
    splitInto(output, '\n', lines);
    for (const std::string& line : lines) {
        if (line.empty() || line.back() == '.')
            continue;
        if (takeLiteral(line, addr4, addr6))
            found = true;
    }
    return found;
}

bool DNSCache::isHostName(const std::string& name)
{
    // splitInto drops the empty piece after a trailing dot: refused here.
    if (name.empty() || name.size() > kMaxNameLength || name.back() == '.')
        return false;
    std::vector<std::string> labels;
    // Every label must pass isLabel, so one bad label refuses the whole name.
    splitInto(name, '.', labels);
    for (const std::string& label : labels)
        if (!isLabel(label))
            return false;
    return true;
}
