// The HTTP client of the features. The transfer runs on libcurl's multi
// interface, waited on with curl_multi_poll: the process holds many
// descriptors, and select cannot watch one above 1023.
#include "features/Curler.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "features/TransferProgress.h"

QVR_FILE_LOGGER("map2")

namespace {

// libcurl's smallest upload buffer.
constexpr long kSmallestUploadBuffer = 16384;
constexpr int kCheckMillis = 250;

size_t curlerWriteCallback(char* data, size_t size, size_t count, void* curler)
{
    return static_cast<Curler*>(curler)->writeData(data, size * count);
}

size_t curlerReadCallback(char* buffer, size_t size, size_t count, void* curler)
{
    return static_cast<Curler*>(curler)->readData(buffer, size * count);
}

size_t curlerHeaderCallback(char* line, size_t size, size_t count, void* curler)
{
    return static_cast<Curler*>(curler)->headerData(line, size * count);
}

curl_socket_t curlerOpenSocket(void* curler, curlsocktype, curl_sockaddr* address)
{
    return static_cast<Curler*>(curler)->openSocket(address->family, address->socktype, address->protocol);
}

int curlerCloseSocket(void* curler, curl_socket_t fd)
{
    return static_cast<Curler*>(curler)->closeSocket(fd);
}

// What the server's end has acknowledged on a TCP socket, and the socket's
// current retransmission timeout; false when the kernel cannot tell (not
// TCP, or too old).
bool acknowledgedOn(int fd, uint64_t& acked, int64_t& retransmitMicros)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    acked = info.tcpi_bytes_acked;
    retransmitMicros = info.tcpi_rto;
    return true;
}

// An option read as int only when present; -1 when of another kind.
bool presentInt(const JsonHash& options, const char* key, long& out)
{
    if (options.get(key) == nullptr)
        return false;
    out = options.getInt(key);
    return true;
}

// Verification is on unless the option is explicitly false: an absent or
// mistyped option must not switch it off.
bool verifyUnlessFalse(const JsonHash& options, const char* key)
{
    const JsonNode* node = options.get(key);
    const JsonBool* flag = node != nullptr ? node->asBoolConst() : nullptr;
    return flag == nullptr || flag->boolValue();
}

// Each string element of an array member appended to a libcurl list.
curl_slist* stringList(const JsonHash& options, const char* key)
{
    curl_slist* list = nullptr;
    if (const JsonArray* array = options.getArray(key)) {
        for (const JsonNode* element : *array)
            list = curl_slist_append(list, element->stringValue().c_str());
    }
    return list;
}

} // namespace

Curler::Curler() = default;

Curler::~Curler()
{
    if (easy != nullptr)
        curl_easy_cleanup(easy);
    if (multi != nullptr)
        curl_multi_cleanup(multi);
    curl_mime_free(form);
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
    if (output)
        output->flush();
}

void Curler::configure(const JsonHash& options)
{
    DeviceUtils::initCurlGlobal();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
        status = "error";
        errorText = "unable to create a transfer";
        QVR_LOG_ERROR(logger(), "Curler::configure() error").addParam("err", errorText);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_VERBOSE, options.getBool("verbose") ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_URL, options.getString("url").c_str());
    // Time limits run without signals: requests run on any thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    configureClientIdentity(options);
    configureVerification(options);

    headerList = stringList(options, "headers");
    if (headerList != nullptr)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    resolveList = stringList(options, "resolve");
    if (resolveList != nullptr)
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);

    const std::string& methodName = options.getString("method");
    if (methodName == "post" || methodName == "POST") {
        method = Method::POST;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (methodName == "head" || methodName == "HEAD") {
        method = Method::HEAD;
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curlerWriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, curlerReadCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, curlerHeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, curlerOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, curlerCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    errorBuffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);

    if (options.get("interface") != nullptr)
        curl_easy_setopt(easy, CURLOPT_INTERFACE, options.getString("interface").c_str());
    long value = 0;
    if (presentInt(options, "timeout_s", value))
        timeoutSeconds = static_cast<int32_t>(value);
    if (presentInt(options, "connecttimeout_s", value) && value > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, value);
    if (presentInt(options, "max_send_speed", value)) {
        curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(value));
        // A capped transfer sends a buffer at a time and then waits until the
        // average is back under the cap: with the smallest buffer a pause
        // lasts 16 s at 1000 bytes a second, not over a minute.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSmallestUploadBuffer);
    }
    if (presentInt(options, "max_recv_speed", value))
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(value));
    if (presentInt(options, "progress_bytes", value))
        progressBytes = value;
    if (presentInt(options, "progress_time_s", value))
        progressSeconds = static_cast<int32_t>(value);
    // libcurl's own stall check counts bytes where they enter the socket: on
    // a slow link with a deep queue the whole rest of an upload is in the
    // kernel's buffers long before the server has it, and the check would
    // take their draining for a stall. With a progress rule, which counts
    // what the server acknowledged, that rule alone ends a slow transfer.
    const bool progressRule = progressBytes > 0 && progressSeconds > 0;
    long lowSpeedTime = progressRule ? 0 : 60;
    long lowSpeedLimit = 1;
    presentInt(options, "low_speed_time", lowSpeedTime);
    presentInt(options, "low_speed_limit", lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit);

    const std::string& outPath = options.getString("out_path");
    if (outPath.empty()) {
        body = std::make_unique<char[]>(kBodyLimit + 1);
    } else {
        output = std::make_unique<std::ofstream>(outPath, std::ios::binary | std::ios::trunc);
        if (!*output) {
            output.reset();
            failFile(outPath, "writing", "Curler::configure() error");
        }
    }
    if (method == Method::POST)
        configureBody(options);
}

