/*
 * Fills the engine's settings record from a key=value file laid over the defaults its members
 * start with. hip_read_settings finds the file (explicit path, then the HIP directory, then the
 * working directory), and read_conf_file applies each known key through small readers that keep
 * the current value when a key is missing or invalid. Afterwards, any transform list still empty
 * receives the default suites, and then configAccepted is set. The two transform lists are copied
 * in and out only under transformLock, so a reader always gets both from one publication. The LSI
 * prefix helpers read the stored IPv4 address byte by byte.
 */
#include "hip/hip_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "device/nk_bridge.h"
#include "hip/hip_util.h"

// The process-wide record; its member initializers are the defaults until a file is read.
hip_conf HCNF;

namespace {

// Guards the transform lists, which the plug-in replaces while the engine runs.
std::mutex transformLock;
// Set by hip_read_settings after empty lists have been defaulted; atomic, so hip_config_accepted
// reads it without a lock.
std::atomic<bool> configAccepted {false};

// Function name printed at the start of each warning.
const char* const kReader = "read_conf_file";

// A "%d"-style number: optional blanks and sign, then digits; what follows is
// ignored. False when there is no number or it lies outside min..max.
bool parseNumber(const char* text, long min, long max, long* out)
{
    // errno is cleared so that a stale ERANGE does not reject a good number. " 42abc" gives 42,
    // "abc" leaves end == text and fails, and an out-of-range value fails on ERANGE or on the
    // min/max test.
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// A present key with a value that is no number in range keeps the default.
bool readNumber(nk_conf_handle* handle, const char* key, long min, long max, long* out)
{
    // *out must already hold the current value: on failure it is left unchanged and printed as the
    // value kept.
    const char* text = nk_conf_get(handle, key);
    if (text == nullptr)
        return false;
    if (parseNumber(text, min, max, out))
        return true;
    nk_clog(BasicLog::WARNING, "%s(): Invalid value for %s '%s', keeping %ld\n", kReader, key, text, *out);
    return false;
}

void readInt(nk_conf_handle* handle, const char* key, int* field)
{
    // Starts from the field so that a failed read leaves it, and the warning shows it, unchanged.
    long value = *field;
    if (readNumber(handle, key, INT_MIN, INT_MAX, &value))
        *field = static_cast<int>(value);
}

void readInt(nk_conf_handle* handle, const char* key, std::atomic<int>* field)
{
    // Load, parse, store: when the key is missing or invalid, the same value is stored back.
    int value = field->load();
    readInt(handle, key, &value);
    field->store(value);
}

template <typename Unsigned>
void readUnsigned(nk_conf_handle* handle, const char* key, Unsigned* field)
{
    long value = *field;
    // The upper bound is the type's maximum: 255 for the uint8_t dh_group and 65535 for udp_port
    // or overlay_mtu. Negative values fail the lower bound of 0.
    if (readNumber(handle, key, 0, static_cast<long>(static_cast<Unsigned>(~Unsigned {0})), &value))
        *field = static_cast<Unsigned>(value);
}

// Flags are on when the value begins with "yes" (exactly: "YES" is off).
void readFlag(nk_conf_handle* handle, const char* key, int* field)
{
    // A present key always sets the flag: "yesterday" turns it on, while an empty value or "no"
    // turns it off. An absent key leaves the flag alone.
    if (const char* text = nk_conf_get(handle, key))
        *field = strncmp(text, "yes", 3) == 0 ? 1 : 0;
}

// Fills the list from its first entry with up to 13 ids; entries after the last
// id given keep their value. A token that is no id in 1..65535 (or 0, which
// ends a list) stops the list there.
void readTransforms(nk_conf_handle* handle, const char* key, hip_transform_list* list)
{
    const char* text = nk_conf_get(handle, key);
    if (text == nullptr)
        return;
    // Only the entries written change. For example, "3,5" over 7,8,1 gives 3,5,1, since no 0 is
    // written after the last id.
    int index = 0;
    const char* token = text;
    while (*token != '\0') {
        const char* comma = strchr(token, ',');
        size_t length = comma ? static_cast<size_t>(comma - token) : strlen(token);
        // Tested before parsing, so a 14th token is refused even when it is valid; the 13 already
        // written stay.
        if (index == SUITE_ID_MAX) {
            nk_clog(BasicLog::WARNING, "%s(): More than %d transforms in %s, ignoring '%s'\n", kReader, SUITE_ID_MAX,
                    key, token);
            return;
        }
        char word[32];
        long id = 0;
        // Tokens of 32 characters or more are invalid without parsing. Shorter ones are copied and
        // terminated so strtol stops at the comma's position.
        bool valid = length < sizeof word;
        if (valid) {
            memcpy(word, token, length);
            word[length] = '\0';
            char* end = nullptr;
            errno = 0;
            id = strtol(word, &end, 10);
            // Trailing blanks and tabs are allowed and strtol skips leading ones: "5 " is 5, but
            // "5x" is invalid.
            while (end != nullptr && (*end == ' ' || *end == '\t'))
                ++end;
            // 0 passes and is stored, ending the list for its readers; "-1" and "70000" fail the
            // range test.
            valid = end != word && *end == '\0' && errno == 0 && id >= 0 && id <= 0xFFFF;
        }
        // Entries stored before the bad token stay: "7,x,1" over 3,5,9 leaves 7,5,9.
        if (!valid) {
            nk_clog(BasicLog::WARNING, "%s(): Invalid transform '%.*s' in %s, list ends before it\n", kReader,
                    static_cast<int>(length), token, key);
            return;
        }
        (*list)[index++] = static_cast<uint16_t>(id);
        if (comma == nullptr)
            break;
        token = comma + 1;
    }
}

void readLsiPrefix(nk_conf_handle* handle, hip_conf* conf)
{
    const char* text = nk_conf_get(handle, "lsi_prefix");
    if (text == nullptr)
        return;
    sockaddr_storage& prefix = conf->lsi_prefix;
    memset(&prefix, 0, sizeof prefix);
    // text_to_addr receives the family chosen here through ss_family; any ':' in the text selects
    // AF_INET6.
    if (strchr(text, ':') != nullptr) {
        prefix.ss_family = AF_INET6;
        nk_clog(BasicLog::ERROR, "Invalid LSI prefix address family AF_INET6\n");
    } else {
        prefix.ss_family = AF_INET;
    }
    if (text_to_addr(text, reinterpret_cast<sockaddr*>(&prefix)) < 0) {
        nk_clog(BasicLog::ERROR, "Invalid LSI prefix address '%s'\n", text);
        return;
    }
    if (prefix.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&prefix);
        if ((ntohl(v4->sin_addr.s_addr) & 0x00FFFFFF) != 0)
            nk_clog(BasicLog::ERROR, "LSI prefix not an 8-bit network address %s\n", text);
    }
}

// An empty list (none in the file, or its first entry invalid) offers the
// default row rather than nothing: with nothing, every base exchange fails.
void defaultEmptyTransforms(hip_conf* conf)
{
    // A list counts as empty when its first entry is 0. Both lists are copied out together and
    // published again only when one was replaced.
    hip_transforms lists = hip_conf_transforms(conf);
    bool changed = false;
    for (auto [list, key] :
         {std::pair {&lists.esp, "esp_sa_transforms"}, std::pair {&lists.hip, "hip_sa_transforms"}}) {
        if ((*list)[0] != 0)
            continue;
        *list = hip_suite_list(HIP_DEFAULT_SUITES);
        changed = true;
        nk_clog(BasicLog::INFO, "No %s in hip.conf, offering the default suites %s\n", key, HIP_DEFAULT_SUITES);
    }
    if (changed)
        hip_conf_publish_transforms(conf, lists);
}

bool isRegularFile(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void copyText(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text);
}

} // namespace

