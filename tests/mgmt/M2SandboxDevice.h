#pragma once

// This device (peer 20, device id 4711) and its peer (21, 4712), staged with
// certificates of the program's identity; the device paths point at this
// device's profile, whose device identity is loaded, until the object goes.

#include <string>

#include "M2SandboxCertificates.h"
#include "chanmodel/M2Utils.h"
#include "device/DeviceUtils.h"
#include "integration/OverlayTunnel.h"
#include "support/ProgramPaths.h"

namespace mgmttest {

struct SandboxDevice {
    overlaytest::OverlayNode a {"a", "", "10.77.1.1"};
    overlaytest::OverlayNode b {"b", "", "10.77.1.2"};
    overlaytest::NodeIdentity self;
    overlaytest::NodeIdentity peer;
    std::string profile;
    testsupport::PointedPaths paths;

    // False with the reason in `error`.
    bool stage(std::string& error)
    {
        self.deviceId = "4711";
        self.peerId = 20;
        peer.deviceId = "4712";
        peer.peerId = 21;
        testsupport::TestIdentity& made = identity();
        if (!overlaytest::stageNode(a, self, made, "11", "DEBUG", error) ||
            !overlaytest::stageNode(b, peer, made, "11", "DEBUG", error))
            return false;
        // Certificates travel by the SHA-1 of their file's bytes.
        peer.digest = M2Utils::getFingerprint(b.profileDir() + "device.pem");
        profile = a.profileDir();
        DeviceUtils::installHostServices();
        paths.pointAt(profile);
        DeviceUtils::setDeviceIdentity(self.deviceId);
        DeviceUtils::reloadIdentity();
        return true;
    }

    // The channels of the overlay of the two devices, as the server holds them.
    std::string channels() const
    {
        return overlaytest::overlayConfiguration(0, {{&self, &a, 1}, {&peer, &b, 2}}, {{1, 2}}, {1}, 7);
    }
};

} // namespace mgmttest
