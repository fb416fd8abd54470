/*
 * Queues HIT texts for closing under a mutex of its own and drains the whole queue in one swap,
 * then parses each text and passes the HIT to the engine's close_peer callback. The free function
 * at the end forwards its context to executeIfNeeded.
 */
#include "hipcfg/HipConfigCommand.h"

#include <list>
#include <mutex>

#include "common/BasicLog.h"
#include "hip/hip_cfg.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("idcore")

namespace {

// Independent of hipCfgLock: the configuration schedules while holding it.
std::mutex closeListMutex;
std::list<std::string> closeList;

} // namespace

void HipConfigCommand::schedule(const std::string& hitText)
{
    {
        std::lock_guard<std::mutex> hold(closeListMutex);
        closeList.push_back(hitText);
    }
    QVR_LOG_TRACE(logger(), "Tunnel is scheduled for closing").addParam("HIT", hitText);
}

void HipConfigCommand::executeIfNeeded(void* context)
{
    std::list<std::string> due;
    {
        std::lock_guard<std::mutex> hold(closeListMutex);
        if (closeList.empty())
            return;
        // Taking the whole list at once lets schedule() keep appending while the callbacks run.
        due.swap(closeList);
    }
    const hipcfg_callbacks* callbacks = hipcfg_engineCallbacks();
    for (const std::string& text : due) {
        hip_hit hit {};
        // An unparsable text is logged and skipped; the remaining HITs are still closed.
        if (text_to_hit(&hit, text.c_str()) < 0) {
            QVR_LOG_ERROR(logger(), "Cannot parse HIT of tunnel scheduled for closing").addParam("HIT", text);
            continue;
        }
        // Without callbacks or close_peer, the drained HITs are dropped without a record.
        if (callbacks != nullptr && callbacks->close_peer != nullptr)
            callbacks->close_peer(context, hit);
    }
}

void hipConfigCommandExecuteIfNeeded(void* context)
{
    HipConfigCommand::executeIfNeeded(context);
}
