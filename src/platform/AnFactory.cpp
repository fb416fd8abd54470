/*
 * Picks the annunciator for this device. A process-wide factory holds the set of platform ids that
 * have status LEDs, filled once under a once_flag. getAnnunciator compares the device's platform
 * id against that set and returns a new LED or null annunciator, logging the choice at trace
 * level.
 */
#include "platform/AnFactory.h"

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "platform/LedAnnunciator.h"
#include "platform/NullAnnunciator.h"

QVR_FILE_LOGGER("nkcommon")

AnFactory& AnFactory::instance()
{
    static AnFactory factory;
    return factory;
}

const std::set<std::string>& AnFactory::ledModels()
{
    // call_once lets the first caller fill the set while concurrent first callers wait, so every
    // caller sees the complete set.
    std::call_once(filled_, [this] {
        ledModels_ = {
            "410e-201", "411e-201",  "411e-s-201", "410g-201", "411g-201",  "411g-s-201", "460-201",
            "470e-202", "470g-202",  "470gd-202",  "470w-202", "470u-202",  "470du-202",  "470e-203",
            "470g-203", "470gd-203", "470w-203",   "470u-203", "470du-203", "32-101",     "32-102",
            "32e-101",  "32e-102",   "32w-103",    "440-201",  "440-202",
        };
    });
    return ledModels_;
}

std::unique_ptr<Annunciator> AnFactory::getAnnunciator()
{
    const std::set<std::string>& models = ledModels();
    const std::string& platform = DeviceUtils::getPlatform();
    QVR_LOG_TRACE(logger(), "AnFactory::getAnnunciator").addParam("platform", platform);
    // The whole id must match exactly, case included; a prefix does not count.
    if (models.count(platform) != 0) {
        QVR_LOG_TRACE(logger(), "AnFactory::getAnnunciator is LED model").addParam("platform", platform);
        return std::make_unique<LedAnnunciator>();
    }
    QVR_LOG_TRACE(logger(), "AnFactory::getAnnunciator is default Null").addParam("platform", platform);
    return std::make_unique<NullAnnunciator>();
}
