// Finding the management servers (server files, DNS SRV records through dig)
// and the store of peer certificates.
#include "chanmodel/M2Utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sys/wait.h>

#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/ProcessRunner.h"
#include "common/StatusVars.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

const char* const kSrvPrefix = "_ifmap._tcp.";
const char* const kResolverFile = "/etc/resolv.conf";
// dig's answer to one query is a few kilobytes; more is not an answer.
constexpr size_t kMaxDigOutput = 1u << 20;

// Address keys by family, tested in this order.
const char* const kAddressKeys[] = {"map_shared_uri", "map_uri", "m2_uri", "map_master_uri", "map_standby_uri"};
// Index of "map_uri" in kAddressKeys; servers from that family also set the ostrel.url global
// state.
constexpr int kMapUriFamily = 1;
// loadServerConfig reads these by position: CA, certificate, key and key password.
const char* const kIdentityKeys[] = {"map_ca_path", "map_cert_path", "map_pkey_path", "map_pkey_passwd"};

// A domain that reaches dig as an argument: host name characters only.
bool isSearchableDomain(const std::string& domain)
{
    // The pattern is static so it compiles once; regex_match needs the whole domain to match, so
    // "a b" or "x;y" fail.
    static const std::regex pattern("[A-Za-z0-9._-]{1,253}");
    return std::regex_match(domain, pattern);
}

// Words separated by white space; a line that begins with white space has an
// empty first word.
std::vector<std::string> whiteSpaceWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    bool first = true;
    // The first pass always runs, so an empty line yields one empty word and " a" yields "" and
    // "a"; trailing white space adds no word.
    while (pos < line.size() || first) {
        size_t end = pos;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])))
            ++end;
        if (end > pos || first)
            words.push_back(line.substr(pos, end - pos));
        first = false;
        pos = end;
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])))
            ++pos;
    }
    return words;
}

int decimalOrZero(const std::vector<std::string>& words, size_t index)
{
    int32_t value = 0;
    // A missing word and a word that is no integer both give 0, so a short SRV line yields
    // priority or port 0 instead of failing.
    if (index >= words.size() || !parseIntArg(words[index], value))
        return 0;
    return value;
}

// The lines of `text` that end with a line feed.
template <class Visit>
void forEachEndedLine(const std::string& text, Visit visit)
{
    size_t start = 0;
    // Text after the last line feed is never visited.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

// Runs dig for the SRV records of the domain; false when it could not run.
bool querySrv(const std::string& domain, std::string& output)
{
    std::string program = findProgram("dig");
    if (program.empty())
        return false;
    int raw = 0;
    if (runProgramOutput(program, {"dig", "-t", "SRV", kSrvPrefix + domain}, output, raw, kMaxDigOutput) != 0)
        return false;
    trim(output);
    // Exit status 127 is the shell's code for a command that was not found. Any other status, even
    // a failed lookup, counts as a run, and its output is parsed.
    return !(WIFEXITED(raw) && WEXITSTATUS(raw) == 127);
}

void writeDnsServers(std::vector<MapServerInfo>& servers)
{
    std::string path = DeviceUtils::getStatePath("dns_srv");
    if (servers.empty()) {
        // When no servers were found, the dns_srv file is removed rather than left with old
        // addresses.
        FileUtils::removeFile(path);
        return;
    }
    std::string text;
    for (size_t i = 0; i < servers.size(); ++i)
        text += "map_uri" + (i == 0 ? std::string() : std::to_string(i + 1)) + "=" + servers[i].getUrl() + "\n";
    FileUtils::writeTextFile(path, text, true);
}

} // namespace

void M2Utils::getMapServers(std::vector<MapServerInfo>& servers)
{
    std::string staticPath = DeviceUtils::getConfigPath("mapconfig.static");
    // A non-empty static file replaces DNS discovery; an empty one is treated as absent.
    if (FileUtils::isRegularFile(staticPath) && FileUtils::fileSize(staticPath) > 0) {
        loadServerConfig(staticPath, servers);
    } else if (DeviceUtils::getProductType() != "oru") {
        std::vector<std::string> domains;
        getDefaultDomains(domains, kResolverFile);
        for (const std::string& domain : domains) {
            if (!isSearchableDomain(domain)) {
                QVR_LOG_WARNING(logger(), "ignoring search domain that is no host name").addParam("domain", domain);
                continue;
            }
            std::string output;
            if (!querySrv(domain, output))
                continue;
            parseDigOutput(output, servers);
            // The loop stops after the first queried domain once servers is non-empty.
            if (!servers.empty())
                break;
        }
        writeDnsServers(servers);
    }
    // Cached servers are appended after the static or DNS ones, so they come last.
    std::string cachedPath = DeviceUtils::getConfigPath("mapconfig.cached");
    if (FileUtils::isRegularFile(cachedPath))
        loadServerConfig(cachedPath, servers);
}

void M2Utils::parseDigOutput(const std::string& output, std::vector<MapServerInfo>& servers)
{
    bool inAnswer = false;
    forEachEndedLine(output, [&](const std::string& line) {
        // An empty line closes the answer section, so records from later sections are not parsed
        // as answers.
        if (line.empty())
            inAnswer = false;
        else if (line.rfind(";; ANSWER SECTION:", 0) == 0)
            inAnswer = true;
        else if (inAnswer)
            parseSrvRecord(line + " ", servers);
    });
}

