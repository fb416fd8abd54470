// The management apply benchmark (bench/mgmt-apply.sh): one `hip` daemon (B of
// an OverlayPair) takes from the management server stand-in a configuration
// with `count` further peers, each with a certificate of its own, in one device group
// that B's policy names. Prints the time from the daemon's new_session to the
// cache complete and to the plug-in's applied full configuration, the number
// of get requests, the daemon's RSS and the size of m2_cache. Runs inside the
// test sandbox.
//
//   mgmt-apply --certs DIR [--peers N] [--log FILE]
// DIR holds ca.pem and peer-<i>.pem (i = 1..N), made by the script once.

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;

// Seconds since midnight of a log line "[LEVEL YYYY-MM-DD HH:MM:SS.uuuuuu] ...",
// or -1.
double logTime(const std::string& line)
{
    const size_t blank = line.find(' ', line.find(' ') + 1);
    int h = 0, m = 0;
    double s = 0;
    if (blank == std::string::npos || std::sscanf(line.c_str() + blank + 1, "%d:%d:%lf", &h, &m, &s) != 3)
        return -1;
    return h * 3600 + m * 60 + s;
}

// The line of text holding `what`, at or after `from`; "" when none.
std::string lineWith(const std::string& text, const std::string& what, size_t from = 0, size_t* at = nullptr)
{
    const size_t found = text.find(what, from);
    if (found == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', found);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    if (at)
        *at = found;
    return text.substr(begin, text.find('\n', found) - begin);
}

// A file's modification time as seconds since local midnight, like the log.
double mtimeOfDay(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return -1;
    struct tm local {};
    localtime_r(&info.st_mtim.tv_sec, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + info.st_mtim.tv_nsec / 1e9;
}

std::string rssOf(pid_t pid)
{
    return lineWith(readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS:");
}

int fail(const std::string& why)
{
    std::cerr << "mgmt-apply: " << why << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string certs;
    std::string logCopy;
    int count = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--certs")
            certs = argv[i + 1];
        else if (option == "--peers")
            count = std::atoi(argv[i + 1]);
        else if (option == "--log")
            logCopy = argv[i + 1];
    }
    if (certs.empty() || count <= 0)
        return fail("usage: mgmt-apply --certs DIR [--peers N] [--log FILE]");

    OverlayPair pair {OverlayPair::Layout::Bridge};
    if (!pair.ok())
        return fail(pair.error());
    ManagedOverlay managed(pair);
    if (!managed.stage("11", "DEBUG"))
        return fail(managed.error());
    OverlayNode& node = pair.b();
    const NodeIdentity& self = managed.b();
    // The peers' CA beside the device CA.
    std::string error;
    if (!trustCa(node, "bench-ca.pem", certs + "/ca.pem", error))
        return fail(error);

    // Group 3 holds the bench peers; B's policy joins its group 2 to it.
    std::unique_ptr<JsonNode> channels = managed.channels();
    JsonHash& served = *channels->asHash();
    const std::string overlay = std::to_string(OverlayTunnel::kOverlayId);
    std::unique_ptr<JsonNode> policy(JsonUtil::parse("{\"device_groups\": [2, 3], \"overlay\": " + overlay + "}"));
    served.getHash("nodrik:" + self.uid + ":policy")->set("pol2-3", policy.release());
    auto* group = new JsonHash;
    JsonHash certificates;
    for (int i = 1; i <= count; ++i) {
        const std::string pem = readFile(certs + "/peer-" + std::to_string(i) + ".pem");
        hip_hit hit {};
        std::string hitText;
        if (getHITFromCert(pem, &hit, &hitText) != 0)
            return fail("no HIT in " + certs + "/peer-" + std::to_string(i) + ".pem");
        uint32_t lsi = 0;
        hit_to_lsi(&lsi, hit);
        char lsiText[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &lsi, lsiText, sizeof lsiText);
        const std::string digest = fileDigest(certs + "/peer-" + std::to_string(i) + ".pem");
        const int peerId = 100 + i;
        const std::string underlay = "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        std::unique_ptr<JsonNode> device(
            JsonUtil::parse("{\"peer_id\": " + std::to_string(peerId) + ", \"ip\": \"" + lsiText + "/32\"}"));
        group->set("d" + std::to_string(peerId), device.release());
        std::unique_ptr<JsonNode> peer(JsonUtil::parse(
            "{\"nodrik_uid\": \"BHI@32473#bench" + std::to_string(i) + "\", \"enabled\": true, \"hit\": \"" + hitText +
            "\", \"cert_digest\": \"" + digest + "\", \"underlay_ip\": \"" + underlay + "\"}"));
        served.set("peer:" + std::to_string(peerId) + ":attributes", peer.release());
        certificates.setString(digest, pem);
    }
    served.set("device_group:3:attributes", group);

    std::unique_ptr<testsupport::ManagementServerStandin> server = managed.startServer(served, &certificates);
    if (server->port() <= 0)
        return fail("the stand-in did not start");
    if (!node.start())
        return fail("cannot start hip");

    // The plug-in logs the full configuration as it takes it, a line per new
    // peer while it adds them, then clears its policy cache when done; it
    // writes its peer table on its next tick, so once that names every peer
    // the log holds the whole apply.
    const std::string fullMessage = "\"msg\": \"config\",\"type\": \"full\"";
    const std::string newPeer = "creating new entry to hit_to_peers";
    const std::string applied = "HipConfigPlugin::clearPolicyCache()";
    const std::string cache = node.path(node.profile() + "m2_cache");
    const std::string known = "peers.count=" + std::to_string(count + 1);
    if (!waitFor([&] { return hasVar(node, known) && fs::exists(cache); }, 600))
        return fail("no full configuration applied within 600 s: " + lineWith(node.statusVars(), "peers.count="));
    const std::string log = node.log();
    if (!logCopy.empty())
        writeFile(logCopy, log);
    const double started = logTime(lineWith(log, "sendM2: log=new_session"));
    // The subscription status file is written when the last subscription is
    // answered, the moment the cache turns complete.
    double complete = -1;
    for (const std::string& dir : {node.profile(), std::string("/var/state/")})
        if (complete < 0)
            complete = mtimeOfDay(node.path(dir + "m2_subscriptions"));
    size_t fullAt = 0;
    lineWith(log, fullMessage, 0, &fullAt);
    const size_t lastPeer = log.rfind(newPeer);
    const double done = logTime(lineWith(log, applied, std::max(fullAt, lastPeer == std::string::npos ? 0 : lastPeer)));
    size_t gets = 0;
    for (const std::string& event : server->lineEvents())
        gets +=
            event.find("\"line\": \"get ") != std::string::npos || event.find("\"line\":\"get ") != std::string::npos;

    std::cout << "peers: " << count << "\n";
    std::printf("new_session -> cache complete: %.3f s\n", complete - started);
    std::printf("new_session -> plug-in applied full configuration: %.3f s\n", done - started);
    // The cache holds back its full push for a short delay after completing;
    // this is the plug-in's own share.
    std::printf("  of which the plug-in applying it: %.3f s\n", done - logTime(lineWith(log, fullMessage)));
    std::cout << "get requests: " << gets << "\n";
    std::cout << "daemon " << rssOf(node.pid()) << "\n";
    std::cout << "m2_cache: " << fs::file_size(cache) << " bytes\n";
    std::cout << "peers known to the daemon: " << lineWith(node.statusVars(), "peers.count=") << " (expected " << known
              << ")\n";
    return 0;
}