void Curler::configureClientIdentity(const JsonHash& options)
{
    if (options.get("sslcert") == nullptr)
        return;
    const std::string& engine = options.getString("sslengine");
    if (!engine.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSLENGINE, engine.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLENGINE_DEFAULT, 1L);
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "ENG");
    }
    curl_easy_setopt(easy, CURLOPT_SSLKEY, options.getString("sslkey").c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERT, options.getString("sslcert").c_str());
    const std::string& passphrase = options.getString("keypasswd");
    if (!passphrase.empty())
        curl_easy_setopt(easy, CURLOPT_KEYPASSWD, passphrase.c_str());
}

void Curler::configureVerification(const JsonHash& options)
{
    // Only the given CA directory is trusted, never libcurl's built-in bundle
    // or folder of system CAs, also when no directory is given.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (!verifyUnlessFalse(options, "ssl_verifypeer")) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    const std::string& caPath = options.getString("ca_path");
    if (!caPath.empty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, caPath.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verifyUnlessFalse(options, "ssl_verifyhost") ? 2L : 0L);
}

void Curler::configureBody(const JsonHash& options)
{
    if (options.getArray("formparts") != nullptr) {
        addFormParts(options);
        return;
    }
    const std::string& inPath = options.getString("in_path");
    if (!inPath.empty()) {
        input = std::make_unique<std::ifstream>(inPath, std::ios::binary);
        if (!*input) {
            input.reset();
            failFile(inPath, "reading", "Curler::configure error");
            return;
        }
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FileUtils::fileSize(inPath)));
        return;
    }
    postData = options.getString("data");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postData.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postData.c_str());
}

