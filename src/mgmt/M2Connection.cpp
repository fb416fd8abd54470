/*
 * Connects the device to the management server over TLS and moves bytes through that session.
 * initSSL builds the client context from the device certificate, key and CA directory.
 * createSocketConnection opens a non-blocking TCP connection, trying each underlay interface in
 * turn. doSSLHandshake then runs on sslContext and socketFd, so both must be set first, and
 * sslRead and sslWrite use the resulting session. Every wait is built from one-second pollSocketIO
 * steps that beat the heartbeat client and stop once `shutdown` is set under the mutex. sslState
 * records the outcome: 1 when the socket connects, 2 when the handshake completes, 3 on a failure
 * and 0 when closed or timed out.
 */
#include "mgmt/M2Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chanmodel/M2Utils.h"
#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("map2")

namespace {

// Used unless the app config sets "ssl_ciphers". The AES-256 suites come first, then AES-128, all
// with SHA-2 MACs.
const char* const kDefaultCiphers =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "DH-DSS-AES256-GCM-SHA384:DHE-DSS-AES256-GCM-SHA384:DH-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA256:DH-RSA-AES256-SHA256:DH-DSS-AES256-SHA256:"
    "ECDH-RSA-AES256-GCM-SHA384:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES256-SHA384:ECDH-ECDSA-AES256-SHA384:"
    "AES256-GCM-SHA384:AES256-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:DH-DSS-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
    "DH-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA256:DHE-DSS-AES128-SHA256:"
    "DH-RSA-AES128-SHA256:DH-DSS-AES128-SHA256:ECDH-RSA-AES128-GCM-SHA256:ECDH-ECDSA-AES128-GCM-SHA256:"
    "ECDH-RSA-AES128-SHA256:ECDH-ECDSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256";

// Bytes asked of each SSL_read; sslRead's stack buffer is one byte larger.
constexpr int kReadChunk = 4095;
constexpr size_t kErrorTextSize = 256;

// The key's text form, for a parameter; one string per record.
std::string lastSslErrorText()
{
    // Peeks, so the error stays queued for later readers; the text is cut to 255 characters plus
    // the terminator.
    char text[kErrorTextSize] = {};
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    return text;
}

// Only a parsed value in 1..32767 is used. Absent, unparsable, zero, negative or larger values
// give the fallback: "45" gives 45, while "-5" or "40000" give the fallback.
int16_t timeoutValue(const M2Connection::Config& config, const char* key, int16_t fallback)
{
    int16_t value = 0;
    auto it = config.find(key);
    int32_t parsed = 0;
    if (it != config.end() && parseIntArg(it->second, parsed) && parsed > 0 && parsed <= 32767)
        value = static_cast<int16_t>(parsed);
    return value == 0 ? fallback : value;
}

// Connection sockets never take descriptors 0 to 2, so that any descriptor
// above 0 is a socket and -1 stays the only "none".
int socketAboveStdio(int family)
{
    // Close-on-exec, so child processes never inherit the connection.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fd <= 2) {
        // Duplicates to the lowest free descriptor of at least 3 and closes the original. If the
        // duplication fails, -1 is returned.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    return fd;
}

bool isAddressText(const std::string& host)
{
    // Sized for an IPv6 address, which also holds an IPv4 one; only the parse result matters.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A TLS read or write that only waits for the socket: `want` says for what.
bool waitsForSocket(int error, int& want)
{
    // Any other error returns false and leaves `want` unchanged.
    if (error == SSL_ERROR_WANT_WRITE)
        want = 2;
    else if (error == SSL_ERROR_WANT_READ)
        want = 1;
    else
        return false;
    return true;
}

void logTlsFailure(int error, int rc, const char* systemCallText, const char* otherText)
{
    // For a system-call error the first queued library error is logged and then the queue is
    // cleared, so a stale entry is not reported with a later failure.
    if (error == SSL_ERROR_SYSCALL) {
        QVR_LOG_DEBUG(logger(), systemCallText)
            .addLong("rc", rc)
            .addParam("SSL_get_error", M2Connection::sslErrorName(error))
            .addLong("ERR_get_error", static_cast<long>(ERR_get_error()));
        ERR_clear_error();
    } else {
        QVR_LOG_DEBUG(logger(), otherText).addParam("err", M2Connection::sslErrorName(error));
    }
}

} // namespace

M2Connection::M2Connection() = default;

M2Connection::~M2Connection()
{
    // The session is freed before the context it was made from.
    if (ssl)
        SSL_free(ssl);
    if (sslContext)
        SSL_CTX_free(sslContext);
    if (socketFd >= 0)
        close(socketFd);
}

void M2Connection::configure(const Config& config)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Written under the mutex; each value falls back independently of the others.
    connectTimeout = timeoutValue(config, "m2_connect_timeout", 30);
    messageTimeout = timeoutValue(config, "m2_message_timeout", 60);
    pollTimeout = timeoutValue(config, "m2_poll_timeout", 30);
}

