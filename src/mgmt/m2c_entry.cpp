#include "mgmt/m2c_entry.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "channels/M2Cache.h"
#include "common/BasicLog.h"
#include "common/ExitReason.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/LogSetup.h"
#include "device/DeviceUtils.h"
#include "features/HipService.h"
#include "features/JobQueue.h"
#include "mgmt/M2FifoReader.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

QVR_FILE_LOGGER("map2")

namespace {

// The flags are set from other threads; the lock also lets a stop wake the
// thread from any of its pauses, so the daemon's shutdown stays short.
std::mutex flagLock;
std::condition_variable flagChanged;
bool appThreadStop = false;
bool appThreadReconnect = false;

// Sleeps up to `seconds`; true when a stop was asked for meanwhile.
bool pauseUnlessStopped(int seconds)
{
    std::unique_lock<std::mutex> guard(flagLock);
    return flagChanged.wait_for(guard, std::chrono::seconds(seconds), [] { return appThreadStop; });
}

// A stop is taken when the thread ends, so the thread can run again.
void* endThread()
{
    std::lock_guard<std::mutex> guard(flagLock);
    appThreadStop = false;
    return nullptr;
}

bool takeReconnectRequest()
{
    std::lock_guard<std::mutex> guard(flagLock);
    const bool requested = appThreadReconnect;
    appThreadReconnect = false;
    return requested;
}

// The leading decimal number of "map_renew_interval", 120 when the key is
// missing; 0 or below means no renewal.
int readRenewInterval()
{
    KeyValueMap config;
    readKeyValueFile(DeviceUtils::getAppConfPath(), config);
    const auto found = config.find("map_renew_interval");
    if (found == config.end())
        return 120;
    return static_cast<int>(std::strtol(found->second.c_str(), nullptr, 10));
}

void makePeerCertDir()
{
    const std::string dir = DeviceUtils::getConfigPath("peer_certs");
    if (FileUtils::isDirectory(dir))
        return;
    if (!FileUtils::makeDir(dir, 0750).isOk()) {
        QVR_LOG_ERROR(logger(), "Could not create dir").addParam("dir", dir);
        terminate_process(&EXIT_STARTUP_FAILURE);
    }
}

// One error report: a full stop of the connection, a pause, a new connection.
// A connection that did not stop cleanly is started again all the same, so
// the daemon never stays offline.
void reconnect(M2Client& client)
{
    QVR_LOG_WARNING(logger(), "MapClient error flag is set - will disconnect and try to reconnect");
    if (!client.disconnect(false))
        QVR_LOG_ERROR(logger(), "disconnect failed - will connect again");
    if (pauseUnlessStopped(10))
        return;
    client.connect();
}

void superviseConnection(M2Client& client)
{
    const int interval = client.getRenewInterval();
    int32_t counter = interval > 0 ? rand() % interval : 0;
    while (!pauseUnlessStopped(1)) {
        HipConfigFifoWriter::getInstance()->flush();
        client.getCache().doDelayed();
        bool error = client.isReconnectRequested();
        if (!error && interval > 0) {
            ++counter;
            if (counter >= interval && client.hasSession()) {
                error = !client.renewSession();
                counter = 0;
                logHeartbeatHook();
            }
        }
        if (takeReconnectRequest())
            error = true;
        if (error)
            reconnect(client);
    }
}

} // namespace

void m2c_init_features()
{
    HipService::init();
}

void* m2c_app_thread(void*)
{
    initLogging("m2c");
    QVR_LOG_INFO(logger(), "m2c thread is running...");
    // A stop that came before this thread ran is kept: the daemon joins it
    // without waiting for the thread to have started.
    {
        std::lock_guard<std::mutex> guard(flagLock);
        appThreadReconnect = false;
    }
    while (DeviceUtils::getBHI_UID().empty()) {
        QVR_LOG_DEBUG(logger(), "m2c: Waiting for BH identity");
        if (pauseUnlessStopped(3))
            return endThread();
    }
    QVR_LOG_DEBUG(logger(), "BHI Identifier").addParam("id", DeviceUtils::getBHI_UID());

    M2Client& client = M2Client::getInstance();
    client.setRenewInterval(readRenewInterval());

    HipService::init();
    M2MsgHandler& dispatcher = M2MsgHandler::getInstance();
    dispatcher.start();
    JobQueue& jobs = JobQueue::getInstance();
    jobs.start();
    JobQueue& supportJobs = JobQueue::getSupportInstance();
    supportJobs.start();
    M2FifoReader::startIfRequested();
    HipConfigFifoWriter::getInstance()->sendHello("nkm2");

    client.seedRandom();
    client.getCache().initializeOverlayConfig();
    client.disconnected();
    client.connect();
    makePeerCertDir();

    superviseConnection(client);

    client.disconnect(true);
    M2FifoReader::stopIfStarted();
    dispatcher.stop();
    // Each stop cancels the job in hand (a script, a transfer) and waits for it.
    supportJobs.stop();
    jobs.stop();
    QVR_LOG_INFO(logger(), "MapClient thread terminating");
    return endThread();
}

HipInstallable* m2c_get_installable()
{
    return HipService::installable();
}

M2MsgHandler* m2c_get_msg_handler()
{
    return &M2MsgHandler::getInstance();
}

M2Client* m2c_get_client()
{
    return &M2Client::getInstance();
}

void m2c_app_thread_stop()
{
    std::lock_guard<std::mutex> guard(flagLock);
    appThreadStop = true;
    flagChanged.notify_all();
}

void m2c_app_thread_reconnect()
{
    std::lock_guard<std::mutex> guard(flagLock);
    appThreadReconnect = true;
}