void Curler::addFormParts(const JsonHash& options)
{
    form = curl_mime_init(easy);
    for (const JsonNode* element : *options.getArray("formparts")) {
        const std::string name = element->getString("name");
        const std::string data = element->getString("data");
        const std::string contentType = element->getString("content_type");
        if (name.empty() || data.empty())
            continue;
        curl_mimepart* part = nullptr;
        if (data[0] == '@') {
            std::string path = data.substr(1);
            // A form without its file would reach the server as if complete.
            if (!FileUtils::isRegularFile(path)) {
                QVR_LOG_ERROR(logger(), "file not found").addParam("path", path);
                status = "error";
                errorText = "unable to open file " + path + " for reading";
                return;
            }
            QVR_LOG_DEBUG(logger(), "Curler: upload file")
                .addParam("file", path)
                .addLong("size", FileUtils::fileSize(path));
            part = curl_mime_addpart(form);
            curl_mime_filedata(part, path.c_str());
        } else {
            part = curl_mime_addpart(form);
            curl_mime_data(part, data.data(), data.size());
        }
        curl_mime_name(part, name.c_str());
        if (!contentType.empty())
            curl_mime_type(part, contentType.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
}

void Curler::failFile(const std::string& path, const char* mode, const char* logText)
{
    status = "error";
    errorText = "unable to open file " + path + " for " + mode;
    QVR_LOG_ERROR(logger(), logText).addParam("err", errorText);
}

void Curler::doRequest()
{
    if (!status.empty() || easy == nullptr) {
        QVR_LOG_ERROR(logger(), "Curler::doRequest aborting request").addParam("status", status);
        return;
    }
    // Cancelled before it began: nothing goes out.
    if (cancelled) {
        status = "cancelled";
        return;
    }
    curl_multi_add_handle(multi, easy);
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
        QVR_LOG_ERROR(logger(), "curl_multi_perform failed").addLong("code", code);
        curl_multi_remove_handle(multi, easy);
        return;
    }
    const int64_t start = Clock::monotonicMicros();
    TransferProgress progress(progressBytes, static_cast<int64_t>(progressSeconds) * 1000000);
    progress.start(start, bytesMoved());
    // The wait returns at least every kCheckMillis, so the time limit and
    // the progress rule are looked at that often; a cancel wakes it at once.
    while (!cancelled && running > 0 && bodyLength < kBodyLimit) {
        code = curl_multi_poll(multi, nullptr, 0, kCheckMillis, nullptr);
        if (code != CURLM_OK) {
            QVR_LOG_ERROR(logger(), "curl_multi_poll failed").addLong("code", code);
            break;
        }
        if (!cancelled)
            curl_multi_perform(multi, &running);
        if (running == 0)
            continue;
        const int64_t now = Clock::monotonicMicros();
        const uint64_t moved = bytesMoved();
        if ((timeoutSeconds > 0 && now - start > static_cast<int64_t>(timeoutSeconds) * 1000000) ||
            !progress.keptUp(now, moved, retransmitMicros)) {
            endTimedOut();
            return;
        }
    }
    if (cancelled) {
        status = "cancelled";
        resetConnections();
    } else if (bodyOverflow || (bodyLength >= kBodyLimit && running > 0)) {
        // The caller must not take a cut response for the whole one.
        status = "truncated";
    } else {
        readCompletion();
    }
    curl_multi_remove_handle(multi, easy);
    if (output)
        output->flush();
}

void Curler::endTimedOut()
{
    status = "timed_out";
    resetConnections();
    curl_multi_remove_handle(multi, easy);
    httpCode = 408;
}

// A transfer ended early is reported failed, so it must not reach the server
// whole after all: a plain close leaves the kernel sending what it still
// holds (on a slow link, the rest of an upload). A reset drops that, and the
// server sees the request cut. Applies when libcurl closes the sockets.
void Curler::resetConnections()
{
    const linger abortive {1, 0};
    for (int fd : sockets)
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

uint64_t Curler::bytesMoved()
{
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    long headers = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
    return sentAcknowledged() + static_cast<uint64_t>(std::max<curl_off_t>(received, 0)) +
           static_cast<uint64_t>(std::max(headers, 0L));
}

// What the server's end has acknowledged of what was sent, over all the
// connections of the request; without a TCP connection to ask, what libcurl
// handed over. Also takes the longest retransmission timeout of the open
// connections, the wait TCP is in.
uint64_t Curler::sentAcknowledged()
{
    uint64_t acked = ackedClosed;
    retransmitMicros = 0;
    for (int fd : sockets) {
        uint64_t onSocket = 0;
        int64_t timeout = 0;
        if (acknowledgedOn(fd, onSocket, timeout)) {
            acked += onSocket;
            retransmitMicros = std::max(retransmitMicros, timeout);
            tcpCounted = true;
        }
    }
    if (tcpCounted)
        return acked;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    return static_cast<uint64_t>(std::max<curl_off_t>(sent, 0));
}

int Curler::openSocket(int family, int type, int protocol)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd >= 0)
        sockets.push_back(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int Curler::closeSocket(int fd)
{
    uint64_t acked = 0;
    int64_t timeout = 0;
    if (acknowledgedOn(fd, acked, timeout))
        ackedClosed += acked;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return close(fd);
}

void Curler::readCompletion()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->easy_handle != easy) {
            QVR_LOG_ERROR(logger(), "received multi_info with unknown handle");
            if (message->msg != CURLMSG_DONE)
                QVR_LOG_ERROR(logger(), "ignoring multi_info with unexpected CURLMSG");
        } else if (message->msg != CURLMSG_DONE) {
            QVR_LOG_ERROR(logger(), "ignoring multi_info with unexpected CURLMSG");
        } else if (message->data.result != CURLE_OK) {
            status = curl_easy_strerror(message->data.result);
            errorText = errorBuffer;
        }
    }
}

void Curler::cancel()
{
    cancelled = true;
    // Wakes the transfer loop from its wait at once.
    if (multi != nullptr)
        curl_multi_wakeup(multi);
}

std::string_view Curler::getBody() const
{
    return body ? std::string_view(body.get(), bodyLength) : std::string_view();
}

void Curler::printBuf() const
{
    if (body)
        QVR_LOG_DEBUG(logger(), "Curler::printBuf").addParam("data", body.get());
    else
        QVR_LOG_DEBUG(logger(), "Curler::printBuf");
}

size_t Curler::writeData(const char* data, size_t length)
{
    if (output) {
        output->write(data, static_cast<std::streamsize>(length));
        return length;
    }
    if (!body)
        return 0;
    size_t taken = std::min(length, kBodyLimit - bodyLength);
    std::memcpy(body.get() + bodyLength, data, taken);
    bodyLength += static_cast<uint32_t>(taken);
    if (taken < length)
        bodyOverflow = true;
    return taken;
}

size_t Curler::readData(char* buffer, size_t length)
{
    if (!input || input->eof())
        return 0;
    input->read(buffer, static_cast<std::streamsize>(length));
    return static_cast<size_t>(input->gcount());
}

size_t Curler::headerData(const char* line, size_t length)
{
    if (httpCode != 0)
        return length;
    std::istringstream words(std::string(line, std::min<size_t>(length, 1024)));
    std::string protocol;
    std::string code;
    if (!(words >> protocol >> code))
        return length;
    // HTTP/2 status lines name the version without a minor number.
    bool statusLine =
        protocol == "HTTP/1.1" || protocol == "HTTP/1.0" || protocol == "HTTP/2.0" || protocol == "HTTP/2";
    if (statusLine && code[0] != '1')
        httpCode = static_cast<int32_t>(std::strtol(code.c_str(), nullptr, 10));
    return length;
}
