/*
 * Derives the run-mode word from marker files, the diag directory and the HA feature, and writes
 * it out as a text state file. loadRunMode builds a fresh word on each call instead of editing the
 * old one, so a condition that ended drops its bit. Only a change leads to saveRunMode and the
 * runModeChanged broadcast. doFactoryReset informs the management side and then deletes the
 * identity and state files.
 */
#include <string>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "features/FeatureInterfaces.h"
#include "features/HipService.h"
#include "features/ManagementClientHooks.h"

QVR_FILE_LOGGER("map2")

namespace {

bool configMarkerExists(const char* name)
{
    return FileUtils::isRegularFile(DeviceUtils::getConfigPath(name));
}

// One word per set bit, in the file's order, each ending a line.
std::string runModeText(uint32_t mode)
{
    std::string text;
    // Protected wins when both base bits are set; e.g. 0x10002 gives "transparent\ndiag\n".
    if (mode & RUN_MODE_PROTECTED)
        text += "protected\n";
    else if (mode & RUN_MODE_TRANSPARENT)
        text += "transparent\n";
    static const std::pair<uint32_t, const char*> words[] = {
        {RUN_MODE_DIAG, "diag"},
        {RUN_MODE_FACTORY_RESET, "factory_reset"},
        {RUN_MODE_HA_PRIMARY, "ha_primary"},
        {RUN_MODE_HA_SECONDARY, "ha_secondary"},
        {RUN_MODE_HA_ACTIVE, "ha_active"},
    };
    for (const auto& [bit, word] : words) {
        if (mode & bit)
            text += std::string(word) + "\n";
    }
    return text;
}

} // namespace

void HipService::loadRunMode()
{
    uint32_t oldMode = runMode;
    // Exactly one base bit is always set: transparent when the marker is present, protected
    // otherwise.
    uint32_t mode = configMarkerExists("transparent_mode") ? RUN_MODE_TRANSPARENT : RUN_MODE_PROTECTED;
    if (DeviceUtils::diagDirExists())
        mode |= RUN_MODE_DIAG;
    if (configMarkerExists("factory_reset"))
        mode |= RUN_MODE_FACTORY_RESET;
    // Secondary is asked only when not primary, so at most one role bit is set; the active bit is
    // decided on its own.
    if (FeatureCall(&HAFeatureInterface::isPrimary)())
        mode |= RUN_MODE_HA_PRIMARY;
    else if (FeatureCall(&HAFeatureInterface::isSecondary)())
        mode |= RUN_MODE_HA_SECONDARY;
    if (FeatureCall(&HAFeatureInterface::isActive)())
        mode |= RUN_MODE_HA_ACTIVE;
    // Stored before saving and broadcasting, so both use the new word. On the first call oldMode
    // is 0 and mode always holds a base bit, so the first load always saves.
    runMode = mode;
    QVR_LOG_TRACE(logger(), "HIPService::loadRunMode")
        .addHex("old_mode", static_cast<int>(oldMode))
        .addHex("run_mode", static_cast<int>(mode));
    if (mode == oldMode)
        return;
    saveRunMode();
    runModeChanged(oldMode, mode);
}

void HipService::saveRunMode()
{
    std::string text = runModeText(runMode);
    FileUtils::writeTextFile(DeviceUtils::getStatePath("run_mode"), text, true);
    std::string oneLine = text;
    // Newlines become spaces for one log record: "protected\ndiag\n" logs as "protected diag ".
    for (char& c : oneLine) {
        if (c == '\n')
            c = ' ';
    }
    QVR_LOG_DEBUG(logger(), "HipService").addParam("mode", oneLine);
}

void HipService::doFactoryReset(bool clearDeviceId)
{
    QVR_LOG_INFO(logger(), "doFactoryReset initiated by user")
        .addParam("device", clearDeviceId ? "with cleaning device ID" : "");
    // A failed publish only means the marker is not written; the reset goes on.
    managementClientMarkFactoryReset(true);
    managementClientSetManaged(false);
    // No result is checked, so a file that is absent or cannot be removed does not stop the
    // removals after it.
    FileUtils::removeFile(DeviceUtils::getConfigPath("device.key"));
    FileUtils::removeFile(DeviceUtils::getConfigPath("device.pem"));
    FileUtils::removeFile(DeviceUtils::getConfigPath("idcore.save"));
    FileUtils::removeFile(DeviceUtils::getStatePath("map.state"));
    FileUtils::removeFile(DeviceUtils::getStatePath("peers"));
    FileUtils::removeFile(DeviceUtils::getConfigPath("m2_cache"));
    globalstate_erase("peers");
    // Where the device id is read, so that a reset that clears it does so
    // also when the configuration directory is not the working directory.
    if (clearDeviceId)
        FileUtils::removeFile(DeviceUtils::getConfigPath("device_id"));
}
