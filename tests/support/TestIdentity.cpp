/*
 * Produces device identity files with the openssl command. The constructor makes a self-signed CA
 * in a private work directory, and each write method uses that CA's key and certificate to fill a
 * caller's folder. Every command goes through run(), which turns a failure into false and keeps
 * the command's error output in error_. The && chains stop at the first failing step.
 */
#include "support/TestIdentity.h"

#include <filesystem>
#include <fstream>

#include "support/ChildProcess.h"

namespace testsupport {

// work_ is declared before caKey_ and caCert_, so its directory exists when their paths are built.
// A failure here is reported only through error().
TestIdentity::TestIdentity() : caKey_(work_.file("ca.key")), caCert_(work_.file("ca.pem"))
{
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey_, "-subj", "/O=Test/CN=Test CA",
         "-days", "3650", "-out", caCert_});
}

bool TestIdentity::run(const std::vector<std::string>& argv)
{
    ChildResult result = runProgram(argv);
    if (result.exited && result.exitStatus == 0)
        return true;
    error_ = argv[0] + " " + argv[1] + ": " + result.err;
    return false;
}

bool TestIdentity::writeDeviceFiles(const std::string& folder, const std::string& deviceId)
{
    std::filesystem::create_directories(folder);
    std::string key = folder + "/device.key";
    // The signing request lives in the work directory, not the device folder, and each call
    // overwrites it.
    std::string request = work_.file("device.csr");
    // The key is encrypted with the device id as its passphrase, so the req step must pass the
    // same id through -passin.
    return run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-128-cbc", "-pass",
                "pass:" + deviceId, "-out", key}) &&
           run({"openssl", "req", "-new", "-key", key, "-passin", "pass:" + deviceId, "-subj",
                "/O=Test/CN=BHI@32473#" + deviceId, "-out", request}) &&
           run({"openssl", "x509", "-req", "-in", request, "-CA", caCert_, "-CAkey", caKey_, "-CAcreateserial", "-days",
                "3650", "-out", folder + "/device.pem"});
}

bool TestIdentity::writeDevice(const std::string& folder, const std::string& deviceId)
{
    if (!writeDeviceFiles(folder, deviceId))
        return false;
    // device_id is written only after all three openssl steps of writeDeviceFiles succeed.
    std::ofstream(folder + "/device_id") << deviceId << "\n";
    return true;
}

bool TestIdentity::writeCaFolder(const std::string& folder)
{
    std::string certs = folder + "/ca-certs";
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(caCert_, certs + "/test-ca.pem", std::filesystem::copy_options::overwrite_existing);
    return run({"openssl", "rehash", certs});
}

bool TestIdentity::writeHaKeys(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    return run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                folder + "/ha.key"}) &&
           run({"openssl", "pkey", "-in", folder + "/ha.key", "-pubout", "-out", folder + "/ha.pubkey"});
}

} // namespace testsupport
