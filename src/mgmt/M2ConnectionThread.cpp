// The connection thread "m2conn": connecting, the session start, the poll
// loop, retries, and the state the rest of the daemon reads.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "chanmodel/M2Utils.h"
#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/KeyValueFile.h"
#include "common/StatusVars.h"
#include "common/StringUtils.h"
#include "common/ThreadUtils.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2Connection.h"

// Runs the connection thread and keeps the state the rest of the daemon reads. connect starts the
// thread from state 0, and threadHandler sets up heartbeats and runs work. On each pass, work
// fetches the server list, tries servers until one completes the socket and SSL steps, marks state
// 2 and queues new_session. It then runs poll until shutdown, a reconnect request or a lost link,
// closes, reports the disconnect and waits a random delay. disconnect sets shutdown, wakes that
// delay and joins the thread; shared fields live under mutex, and M2Lock adds a busy flag on top
// of it.
QVR_FILE_LOGGER("map2")

namespace {

void beat()
{
    if (HbClient::hbc)
        HbClient::hbc->beat();
}

void logShutdown()
{
    QVR_LOG_DEBUG(logger(), "M2Connection::work isShutdown");
}

// Reads the local end (peer false) or remote end of a socket; on failure it returns an unset
// address, which callers test with isSet.
IpAddr socketAddress(int fd, bool peer)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    sockaddr* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0)
        return IpAddr();
    return IpAddr::fromSockAddr(raw);
}

} // namespace

void M2Connection::connect()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Only an idle connection starts a thread; state 1 marks it as started, so a second call
    // returns here.
    if (connState != 0) {
        QVR_LOG_TRACE(logger(), "M2Connection::connect(): already connected");
        return;
    }
    shutdown = false;
    reconnectRequested = false;
    connState = 1;
    serverUrl.clear();
    // Runs with the mutex held; the not-connected write does not lock it again.
    externalizeMapState(false, 0, "");
    QVR_LOG_TRACE(logger(), "calling pthread_create()");
    if (pthread_create(&thread, nullptr, &M2Connection::threadEntry, this) != 0) {
        QVR_LOG_ERROR(logger(), "Error starting connection thread");
        // The handle is cleared so disconnect does not join a thread that never started.
        thread = 0;
        return;
    }
    QVR_LOG_TRACE(logger(), "Started M2 connection thread");
}

void* M2Connection::threadEntry(void* self)
{
    static_cast<M2Connection*>(self)->threadHandler();
    return nullptr;
}

void M2Connection::threadHandler()
{
    setThreadName("m2conn");
    bool registered = false;
    // The config value must be exactly "true" to turn heartbeats off for this thread.
    if (getKeyValue(DeviceUtils::getAppConfPath(), "m2_disable_connection_heartbeat") == "true") {
        QVR_LOG_WARNING(logger(),
                        "M2 Connection thread heartbeats disabled by config (m2_disable_connection_heartbeat)");
    } else if (HbClient::isEnabled()) {
        if (HbClient::hbc == nullptr)
            HbClient::hbc = new HbClient();
        HbClient::hbc->setup("m2conn", 10);
        HbClient::hbc->registerClient();
        registered = true;
    }
    work();
    if (registered && HbClient::isEnabled() && HbClient::hbc)
        HbClient::hbc->unregisterClient();
    // The static client is deleted and cleared whether or not this thread registered, so later
    // checks of HbClient::hbc see null and skip beating.
    delete HbClient::hbc;
    HbClient::hbc = nullptr;
    QVR_LOG_TRACE(logger(), "M2 Connection threadHandler() is exiting");
}

