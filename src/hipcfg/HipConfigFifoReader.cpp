/*
 * Keeps at most one process-wide pipe reader behind runningLock, made by startIfRequested and
 * destroyed by stopRunning. Each line read becomes a JsonMessage posted to the configuration
 * handler, except "hello", which only reaches onHello.
 */
#include "hipcfg/HipConfigFifoReader.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/BasicLog.h"
#include "common/JsonMessage.h"
#include "device/DeviceUtils.h"
#include "hipcfg/ConfigMsgHandler.h"

QVR_FILE_LOGGER("plugin")

namespace {

std::mutex runningLock;
std::unique_ptr<HipConfigFifoReader>& runningReader()
{
    // The holder itself is never freed, so no static destructor touches the reader at exit; only
    // stopRunning destroys it.
    static auto* reader = new std::unique_ptr<HipConfigFifoReader>;
    return *reader;
}

} // namespace

HipConfigFifoReader::HipConfigFifoReader() : FifoReader("hipconfig-fifo", DeviceUtils::getRunPath("hipconfig-fifo")) {}

HipConfigFifoReader::~HipConfigFifoReader()
{
    shutDown();
}

void HipConfigFifoReader::startIfRequested()
{
    const char* wanted = getenv("QVR_CONFIG_FIFO");
    // Any value other than exactly "1", such as "true" or "01", leaves the reader off.
    if (wanted == nullptr || strcmp(wanted, "1") != 0)
        return;
    std::lock_guard<std::mutex> guard(runningLock);
    // A second request while a reader runs does nothing.
    if (runningReader() != nullptr)
        return;
    runningReader() = std::make_unique<HipConfigFifoReader>();
    QVR_LOG_INFO(logger(), "reading configuration messages from the named pipe")
        .addParam("path", runningReader()->path());
    runningReader()->run();
}

void HipConfigFifoReader::stopRunning()
{
    std::unique_ptr<HipConfigFifoReader> reader;
    {
        std::lock_guard<std::mutex> guard(runningLock);
        // The reader is taken out under the lock but destroyed after the lock is released, so its
        // shutDown() runs without runningLock.
        reader.swap(runningReader());
    }
    reader.reset();
}

void HipConfigFifoReader::newMessage(const std::string& line)
{
    auto* message = new JsonMessage(line);
    // A "hello" is deleted here after onHello and never reaches the handler.
    if (message->getMsg() == "hello") {
        onHello(message->getString("source"));
        delete message;
        return;
    }
    ConfigMsgHandler::getInstance()->post(message);
}
