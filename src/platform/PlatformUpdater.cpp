#include "platform/PlatformUpdater.h"

bool PlatformUpdater::request(const std::string&, std::string& message)
{
    message = "Not implemented";
    return false;
}

NullUpdater& NullUpdater::instance()
{
    // Made once even when threads call at once; never destroyed, so a thread
    // still running at exit cannot reach a destroyed object.
    static NullUpdater* const updater = new NullUpdater;
    return *updater;
}