void M2Connection::reconfigure(const Config& config)
{
    // The qualified call runs the base configure even when a subclass overrides configure.
    M2Connection::configure(config);
}

void M2Connection::getServerList(std::vector<MapServerInfo>& list)
{
    M2Utils::getMapServers(list);
}

void M2Connection::seedRandom()
{
    std::srand(getSeedValue());
}

void M2Connection::setSslState(int value)
{
    std::lock_guard<std::mutex> guard(mutex);
    sslState = value;
}

int M2Connection::getSslState()
{
    std::lock_guard<std::mutex> guard(mutex);
    return sslState;
}

SSL_CTX* M2Connection::initSSL()
{
    const std::string certPath = DeviceUtils::getCertificatePath();
    const std::string keyPath = DeviceUtils::getPrivateKeyPath();
    const std::string caPath = DeviceUtils::getConfigPath("ca-certs");
    // With the key engine on and no key file, the key is obtained through the engine hook using
    // the key path instead.
    const bool engineKey = qvr_engine_enabled() && !FileUtils::isRegularFile(keyPath);
    if (!FileUtils::isRegularFile(certPath) || (!engineKey && !FileUtils::isRegularFile(keyPath)) ||
        !FileUtils::isDirectory(caPath)) {
        // Returning no context leaves the caller to try again later; nothing has been allocated
        // yet.
        QVR_LOG_TRACE(logger(), "device identity not configured - will retry M2 connection");
        return nullptr;
    }

    // Loads the error strings that lastSslErrorText and the log records print.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    // TLS 1.1 and older are refused: their suites and MACs are weak.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);

    Config appConf;
    // The app config is read again on every call. When a key is absent, the previous cipher choice
    // falls back to the default but verifyServerName keeps its last value.
    readKeyValueFile(DeviceUtils::getAppConfPath(), appConf, '=');
    std::string ciphers = kDefaultCiphers;
    if (auto it = appConf.find("ssl_ciphers"); it != appConf.end())
        ciphers = it->second;
    if (auto it = appConf.find("m2_verify_server_name"); it != appConf.end()) {
        bool flag = true;
        // An unparsable value leaves name checking on; only a value parseBoolArg reads as false
        // turns it off.
        verifyServerName = !parseBoolArg(it->second, flag) || flag;
    }

    EVP_PKEY* key = nullptr;
    bool ok = false;
    // Each failing step breaks out to the shared cleanup below, which frees the key and the
    // context.
    do {
        if (SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1) {
            QVR_LOG_ERROR(logger(), "failed to configure acceptable ciphers").addParam("ciphers", ciphers);
            break;
        }
        QVR_LOG_DEBUG(logger(), "M2Connection using certificate").addParam("name", certPath);
        if (SSL_CTX_use_certificate_file(context, certPath.c_str(), SSL_FILETYPE_PEM) != 1) {
            QVR_LOG_FATAL(logger(), "failed to load certificate key").addParam("certfile", certPath);
            break;
        }
        if (engineKey) {
            QvrLoadKeyHook hook = qvr_load_key_hook.load();
            if (hook == nullptr) {
                QVR_LOG_FATAL(logger(), "failed to load device key: no function!");
                break;
            }
            key = hook(keyPath.c_str());
        } else {
            // The "e" mode flag opens the file close-on-exec.
            FILE* file = std::fopen(keyPath.c_str(), "re");
            if (file == nullptr) {
                QVR_LOG_FATAL(logger(), "private key not found");
                break;
            }
            // With no callback, the last argument is taken as the passphrase for an encrypted PEM
            // key.
            key = PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char*>(DeviceUtils::getKeyPassphrase()));
            std::fclose(file);
        }
        if (key == nullptr) {
            QVR_LOG_FATAL(logger(), "failed to load private key!").addParam("error", lastSslErrorText());
            break;
        }
        // The context takes its own reference to the key, so the key is freed below on both
        // success and failure.
        if (SSL_CTX_use_PrivateKey(context, key) != 1) {
            QVR_LOG_FATAL(logger(), "failed to set private key in SSL context!").addParam("error", lastSslErrorText());
            break;
        }
        // The certificate and key match check runs only for file keys.
        if (!engineKey && SSL_CTX_check_private_key(context) != 1) {
            QVR_LOG_FATAL(logger(), "PK verification failed");
            break;
        }
        // The server must present a chain of at most 3 certificates leading to a CA in the hashed
        // CA directory; there is no custom verify callback.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(context, 3);
        if (SSL_CTX_load_verify_locations(context, nullptr, caPath.c_str()) != 1) {
            QVR_LOG_FATAL(logger(), "failed to set trusted CAs");
            break;
        }
        ok = true;
    } while (false);

    // Freeing a null key does nothing, which covers the early breaks.
    EVP_PKEY_free(key);
    if (!ok) {
        // Clears the queue so these errors do not surface in later TLS calls.
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

int M2Connection::createSocketConnection(const std::string& host, int port)
{
    // Resets the state before resolving, so a resolve failure leaves it at 0.
    setSslState(0);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    addrinfo* answers = nullptr;
    // The "443" service only fills in the port field; the real `port` is written into the chosen
    // address below.
    int rc = getaddrinfo(host.c_str(), "443", &hints, &answers);
    if (rc != 0) {
        QVR_LOG_WARNING(logger(), "M2Connection error").addParam("err", gai_strerror(rc));
        return -1;
    }
    sockaddr_storage target {};
    socklen_t targetLength = 0;
    // A family whose socket cannot be created is skipped. The first usable IPv6 answer wins;
    // otherwise the last usable IPv4 answer remains.
    for (addrinfo* a = answers; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        int probe = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (probe < 0)
            continue;
        close(probe);
        std::memcpy(&target, a->ai_addr, a->ai_addrlen);
        targetLength = a->ai_addrlen;
        if (a->ai_family == AF_INET6)
            break;
    }
    freeaddrinfo(answers);
    // Resolved, but no usable address: 0, not the -1 of a resolve failure.
    if (targetLength == 0)
        return 0;

    std::map<int32_t, std::array<UnderlayChoice, 2>> choices;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Copied so that the connect attempts below never hold the mutex.
        choices = underlays;
    }
    if (HbClient::hbc)
        HbClient::hbc->beat();
    setSslState(0);
    const int family = target.ss_family;
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(static_cast<uint16_t>(port));
    // Each priority's pair holds the IPv4 choice at 0 and the IPv6 choice at 1.
    const int index = family == AF_INET6 ? 1 : 0;

    std::vector<std::string> interfaces;
    // With no underlays, one unbound attempt is made. When underlays exist but none names an
    // interface for this family, the list stays empty and 0 is returned without an attempt.
    if (choices.empty())
        interfaces.emplace_back();
    // The map's order gives the attempts in ascending priority key.
    for (const auto& [priority, pair] : choices)
        if (!pair[index].iface.empty())
            interfaces.push_back(pair[index].iface);

    for (const std::string& iface : interfaces) {
        // A socket that cannot be made ends all attempts, not just this one.
        int fd = socketAboveStdio(family);
        if (fd < 0) {
            QVR_LOG_DEBUG(logger(), "M2 connect:  cannot create socket");
            return 0;
        }
        if (!iface.empty()) {
            QVR_LOG_DEBUG(logger(), "M2Connection::createSocketConnection() - binding socket")
                .addParam("interface", iface);
            // Kernel interface names hold at most IFNAMSIZ-1 characters. A failed bind is only
            // logged, and the connect still goes ahead unbound.
            std::string name = iface.substr(0, IFNAMSIZ - 1);
            if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
                QVR_LOG_ERROR(logger(), "M2Connection::createSocketConnection() - failed to bind")
                    .addParam("interface", iface);
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            QVR_LOG_DEBUG(logger(), "M2 connect: cannot set to nonblocking");
            close(fd);
            return 0;
        }
        int connectErrno = 0;
        // 3 means failed; a success sets 1, and a time-out or stop sets 0.
        int state = 3;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0)
            connectErrno = errno;
        // A non-blocking connect normally reports EINPROGRESS. Even an immediate success is
        // confirmed through the poll and SO_ERROR.
        if (connectErrno == 0 || connectErrno == EAGAIN || connectErrno == EINPROGRESS) {
            // Writable means the connect finished; SO_ERROR tells whether it succeeded.
            int ready = pollSocketIO(fd, 2, connectTimeout);
            if (ready & 2) {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
                if (error != 0) {
                    QVR_LOG_DEBUG(logger(), "getsockopt() returned error")
                        .addParam("err", errnoName(error))
                        .addLong("rc", connectErrno)
                        .addLocation("host", host, port);
                } else {
                    QVR_LOG_TRACE(logger(), "socket connection successful").addLocation("host", host, port);
                    state = 1;
                }
            } else if (ready == 4) {
                QVR_LOG_DEBUG(logger(), "connect() timed out").addLocation("host", host, port);
                state = 0;
            }
        } else {
            QVR_LOG_DEBUG(logger(), "connect() failed")
                .addParam("err", errnoName(connectErrno))
                .addLong("rc", connectErrno)
                .addLocation("host", host, port);
        }
        // Set for each attempt, so after the last failure the state holds that attempt's outcome.
        setSslState(state);
        if (state == 1) {
            QVR_LOG_DEBUG(logger(), "M2Connection: connection successful").addLong("socket", fd);
            // The caller takes ownership of the descriptor.
            return fd;
        }
        close(fd);
    }
    return 0;
}

