/*
 * Serves the management server's support requests: overlay and underlay ping checks, a
 * security-association check that joins status variables with sadb.state, the cellular signal
 * strength, and support bundles and system reports. Each request fetches a SupportEnvironment
 * first and does all its outside work through it. Replies go to the request's key, usually
 * "started", then an "update" with results, then "done". The overlay ping runs as a Runnable
 * stored in tasks, which doPeriodic prunes once it has finished; bundles and reports become
 * AsyncJobs on the support JobQueue that run a script and then upload its file.
 */
#include "services/SupportFeature.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/ProcessRunner.h"
#include "common/StatusVars.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "features/Curler.h"
#include "features/FeatureTimers.h"
#include "features/JobQueue.h"
#include "netlink/IpAddr.h"
#include "services/SadbStateList.h"
#include "services/SupportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

// The single process-wide feature object that supportFeature() hands out.
SupportFeaturePluggableImpl instance;

// The name under which the overlay ping task is stored in tasks and looked up by hasTask.
const char* const kPingOverlayTask = "ping_ovl";

JsonHash statusReply(const char* status)
{
    JsonHash reply;
    reply.setString("status", status);
    return reply;
}

// Status "error" with the reason under "error".
JsonHash errorReply(const std::string& error)
{
    JsonHash reply = statusReply("error");
    reply.setString("error", error);
    return reply;
}

// The results (taken over) under the name in an "update", then "done".
void publishResults(const SupportEnvironment& environment, const std::string& key, const char* name, JsonArray* results)
{
    JsonHash update = statusReply("update");
    update.set(name, results);
    // "done" follows the update and carries no data of its own.
    environment.publish(key, update);
    environment.publish(key, statusReply("done"));
}

std::string statusVariable(const std::string& name)
{
    std::string value;
    globalstate_get(value, name.c_str());
    return value;
}

int statusCount(const char* name)
{
    // strtol gives 0 for an empty or non-numeric value, so an unset count means no entries; "3abc"
    // counts as 3.
    return static_cast<int>(strtol(statusVariable(name).c_str(), nullptr, 10));
}

std::string indexed(const char* format, const std::string& index)
{
    // The format holds one %s for the index; a name longer than 127 characters is cut short.
    char name[128];
    snprintf(name, sizeof name, format, index.c_str());
    return name;
}

// One echo request with a 10-byte payload and a 10-second wait. An address
// that does not parse is never handed to the program: it counts as a ping
// that failed.
bool ping(const SupportEnvironment& environment, const std::string& address)
{
    const IpAddr parsed = IpAddr::fromString(address);
    if (!parsed.isSet()) {
        QVR_LOG_WARNING(logger(), "not pinging a text that is no IP address").addParam("ip", address);
        return false;
    }
    const std::string& program = environment.programs.ping;
    // Numeric, quiet output for one packet. The address goes in its parsed form as a separate
    // argument vector entry, with no shell in between.
    const int status =
        environment.run(program, {program, "-nq", "-c", "1", "-s", "10", "-W", "10", parsed.toString()}, nullptr, {});
    QVR_LOG_DEBUG(logger(), "SupportFeature ping").addLong("result", status).addParam("ip", address);
    // Any nonzero status, including -1 and the stop outcomes, counts as no reply.
    return status == 0;
}

// The security associations of sadb.state whose source or destination HIT is
// the peer's, in file order.
JsonArray* associationsOf(const support::KeyValueList& sadb, const std::string& hit)
{
    auto* found = new JsonArray();
    for (int i = 0; i < sadb.size(); ++i) {
        const std::string& key = sadb.keyAt(i);
        if (sadb.valueAt(i) != hit || key.compare(0, 3, "sa.") != 0)
            continue;
        char* end = nullptr;
        const long number = strtol(key.c_str() + 3, &end, 10);
        // The prefix is rebuilt from the parsed number, so only the exact form sa.<n>.src_hit or
        // sa.<n>.dst_hit qualifies. "sa.04.src_hit" gives the prefix "sa.4." and is skipped, while
        // "sa.4.dst_hit" holding the HIT becomes an "in" entry filled from sa.4.bytes, sa.4.spi
        // and the other fields.
        const std::string prefix = "sa." + std::to_string(number) + ".";
        const char* direction = nullptr;
        if (key == prefix + "src_hit")
            direction = "out";
        else if (key == prefix + "dst_hit")
            direction = "in";
        else
            continue;
        auto* association = new JsonHash();
        // A field missing from the file is left out of the association, not sent empty.
        for (const char* field : {"bytes", "packets_dropped", "packets_lost", "packets", "spi"}) {
            std::string value;
            if (sadb.lookup(prefix + field, value))
                association->setString(field, value);
        }
        association->setString("dir", direction);
        found->append(association);
    }
    return found;
}