void M2Connection::work()
{
    // Random start delay: with firstDelayBase 5 and firstDelayRange 10 it lies between 5 and 14
    // seconds; a range below 1 leaves just the base.
    int firstDelay = firstDelayBase + (firstDelayRange >= 1 ? std::rand() % firstDelayRange : 0);
    if (firstDelay >= 1 && !skipConnectDelay()) {
        QVR_LOG_DEBUG(logger(), "waiting before attempting to connect to MAP").addLong("sleep_seconds", firstDelay);
        Clock::sleepMicros(int64_t(firstDelay) * 1000000);
    }

    // A connected pass not yet reported as ended: `disconnected` runs once
    // for it, wherever the pass ends.
    bool passConnected = false;
    while (true) {
        if (isShutdown()) {
            logShutdown();
            break;
        }
        std::vector<MapServerInfo> servers;
        // The server list is fetched again on each pass, so a later pass can reach different
        // servers.
        getServerList(servers);
        if (servers.empty())
            QVR_LOG_WARNING(logger(),
                            "could not find any MAP servers using DNS lookup and no saved configurations available");
        // SSL setup is retried on each pass until it succeeds; without it no server is tried.
        if (sslContext == nullptr)
            sslContext = initSSL();

        bool stop = false;
        for (MapServerInfo& server : servers) {
            // Servers are tried in order, and the first connection that completes ends the search.
            if (sslContext == nullptr || passConnected)
                break;
            beat();
            if (isShutdown()) {
                stop = true;
                break;
            }
            const std::string url = server.getUrl();
            const std::string host = server.getHost();
            const int port = server.getPort();
            QVR_LOG_DEBUG(logger(), "M2Connection trying to connect").addLocation("host", host, port);
            int fd = createSocketConnection(host, port);
            // A descriptor of 0 or below is stored as -1.
            socketFd = fd > 0 ? fd : -1;
            // After the socket step the SSL state must be 1; anything else closes the socket and
            // moves to the next server.
            if (getSslState() != 1) {
                QVR_LOG_DEBUG(logger(), "M2Connection connect failed")
                    .addParam("host", host)
                    .addLong("fd", fd)
                    .addLong("ssl_state", getSslState());
                closeSocket();
                continue;
            }
            if (isShutdown()) {
                closeConnection();
                stop = true;
                break;
            }
            {
                // The handshake checks the certificate against the URL's host.
                std::lock_guard<std::mutex> guard(mutex);
                serverUrl = url;
            }
            doSSLHandshake();
            if (getSslState() != 2) {
                QVR_LOG_WARNING(logger(), "SSL handshake failed").addParam("host", host);
                closeConnection();
                continue;
            }

            const IpAddr local = socketAddress(socketFd, false);
            {
                std::lock_guard<std::mutex> guard(mutex);
                // State 2 is what canQueue, isConnected and the getters test, so requests can be
                // queued from here on.
                connState = 2;
                serverUrl = url;
                if (local.isSet()) {
                    localAddress = local;
                    // getBoundInterface reads connState without locking, so it runs here, under
                    // the mutex and after the state is set.
                    getBoundInterface(boundInterface);
                }
                serverAddress = socketAddress(socketFd, true);
            }
            passConnected = true;
            // Whatever the last connection left unread belongs to it.
            reader.reset();
            // Handlers of the last connection are told of the disconnect; parked requests stay for
            // flushResendList.
            discardPending();
            M2Utils::saveConfig(DeviceUtils::getConfigPath("mapconfig.cached"), url);
            const std::string marker = FileUtils::tmpPath("mapconnect");
            if (FileUtils::isRegularFile(marker))
                FileUtils::removeFile(marker);

            // new_session is only queued here; poll writes it, and its reply then starts the
            // session.
            if (!sendNewSession())
                QVR_LOG_ERROR(logger(), "error sending new_session");
            if (isShutdown()) {
                closeConnection();
                stop = true;
                break;
            }
        }
        if (stop) {
            logShutdown();
            break;
        }

        if (passConnected)
            poll();
        closeConnection();
        // disconnected runs once per connected pass; clearing passConnected first keeps the end of
        // the function from running it again.
        if (passConnected) {
            externalizeMapState(false, 0, "");
            passConnected = false;
            disconnected();
        }
        if (isShutdown()) {
            logShutdown();
            break;
        }
        // Same formula as the start delay; each second is one turn of the loop below.
        int delay = reconnectDelayBase + (reconnectDelayRange >= 1 ? std::rand() % reconnectDelayRange : 0);
        for (int i = 0; i < delay && !stop; ++i) {
            beat();
            stop = isShutdown();
            if (!stop)
                pauseWake.waitUntil([this] { return isShutdown(); }, 1000000);
        }
        if (stop) {
            logShutdown();
            break;
        }
    }

    // Reached when a shutdown broke out after a connection was made but before poll ran.
    if (passConnected)
        disconnected();
    externalizeMapState(false, 0, "");
    std::lock_guard<std::mutex> guard(mutex);
    // State 0 lets connect start a new thread.
    connState = 0;
}

