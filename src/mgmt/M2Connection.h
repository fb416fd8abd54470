#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Condition.h"
#include "common/JsonNode.h"
#include "mgmt/M2Message.h"
#include "mgmt/M2MessageReader.h"
#include "mgmt/M2StatusHandler.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

class MapServerInfo;

// The underlay interface to bind the connection to for one address family.
struct UnderlayChoice {
    IpPrefix address;
    std::string iface;
};

// The TLS connection to the management server: its states, its session, its
// queues, and the transport the connection thread runs on (time-outs, the TLS
// context from the device identity, the TCP connect, the handshake, reads and
// writes, and the one-second readiness waits every blocking step is made of).
// Abstract: the client supplies what happens on a session and on messages.
class M2Connection {
public:
    using Config = std::map<std::string, std::string>;

    M2Connection();
    M2Connection(const M2Connection&) = delete;
    M2Connection& operator=(const M2Connection&) = delete;

    // Reads "m2_connect_timeout", "m2_message_timeout" and "m2_poll_timeout";
    // absent or 0 gives 30, 60 and 30.
    virtual void configure(const Config& config);
    virtual void getServerList(std::vector<MapServerInfo>& list);
    virtual void connected(const M2Message& reply, const bool* managed) = 0;
    virtual void disconnected() = 0;
    virtual void seedRandom();
    // Every received message that is not a status reply; the callee owns it.
    virtual void handlePollResponse(std::unique_ptr<M2Message> message) = 0;
    virtual void handleSubscriptionStatus(const M2Message* reply, const M2Message* request) = 0;
    virtual bool skipConnectDelay() = 0;
    virtual ~M2Connection();
    virtual void onNewSession(const M2Message* reply, const M2Message* request);
    virtual void reconfigure(const Config& config);
    // Whether HTTPS requests go through the server's proxy on the URL's port;
    // the client reads it from its channel cache.
    virtual bool httpsProxyEnabled() { return false; }

    // The TLS client context from the device identity, or none.
    SSL_CTX* initSSL();
    // A connected socket (above 0), 0 when none was made, -1 when the host
    // does not resolve.
    int createSocketConnection(const std::string& host, int port);
    void doSSLHandshake();
    // Reads and hands on all there is; false when the connection is over.
    // `want`: 1 when TLS waits to read, 2 when it waits to write.
    bool sslRead(int& want);
    bool sslWrite(const char* data, size_t length, size_t& written, int& want);
    // flags: 1 readable, 2 writable; up to `seconds` one-second waits.
    // 0 error, 1 readable, 2 writable, 3 both, 4 time-out or stop.
    int pollSocketIO(int fd, int flags, int seconds);

    void setSslState(int value);
    int getSslState();
    // Host and port of the current server URL, read from a copy taken under
    // the mutex (the connection thread replaces it on every reconnection).
    std::string getServerHost();
    std::string getServerPort();
    // The port of HTTPS requests to the server: the URL's port when the
    // server asks for them to go through its proxy, else "443".
    std::string getHttpsPort();

    static const char* errnoName(int code);
    static const char* sslErrorName(int code);

    // Life of the connection thread "m2conn".
    void connect();
    // True when the thread had already returned the state to idle.
    bool disconnect(bool endSession);
    void reConnect(bool endSession, bool resetDelayMarker);
    bool renewSession();
    bool sendEndSession();
    // Each item: "adddrfam", "ip", "iface", "priority".
    void selectUnderlay(const std::vector<const JsonHash*>& list);
    void externalizeMapState(bool connected, int32_t offset, const std::string& renewalId);

    bool isConnected();
    bool hasSession();
    void getConnectionInfo(IpAddr& address, std::string& interfaceName);
    IpAddr getServerAddress();
    std::string getServerUrl();
    std::string getSessionId();
    std::string getInstanceId();
    void setInstanceId(const std::string& id);
    bool isShutdown();
    bool isReconnectRequested();
    void setReconnectRequested(bool value);
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

    // Requests. Each is true when the request was queued for sending; the
    // message and any handler belong to the connection in every case.
    bool sendM2(M2Message* message, bool withStatusHandler, int timeout, bool resend);
    bool sendM2(M2Message* message, M2StatusHandler* handler, bool resend);
    // Waits for the reply, at most its time-out and a margin; true only for
    // a "success" reply. Never from the connection thread.
    bool sendBlockingM2(M2Message* message, int timeout);
    bool get(const std::string& channel, const std::string& key, M2StatusHandler::Callback callback);
    bool publish(const std::string& channel, JsonNode* data, bool resend, bool wantStatus);
    bool publishWithStatusHandler(const std::string& channel, JsonNode* data, M2StatusHandler* handler, bool resend);
    bool subscribe(const std::string& channel, const std::string& marker);
    bool clearMarker(const std::string& channel, const std::string& marker);
    void checkExpiredStatusHandlers();
    void flushResendList();

