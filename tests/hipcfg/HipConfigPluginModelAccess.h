#pragma once

// The plug-in's model as a test fills and reads it, without going through a
// full configuration.

#include <map>
#include <memory>
#include <string>

#include "hipcfg/HipConfigPlugin.h"

class HipConfigPluginModelAccess {
public:
    explicit HipConfigPluginModelAccess(HipConfigPlugin& plugin) : plugin_(plugin) {}

    std::map<std::string, NodrikConfig>& devices() { return plugin_.nodrikConfigs; }
    std::map<std::string, OverlayNetwork>& overlays() { return plugin_.overlayNetworks; }
    std::string& ownUid() { return plugin_._nkuid; }
    std::string& ownHit() { return plugin_._HIT; }
    bool& configChanged() { return plugin_.configChanged; }
    time_t& lastTickTime() { return plugin_.lastTickTime; }

    auto& deviceMapV4() { return plugin_._device_map_v4; }
    auto& deviceMapV6() { return plugin_._device_map_v6; }
    auto& allowedPeers() { return plugin_._allowed_peers; }
    auto& hitToPeers() { return plugin_.hit_to_peers; }

    // Forgets the model and the engine tables.
    void clear()
    {
        devices().clear();
        overlays().clear();
        deviceMapV4().clear();
        deviceMapV6().clear();
        allowedPeers().clear();
        hitToPeers().clear();
        configChanged() = false;
    }

private:
    HipConfigPlugin& plugin_;
};
