#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// Identity material of a device, made with the openssl command: a test CA, a
// device certificate whose CN is "BHI@32473#<id>", the device key protected by
// the device id, a hashed CA folder, and an HA key pair. The CA is made once
// per object; every write goes into the folder given (the device's
// configuration folder in the daemon's layout).
class TestIdentity {
public:
    TestIdentity();
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;

    // "device_id", "device.key" (RSA 2048, e = 65537, protected by the id) and
    // "device.pem" signed by the CA. False with the reason in error().
    bool writeDevice(const std::string& folder, const std::string& deviceId);
    // "device.key" and "device.pem" only, without "device_id".
    bool writeDeviceFiles(const std::string& folder, const std::string& deviceId);
    // "ca-certs/" holding the CA certificate under its hash name.
    bool writeCaFolder(const std::string& folder);
    // "ha.key" (unprotected) and "ha.pubkey" (PEM public key).
    bool writeHaKeys(const std::string& folder);

    const std::string& caCertificatePath() const { return caCert_; }
    const std::string& error() const { return error_; }

private:
    bool run(const std::vector<std::string>& argv);

    TempDir work_;
    std::string caKey_;
    std::string caCert_;
    std::string error_;
};

} // namespace testsupport
