#pragma once

// One HTTP or HTTPS request described by a JSON object of options instead of
// library calls, so that a feature can hand a request around as data. It runs
// on the calling thread with an overall time limit or a progress rule, and
// keeps at most 10240 bytes of the response in memory (larger responses need
// "out_path").
//
// A Curler serves one request: construct, configure, doRequest, read the
// results, destroy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

class JsonHash;

class Curler {
public:
    static constexpr size_t kBodyLimit = 10240;

    Curler();
    virtual ~Curler();
    Curler(const Curler&) = delete;
    Curler& operator=(const Curler&) = delete;

    // Options (all optional): "verbose", "url", "sslcert" with "sslengine",
    // "sslkey", "keypasswd"; "ssl_verifypeer", "ca_path", "ssl_verifyhost"
    // (the peer and its name are verified unless the option is JSON false);
    // "resolve" (an array of "host:port:address" entries pinning where a name
    // connects); "headers", "method" ("post"/"POST", "head"/"HEAD", else GET),
    // "interface", "timeout_s", "connecttimeout_s", "max_send_speed",
    // "max_recv_speed", "low_speed_time", "low_speed_limit", "out_path",
    // "formparts", "in_path", "data". A file that cannot be opened leaves the
    // status "error" and the request unsent.
    // "progress_bytes" with "progress_time_s": the transfer ends "timed_out"
    // once it moves fewer than that many bytes within that many seconds (see
    // TransferProgress), looked at four times a second; bytes sent count
    // once the server's end has acknowledged them, so what a slow link's
    // buffers hold is not taken for progress, nor their draining for a stall,
    // and the window stretches with the connection's retransmission timeout.
    // The rule then stands in for libcurl's own stall check ("low_speed_time"
    // 60 with "low_speed_limit" 1 otherwise), unless those are given.
    // A transfer that ends "timed_out" or "cancelled" resets its connections:
    // the server never gets whole what was reported failed.
    void configure(const JsonHash& options);
    void doRequest();
    // Ends a running doRequest at its next loop check with status "cancelled".
    void cancel();

    // The first final status code; 408 when the time limit or the progress
    // rule ended the request.
    int32_t getHttpCode() const { return httpCode; }
    const std::string& getError() const { return errorText; }
    // "" when all went well; "error", "timed_out", "cancelled", "truncated"
    // (the response did not fit the memory body) or libcurl's error text.
    const std::string& getStatus() const { return status; }
    // The response kept in memory (without "out_path").
    std::string_view getBody() const;
    void printBuf() const;

    size_t writeData(const char* data, size_t length);
    size_t readData(char* buffer, size_t length);
    size_t headerData(const char* line, size_t length);
    // The transfer's own sockets, so that the progress rule can ask them how
    // much the server's end has acknowledged.
    int openSocket(int family, int type, int protocol);
    int closeSocket(int fd);

private:
    void configureClientIdentity(const JsonHash& options);
    void configureVerification(const JsonHash& options);
    void configureBody(const JsonHash& options);
    void addFormParts(const JsonHash& options);
    void failFile(const std::string& path, const char* mode, const char* logText);
    void readCompletion();
    void endTimedOut();
    void resetConnections();
    uint64_t bytesMoved();
    uint64_t sentAcknowledged();

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::unique_ptr<char[]> body;
    uint32_t bodyLength = 0;
    // Bytes of the response that did not fit the memory body.
    bool bodyOverflow = false;
    curl_mime* form = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    enum class Method { GET, POST, HEAD } method = Method::GET;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    std::unique_ptr<std::ofstream> output;
    std::string postData;
    std::unique_ptr<std::ifstream> input;
    std::atomic<bool> cancelled {false};
    int32_t timeoutSeconds = 0;
    int64_t progressBytes = 0;
    int32_t progressSeconds = 0;
    std::vector<int> sockets;
    // What the server's end acknowledged on the sockets closed so far.
    uint64_t ackedClosed = 0;
    // The longest retransmission timeout of the open connections, in
    // microseconds, at the last look.
    int64_t retransmitMicros = 0;
    bool tcpCounted = false;
    int32_t httpCode = 0;
    std::string status;
    std::string errorText;
};