void M2Connection::poll()
{
    // flags is the set of directions handed to pollSocketIO; reads and unfinished writes add what
    // they still need.
    int flags = 1;
    bool writePending = false;
    std::string output;
    size_t written = 0;
    while (true) {
        beat();
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Checked each turn under the mutex; every failure below only sets reconnectRequested,
            // and the loop ends here on the next turn.
            if (shutdown || reconnectRequested || sslState != 2)
                break;
        }
        // New messages are taken only once the previous batch is fully written, so a partial write
        // never lets later requests overtake earlier ones.
        if (!writePending) {
            output.clear();
            {
                std::lock_guard<std::mutex> guard(mutex);
                // The whole queue is joined into one buffer, one line per message, and emptied
                // under the lock.
                for (const std::unique_ptr<M2Message>& message : sendQueue)
                    output += message->toLine();
                sendQueue.clear();
            }
            if (!output.empty()) {
                written = 0;
                int want = 0;
                if (!sslWrite(output.data(), output.size(), written, want)) {
                    QVR_LOG_DEBUG(logger(), "sslWrite returned error");
                    setReconnectRequested(true);
                    break;
                }
                // The rest stays in output with written as the offset; want says what the SSL
                // layer needs before the write can go on.
                if (written < output.size()) {
                    writePending = true;
                    flags |= want;
                }
            }
        }

        // Result 0 is treated as an error and 4 skips the read and pending write for this turn;
        // every other result reads.
        int ready = pollSocketIO(socketFd, flags, 1);
        if (ready == 0) {
            QVR_LOG_ERROR(logger(), "re-connecting because of select() error");
            setReconnectRequested(true);
        } else if (ready != 4) {
            int want = 1;
            if (!sslRead(want)) {
                QVR_LOG_DEBUG(logger(), "sslRead returned error");
                setReconnectRequested(true);
            } else {
                // The read's need replaces flags, and a pending write adds its own below.
                flags = want;
                if (writePending) {
                    int writeWant = 0;
                    if (!sslWrite(output.data(), output.size(), written, writeWant)) {
                        QVR_LOG_DEBUG(logger(), "sslWrite returned error");
                        setReconnectRequested(true);
                    } else if (written < output.size()) {
                        flags |= writeWant;
                    } else {
                        writePending = false;
                    }
                }
            }
        }
        // Every turn, busy or quiet: a server that keeps talking must not
        // keep an unanswered request alive.
        checkExpiredStatusHandlers();
    }
    QVR_LOG_TRACE(logger(), "[poll] exiting");
}

void M2Connection::closeConnection()
{
    // The socket goes first; then state 1 and an empty session make canQueue refuse everything
    // until the next session starts.
    closeSocket();
    std::lock_guard<std::mutex> guard(mutex);
    connState = 1;
    sessionId.clear();
}

bool M2Connection::disconnect(bool endSession)
{
    // Ending the session blocks until the connection thread answers or kEndSessionSeconds plus the
    // margin pass, and this method later joins that thread, so it must not run on the m2conn
    // thread.
    if (endSession && isConnected()) {
        QVR_LOG_TRACE(logger(), "M2Connection::disconnect ending session");
        beat();
        sendEndSession();
    } else {
        QVR_LOG_DEBUG(logger(), "M2Connection::disconnect, discarding session");
    }
    pthread_t running;
    {
        std::lock_guard<std::mutex> guard(mutex);
        shutdown = true;
        reconnectRequested = false;
        running = thread;
    }
    // Taking the pause's lock after setting the flag: a step that has not
    // tested the flag yet sees it, one that waits is woken.
    pauseWake.lock();
    pauseWake.notifyAll();
    pauseWake.unlock();
    externalizeMapState(false, 0, "");
    // The handle is cleared after the join so a later disconnect does not join the same thread
    // twice.
    if (running != 0) {
        QVR_LOG_TRACE(logger(), "M2Connection::disconnect joining connection thread (join)");
        pthread_join(running, nullptr);
        // Joined: the handle is spent whatever the state says.
        std::lock_guard<std::mutex> guard(mutex);
        thread = 0;
    }
    std::lock_guard<std::mutex> guard(mutex);
    bool idle = true;
    // Returns false only when the state was still 1 or 2 here, and resets it; after a normal join,
    // work has already set 0 and the result is true.
    if (connState == 1 || connState == 2) {
        connState = 0;
        serverUrl.clear();
        idle = false;
    }
    QVR_LOG_INFO(logger(), "M2Connection::disconnect complete");
    return idle;
}