sockaddr_storage hip_lsi_prefix_default()
{
    sockaddr_storage prefix {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&prefix);
    v4->sin_family = AF_INET;
    // htonl puts 0x01 in the first address byte, so the prefix is 1.0.0.0.
    v4->sin_addr.s_addr = htonl(0x01000000);
    return prefix;
}

void hip_conf_defaults(hip_conf* conf)
{
    // Destroying and reconstructing in place reruns every member initializer, which leaves
    // transforms empty and resets the atomics too.
    conf->~hip_conf();
    new (conf) hip_conf();
}

int locate_conf_file(const hip_conf* conf, char* path, int size, const char* name)
{
    if (path == nullptr || size <= 0 || name == nullptr)
        return -1;
    // An explicit conf_filename is final: when it is not a regular file, the search stops with -1
    // instead of trying the other places.
    if (conf->conf_filename[0] != '\0') {
        if (!isRegularFile(conf->conf_filename))
            return -1;
        copyText(path, size, conf->conf_filename);
        return 0;
    }
    char hipPath[HIP_CONF_PATH_MAX];
    // The path from nk_get_path is used only when it names a regular file; otherwise name is tried
    // relative to the working directory. copyText truncates to size - 1 characters.
    if (nk_get_path(3, name, hipPath, sizeof hipPath) != nullptr && isRegularFile(hipPath)) {
        copyText(path, size, hipPath);
        return 0;
    }
    if (isRegularFile(name)) {
        copyText(path, size, name);
        return 0;
    }
    return -1;
}

