/*
 * Runs the process-wide reader of the local command pipe. startIfRequested starts it only when
 * QVR_COMMAND_FIFO is exactly "1" and it is not already running. run refuses to serve unless the
 * run directory passes isPrivateDir. Each line read becomes a JsonMessage: a "reconnect" is acted
 * on here against the M2Client singleton, and any other message is released to the M2MsgHandler
 * queue.
 */
#include "mgmt/M2FifoReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/BasicLog.h"
#include "common/JsonMessage.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

QVR_FILE_LOGGER("map2")

namespace {

// The directory itself, not a link to one, owned by this user and closed to
// everyone else.
bool isPrivateDir(std::string dir)
{
    // Trailing slashes go so that lstat looks at the entry itself, since a trailing slash makes it
    // resolve a link; "/" keeps its one slash.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    // Only the group and other write bits are tested (mask 022); read and search rights for them
    // do not fail the check.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

} // namespace

M2FifoReader& M2FifoReader::getInstance()
{
    // Built with new and never deleted, so its destructor does not run at exit.
    static M2FifoReader* reader = new M2FifoReader();
    return *reader;
}

void M2FifoReader::startIfRequested()
{
    const char* wanted = std::getenv("QVR_COMMAND_FIFO");
    if (wanted == nullptr || std::string(wanted) != "1" || getInstance().isRunning())
        return;
    QVR_LOG_INFO(logger(), "reading local commands from the named pipe").addParam("path", getInstance().path());
    getInstance().run();
}

void M2FifoReader::stopIfStarted()
{
    if (getInstance().isRunning())
        getInstance().shutDown();
}

M2FifoReader::M2FifoReader() : FifoReader("nkm2-fifo", DeviceUtils::getRunPath("nkm2-fifo")) {}

M2FifoReader::~M2FifoReader()
{
    shutDown();
}

bool M2FifoReader::run()
{
    // An empty name yields the run directory itself, the same one the pipe path is built in.
    const std::string dir = DeviceUtils::getRunPath("");
    if (!isPrivateDir(dir)) {
        QVR_LOG_ERROR(logger(), "run directory is open to other users - nkm2-fifo not started").addParam("dir", dir);
        return false;
    }
    return FifoReader::run();
}

void M2FifoReader::newMessage(const std::string& line)
{
    auto message = std::make_unique<JsonMessage>(line);
    if (message->getMsg() != "reconnect") {
        M2MsgHandler::getInstance().post(message.release());
        return;
    }
    M2Client& client = M2Client::getInstance();
    const JsonNode* force = message->get("force");
    // Only a JSON boolean true forces: the string "true" or the number 1 does not.
    const bool forced = force != nullptr && force->asBoolConst() != nullptr && force->asBoolConst()->getValue();
    if (client.isConnected() || forced)
        client.reConnect(true, false);
    else
        QVR_LOG_DEBUG(logger(), "ignoring reconnect request because nkm2 is not connected to MAP");
}
