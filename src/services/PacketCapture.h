#pragma once

// The capture engine of the packet capture feature: one capture per engine,
// recorded with libpcap on a thread of its own into a file, kept within its
// time and size limits, and uploaded to the management server over HTTPS.
//
// The file lives in a directory only root can enter, "qvr-capture" under the
// temporary directory, as "qvr-hipcap.pcap"; copies kept because an upload
// did not run sit beside it as "qvr-hipcap.pcap.1" to ".999" and are never
// overwritten. Every name there is opened without following links.
//
// The capture thread ends on its limits, on a read error, or when a caller
// asks it to (finishCapture, discardCapture, the destructor); the thread
// then reports and uploads the file itself unless a caller asked for the end,
// and uploads run on the engine's thread too, so that no caller waits for a
// transfer. An upload has an overall time limit from the file's size and the
// bandwidth limit. The engine is never freed while its thread runs: the
// destructor ends a transfer (the file is then kept) and joins the thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <pcap/pcap.h>

#include "common/AtomicValue.h"

class Curler;
class JsonHash;

// The capture's settings from the request's key and "options". Only string
// members count; the numbers are decimal text.
struct CaptureParams {
    static constexpr int32_t kDefaultMaxSize = 2000; // megabytes (10^6 bytes)
    static constexpr int64_t kMinuteMicros = 60'000'000;
    static constexpr int32_t kDefaultMaxBandwidth = 1'000'000; // units of 1000 bytes/s

    CaptureParams() = default;
    CaptureParams(const std::string& key, const JsonHash* options);

    std::string key;
    std::string capture_interface;
    std::string protocol;
    std::string ip_address;
    int32_t port = 0; // 0: no port term
    int32_t max_size = kDefaultMaxSize;
    int64_t max_time = kMinuteMicros;
    int32_t max_bandwidth = kDefaultMaxBandwidth;

    // The interface libpcap opens: "any" for none and for the bridge "hipbr".
    std::string interfaceName() const;
    // Up to three terms joined by " and ": the protocol (unless "any"),
    // "host <address>", "port <port>".
    std::string filterText() const;
};

// Reads a number option: false, and 0 stored, unless the member is a string
// holding a whole signed decimal within 32 bits (blanks around it allowed).
bool getIntOption(int32_t& out, const JsonHash* options, const char* name);

class PacketCaptureBase {
public:
    virtual ~PacketCaptureBase() = default;
    virtual bool startCapture() = 0;
    virtual bool finishCapture() = 0;
    virtual bool discardCapture() = 0;
    virtual bool isCapturing() = 0;
    virtual bool uploadCapture() = 0;
    virtual bool isUploading() = 0;
    virtual bool cancelUpload() = 0;
    virtual bool isNotCapturing() = 0;
    virtual const std::string& getKey() = 0;
    // Why the last startCapture failed; empty after a start that succeeded.
    virtual const std::string& getStartError() = 0;
};

class MacPacketCapture : public PacketCaptureBase {
public:
    enum CaptureState { Idle = 0, Capturing = 1, Uploading = 2 };

    static constexpr int kSnapLength = 100;
    static constexpr int kReadTimeoutMillis = 5;
    static constexpr int64_t kIdlePauseMicros = 10'000;
    static constexpr int64_t kWaitMicros = 30'000'000;
    static constexpr int kMaxCopies = 999;

    MacPacketCapture(const std::string& key, const JsonHash* options);
    ~MacPacketCapture() override;
    MacPacketCapture(const MacPacketCapture&) = delete;
    MacPacketCapture& operator=(const MacPacketCapture&) = delete;

    bool startCapture() override;
    // Ends a running capture and waits (30 s at most) until it has; the
    // capture thread then neither reports nor uploads: the caller does.
    bool finishCapture() override;
    // The same, then the capture file is deleted whatever the wait gave, and
    // an upload of it, running or about to start, ends without sending it.
    bool discardCapture() override;
    bool isCapturing() override { return state.isEqual(Capturing); }
    // Starts the upload of the capture file on the engine's thread; false
    // when there is no file or the engine is busy.
    bool uploadCapture() override;
    bool isUploading() override { return state.isEqual(Uploading); }
    // Waits (30 s at most) until no upload runs.
    bool cancelUpload() override;
    bool isNotCapturing() override { return !isCapturing(); }
    const std::string& getKey() override { return params.key; }
    const std::string& getStartError() override { return startError; }

    const CaptureParams& getParams() const { return params; }
    CaptureState getState() { return state.get(); }

    // The folder of the capture file, "<temporary directory>/qvr-capture",
    // and the capture file's path in it.
    static std::string captureDir();
    static std::string captureFilePath();

private:
    bool abortCaptureStart(const std::string& message);
    // Asks a running capture to end; false when none runs.
    bool requestEnd();
    bool waitWhileCapturing();
    void capture_threadproc();
    static void capture_callback(u_char* user, const pcap_pkthdr* header, const u_char* data);
    bool sizeReached() const { return bytes_written / 1'000'000 > params.max_size; }
    void uploadOnThread();
    bool transferCapture();
    // Moves the capture file to the first free numbered name, if any.
    void archiveCaptureFile();
    void deleteCaptureFile();
    void joinThread();

    CaptureParams params;
    AtomicValue<CaptureState> state {Idle};
    pcap_t* handle = nullptr;
    pcap_dumper_t* dump = nullptr;
    int64_t bytes_written = 0;
    // The handle while the capture thread reads it; only that thread uses it.
    pcap_t* capturing = nullptr;

    std::string startError;
    // Set under the state lock while Capturing: the thread ends at its next
    // pass and leaves the report and the upload to the caller.
    std::atomic<bool> endRequested {false};
    // The capture, then its upload, or an upload alone; joined before the
    // next one starts and by the destructor.
    std::thread worker;
    // The upload registers its transfer under this lock and finds the mark
    // of a discard or of the destructor there before it starts.
    std::mutex curlerLock;
    Curler* runningCurler = nullptr;
    bool transferCancelled = false;
};