void M2Connection::doSSLHandshake()
{
    // Each handshake starts a new session on the current socket.
    if (ssl)
        SSL_free(ssl);
    ssl = SSL_new(sslContext);
    if (ssl == nullptr || SSL_set_fd(ssl, socketFd) != 1) {
        QVR_LOG_DEBUG(logger(), "error attaching file descriptor to SSL ctx");
        // On an attach failure a non-null session is kept and freed by the next handshake,
        // closeSocket or the destructor.
        setSslState(3);
        return;
    }
    // The name the URL gives for the server: sent as SNI when it is a host
    // name (never for an address), and checked against the certificate.
    std::string scheme, host, port, path;
    std::string checkedName;
    // When the URL does not split or has no host, nothing is sent as SNI, nothing is checked and
    // checkedName stays empty.
    if (splitUrl(scheme, host, port, path, getServerUrl()) && !host.empty()) {
        const bool address = isAddressText(host);
        if (!address)
            SSL_set_tlsext_host_name(ssl, host.c_str());
        if (verifyServerName) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (address)
                X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            checkedName = host;
        }
    }
    // A non-blocking handshake repeats until it completes, fails or stalls.
    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1) {
            // Forgetting the last refusal makes the next one log at WARNING again.
            lastHandshakeRefusal.clear();
            setSslState(2);
            return;
        }
        int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            int flag = error == SSL_ERROR_WANT_READ ? 1 : 2;
            // Waits up to pollTimeout seconds for the direction TLS asked for. A time-out, stop or
            // poll error fails the handshake.
            if (pollSocketIO(socketFd, flag, pollTimeout) & flag)
                continue;
            setSslState(3);
            return;
        }
        QVR_LOG_WARNING(logger(), "error in SSL handshake").addParam("code", sslErrorName(error)).addLong("err", error);
        QVR_LOG_DEBUG(logger(), "M2Connection::doSSLHandshake failed").addParam("errbuf", lastSslErrorText());
        // Runs before ERR_clear_error, because it reads the last queued error.
        logHandshakeRefusal(checkedName);
        ERR_clear_error();
        setSslState(3);
        return;
    }
}