void M2Connection::reConnect(bool endSession, bool resetDelayMarker)
{
    QVR_LOG_INFO(logger(), "re-connecting to MAP...");
    if (resetDelayMarker)
        FileUtils::removeFile(DeviceUtils::getStatePath("skip_map_delay"));
    bool live;
    {
        std::lock_guard<std::mutex> guard(mutex);
        live = connState == 2 && !shutdown;
    }
    // Only a live connection not already shutting down is torn down; in state 1 connect returns at
    // once and the running thread keeps retrying on its own.
    if (live)
        disconnect(endSession);
    connect();
}

bool M2Connection::renewSession()
{
    // The renewal reply goes to M2SessionRenewalStatusHandler, which checks time drift and
    // rewrites the state file; a refused renewal is not kept.
    auto* message = new M2Message(M2Message::RENEW_SESSION, getSessionId(), new JsonHash());
    int seconds;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seconds = messageTimeout;
    }
    return sendM2(message, new M2SessionRenewalStatusHandler(this, message->getId(), seconds), false);
}

bool M2Connection::sendEndSession()
{
    return sendBlockingM2(new M2Message(M2Message::END_SESSION, getSessionId(), new JsonHash()), kEndSessionSeconds);
}

void M2Connection::externalizeMapState(bool connected, int32_t offset, const std::string& renewalId)
{
    std::string text;
    if (connected) {
        // connectedAt is whole seconds of wall time, set on the first connected write; later
        // writes add offset, so a renewal passing 0 keeps the original time.
        if (connectedAt == 0)
            connectedAt = Clock::wallMicros() / 1000000;
        else
            connectedAt += offset;
        // Only "not connected" writes come with the mutex held (connect). The
        // URL may come from the server: it stays on its own line.
        std::string url = withoutLineBreaks(getServerUrl());
        text = "map.connected=true\nmap.connected_at=" + std::to_string(connectedAt) + "\nmap.url=" + url +
               "\nmap.last_renewal_id=" + renewalId + "\n";
        size_t colon = url.size() > 6 ? url.find(':', 6) : std::string::npos;
        if (colon != std::string::npos && colon >= 8)
            text += "map.host=" + url.substr(8, colon - 8) + "\n";
    } else {
        connectedAt = 0;
        text = "map.connected=false\n";
    }
    // Without a state directory nothing is written, but the global flag below is still set.
    if (FileUtils::isDirectory(DeviceUtils::getStatePath(""))) {
        // The temporary file lies beside map.state and goes when the rename fails.
        FileResult result = FileUtils::writeFileAtomic(DeviceUtils::getStatePath("map.state"), text, 0644, false,
                                                       FileUtils::AtomicRefuseLink);
        // Only an open failure skips the global flag; other write results are ignored.
        if (result.code == FileStatus::OpenFailed) {
            QVR_LOG_ERROR(logger(), "Can't create temp file for map status!");
            return;
        }
    }
    globalstate_set_bool("ostrel.up", connected ? 1 : 0);
}

