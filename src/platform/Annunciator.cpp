/*
 * Shared helper for annunciators: walks the manager's priority list to the first active state and
 * makes it the shown one, logging the switch; an already shown winner leaves everything unchanged.
 */
#include "platform/Annunciator.h"

#include "common/BasicLog.h"
#include "platform/AnManager.h"

QVR_FILE_LOGGER("nkcommon")

bool Annunciator::chooseShownState(AnManager& manager, const char* switchText, const char* noneText)
{
    for (uint32_t state : manager.priority()) {
        if (!manager.isActive(state))
            continue;
        if (state == manager.currentStatus())
            return false;
        QVR_LOG_DEBUG(logger(), switchText)
            .addParam("prev", AnManager::statusName(manager.currentStatus()))
            .addParam("new", AnManager::statusName(state));
        manager.setCurrentStatus(state);
        return true;
    }
    QVR_LOG_ERROR(logger(), noneText);
    return false;
}