void M2Connection::logHandshakeRefusal(const std::string& checkedName)
{
    // The library's error code says only "certificate verify failed"; the
    // verification result says why.
    const long verified = SSL_get_verify_result(ssl);
    // A certificate problem is named by the verification result; otherwise the reason comes from
    // the library's last error.
    const bool certificate = verified != X509_V_OK;
    std::string reason;
    if (certificate) {
        reason = X509_verify_cert_error_string(verified);
    } else if (const char* text = ERR_reason_error_string(ERR_peek_last_error())) {
        reason = text;
    } else {
        reason = "no reason given";
    }
    const std::string refusal = reason + "|" + checkedName;
    // The same reason for the same name twice, such as an expired certificate, gives WARNING once
    // and then DEBUG.
    const bool changed = refusal != lastHandshakeRefusal;
    lastHandshakeRefusal = refusal;
    const BasicLog::LogLevel* level = changed ? BasicLog::WARNING : BasicLog::DEBUG;
    if (certificate)
        QVR_LOG(logger(), level, "server certificate refused").addParam("reason", reason).addParam("name", checkedName);
    else
        QVR_LOG(logger(), level, "TLS handshake refused").addParam("reason", reason);
}

bool M2Connection::sslRead(int& want)
{
    char buffer[kReadChunk + 1];
    // Reads until TLS reports it needs the socket. Each chunk goes through the reader before the
    // next read.
    for (;;) {
        int rc = SSL_read(ssl, buffer, kReadChunk);
        if (rc > 0) {
            if (!handlePollData(buffer, static_cast<size_t>(rc))) {
                QVR_LOG_ERROR(logger(), "M2 message too long - closing connection")
                    .addLong("limit", static_cast<long>(M2MessageReader::kDefaultMaxLine));
                setSslState(3);
                return false;
            }
            continue;
        }
        int error = SSL_get_error(ssl, rc);
        // A close_notify, or an end of stream with no queued error, is a normal close and gives
        // state 0 rather than 3.
        if (error == SSL_ERROR_ZERO_RETURN || (rc == 0 && error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            QVR_LOG_DEBUG(logger(), "sslRead(): connection closed by server");
            setSslState(0);
            return false;
        }
        // Nothing more to read for now: the connection stays up and `want` tells the caller what
        // to wait for.
        if (waitsForSocket(error, want))
            return true;
        logTlsFailure(error, rc, "SSL read returned (closing connection)",
                      "SSL_read received error, closing connection");
        setSslState(3);
        return false;
    }
}

bool M2Connection::sslWrite(const char* data, size_t length, size_t& written, int& want)
{
    // `written` carries over between calls, so after a wait the caller resumes by calling again
    // with the same value. true means either done or waiting, so comparing `written` with `length`
    // tells which.
    while (written < length) {
        // Capping each call at 1 GiB keeps the int conversion from overflowing.
        int rc = SSL_write(ssl, data + written, static_cast<int>(std::min<size_t>(length - written, 1u << 30)));
        if (rc > 0) {
            written += static_cast<size_t>(rc);
            continue;
        }
        int error = SSL_get_error(ssl, rc);
        if (waitsForSocket(error, want))
            return true;
        logTlsFailure(error, rc, "SSL write may have an error, closing connection now",
                      "SSL_write received error code, closing connection now");
        setSslState(3);
        return false;
    }
    return true;
}

int M2Connection::pollSocketIO(int fd, int flags, int seconds)
{
    // A zero or negative budget returns 0 at once, the same value as an error.
    if (seconds <= 0)
        return 0;
    // Each second beats the heartbeat and checks `shutdown` under the mutex. An interrupted poll
    // still uses up one of the seconds.
    for (int i = 0; i < seconds; ++i) {
        if (HbClient::hbc)
            HbClient::hbc->beat();
        bool stop;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stop = shutdown;
        }
        if (stop) {
            QVR_LOG_INFO(logger(), "abandoning pollSocketIO because of shutdown");
            return 4;
        }
        // poll, not select: the daemon's descriptors go well beyond 1023.
        pollfd entry {fd, 0, 0};
        if (flags & 1)
            entry.events |= POLLIN;
        if (flags & 2)
            entry.events |= POLLOUT;
        int rc = ::poll(&entry, 1, 1000);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            QVR_LOG_ERROR(logger(), "select() returned error").addParam("err", errnoName(errno));
            return 0;
        }
        if (rc > 0) {
            // An error or hang-up shows as ready: the read or SO_ERROR tells what.
            const short failed = entry.revents & (POLLERR | POLLHUP | POLLNVAL);
            int result = 0;
            // With flags 1 and only POLLHUP returned, the result is 1, so the following read
            // discovers the close.
            if ((flags & 1) && (entry.revents & POLLIN || failed))
                result |= 1;
            if ((flags & 2) && (entry.revents & POLLOUT || failed))
                result |= 2;
            // An invalid descriptor returns 0 even though the result bits were set.
            if (entry.revents & POLLNVAL) {
                QVR_LOG_ERROR(logger(), "select() returned error").addParam("err", errnoName(EBADF));
                return 0;
            }
            if (result != 0)
                return result;
        }
    }
    // An exhausted budget gives 4, the same value as a stop.
    return 4;
}

