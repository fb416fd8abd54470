#include "services/PacketCapture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "common/ThreadUtils.h"
#include "device/DeviceUtils.h"
#include "features/Curler.h"
#include "services/SupportEnvironment.h"
#include "services/SupportFeature.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kCaptureDirName = "qvr-capture";
const char* const kCaptureFileName = "qvr-hipcap.pcap";
const char* const kUploadPath = "/nodrik_support/pcap/";

std::string trimmedOption(const JsonHash& options, const char* name)
{
    std::string value;
    assignTrimmed(value, options.getString(name));
    return value;
}

// The capture folder, opened without following a link: made 0700 when
// missing, and refused unless it is a directory of this process's user (root
// in the daemon). Names inside are then reached relative to it.
int openCaptureDir()
{
    const std::string dir = MacPacketCapture::captureDir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        QVR_LOG_WARNING(logger(), "cannot create capture folder")
            .addParam("path", dir)
            .addParam("error", strerror(errno));
        return -1;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat about {};
    if (fd < 0 || fstat(fd, &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != geteuid() ||
        ((about.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
        QVR_LOG_WARNING(logger(), "capture folder refused").addParam("path", dir);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool isRegularAt(int dirFd, const std::string& name)
{
    struct stat about {};
    return fstatat(dirFd, name.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(about.st_mode);
}

// Runs `use` with the capture folder open; nothing when it is refused.
template <typename Use>
void inCaptureDir(Use use)
{
    const int dirFd = openCaptureDir();
    if (dirFd < 0)
        return;
    use(dirFd);
    close(dirFd);
}

// The capture file is there as a plain file, not a link to one.
bool captureFilePresent()
{
    bool present = false;
    inCaptureDir([&present](int dirFd) { present = isRegularAt(dirFd, kCaptureFileName); });
    return present;
}

const char* stateName(int state)
{
    static const char* const names[] = {"Idle", "Capturing", "Uploading"};
    return state >= 0 && state <= 2 ? names[state] : "unknown";
}

} // namespace

// ---- Parameters ----

bool getIntOption(int32_t& out, const JsonHash* options, const char* name)
{
    out = 0;
    if (options == nullptr || name == nullptr)
        return false;
    const std::string text = trimmedOption(*options, name);
    return !text.empty() && parseIntArg(text, out);
}

CaptureParams::CaptureParams(const std::string& requestKey, const JsonHash* options) : key(requestKey)
{
    if (options == nullptr)
        return;
    capture_interface = trimmedOption(*options, "capture_interface");
    protocol = trimmedOption(*options, "protocol");
    ip_address = trimmedOption(*options, "ip_address");
    int32_t value = 0;
    if (getIntOption(value, options, "port"))
        port = value >= 1 && value <= 65535 ? value : 0;
    if (getIntOption(value, options, "max_size"))
        max_size = std::clamp(value, 1, 50000);
    if (getIntOption(value, options, "max_time"))
        max_time = std::clamp(value, 1, 10080) * kMinuteMicros;
    if (getIntOption(value, options, "max_bandwidth"))
        max_bandwidth = std::clamp(value, 1, kDefaultMaxBandwidth);
}

std::string CaptureParams::interfaceName() const
{
    return capture_interface.empty() || capture_interface == "hipbr" ? std::string("any") : capture_interface;
}

std::string CaptureParams::filterText() const
{
    std::string text;
    // Terms are joined by "and": "icmp host 10.1.2.3" is no filter.
    auto add = [&text](const std::string& term) {
        if (!text.empty())
            text += " and ";
        text += term;
    };
    if (!protocol.empty() && protocol != "any")
        add(protocol);
    if (!ip_address.empty())
        add("host " + ip_address);
    if (port > 0)
        add("port " + std::to_string(port));
    return text;
}

// ---- The engine ----

std::string MacPacketCapture::captureDir()
{
    return FileUtils::tmpPath(kCaptureDirName);
}

std::string MacPacketCapture::captureFilePath()
{
    return captureDir() + "/" + kCaptureFileName;
}

MacPacketCapture::MacPacketCapture(const std::string& key, const JsonHash* options) : params(key, options) {}

MacPacketCapture::~MacPacketCapture()
{
    // A capture ended here is uploaded by nobody: kept under a numbered name.
    if (requestEnd() && waitWhileCapturing())
        archiveCaptureFile();
    {
        // A transfer is ended rather than waited for, so that the thread can
        // be joined at once; it keeps the file under a numbered name.
        std::lock_guard<std::mutex> guard(curlerLock);
        transferCancelled = true;
        if (runningCurler != nullptr)
            runningCurler->cancel();
    }
    joinThread();
    if (handle != nullptr)
        pcap_close(handle);
    if (dump != nullptr)
        pcap_dump_close(dump);
}

void MacPacketCapture::joinThread()
{
    if (worker.joinable())
        worker.join();
}

bool MacPacketCapture::abortCaptureStart(const std::string& message)
{
    QVR_LOG_WARNING(logger(), "did not initiate packet capture").addParam("msg", message);
    if (handle != nullptr) {
        pcap_close(handle);
        handle = nullptr;
    }
    if (dump != nullptr) {
        pcap_dump_close(dump);
        dump = nullptr;
        deleteCaptureFile();
    }
    startError = message;
    state.assign(Idle);
    return false;
}

bool MacPacketCapture::startCapture()
{
    if (isCapturing())
        return false;
    ScopedLock guard(&state);
    if (!state.equals(Idle))
        return false;
    // A thread that left the state Idle has nothing left to do.
    joinThread();
    state.assign(Capturing);
    startError.clear();
    endRequested = false;

    const std::string interface = params.interfaceName();
    QVR_LOG_INFO(logger(), "capturing started").addParam("interface", interface);
    char error[PCAP_ERRBUF_SIZE] = "";
    // The name goes to the library only when it can be an interface name.
    handle = isInterfaceName(interface) ? pcap_create(interface.c_str(), error) : nullptr;
    if (handle == nullptr)
        return abortCaptureStart("could not create pcap instance");
    if (pcap_set_snaplen(handle, kSnapLength) != 0)
        return abortCaptureStart("could not set snaplen on pcap instance");
    if (pcap_set_timeout(handle, kReadTimeoutMillis) != 0)
        return abortCaptureStart("could not set timeout on pcap instance");
    if (pcap_activate(handle) != 0)
        return abortCaptureStart("could not activate pcap instance");
    if (pcap_setnonblock(handle, 1, error) != 0)
        return abortCaptureStart("could not set non-blocking on pcap instance");

    // A filter that does not compile stops the start: an unfiltered capture
    // would record more than was asked for.
    const std::string text = params.filterText();
    if (!text.empty()) {
        bpf_program filter {};
        QVR_LOG_INFO(logger(), "processing filter string").addParam("str", text);
        if (pcap_compile(handle, &filter, text.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
            QVR_LOG_INFO(logger(), "failed to compile pcap filter string").addParam("str", text);
            return abortCaptureStart("could not compile pcap filter");
        }
        const int set = pcap_setfilter(handle, &filter);
        pcap_freecode(&filter);
        if (set != 0)
            return abortCaptureStart("could not set pcap filter");
    }

    // The old file goes only when it is a plain file; a link in its place
    // makes the exclusive create fail, so it is never followed.
    int fd = -1;
    inCaptureDir([&fd](int dirFd) {
        if (isRegularAt(dirFd, kCaptureFileName))
            unlinkat(dirFd, kCaptureFileName, 0);
        fd = openat(dirFd, kCaptureFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr && fd >= 0)
        close(fd);
    dump = file != nullptr ? pcap_dump_fopen(handle, file) : nullptr;
    if (dump == nullptr) {
        if (file != nullptr) {
            fclose(file);
            deleteCaptureFile();
        }
        return abortCaptureStart("could not open packet capture output file");
    }
    // The file header goes out at once: the file is a valid capture from now on.
    pcap_dump_flush(dump);
    bytes_written = 0;

    try {
        worker = std::thread([this] { capture_threadproc(); });
    } catch (const std::system_error&) {
        return abortCaptureStart("could not start background thread for packet capture");
    }
    return true;
}

bool MacPacketCapture::requestEnd()
{
    ScopedLock guard(&state);
    if (!state.equals(Capturing))
        return false;
    endRequested = true;
    return true;
}

bool MacPacketCapture::waitWhileCapturing()
{
    AtomicEqualityTestPredicate<CaptureState> capturing(state, Capturing);
    InversePredicate0 notCapturing(capturing);
    return waitUntil(notCapturing, kWaitMicros);
}

bool MacPacketCapture::finishCapture()
{
    requestEnd();
    return waitWhileCapturing();
}

bool MacPacketCapture::discardCapture()
{
    requestEnd();
    const bool ended = waitWhileCapturing();
    // Under the lock an upload registers its transfer with: one that has
    // registered is ended, one that has not finds the mark and sends nothing.
    // The file goes first, so an ended upload has nothing left to keep.
    std::lock_guard<std::mutex> guard(curlerLock);
    transferCancelled = true;
    deleteCaptureFile();
    if (runningCurler != nullptr)
        runningCurler->cancel();
    return ended;
}

bool MacPacketCapture::cancelUpload()
{
    AtomicEqualityTestPredicate<CaptureState> uploading(state, Uploading);
    InversePredicate0 notUploading(uploading);
    if (waitUntil(notUploading, kWaitMicros))
        return true;
    QVR_LOG_INFO(logger(), "cancelUpload failed, state timeout");
    return false;
}

void MacPacketCapture::capture_threadproc()
{
    setThreadName("packet_capture");
    pcap_t* pcap = nullptr;
    {
        ScopedLock guard(&state);
        pcap = handle;
        handle = nullptr;
        capturing = pcap;
        if (!state.equals(Capturing) || pcap == nullptr || dump == nullptr) {
            if (pcap != nullptr)
                pcap_close(pcap);
            if (dump != nullptr)
                pcap_dump_close(dump);
            dump = nullptr;
            state.assign(Idle);
            return;
        }
    }

    const int64_t deadline = Clock::monotonicMicros() + params.max_time;
    for (;;) {
        if (deadline < Clock::monotonicMicros()) {
            QVR_LOG_INFO(logger(), "capture_threadproc: timeout");
            break;
        }
        if (endRequested) {
            // What arrived before the request is still recorded.
            pcap_dispatch(pcap, -1, &MacPacketCapture::capture_callback, reinterpret_cast<u_char*>(this));
            QVR_LOG_INFO(logger(), "capture_threadproc: end requested");
            break;
        }
        const CaptureState now = state.get();
        if (now != Capturing) {
            QVR_LOG_WARNING(logger(), "capture_threadproc: wrong state").addLong("state", now);
            break;
        }
        const int count = pcap_dispatch(pcap, -1, &MacPacketCapture::capture_callback, reinterpret_cast<u_char*>(this));
        if (count == -1) {
            QVR_LOG_WARNING(logger(), "capture_threadproc error")
                .addLong("npackets", count)
                .addParam("err", pcap_geterr(pcap));
            break;
        }
        // After every pass, and within a pass (the callback breaks it): a
        // pass lasts as long as packets keep coming, so steady traffic must
        // not carry the file past its limit.
        if (sizeReached()) {
            QVR_LOG_INFO(logger(), "capture_threadproc: max size reached");
            break;
        }
        if (count == -2) {
            QVR_LOG_INFO(logger(), "capture_threadproc exit").addLong("npackets", count);
            break;
        }
        if (count < 0) {
            QVR_LOG_INFO(logger(), "capture_threadproc error").addLong("npackets", count);
            break;
        }
        if (count == 0)
            Clock::sleepMicros(kIdlePauseMicros);
    }
    pcap_stat stats {};
    if (pcap_stats(pcap, &stats) == 0)
        QVR_LOG_INFO(logger(), "capture statistics")
            .addLong("received", stats.ps_recv)
            .addLong("dropped", stats.ps_drop)
            .addLong("interface_dropped", stats.ps_ifdrop);
    pcap_close(pcap);
    capturing = nullptr;
    pcap_dump_close(dump);
    dump = nullptr;

    // A caller that asked for the end reports and uploads itself. Otherwise
    // the upload is reserved here, in the same step that ends the capture,
    // so that a stop arriving now finds it under way.
    bool ownEnd = false;
    {
        ScopedLock guard(&state);
        ownEnd = !endRequested;
        state.assign(ownEnd ? Uploading : Idle);
    }
    if (ownEnd) {
        supportEnvironment().publishPcap(params.key, "stopped", "capture time expired");
        uploadOnThread();
    }
    QVR_LOG_INFO(logger(), "background capture thread exiting");
}

void MacPacketCapture::capture_callback(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    auto* self = reinterpret_cast<MacPacketCapture*>(user);
    if (header->caplen == 0)
        return;
    pcap_dump(reinterpret_cast<u_char*>(self->dump), header, data);
    pcap_dump_flush(self->dump);
    self->bytes_written += header->caplen;
    if (self->sizeReached())
        pcap_breakloop(self->capturing);
    QVR_LOG_TRACE(logger(), "captured and recorded a packet")
        .addLong("bytes_raw", header->len)
        .addLong("bytes_written", header->caplen);
}

bool MacPacketCapture::uploadCapture()
{
    {
        ScopedLock guard(&state);
        if (!captureFilePresent()) {
            QVR_LOG_WARNING(logger(), "cannot upload packet capture: no capture file available");
            return false;
        }
        if (!state.equals(Idle)) {
            QVR_LOG_WARNING(logger(), "cannot upload packet capture").addParam("state", stateName(state.get()));
            return false;
        }
        state.assign(Uploading);
    }
    // The state was Idle: the thread before has nothing left to do.
    joinThread();
    try {
        worker = std::thread([this] {
            setThreadName("packet_capture");
            uploadOnThread();
        });
    } catch (const std::system_error&) {
        archiveCaptureFile();
        state.set(Idle);
        return false;
    }
    return true;
}

void MacPacketCapture::uploadOnThread()
{
    // A file that was not sent is kept under a numbered name.
    if (!transferCapture())
        archiveCaptureFile();
    state.set(Idle);
}

bool MacPacketCapture::transferCapture()
{
    // The target only decides whether an upload is tried; the request goes
    // to the connected management server. The device id is the key's pass
    // phrase and stays out of the log.
    const std::string profileDir = DeviceUtils::getStatePath("");
    std::string uploadHost;
    std::string deviceId;
    assignTrimmed(uploadHost, DeviceUtils::getMapHost());
    FileUtils::readFirstLine(deviceId, DeviceUtils::getConfigPath("device_id"));
    const bool valid = !profileDir.empty() && !uploadHost.empty() && !deviceId.empty();
    QVR_LOG_INFO(logger(), "uploading capture file to target")
        .addBool("valid", valid)
        .addParam("profile_dir", profileDir)
        .addParam("upload_host", uploadHost)
        .addBool("device_id", !deviceId.empty());
    if (!valid) {
        QVR_LOG_WARNING(logger(), "cannot determine capture upload target");
        return false;
    }
    const std::string file = captureFilePath();
    if (!captureFilePresent()) {
        QVR_LOG_WARNING(logger(), "cannot upload packet capture: no capture file available");
        return false;
    }
    // The key is the server's: encoded, it stays one segment of the path.
    std::string encodedKey;
    urlEncode(encodedKey, params.key);
    const SupportEnvironment environment = supportEnvironment();
    std::shared_ptr<JsonHash> options = environment.makeCurlConfig(kUploadPath + encodedKey);
    if (!options) {
        QVR_LOG_ERROR(logger(), "cannot upload packet capture: no curl config");
        return false;
    }
    environment.setPackageUpload(*options, file);
    options->setInt("max_send_speed", params.max_bandwidth * 1000);

    QVR_LOG_INFO(logger(), "entering Curler block");
    Curler curler;
    curler.configure(*options);
    {
        std::lock_guard<std::mutex> guard(curlerLock);
        if (transferCancelled)
            curler.cancel();
        runningCurler = &curler;
    }
    curler.doRequest();
    {
        std::lock_guard<std::mutex> guard(curlerLock);
        runningCurler = nullptr;
    }
    QVR_LOG_INFO(logger(), "curl HTTP result").addLong("status", curler.getHttpCode());
    if (curler.getStatus() == "cancelled") {
        // Not sent: kept, unless a discard took the file already.
        QVR_LOG_INFO(logger(), "packet capture upload cancelled");
        return false;
    }
    if (curler.getHttpCode() != 200 || !curler.getStatus().empty())
        QVR_LOG_WARNING(logger(), "curl request to upload packet capture failed")
            .addParam("error", curler.getError())
            .addParam("result", curler.getStatus());
    deleteCaptureFile();
    QVR_LOG_INFO(logger(), "leaving Curler block");
    return true;
}

void MacPacketCapture::archiveCaptureFile()
{
    inCaptureDir([](int dirFd) {
        if (!isRegularAt(dirFd, kCaptureFileName))
            return;
        for (int number = 1; number <= kMaxCopies; ++number) {
            const std::string copy = std::string(kCaptureFileName) + "." + std::to_string(number);
            if (renameat2(dirFd, kCaptureFileName, dirFd, copy.c_str(), RENAME_NOREPLACE) == 0) {
                QVR_LOG_INFO(logger(), "packet capture kept").addParam("path", captureDir() + "/" + copy);
                return;
            }
            if (errno != EEXIST)
                break;
        }
        QVR_LOG_WARNING(logger(), "packet capture left in place").addParam("path", captureFilePath());
    });
}

void MacPacketCapture::deleteCaptureFile()
{
    inCaptureDir([](int dirFd) {
        if (isRegularAt(dirFd, kCaptureFileName))
            unlinkat(dirFd, kCaptureFileName, 0);
    });
}