    // Session start and the server checks.
    bool verifyOstrelIdentity(const std::string& sharedKey);
    bool verifyOstrelVersion();
    bool hasServerCapability(const std::string& path);
    const std::string& getServerVersion() const { return serverVersion; }

    // The message with its body for a log record: "shared_key", "csr" and
    // certificate texts anywhere in the body read "<redacted>".
    static std::string redactedText(const M2Message& message);

    // Kept requests beyond this drop the oldest.
    static constexpr size_t kMaxResendList = 256;
    // The time-out of the answer to "end_session" (it expires within a
    // second after): a server that ignores it must not hold a stopping
    // daemon for a whole message time-out.
    static constexpr int kEndSessionSeconds = 1;
    // How much longer than its handler's time-out a blocking sender waits.
    static constexpr int kBlockingMarginSeconds = 5;

protected:
    static void* threadEntry(void* self);
    void threadHandler();
    void work();
    void poll();
    void closeConnection();
    std::unique_ptr<M2StatusHandler> takeStatusHandler(const std::string& messageId);
    void discardPending();
    // "new_session" with the device's identifier, answered to onNewSession.
    bool sendNewSession();
    // The interface the socket is bound to; the caller holds `mutex`.
    void getBoundInterface(std::string& name);
    // Why a handshake failed: the verification result and the name checked,
    // or the library's reason; WARNING when it differs from the last one.
    void logHandshakeRefusal(const std::string& checkedName);
    // Writes "ostrel_identity" (0600); false when it could not be written.
    static bool writeOstrelIdentity(const std::map<std::string, std::string>& identity);

    // Bytes of one read: to the reader, and each message on. False when the
    // reader refused an overlong line.
    virtual bool handlePollData(char* data, size_t length);
    void closeSocket();

    int32_t connState = 0;
    std::string sessionId;
    std::string instanceId;
    std::unique_ptr<JsonHash> serverCapabilities;
    std::string serverUrl;
    std::map<int32_t, std::array<UnderlayChoice, 2>> underlays;
    int16_t reconnectDelayBase = 5;
    int16_t reconnectDelayRange = 10;
    int16_t firstDelayBase = 0;
    int16_t firstDelayRange = 30;
    int16_t messageTimeout = 60;
    int16_t connectTimeout = 30;
    int16_t pollTimeout = 30;
    std::map<std::string, std::string> serverIdentity;
    int32_t sslState = 0;
    M2MessageReader reader;
    bool busy = false;
    bool shutdown = false;
    bool reconnectRequested = false;
    SSL_CTX* sslContext = nullptr;
    SSL* ssl = nullptr;
    // -1: none (descriptor 0 is a valid descriptor).
    int socketFd = -1;
    IpAddr localAddress;
    std::string boundInterface;
    IpAddr serverAddress;
    std::list<std::unique_ptr<M2StatusHandler>> statusHandlers;
    std::deque<std::unique_ptr<M2Message>> sendQueue;
    std::deque<std::pair<std::unique_ptr<M2Message>, std::unique_ptr<M2StatusHandler>>> resendList;
    std::mutex mutex;
    std::condition_variable busyCond;
    // Wakes a step of the retry pause when `shutdown` is set, so a stop never
    // waits out the rest of that second.
    Condition pauseWake;
    pthread_t thread = 0;
    // The first "connected" write since the last "not connected" one.
    static inline std::atomic<int64_t> connectedAt {0};
    friend class M2Lock;
    std::string serverVersion;
    // The server's certificate must name the URL's host or address; the
    // "nodrik.conf" key "m2_verify_server_name=false" turns that off.
    bool verifyServerName = true;
    // Why the last handshake failed ("reason|name"), so that a server that
    // keeps failing the same way is explained once, not on every retry.
    // Connection thread only.
    std::string lastHandshakeRefusal;
};

// Holds `busy` of a connected connection for its scope.
class M2Lock {
public:
    explicit M2Lock(M2Connection& connection);
    ~M2Lock();
    M2Lock(const M2Lock&) = delete;
    M2Lock& operator=(const M2Lock&) = delete;

private:
    bool held = false;
    M2Connection& connection;
};