int read_conf_file(hip_conf* conf, const char* path)
{
    printf("Reading config file: %s\n", path);
    nk_conf_handle* handle = nk_conf_open(path, '=');
    if (handle == nullptr)
        return -1;

    readInt(handle, "max_hits", &conf->max_hits);
    readInt(handle, "cookie_difficulty", &conf->cookie_difficulty);
    readInt(handle, "cookie_lifetime", &conf->cookie_lifetime);
    readInt(handle, "packet_timeout", &conf->packet_timeout);
    readInt(handle, "max_retries", &conf->max_retries);
    readInt(handle, "sa_lifetime", &conf->sa_lifetime);
    readInt(handle, "loc_lifetime", &conf->loc_lifetime);
    readFlag(handle, "send_hi_name", &conf->send_hi_name);
    readUnsigned(handle, "dh_group", &conf->dh_group);
    readInt(handle, "dh_lifetime", &conf->dh_lifetime);
    readInt(handle, "r1_lifetime", &conf->r1_lifetime);
    readInt(handle, "failure_timeout", &conf->failure_timeout);
    readInt(handle, "msl", &conf->msl);
    readInt(handle, "ual", &conf->ual);
    readInt(handle, "icmp_timeout", &conf->icmp_timeout);
    readInt(handle, "unknown_spi_timeout", &conf->unknown_spi_timeout);
    // Both lists are copied, edited and published together, so a concurrent reader never sees one
    // updated without the other.
    hip_transforms lists = hip_conf_transforms(conf);
    readTransforms(handle, "esp_sa_transforms", &lists.esp);
    readTransforms(handle, "hip_sa_transforms", &lists.hip);
    hip_conf_publish_transforms(conf, lists);
    readFlag(handle, "disable_notify", &conf->disable_notify);
    readFlag(handle, "disable_udp", &conf->disable_udp);
    readFlag(handle, "enable_broadcast", &conf->enable_broadcast);
    readFlag(handle, "enable_xdp", &conf->enable_xdp);
    if (const char* text = nk_conf_get(handle, "master_interface"))
        copyText(conf->master_interface, sizeof conf->master_interface, text);
    readInt(handle, "nodrik_heartbeat_time", &conf->nodrik_heartbeat_time);
    readInt(handle, "keep_alive_interval", &conf->keep_alive_interval);
    readInt(handle, "relay_keep_alive_interval", &conf->relay_keep_alive_interval);

    readInt(handle, "relay_probe_interval", &conf->relay_probe_interval);
    // Values 1 to 5 are reset to 0; 0, 6 and above, and negatives are kept.
    int probe = conf->relay_probe_interval.load();
    if (probe >= 1 && probe <= 5) {
        nk_clog(BasicLog::WARNING, "%s(): Invalid relay probe interval '%s'\n", kReader,
                nk_conf_get(handle, "relay_probe_interval"));
        conf->relay_probe_interval.store(0);
    }
    readInt(handle, "relay_handoff_interval", &conf->relay_handoff_interval);
    // Checked after the probe correction: a nonzero handoff interval must exceed the probe
    // interval. With probe 10, handoff 10 becomes 0 and 11 is kept; with probe 0, a negative
    // handoff becomes 0.
    if (conf->relay_handoff_interval != 0 && conf->relay_handoff_interval <= conf->relay_probe_interval.load()) {
        nk_clog(BasicLog::WARNING, "%s(): Invalid relay handoff interval '%s'\n", kReader,
                nk_conf_get(handle, "relay_handoff_interval"));
        conf->relay_handoff_interval = 0;
    }
    readInt(handle, "peer_autoconnect_interval", &conf->peer_autoconnect_interval);
    // Same rule as the probe interval: 1 to 5 becomes 0.
    if (conf->peer_autoconnect_interval >= 1 && conf->peer_autoconnect_interval <= 5) {
        nk_clog(BasicLog::WARNING, "%s(): Invalid peer autoconnect interval '%s'\n", kReader,
                nk_conf_get(handle, "peer_autoconnect_interval"));
        conf->peer_autoconnect_interval = 0;
    }

    readFlag(handle, "nodrik_allow_core_dump", &conf->nodrik_allow_core_dump);
    readInt(handle, "sadb_save_interval", &conf->sadb_save_interval);
    readInt(handle, "dp_watchdog_check_interval", &conf->dp_watchdog_check_interval);
    // Both are uint16_t, so values above 65535 are refused and keep the default.
    readUnsigned(handle, "udp_port", &conf->udp_port);
    readUnsigned(handle, "overlay_mtu", &conf->overlay_mtu);
    readLsiPrefix(handle, conf);
    readInt(handle, "sa_stats_interval", &conf->sa_stats_interval);
    readInt(handle, "sa_stats_window", &conf->sa_stats_window);
    readFlag(handle, "enable_test_reflector", &conf->enable_test_reflector);
    nk_conf_close(handle);

    // Read again under the lock for the log line, which prints the first hip entry, then the first
    // esp entry.
    lists = hip_conf_transforms(conf);
    nk_clog(BasicLog::INFO, "Preferred transform is %d %d\n", lists.hip[0], lists.esp[0]);
    return 0;
}

