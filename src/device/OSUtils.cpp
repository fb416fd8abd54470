// Address texts, LSI and HIT tests, temporary files, sysfs and procfs readers,
// randomness, restarts and small system-call wrappers.
#include "device/OSUtils.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/TimeUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

SockAddr& cachedLsiPrefix()
{
    // A function-local static, built on first use; family 0 marks it as not yet parsed.
    static SockAddr prefix;
    return prefix;
}

bool& osFlag()
{
    static bool flag = false;
    return flag;
}

socklen_t sockaddrLength(int family)
{
    // Any family other than AF_INET gets the IPv6 length, an unset address included.
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

} // namespace

int ptonAgnostic(const std::string& text, SockAddr& out)
{
    if (text.empty())
        return 0;
    // Zeroed hints accept any family and socket type and leave AI_NUMERICHOST off, so a host name
    // is resolved as well as a literal.
    addrinfo hints {};
    addrinfo* results = nullptr;
    int rc = getaddrinfo(text.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
        QVR_LOG_ERROR(logger(), "ptonAgnostic failed").addParam("src", text).addLong("err", rc);
        return 0;
    }
    int found = 0;
    // Only the first result counts; a first result of another family gives 0 without a log line.
    int family = results->ai_addr ? results->ai_addr->sa_family : 0;
    if (family == AF_INET || family == AF_INET6) {
        out = SockAddr(results->ai_addr);
        found = 1;
    }
    freeaddrinfo(results);
    return found;
}

std::string ntopAgnostic(const SockAddr& address)
{
    char host[INET6_ADDRSTRLEN];
    int rc = getnameinfo(address.sockaddrConst(), sockaddrLength(address.family()), host, sizeof host, nullptr, 0,
                         NI_NUMERICHOST);
    if (rc != 0) {
        // An unset address (family 0) yields "" without logging.
        if (address.family() != 0)
            QVR_LOG_ERROR(logger(), "Failed to convert address to string").addLong("code", rc);
        return std::string();
    }
    return host;
}

uint32_t parseNetmask(const char* text)
{
    if (!text)
        return 0xFFFFFFFF;
    for (unsigned length = 0; length <= 32; ++length) {
        uint32_t mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF,
                      mask & 0xFF);
        std::string number = std::to_string(length);
        if (number == text || "/" + number == text || std::strcmp(dotted, text) == 0)
            return mask;
    }
    // Unmatched text and null both give the same mask as "32", so a caller cannot tell them apart.
    return 0xFFFFFFFF;
}

std::string formatMacAddress(const uint8_t mac[6])
{
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

const SockAddr& lsiPrefix()
{
    SockAddr& prefix = cachedLsiPrefix();
    // Parsed lazily; on failure it is reset to family 0, so each later call retries and logs
    // again.
    if (prefix.family() == 0) {
        const std::string& setting = DeviceUtils::getLsiPrefixSetting();
        if (ptonAgnostic(setting, prefix) != 1) {
            QVR_LOG_ERROR(logger(), "LSI prefix address conversion failed").addParam("prefix", setting);
            prefix = SockAddr();
        }
    }
    return prefix;
}

bool isLsiAddress(int family, uint32_t address)
{
    const SockAddr& prefix = lsiPrefix();
    if (family != AF_INET || prefix.family() != AF_INET)
        return false;
    const uint8_t* bytes = prefix.addressBytes();
    const auto* candidate = reinterpret_cast<const uint8_t*>(&address);
    return candidate[0] == bytes[0] && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
}

bool isHitAddress(int family, const in6_addr& address)
{
    // 2001:10::/28: the first three bytes and the high half of the fourth.
    const uint8_t* b = address.s6_addr;
    return family == AF_INET6 && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && (b[3] & 0xF0) == 0x10;
}

bool isInLsiNetwork(const std::string& address)
{
    in_addr bytes;
    if (parseAddressText(AF_INET, address, &bytes) != 1)
        return false;
    return IpPrefix(IpAddr(bytes), 8).network().toString() == DeviceUtils::getLsiPrefixSetting();
}

std::string makeTempFile(const std::string& prefix)
{
    return makeTempFileIn(FileUtils::tmpDir(), prefix);
}

std::string makeTempFileIn(const std::string& folder, const std::string& prefix)
{
    // Folder and prefix are joined with no separator; mkstemp replaces the six X's in place and
    // creates the file with mode 0600.
    std::string path = folder + prefix + "XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "failed to create temp file path").addErrno();
        return std::string();
    }
    // Only the name is returned; the empty file stays for the caller to open and remove.
    close(fd);
    return path;
}