// The first line of a program's error output that is not blank, trimmed:
// gzip, out of room, begins its message with an empty line.
std::string firstLine(const std::string& errors)
{
    std::string line;
    // Stops at the first line that is not empty once trimmed: "\n  no space left  \n" gives "no
    // space left".
    for (size_t start = 0; start < errors.size() && line.empty();) {
        // For the last line find returns npos, which is clamped to the string's end.
        const size_t end = std::min(errors.find('\n', start), errors.size());
        assignTrimmed(line, errors.substr(start, end - start));
        start = end + 1;
    }
    return line;
}

// Why a script failed: the first line it wrote to its standard error, or,
// when it wrote none, why it could not be started at all (the runner's child
// ends with no word of its own when the program cannot be executed).
std::string scriptError(const std::string& script, const std::string& errors)
{
    std::string line = firstLine(errors);
    // Execute permission is checked only when the script wrote nothing, and errno then comes from
    // this access call.
    if (line.empty() && access(script.c_str(), X_OK) != 0)
        line = "cannot run " + script + ": " + strerror(errno);
    return line;
}

} // namespace

SupportFeaturePluggableImpl& supportFeature()
{
    return instance;
}

// Accepts 1 to 15 characters (IFNAMSIZ less its NUL) made of letters, digits, '.', '_' and '-'.
bool isInterfaceName(const std::string& word)
{
    if (word.empty() || word.size() > 15)
        return false;
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

void SupportFeaturePluggableImpl::initialize(KeyValueMap&, JsonHash*)
{
    registerTimer(this, 10);
}

void SupportFeaturePluggableImpl::doPeriodic()
{
    // Removes finished tasks so their names are free for new requests; running ones stay.
    for (auto task = tasks.begin(); task != tasks.end();) {
        if (task->second->isRunning())
            ++task;
        else
            task = tasks.erase(task);
    }
}

void SupportFeaturePluggableImpl::pingOverlay(const std::string& key, const JsonHash* options)
{
    QVR_LOG_INFO(logger(), "servicing Ostrel request: ping_ovl");
    const SupportEnvironment environment = supportEnvironment();
    // While hasTask reports the overlay ping, a new request gets "error_busy" and no task is
    // started.
    if (hasTask(kPingOverlayTask)) {
        environment.publish(key, errorReply("error_busy"));
        return;
    }
    // The options are copied into a shared pointer and the environment and key are captured by
    // value, so the task does not depend on the caller's objects staying alive.
    std::shared_ptr<const JsonHash> copy(options != nullptr ? new JsonHash(*options) : nullptr);
    auto task = [environment, key, copy](Runnable*, std::atomic<int32_t>*, void*) {
        environment.publish(key, statusReply("started"));
        auto* replies = new JsonArray();
        const std::string address = copy ? copy->getString("ip_address") : std::string();
        // A missing ip_address still ends in "done" with an empty "replies" array, not in an
        // error.
        if (address.empty()) {
            QVR_LOG_ERROR(logger(), "opts_hash or ip_address is empty");
        } else {
            QVR_LOG_INFO(logger(), "pingOverlay").addParam("ip", address);
            if (ping(environment, address))
                replies->append(address);
        }
        publishResults(environment, key, "replies", replies);
    };
    // Assigning through tasks[...] replaces any earlier Runnable stored under this name.
    auto& runnable = tasks[kPingOverlayTask];
    runnable = std::make_unique<Runnable>(kPingOverlayTask, task);
    runnable->run();
}

// Runs on the calling thread and pings peers one after another, each ping waiting up to 10
// seconds. Peers are numbered 1 to peers.count, as in peers.2.ip, and a peer without an nkuid or
// an ip is skipped.
void SupportFeaturePluggableImpl::pingUnderlay(const std::string& key, const JsonHash*)
{
    const SupportEnvironment environment = supportEnvironment();
    environment.publish(key, statusReply("started"));
    auto* peers = new JsonArray();
    const int count = statusCount("peers.count");
    for (int i = 1; i <= count; ++i) {
        const std::string number = std::to_string(i);
        const std::string uid = statusVariable(indexed("peers.%s.nkuid", number));
        const std::string ip = statusVariable(indexed("peers.%s.ip", number));
        if (uid.empty() || ip.empty())
            continue;
        const bool reached = ping(environment, ip);
        auto* peer = new JsonHash();
        peer->setString("nkuid", uid);
        peer->setString("ip", ip);
        peer->setBool("ping", reached);
        // "bex" repeats the ping result; nothing separate is checked for it.
        peer->setBool("bex", reached);
        peers->append(peer);
    }
    publishResults(environment, key, "peers", peers);
}

// Each device entry leads through devices.<n>.peer to a peer index: devices.1.peer = 3 reads
// peers.3.nkuid and peers.3.hit. The device's own ip is sent and pinged as its lsi. An entry
// without an nkuid or an lsi is skipped, but an empty hit is still sent.
void SupportFeaturePluggableImpl::checkSas(const std::string& key, const JsonHash*)
{
    const SupportEnvironment environment = supportEnvironment();
    environment.publish(key, statusReply("started"));
    support::KeyValueList sadb;
    // sadb.state is read once per request. If the file cannot be opened, the list stays empty and
    // every peer gets an empty "sas" array.
    sadb.load(DeviceUtils::getStatePath("sadb.state"));
    auto* peers = new JsonArray();
    const int count = statusCount("devices.count");
    for (int i = 1; i <= count; ++i) {
        const std::string number = std::to_string(i);
        const std::string peerNumber = statusVariable(indexed("devices.%s.peer", number));
        const std::string uid = statusVariable(indexed("peers.%s.nkuid", peerNumber));
        const std::string hit = statusVariable(indexed("peers.%s.hit", peerNumber));
        const std::string lsi = statusVariable(indexed("devices.%s.ip", number));
        if (uid.empty() || lsi.empty())
            continue;
        auto* peer = new JsonHash();
        peer->setString("nkuid", uid);
        peer->setString("lsi", lsi);
        peer->setString("hit", hit);
        peer->setBool("ping", ping(environment, lsi));
        peer->set("sas", associationsOf(sadb, hit));
        peers->append(peer);
    }
    publishResults(environment, key, "peers", peers);
}

void SupportFeaturePluggableImpl::signalStrength(const std::string& key, const JsonHash* options)
{
    const SupportEnvironment environment = supportEnvironment();
    const std::string portType = options != nullptr ? options->getString("port_type") : std::string();
    if (portType.empty()) {
        environment.publish(key, errorReply("missing parameter: port_type"));
        return;
    }
    // Only "cellular" is supported; any other type is refused before anything runs.
    if (portType != "cellular") {
        environment.publish(key, errorReply("unsupported port type: " + portType));
        return;
    }
    const std::string uci = options->getString("uci_name");
    // uci_name is checked before it can become an argument of the script.
    if (!isInterfaceName(uci)) {
        environment.publish(key, errorReply("invalid parameter: uci_name"));
        return;
    }
    JsonHash reply = statusReply("started");
    environment.publish(key, reply);
    const std::string& program = environment.programs.signalStrength;
    std::string output;
    // The exit status is not checked; the reply carries whatever cell_sig the output parses to.
    environment.run(program, {program, "ostrel", uci}, &output, {});
    JsonHash measured;
    JsonUtil::parseInto(output, measured);
    // The "started" reply is reused: its status node is removed and freed, and then "done" is set
    // in its place.
    delete reply.remove("status");
    reply.setString("status", "done");
    reply.setString("cell_sig", measured.getString("cell_sig"));
    reply.setString("uci_name", uci);
    environment.publish(key, reply);
}

// The iperf requests are always refused with "disabled".
void SupportFeaturePluggableImpl::iperfServer(const std::string& key, const JsonHash*)
{
    supportEnvironment().publish(key, errorReply("disabled"));
}

void SupportFeaturePluggableImpl::iperfClient(const std::string& key, const JsonHash*)
{
    supportEnvironment().publish(key, errorReply("disabled"));
}

// These two requests get no reply at all.
void SupportFeaturePluggableImpl::traceRoute(const std::string&, const JsonHash*) {}

void SupportFeaturePluggableImpl::ifconfigSet(const std::string&, const JsonHash*) {}

// Prunes finished tasks first, so a job that has just ended is not logged as still running. It
// only logs; the three file requests below start nothing.
void SupportFeaturePluggableImpl::busyCheck(const char* jobName)
{
    if (hasTask(jobName))
        doPeriodic();
    if (hasTask(jobName))
        QVR_LOG_TRACE(logger(), std::string(jobName) + " job already running");
}

void SupportFeaturePluggableImpl::pingToFile(const JsonMessage&)
{
    busyCheck("ping_file");
}

void SupportFeaturePluggableImpl::ifdumpToFile(const JsonMessage&)
{
    busyCheck("ifdump_file");
}

void SupportFeaturePluggableImpl::firmwareUpgradeTessh(const JsonMessage&)
{
    busyCheck("fwup_tessh");
}

// ---- Support bundles and system reports ----

struct SupportFeaturePluggableImpl::ReportKind {
    const char* uploadPath;
    const char* filePrefix;
    // Points to the SupportPrograms member that names the script, so the path comes from the
    // environment in effect when the request arrives.
    std::string SupportPrograms::*script;
    const char* jobName;
    // The three log texts: no upload options, a failed upload, and no output file.
    const char* noOptions;
    const char* uploadFailed;
    const char* noFile;
};

void SupportFeaturePluggableImpl::createDiagnosticReport(const std::string& type, const std::string& key)
{
    QVR_LOG_INFO(logger(), "support_bundle: entering createDiagnosticReport()");
    if (type == "system_report") {
        QVR_LOG_INFO(logger(), "support_bundle: received request to generate system report");
        buildSystemReportOpenwrt(key);
    } else if (type == "support_package") {
        QVR_LOG_INFO(logger(), "support_bundle: received request to generate support package");
        buildSupportBundleOpenwrt(key);
    } else {
        // An unknown type is only logged; the server gets no reply.
        QVR_LOG_ERROR(logger(), "unexpected type in diag_info request").addParam("type", type);
    }
}

void SupportFeaturePluggableImpl::buildSupportBundleOpenwrt(const std::string& key)
{
    // Built once and shared by every bundle request.
    static const ReportKind bundle {"/nodrik_support/support_bundle/",
                                    "bundle",
                                    &SupportPrograms::sendBundle,
                                    "support_bundle",
                                    "error creating HTTPS proxy config for support bundle (connection lost?)",
                                    "curl request for support bundle failed",
                                    "expected support bundle file not found"};
    buildReport(bundle, key);
}

void SupportFeaturePluggableImpl::buildSystemReportOpenwrt(const std::string& key)
{
    static const ReportKind report {"/nodrik_support/diagnostic/",
                                    "sys_report",
                                    &SupportPrograms::sendReport,
                                    "system_report",
                                    "error creating HTTPS proxy config for system report (connection lost?)",
                                    "curl request for system report failed",
                                    "expected system report not found"};
    buildReport(report, key);
}

// Prepares the upload options and an empty temporary file on the calling thread, then posts a job
// that runs the script with the file's path as its one argument. The job uploads the file only if
// the script exited 0 and left a regular file, and it removes the file on every path.
void SupportFeaturePluggableImpl::buildReport(const ReportKind& kind, const std::string& key)
{
    // The key is the server's: encoded, it stays one segment of the path.
    std::string encodedKey;
    urlEncode(encodedKey, key);
    const SupportEnvironment environment = supportEnvironment();
    // Without options nothing is queued, no file is created and the server gets no reply.
    std::shared_ptr<JsonHash> options = environment.makeCurlConfig(kind.uploadPath + encodedKey);
    if (!options) {
        QVR_LOG_ERROR(logger(), kind.noOptions);
        return;
    }
    // An empty path means no file was made. From here on the job is responsible for removing the
    // file.
    const std::string file = makeTempFile(kind.filePrefix);
    if (file.empty())
        return;
    environment.setPackageUpload(*options, file);

    // Copied into the job, so the job runs this request's script even if the environment is
    // replaced in the meantime.
    const std::string script = environment.programs.*kind.script;
    // options is held by a shared pointer, so the job keeps it alive after buildReport returns;
    // kind is copied, and its strings are static.
    auto body = [environment, kind, script, options, file](AsyncJob* job) {
        // The script's own temporary files (mktemp follows TMPDIR) go into a
        // private folder of the job's, removed with everything in it however
        // the script ended: one that had to be killed could not clean up.
        std::string scratch = FileUtils::tmpPath(std::string(kind.filePrefix) + "-workXXXXXX");
        // mkdtemp replaces the XXXXXX in place, which is why a mutable string is passed. If it
        // fails, the report file is removed before the job ends.
        if (mkdtemp(scratch.data()) == nullptr) {
            QVR_LOG_ERROR(logger(), "failed to create temp dir").addParam("path", scratch).addErrno();
            FileUtils::removeFile(file);
            return;
        }
        // A script past its deadline, or in hand when the queue stops, is
        // ended with everything it started; the job then fails.
        ProgramCancel stop;
        RunLimits limits(environment.scriptDeadline, &stop);
        limits.termGrace = environment.scriptTermGrace;
        // The script runs with only this entry set in limits.environment, which points its
        // temporary files at the scratch folder.
        limits.environment = {"TMPDIR=" + scratch};
        std::string errors;
        limits.errorOutput = &errors;
        int signal = 0;
        limits.endSignal = &signal;
        int status = 0;
        {
            // The scope ties the queue's cancel callback to the script's run only, and stop stays
            // alive for all of that scope.
            AsyncJob::Cancellable running(job, [&stop] { stop.cancel(); });
            status = environment.run(script, {script, file}, nullptr, limits);
        }
        // Removed before the outcome is looked at, so a killed script's leftovers never outlive
        // the job.
        FileUtils::removeTree(scratch);
        // Deadline and cancel outcomes are checked first, so they are reported as such whatever
        // signal then ended the script.
        if (status == kRunStopped || status == kRunCancelled) {
            QVR_LOG_WARNING(logger(), "support script stopped")
                .addParam("job", kind.jobName)
                .addParam("result", runOutcome(status))
                .addParam("error", firstLine(errors));
        } else if (signal != 0) {
            QVR_LOG_WARNING(logger(), "support script failed")
                .addParam("job", kind.jobName)
                .addLong("status", status)
                .addParam("signal", signalName(signal))
                .addParam("error", firstLine(errors));
        } else if (status != 0) {
            // Otherwise the job would end without a trace of why nothing was uploaded.
            QVR_LOG_WARNING(logger(), "support script failed")
                .addParam("job", kind.jobName)
                .addLong("status", status)
                .addParam("error", scriptError(script, errors));
        } else if (FileUtils::isRegularFile(file)) {
            // Reached only when the script exited 0 and left a regular file.
            Curler curler;
            curler.configure(*options);
            {
                // A stop of the queue ends the transfer rather than waiting for it.
                AsyncJob::Cancellable transfer(job, [&curler] { curler.cancel(); });
                curler.doRequest();
            }
            // A transfer ended early (progress rule, cancel) failed even after a 200.
            if (curler.getHttpCode() != 200 || !curler.getStatus().empty())
                QVR_LOG_WARNING(logger(), kind.uploadFailed)
                    .addLong("status", curler.getHttpCode())
                    .addParam("error", curler.getError())
                    .addParam("result", curler.getStatus());
        } else {
            QVR_LOG_ERROR(logger(), kind.noFile).addParam("path", file);
        }
        // Every path after the scratch folder was made ends here, so the report file is removed
        // whether or not it was uploaded.
        FileUtils::removeFile(file);
    };
    // buildReport returns once the job is posted; the script and the upload run in the job, not in
    // this call.
    JobQueue::getSupportInstance().postJob(new AsyncJob(body, kind.jobName));
}