int hip_read_settings(hip_conf* conf)
{
    char path[HIP_CONF_PATH_MAX];
    // read_conf_file runs only when a file was found; either failure means the defaults apply.
    const bool read = locate_conf_file(conf, path, sizeof path, "hip.conf") == 0 && read_conf_file(conf, path) == 0;
    if (read)
        nk_clog(BasicLog::INFO, "Using configuration file:\t%s\n", path);
    else
        nk_clog(BasicLog::WARNING, "Problem with configuration file, using defaults.\n");
    nk_clog(BasicLog::INFO, "Accepted config\n");
    // Runs even without a file, so both lists then get HIP_DEFAULT_SUITES before configAccepted
    // turns true.
    defaultEmptyTransforms(conf);
    configAccepted.store(true);
    return read ? 0 : -1;
}

hip_transform_list hip_suite_list(const char* text)
{
    hip_transform_list list {};
    char* end = nullptr;
    // Ids are separated by commas and stop after list.size() entries or at the end of the text. A
    // character strtoul cannot parse stores 0 at that position and stops. Values are cut to 16
    // bits, so 65537 becomes 1.
    for (size_t count = 0; count < list.size() && *text != '\0'; text = *end == ',' ? end + 1 : end) {
        list[count++] = static_cast<uint16_t>(strtoul(text, &end, 10));
        if (end == text)
            break;
    }
    return list;
}

bool hip_config_accepted()
{
    return configAccepted.load();
}

hip_transforms hip_conf_transforms(const hip_conf* conf)
{
    // Copies both lists under the lock that hip_conf_publish_transforms also takes.
    std::lock_guard<std::mutex> guard(transformLock);
    return conf->transforms;
}

void hip_conf_publish_transforms(hip_conf* conf, const hip_transforms& lists)
{
    std::lock_guard<std::mutex> guard(transformLock);
    conf->transforms = lists;
}

uint8_t hip_lsi_prefix_byte(const hip_conf* conf)
{
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&conf->lsi_prefix);
    // s_addr is stored in network order, so byte 0 in memory is the first octet: 1 for 1.0.0.0.
    return reinterpret_cast<const uint8_t*>(&v4->sin_addr.s_addr)[0];
}

uint32_t hip_lsi_prefix_value(const hip_conf* conf)
{
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&conf->lsi_prefix);
    const auto* b = reinterpret_cast<const uint8_t*>(&v4->sin_addr.s_addr);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