bool getNicInfo(const std::string& ifname, NicInfo& info)
{
    // Reset first, so any false return leaves defaults in info.
    info = NicInfo();
    // A name with a "/" would leave the interface directory.
    if (ifname.empty() || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..")
        return false;
    std::string dir = "/sys/class/net/" + ifname + "/";
    std::string mac;
    std::string mtu;
    if (!FileUtils::readFirstLine(mac, dir + "address").isOk() || !FileUtils::readFirstLine(mtu, dir + "mtu").isOk() ||
        mac.empty() || mtu.empty())
        return false;
    char* end = nullptr;
    long value = std::strtol(mtu.c_str(), &end, 10);
    // Trailing characters or an out-of-range value reject the text; empty text was already refused
    // above.
    if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        QVR_LOG_DEBUG(logger(), "getNicInfo: Could not convert MTU to int").addParam("str", mtu);
        return false;
    }
    info.mac = mac;
    info.mtu = int32_t(value);
    return true;
}

bool findProcessesByName(const std::string& name, std::vector<pid_t>& pids)
{
    DirListing proc("/proc");
    for (int i = 0; i < proc.dirs.size(); ++i) {
        const std::string& entry = proc.dirs.at(i);
        // Only all-digit entries are process directories.
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command;
        // comm must match exactly; the kernel truncates it to 15 characters, so longer names never
        // match.
        if (FileUtils::readFirstLine(command, "/proc/" + entry + "/comm").isOk() && command == name)
            pids.push_back(pid_t(std::atol(entry.c_str())));
    }
    // pids is appended to, not cleared, so earlier contents also make the result true.
    return !pids.empty();
}

bool restrictKeyFileAccess(const std::string&)
{
    return true;
}

unsigned getSeedValue()
{
    // Reseeds the process-wide rand() from the clock, changing the sequence for every other rand()
    // user; e.g. a=100, b=50000 gives 100 + 849 (50000 % 49151) + pid.
    srand(unsigned(currentTimeMicros()));
    unsigned a = unsigned(rand());
    unsigned b = unsigned(rand());
    unsigned seed = a + b % 0xBFFF + unsigned(getpid());
    QVR_LOG_TRACE(logger(), "rand get random ").addLong("u", long(seed));
    return seed;
}

void rebootDevice(const std::string&)
{
    // The reason is unused; both restarts end in restartDaemon.
    restartDaemon();
}

void restartManagementClient()
{
    restartDaemon();
}

const char* getLineSeparator()
{
    return "\n";
}

char getPathSeparator()
{
    return '/';
}

int setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // fcntl's -1 is passed back unchanged, with errno set.
    if (flags < 0)
        return flags;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

unsigned sleepSeconds(unsigned seconds)
{
    return sleep(seconds);
}

int sleepMicroseconds(unsigned microseconds)
{
    return usleep(microseconds);
}

bool setOsFlag(bool value)
{
    // Stores and echoes the value; setOsFlagFromInt treats any nonzero int as true.
    osFlag() = value;
    return value;
}

bool setOsFlagFromInt(int value)
{
    osFlag() = value != 0;
    return osFlag();
}

bool getOsFlag()
{
    return osFlag();
}