void M2Utils::getDefaultDomains(std::vector<std::string>& domains, const std::string& path)
{
    std::string own;
    // The device's own domain goes first, so it is queried before the resolver's domains.
    if (DeviceUtils::readFile(DeviceUtils::getConfigPath("domain_name"), own) && !own.empty())
        domains.push_back(own);
    std::ifstream in(path);
    if (!in) {
        QVR_LOG_ERROR(logger(), "no /etc/resolv.conf found");
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    forEachEndedLine(text, [&](const std::string& line) {
        if (line.rfind("domain", 0) != 0 && line.rfind("search", 0) != 0)
            return;
        std::vector<std::string> words;
        // Both keywords are six characters long, so substr(6) leaves only the domain list.
        splitWords(line.size() > 6 ? line.substr(6) : std::string(), words);
        for (const std::string& word : words) {
            // Duplicates, including the device's own domain, are skipped, so each domain is
            // queried once.
            if (word.empty() || std::find(domains.begin(), domains.end(), word) != domains.end())
                continue;
            domains.push_back(word);
            QVR_LOG_TRACE(logger(), "M2Utils adding domain").addParam("domain", word);
        }
    });
}

bool M2Utils::isServerConfigKey(const std::string& key)
{
    for (const char* prefix : kAddressKeys)
        if (key.rfind(prefix, 0) == 0)
            return true;
    for (const char* setting : kIdentityKeys)
        if (key == setting)
            return true;
    return false;
}

void M2Utils::loadServerConfig(const std::string& path, std::vector<MapServerInfo>& servers)
{
    KeyValueMap values;
    readKeyValueFile(path, values, '=');
    MapServerInfo model;
    model.setPriority(0);
    model.setCaPath(values[kIdentityKeys[0]]);
    model.setCertPath(values[kIdentityKeys[1]]);
    model.setKeyPath(values[kIdentityKeys[2]]);
    model.setKeyPassword(values[kIdentityKeys[3]]);

    // There is one list per address key, so servers come out grouped by family in kAddressKeys
    // order.
    std::vector<std::string> families[std::size(kAddressKeys)];
    std::vector<std::string> met;
    for (const auto& [key, value] : values) {
        // A value seen before under any key is skipped, so a URL listed under both map_uri and
        // map_uri2 yields one server.
        if (std::find(met.begin(), met.end(), value) != met.end())
            continue;
        met.push_back(value);
        for (size_t family = 0; family < std::size(kAddressKeys); ++family)
            if (key.rfind(kAddressKeys[family], 0) == 0) {
                families[family].push_back(value);
                break;
            }
    }
    for (size_t family = 0; family < std::size(kAddressKeys); ++family)
        for (const std::string& url : families[family]) {
            if (family == kMapUriFamily)
                globalstate_set_string("ostrel.url", url);
            // Each server is a copy of model, so all of them share priority 0 and the same
            // identity paths.
            MapServerInfo server(model);
            server.setUrl(url);
            servers.push_back(server);
        }
}

void M2Utils::parseSrvRecord(const std::string& line, std::vector<MapServerInfo>& servers)
{
    std::vector<std::string> words = whiteSpaceWords(line);
    // In an answer line "name 300 IN SRV 10 5 8096 target.", word 4 is the priority (10) and word
    // 6 the port (8096); word 5, the weight, is not used.
    int priority = decimalOrZero(words, 4);
    int port = decimalOrZero(words, 6);
    std::string host = words.size() > 7 ? words[7] : std::string();
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    // Inserting before the first server with a higher priority keeps the list ascending and keeps
    // equal priorities in arrival order; for example, 5 and 10 plus a new 10 give 5, 10, 10 with
    // the new one last.
    auto later = std::find_if(servers.begin(), servers.end(),
                              [&](const MapServerInfo& s) { return s.getPriority() > priority; });
    servers.insert(later, MapServerInfo(host, port, priority));
}

void M2Utils::saveConfig(const std::string& path, const std::string& uri)
{
    if (!FileUtils::writeFileAtomic(path, "map_uri=" + uri + "\n").isOk())
        QVR_LOG_ERROR(logger(), "failed to save MAP configuration - file open failed").addParam("file", path);
}

std::string M2Utils::peerCertPath(const std::string& name)
{
    // Only a 40-character lowercase hex name, the length of a SHA-1 digest in hex, is accepted, so
    // the name cannot hold '/' or "..".
    bool digest = name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!digest) {
        QVR_LOG_WARNING(logger(), "ignoring certificate name that is no digest").addParam("name", name);
        return std::string();
    }
    return DeviceUtils::getConfigPath("peer_certs") + "/" + name;
}

std::string M2Utils::getFingerprint(const std::string& path)
{
    // The "e" mode flag asks glibc to open the file close-on-exec.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!file) {
        QVR_LOG_TRACE(logger(), "M2Utils::getFingerprint cannot open file").addParam("path", path);
        return std::string();
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
        QVR_LOG_ERROR(logger(), "M2Utils::getFingerprint() - can't init SHA_CTX");
        return std::string();
    }
    unsigned char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        EVP_DigestUpdate(digest.get(), buffer, n);
    // A read error discards the partial digest and returns "", the same result as a file that
    // cannot be opened.
    if (int error = std::ferror(file.get())) {
        QVR_LOG_ERROR(logger(), "M2Utils::getFingerprint() - file IO error while reading ")
            .addParam("file", path)
            .addLong("err", error);
        return std::string();
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), hash, &length);
    std::string text;
    appendHex(text, hash, static_cast<int>(length), true, '\0');
    QVR_LOG_TRACE(logger(), "M2Utils::getFingerprint - SHA-1").addParam("path", path).addParam("hash", text);
    return text;
}
