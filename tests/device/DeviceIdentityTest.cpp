#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "device/DeviceDirectory.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/PrivateLockDir.h"

namespace {

// Self-signed certificates with a chosen subject CN and start of validity,
// made with the openssl command.
class CertificateMaker {
public:
    CertificateMaker()
    {
        work_.write("index.txt", "");
        work_.write("serial", "01\n");
        work_.write("ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndir = " + work_.path() +
                                  "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                  "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                                  "[anything]\ncommonName = supplied\n");
    }

    // Writes the PEM certificate to `path`; "YYMMDDHHMMSSZ" gives a UTCTime,
    // "YYYYMMDDHHMMSSZ" a GeneralizedTime.
    void make(const std::string& commonName, const std::string& startDate, const std::string& path)
    {
        auto request = testsupport::runProgram(
            {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             work_.file("key.pem"), "-subj", "/O=Test/CN=" + commonName, "-out", work_.file("csr.pem")});
        ASSERT_TRUE(request.exited && request.exitStatus == 0) << request.err;
        auto sign =
            testsupport::runProgram({"openssl", "ca", "-batch", "-notext", "-config", work_.file("ca.cnf"), "-selfsign",
                                     "-keyfile", work_.file("key.pem"), "-in", work_.file("csr.pem"), "-startdate",
                                     startDate, "-enddate", "20991231000000Z", "-out", path});
        ASSERT_TRUE(sign.exited && sign.exitStatus == 0) << sign.err;
    }

private:
    testsupport::TempDir work_;
};

class DeviceIdentity : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        DeviceUtils::reloadIdentity();
    }

    void setDeviceId(const std::string& content)
    {
        dir().write("device_id", content);
        DeviceUtils::reloadIdentity();
    }

    CertificateMaker certificates;
};

TEST_F(DeviceIdentity, LastNonEmptyLineIsTheDeviceId)
{
    struct Case {
        const char* content;
        const char* id;
    };
    const Case cases[] = {
        {"\n\nABC\n\n", "ABC"},
        {"OLD\nNEW", "NEW"},
        {"OLD\nNEW\n", "NEW"},
        {"ABC", "ABC"},
    };
    for (const Case& c : cases) {
        setDeviceId(c.content);
        EXPECT_EQ(DeviceUtils::getDeviceID(), c.id);
        EXPECT_EQ(DeviceUtils::getBHI_UID(), std::string("BHI@32473#") + c.id);
    }
}

TEST_F(DeviceIdentity, BlankDeviceIdFileGivesNoIdentityAndIsReadAgain)
{
    setDeviceId("\n\n\n");
    testsupport::LogCapture capture(BasicLog::TRACE);
    EXPECT_EQ(DeviceUtils::getDeviceID(), "");
    EXPECT_EQ(DeviceUtils::getBHI_UID(), "");
    std::string file = "file=" + dir().file("device_id");
    EXPECT_EQ(capture.lines(), (std::vector<std::string> {"WARNING failed to read device ID: " + file,
                                                          "WARNING failed to read device ID: " + file,
                                                          "TRACE cannot determine device id"}));

    // Nothing was cached: the id appears as soon as the file holds one.
    dir().write("device_id", "ABC\n");
    EXPECT_EQ(DeviceUtils::getBHI_UID(), "BHI@32473#ABC");
}

TEST_F(DeviceIdentity, IdentityIsKeptUntilReloaded)
{
    setDeviceId("ABC\n");
    EXPECT_EQ(DeviceUtils::getBHI_UID(), "BHI@32473#ABC");
    dir().write("device_id", "XYZ\n");
    EXPECT_EQ(DeviceUtils::getDeviceID(), "ABC");

    testsupport::LogCapture capture(BasicLog::DEBUG);
    DeviceUtils::reloadIdentity();
    EXPECT_EQ(capture.lines(),
              std::vector<std::string> {"DEBUG DeviceUtils reloading device identity: bhi=BHI@32473#XYZ"});
    EXPECT_EQ(DeviceUtils::getDeviceID(), "XYZ");
    EXPECT_STREQ(DeviceUtils::getKeyPassphrase(), "XYZ");
}

TEST_F(DeviceIdentity, PassphraseIsEmptyWithoutDeviceId)
{
    EXPECT_STREQ(DeviceUtils::getKeyPassphrase(), "");
}

TEST_F(DeviceIdentity, CustomerPairIsUsedOnlyWhenComplete)
{
    struct Case {
        std::vector<std::string> files;
        const char* key;
        const char* certificate;
        const char* caDir;
    };
    const Case cases[] = {
        {{}, "device.key", "device.pem", "ca-certs"},
        {{"customer.pem"}, "device.key", "device.pem", "ca-certs"},
        {{"customer.key"}, "device.key", "device.pem", "ca-certs"},
        {{"customer.pem", "customer-certs/ca.pem"}, "device.key", "device.pem", "ca-certs"},
        {{"customer.pem", "customer.key"}, "customer.key", "customer.pem", "ca-certs"},
        {{"customer.pem", "customer.key", "customer-certs/ca.pem"}, "customer.key", "customer.pem", "customer-certs"},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const std::string& file : c.files)
            dir().write(file, "x");
        std::string where = c.files.empty() ? "(none)" : c.files.back();
        EXPECT_EQ(DeviceUtils::getPrivateKeyFileName(), c.key) << where;
        EXPECT_EQ(DeviceUtils::getPrivateKeyPath(), dir().file(c.key)) << where;
        EXPECT_EQ(DeviceUtils::getCertificatePath(), dir().file(c.certificate)) << where;
        EXPECT_EQ(DeviceUtils::getCaCertDir(), dir().file(c.caDir)) << where;
    }
}

