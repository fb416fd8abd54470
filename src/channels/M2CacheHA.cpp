// The HA pairing as the cache's own "ha" channel describes it.
#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

void M2Cache::setHAVars()
{
    const M2ChannelMetadata* ha = store_.find(M2Utils::deviceChannel("ha"));
    if (!ha || ha->isEmpty()) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - no ha::attributes channel data");
        haPrimaryUid_.clear();
        haPrimaryPeerId_.clear();
        haSecondaryPeerId_.clear();
        return;
    }
    const std::string secondary = ha->getValueText("secondary");
    const std::string primary = ha->getValueText("primary");
    const std::string& ownUid = DeviceUtils::getBHI_UID();
    if (!secondary.empty() && secondary == ownUid) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - local is secondary in HA pairing")
            .addParam("uid", ha->getValueText("ha_uid"));
        const std::string primaryPeerId = ha->getValueText("primary_peer_id");
        if (primary.empty() || primaryPeerId.empty()) {
            QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - primary nodrik_uid not yet available");
            return;
        }
        haPrimaryUid_ = primary;
        haPrimaryPeerId_ = primaryPeerId;
        haSecondaryPeerId_.clear();
    } else if (!primary.empty() && primary == ownUid) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - local is primary in HA pairing")
            .addParam("uid", ha->getValueText("ha_uid"));
        const std::string secondaryPeerId = ha->getValueText("secondary_peer_id");
        if (secondaryPeerId.empty()) {
            QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - secondary_peer_id not yet available");
            return;
        }
        haPrimaryUid_.clear();
        haPrimaryPeerId_.clear();
        haSecondaryPeerId_ = secondaryPeerId;
    } else {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - ha::attributes channel data incomplete");
    }
}

} // namespace M2