bool M2Connection::handlePollData(char* data, size_t length)
{
    // Complete messages are still passed on below even when the reader refused the data.
    bool accepted = reader.processData(data, length);
    // Drains every message the data completed, one by one, beating the heartbeat after each.
    while (std::unique_ptr<M2Message> message = reader.nextMessage()) {
        QVR_LOG_DEBUG(logger(), "M2Connection recvM2").addParam("log", redactedText(*message));
        if (message->getType() == M2Message::STATUS) {
            // A reply without a pending request (late, or never asked) ends here.
            if (std::unique_ptr<M2StatusHandler> handler = takeStatusHandler(message->getId()))
                handler->onStatus(message.get());
        } else {
            handlePollResponse(std::move(message));
        }
        if (HbClient::hbc)
            HbClient::hbc->beat();
    }
    return accepted;
}

void M2Connection::closeSocket()
{
    // Resetting to null and -1 keeps later calls and the destructor from freeing or closing again.
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
    setSslState(0);
}

std::string M2Connection::getServerHost()
{
    const std::string url = getServerUrl();
    if (url.size() <= 8)
        return std::string();
    size_t colon = url.find(':', 8);
    return url.substr(8, colon == std::string::npos ? std::string::npos : colon - 8);
}

std::string M2Connection::getServerPort()
{
    const std::string url = getServerUrl();
    if (url.size() <= 8)
        return std::string();
    size_t colon = url.find(':', 8);
    return colon == std::string::npos ? std::string() : url.substr(colon + 1);
}