TEST_F(DeviceIdentity, LegacyMeansIssuedBeforeTheCutOff)
{
    struct Case {
        const char* startDate;
        bool legacy;
    };
    const Case cases[] = {
        {"160718120000Z", true},    {"160719000000Z", false},
        {"000101000000Z", true},    {"19490101000000Z", true}, // GeneralizedTime before 1950
        {"20500101000000Z", false}, // GeneralizedTime after 2049
    };
    setDeviceId("ABC\n");
    for (const Case& c : cases) {
        certificates.make("anyone", c.startDate, dir().file("device.pem"));
        X509* certificate = DeviceUtils::loadCertificateFile(dir().file("device.pem"));
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(DeviceUtils::isLegacyCertificate(certificate), c.legacy) << c.startDate;
        X509_free(certificate);
        EXPECT_EQ(DeviceUtils::deviceCertificateIsLegacy(), c.legacy) << c.startDate;
    }
    EXPECT_FALSE(DeviceUtils::isLegacyCertificate(nullptr));
}

TEST_F(DeviceIdentity, CertificateMustNameExactlyThisDevice)
{
    struct Case {
        const char* commonName;
        const char* startDate;
        const char* deviceId;
        bool verified;
    };
    const Case cases[] = {
        {"BHI@32473#ABC", "160719000000Z", "ABC", true},
        {"BHI@32473#ABC", "160719000000Z", "BC", false},
        {"BHI@32473#ABC", "160719000000Z", "XYZ", false},
        {"BHI@32473#ABCD", "160719000000Z", "ABC", false},
        {"xBHI@32473#ABC", "160719000000Z", "ABC", false},
        {"someone-else", "160718120000Z", "ABC", true}, // issued before device ids were in the CN
    };
    for (const Case& c : cases) {
        certificates.make(c.commonName, c.startDate, dir().file("device.pem"));
        setDeviceId(std::string(c.deviceId) + "\n");
        testsupport::LogCapture capture;
        EXPECT_EQ(DeviceUtils::verifyDeviceId(), c.verified) << c.commonName << " for " << c.deviceId;
        std::vector<std::string> expected;
        if (!c.verified)
            expected.push_back("FATAL Device ID does not match the X509 certificate subject common name (CN).");
        EXPECT_EQ(capture.lines(), expected) << c.commonName << " for " << c.deviceId;
    }
}

TEST_F(DeviceIdentity, VerificationNeedsTheDeviceCertificateAndId)
{
    setDeviceId("ABC\n");
    testsupport::LogCapture capture;
    EXPECT_FALSE(DeviceUtils::verifyDeviceId());
    EXPECT_EQ(DeviceUtils::loadCertificateFile(dir().file("device.pem")), nullptr);
    dir().write("device.pem", "not a certificate\n");
    EXPECT_FALSE(DeviceUtils::verifyDeviceId());
    // The customer certificate is no stand-in for the device's own.
    std::filesystem::remove(dir().file("device.pem"));
    certificates.make("BHI@32473#ABC", "170101000000Z", dir().file("customer.pem"));
    dir().write("customer.key", "x");
    EXPECT_FALSE(DeviceUtils::verifyDeviceId());
    EXPECT_EQ(capture.lines(), std::vector<std::string>(3, "FATAL Could not load device.pem"));

    certificates.make("BHI@32473#ABC", "170101000000Z", dir().file("device.pem"));
    setDeviceId("\n");
    capture.clear();
    EXPECT_FALSE(DeviceUtils::verifyDeviceId());
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string> {"WARNING failed to read device ID: file=" + dir().file("device_id"),
                                         "FATAL Device ID not populated"}));
}

TEST(DeviceIdentityText, CommonNameIsTheRestAfterCn)
{
    EXPECT_EQ(DeviceUtils::getCommonName("/C=DE/O=Example/CN=BHI@32473#ABC"), "BHI@32473#ABC");
    EXPECT_EQ(DeviceUtils::getCommonName("/CN=a/OU=b"), "a/OU=b");
    EXPECT_EQ(DeviceUtils::getCommonName("/C=DE/O=Example"), "");
}

TEST_F(DeviceIdentity, LsiPrefixSettingIsReadOnce)
{
    auto defaulted = testsupport::runInChild([this] {
        dir().write("hip.conf", "udp_port=10500\n");
        std::printf("%s\n", DeviceUtils::getLsiPrefixSetting().c_str());
    });
    EXPECT_EQ(defaulted.out, "1.0.0.0\n");

    auto configured = testsupport::runInChild([this] {
        dir().write("hip.conf", "lsi_prefix=10.0.0.0\n");
        std::printf("%s ", DeviceUtils::getLsiPrefixSetting().c_str());
        dir().write("hip.conf", "lsi_prefix=5.0.0.0\n");
        std::printf("%s\n", DeviceUtils::getLsiPrefixSetting().c_str());
    });
    EXPECT_EQ(configured.out, "10.0.0.0 10.0.0.0\n");
}

} // namespace