void M2Connection::selectUnderlay(const std::vector<const JsonHash*>& list)
{
    // Any path that does not find the current local address in the new list ends in a reconnect,
    // including when not connected.
    bool reconnect = true;
    {
        std::lock_guard<std::mutex> guard(mutex);
        underlays.clear();
        for (const JsonHash* item : list) {
            if (item == nullptr)
                continue;
            IpPrefix address = IpPrefix::fromString(item->getString("ip"));
            if (!address.isSet())
                continue;
            int64_t priority = -1;
            // A missing or out-of-range priority becomes -1.
            if (!item->getIntegerIn("priority", INT32_MIN, INT32_MAX, priority))
                priority = -1;
            // Slot 1 holds entries whose "adddrfam" is "ipv6", and slot 0 holds all others; a
            // later entry with the same priority and slot replaces an earlier one.
            const int index = item->getString("adddrfam") == "ipv6" ? 1 : 0;
            underlays[static_cast<int32_t>(priority)][index] = UnderlayChoice {address, item->getString("iface")};
        }
        if (connState == 2) {
            // Only the slot matching the local address family is compared.
            const int index = localAddress.family() == AF_INET6 ? 1 : 0;
            for (const auto& [priority, pair] : underlays) {
                const UnderlayChoice& choice = pair[index];
                if (!choice.address.isSet() || !(choice.address.address() == localAddress))
                    continue;
                reconnect = false;
                // A matching entry that names a different interface re-binds the socket instead of
                // reconnecting; a failed re-bind falls back to reconnecting.
                if (!choice.iface.empty() && choice.iface != boundInterface) {
                    QVR_LOG_DEBUG(logger(), "re-binding socket").addParam("interface", choice.iface);
                    // The name is cut to IFNAMSIZ - 1 bytes to fit the kernel's interface name
                    // size.
                    std::string name = choice.iface.substr(0, IFNAMSIZ - 1);
                    if (setsockopt(socketFd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                                   static_cast<socklen_t>(name.size())) != 0) {
                        QVR_LOG_DEBUG(logger(), "failed to re-bind socket").addParam("interface", choice.iface);
                        reconnect = true;
                    } else {
                        boundInterface = choice.iface;
                    }
                }
                break;
            }
        }
    }
    // reConnect runs after the mutex is released because it locks the mutex itself.
    if (reconnect)
        reConnect(false, false);
}

void M2Connection::getBoundInterface(std::string& name)
{
    // Called with the mutex held; name stays empty when not connected or on error.
    name.clear();
    if (connState != 2)
        return;
    char buffer[IFNAMSIZ] = {};
    socklen_t length = sizeof buffer;
    if (getsockopt(socketFd, SOL_SOCKET, SO_BINDTODEVICE, buffer, &length) != 0) {
        QVR_LOG_ERROR(logger(), "M2Connection::getBoundInterface() getsockopt returned error").addErrno();
        return;
    }
    // strnlen keeps the read inside the buffer even if the name fills it without a terminator.
    name.assign(buffer, strnlen(buffer, sizeof buffer));
}

bool M2Connection::isConnected()
{
    std::lock_guard<std::mutex> guard(mutex);
    return connState == 2;
}

bool M2Connection::hasSession()
{
    std::lock_guard<std::mutex> guard(mutex);
    return connState == 2 && !sessionId.empty();
}

void M2Connection::getConnectionInfo(IpAddr& address, std::string& interfaceName)
{
    std::lock_guard<std::mutex> guard(mutex);
    address = connState == 2 ? localAddress : IpAddr();
    interfaceName = connState == 2 ? boundInterface : std::string();
}

IpAddr M2Connection::getServerAddress()
{
    std::lock_guard<std::mutex> guard(mutex);
    return connState == 2 ? serverAddress : IpAddr();
}

std::string M2Connection::getServerUrl()
{
    std::lock_guard<std::mutex> guard(mutex);
    return serverUrl;
}

std::string M2Connection::getSessionId()
{
    std::lock_guard<std::mutex> guard(mutex);
    return sessionId;
}

std::string M2Connection::getInstanceId()
{
    std::lock_guard<std::mutex> guard(mutex);
    return instanceId;
}

void M2Connection::setInstanceId(const std::string& id)
{
    std::lock_guard<std::mutex> guard(mutex);
    instanceId = id;
}

bool M2Connection::isShutdown()
{
    std::lock_guard<std::mutex> guard(mutex);
    return shutdown;
}

bool M2Connection::isReconnectRequested()
{
    std::lock_guard<std::mutex> guard(mutex);
    return reconnectRequested;
}

void M2Connection::setReconnectRequested(bool value)
{
    std::lock_guard<std::mutex> guard(mutex);
    reconnectRequested = value;
}

M2Lock::M2Lock(M2Connection& connection) : connection(connection)
{
    std::unique_lock<std::mutex> lock(connection.mutex);
    // Outside state 2 the lock takes nothing and returns at once.
    if (connection.connState != 2)
        return;
    held = true;
    // Waits for another M2Lock to finish, waking at least every 3 seconds to send a heartbeat.
    while (connection.busy) {
        connection.busyCond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        beat();
    }
    connection.busy = true;
}

M2Lock::~M2Lock()
{
    // Clears busy and wakes every waiting M2Lock.
    std::lock_guard<std::mutex> guard(connection.mutex);
    connection.busy = false;
    connection.busyCond.notify_all();
}