std::string M2Connection::getHttpsPort()
{
    // With the proxy on, a URL without a port gives an empty string.
    return httpsProxyEnabled() ? getServerPort() : std::string("443");
}

const char* M2Connection::errnoName(int code)
{
    // Only the codes the connect path reports are named; the rest give "unknown error".
    switch (code) {
    case EPERM:
        return "EPERM";
    case EINTR:
        return "EINTR";
    case EBADF:
        return "EBADF";
    case EAGAIN:
        return "EAGAIN";
    case ENOMEM:
        return "ENOMEM";
    case EACCES:
        return "EACCES";
    case EFAULT:
        return "EFAULT";
    case EINVAL:
        return "EINVAL";
    case EAFNOSUPPORT:
        return "EAFNOSUPPORT";
    case EADDRINUSE:
        return "EADDRINUSE";
    case EADDRNOTAVAIL:
        return "EADDRNOTAVAIL";
    case ENETUNREACH:
        return "ENETUNREACH";
    case EISCONN:
        return "EISCONN";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EALREADY:
        return "EALREADY";
    case EINPROGRESS:
        return "EINPROGRESS";
    default:
        return "unknown error";
    }
}

const char* M2Connection::sslErrorName(int code)
{
    // Indexed by the SSL_ERROR_* values 0 to 8; any other code gives "unknown error code".
    static const char* const names[] = {"SSL_ERROR_NONE",
                                        "SSL_ERROR_SSL",
                                        "SSL_ERROR_WANT_READ",
                                        "SSL_ERROR_WANT_WRITE",
                                        "SSL_ERROR_WANT_X509_LOOKUP",
                                        "SSL_ERROR_SYSCALL",
                                        "SSL_ERROR_ZERO_RETURN",
                                        "SSL_ERROR_WANT_CONNECT",
                                        "SSL_ERROR_WANT_ACCEPT"};
    if (code < 0 || code >= static_cast<int>(std::size(names)))
        return "unknown error code";
    return names[code];
}
