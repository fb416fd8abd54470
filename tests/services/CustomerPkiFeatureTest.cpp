// The customer PKI feature with the real openssl program: the key and the
// request for a subject, shell text in the subject reaching openssl as one
// word, refused subjects and a missing keystore running nothing; the
// certificate installed only when it belongs to the customer key and chains
// to the customer CA; clearing; the trust chain staged privately, stored by
// subject hash and left alone when it did not change.
#include "services/CustomerPkiFeature.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "features/HipService.h"
#include "services/WifiFeature.h"
#include "UploadServer.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestCa.h"
#include "ApplianceRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the call on a thread of its own whose effective capabilities lack
// the one that lets root write anywhere; capabilities are per thread, so
// the rest of the program keeps them.
void runWithoutDacOverride(const std::function<void()>& call)
{
    // The lambda captures the call by reference, which is sound because the thread is joined
    // before this function returns. If capget or capset fails, the ASSERT returns from the lambda
    // only, so the call is skipped and the failure is recorded.
    std::thread thread([&] {
        // Capability version 3 splits the capability bits over two 32-bit data words, hence two
        // structs. A pid of 0 names the calling thread.
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] {};
        ASSERT_EQ(0, syscall(SYS_capget, &header, data));
        // CAP_DAC_OVERRIDE is below 32, so its bit lives in the first word. Only the effective set
        // is cleared, and the permitted set is left as it was.
        data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        ASSERT_EQ(0, syscall(SYS_capset, &header, data));
        call();
    });
    thread.join();
}

// The temporary directory of the program (fixed on first use), so a test may
// plant entries there.
const testsupport::TempDir& programTmp()
{
    return testsupport::processTemporaryDir();
}

// The recorder is declared first, so it redirects the configuration paths and the environment
// before the shared feature object is looked up. Each test gets a fresh recorder, and with it a
// fresh directory.
class CustomerPkiFeatureTest : public ::testing::Test {
protected:
    std::string key() const { return recorder.config("customer.key"); }
    std::string request() const { return recorder.config("customer.req"); }
    std::string certificate() const { return recorder.config("customer.pem"); }
    std::string caDir() const { return recorder.config("customer-certs"); }

    // Runs the openssl program as a child with the given arguments, returning its exit state and
    // its captured output and error text.
    testsupport::ChildResult openssl(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "openssl");
        return testsupport::runProgram(args);
    }
    // The subject of the request as openssl prints it.
    std::string requestSubject() const
    {
        // -verify checks the request's own signature before the subject line is printed, so a
        // malformed request fails the EXPECT.
        const testsupport::ChildResult result = openssl({"req", "-in", request(), "-verify", "-noout", "-subject"});
        EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
        return result.out;
    }
    // A certificate of the test CA for the pending request.
    std::string signRequest(const testsupport::TestCa& ca) const
    {
        const std::string out = recorder.dir.file("signed.pem");
        // Signs the pending request with the test CA for 30 days. -CAcreateserial creates the
        // serial file the first time, and each call overwrites signed.pem.
        testsupport::TestCa::run({"openssl", "x509", "-req", "-in", request(), "-CA", ca.file("ca.pem"), "-CAkey",
                                  ca.file("ca.key"), "-CAcreateserial", "-days", "30", "-out", out});
        return testsupport::readFile(out);
    }
    // Each call overwrites the same chain.pem and returns its path, so successive installs in one
    // test read the newest text.
    std::string chainFile(const std::string& text) const { return recorder.dir.write("chain.pem", text); }

    testsupport::ApplianceRecorder recorder;
    CustomerPkiFeaturePluggableImpl& feature = customerPkiFeature();
};

TEST_F(CustomerPkiFeatureTest, ARequestIsMadeForTheSubjectWithAKeyOnlyRootReads)
{
    feature.createCSR("/CN=dev1/O=Acme");

    struct stat info {};
    ASSERT_EQ(0, stat(key().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    // Encrypted under the device id, as the identity code reads it back.
    EXPECT_EQ(0, openssl({"pkey", "-in", key(), "-passin", "pass:DEV1", "-noout"}).exitStatus);
    EXPECT_NE(0, openssl({"pkey", "-in", key(), "-passin", "pass:other", "-noout"}).exitStatus);
    EXPECT_EQ("subject=CN = dev1, O = Acme\n", requestSubject());

    const std::string csr = testsupport::readFile(request());
    // rfind with position 0 matches only at the start, so this checks that the file begins with
    // the PEM header.
    ASSERT_EQ(0u, csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0));
    // The published text must equal the file byte for byte, and there must be exactly one
    // publication.
    EXPECT_EQ((Lines {csr}), recorder.csrs);
}

TEST_F(CustomerPkiFeatureTest, ShellTextInTheSubjectIsOneWordOfTheRequest)
{
    const std::string planted = recorder.dir.file("k");
    // openssl reads "\/" as a "/" inside a value.
    std::string escaped;
    // Each "/" is escaped so the path stays inside the CN value instead of starting new subject
    // fields. If the subject passed through a shell, touch would create the planted file.
    for (char c : planted)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    feature.createCSR("/CN=x'; touch " + escaped);
    EXPECT_EQ("subject=CN = \"x'; touch " + planted + "\"\n", requestSubject());
    EXPECT_FALSE(FileUtils::fileExists(planted));
    EXPECT_EQ(1u, recorder.csrs.size());
}

TEST_F(CustomerPkiFeatureTest, RefusedSubjectsAndAMissingKeystoreRunNothing)
{
    const std::string subjects[] = {"/CN=a\nb", "CN=dev1", "", "/CN=\x7f", "/CN=" + std::string(1021, 'a')};
    for (const std::string& subject : subjects) {
        testsupport::LogCapture log;
        feature.createCSR(subject);
        EXPECT_EQ(1, log.count("ERROR", "customer certificate subject refused: it must start with \"/\", hold no "
                                        "control character and have at most 1024 bytes"))
            << subject;
        EXPECT_FALSE(FileUtils::fileExists(key())) << subject;
        EXPECT_TRUE(recorder.csrs.empty()) << subject;
    }
    EXPECT_TRUE(isValidCertificateSubject("/CN=" + std::string(1020, 'a')));

    // The "os" keystore makes createCSR refuse before running anything: no key or request file is
    // made, and no call is recorded.
    recorder.dir.write("keystore", "keystore=os\n");
    testsupport::LogCapture log;
    feature.createCSR("/CN=dev1");
    EXPECT_EQ(1, log.count("ERROR", "no keystore available for customer key"));
    EXPECT_FALSE(FileUtils::fileExists(key()));
    EXPECT_FALSE(FileUtils::fileExists(request()));
    EXPECT_TRUE(recorder.csrs.empty());
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(CustomerPkiFeatureTest, AFailingOpensslPublishesNothingAndLeavesNoOldRequest)
{
    // openssl cannot read the pass phrase source; the request of an earlier
    // key is not left to be offered again.
    recorder.dir.write("customer.req", "-----BEGIN CERTIFICATE REQUEST-----\nold\n");
    FileUtils::removeFile(recorder.config("device_id"));
    testsupport::LogCapture log;
    feature.createCSR("/CN=dev1");
    EXPECT_EQ(1, log.count("ERROR", "error running command"));
    feature.connected();
    EXPECT_TRUE(recorder.csrs.empty());
}

TEST_F(CustomerPkiFeatureTest, APendingRequestIsOfferedAgainOnEveryConnection)
{
    feature.connected();
    EXPECT_TRUE(recorder.csrs.empty());

    recorder.dir.write("customer.req", "-----BEGIN CERTIFICATE REQUEST-----\nMII\n");
    feature.connected();
    EXPECT_EQ((Lines {"-----BEGIN CERTIFICATE REQUEST-----\nMII\n"}), recorder.csrs);

    recorder.sendSucceeds = false;
    testsupport::LogCapture log;
    feature.connected();
    EXPECT_EQ(1, log.count("WARNING", "failed to publish CSR metadata"));
}

TEST_F(CustomerPkiFeatureTest, TheSignedCertificateReplacesTheIdentityThenTheDaemonRestartsAndReconnects)
{
    testsupport::TestCa ca;
    feature.createCSR("/CN=dev1/O=Acme");
    const std::string signedText = signRequest(ca);
    // Clearing the calls leaves only installCert's own calls for the comparison below.
    recorder.clearCalls();

    feature.installCert(signedText);
    EXPECT_EQ(signedText, testsupport::readFile(certificate()));
    EXPECT_FALSE(FileUtils::fileExists(request()));
    // The order of the calls is checked as well as their set. The request file is gone once its
    // certificate is installed.
    EXPECT_EQ((Lines {"publish oru_publish true", "sleep 2", "restart hip", "reConnect ending"}), recorder.calls());
}

TEST_F(CustomerPkiFeatureTest, ACertificateThatDoesNotFitKeepsTheOldOneAndNothingRestarts)
{
    testsupport::TestCa ca;
    testsupport::TestCa otherCa("Other CA");
    feature.createCSR("/CN=dev1");
    const std::string signedText = signRequest(ca);
    // This certificate comes from the same CA but carries its own key, so it fails on key
    // ownership, not on the chain.
    ca.issue("stranger", "/CN=stranger", "");
    recorder.dir.write("customer.pem", "old");
    // A customer CA store of another CA.
    otherCa.installInto(caDir());
    recorder.clearCalls();

    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {testsupport::readFile(ca.file("stranger.pem")),
         "customer certificate refused: it does not belong to the customer key"},
        {"no certificate", "customer certificate refused: no PEM certificate"},
        {signedText, "customer certificate refused: it does not chain to the customer CA certificates"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        feature.installCert(c.text);
        EXPECT_EQ(1, log.count("ERROR", c.error));
        EXPECT_EQ("old", testsupport::readFile(certificate()));
        EXPECT_TRUE(FileUtils::fileExists(request()));
    }
    EXPECT_TRUE(recorder.calls().empty());

    // The store of its own CA takes it.
    FileUtils::removeTree(caDir());
    ca.installInto(caDir());
    feature.installCert(signedText);
    EXPECT_EQ(signedText, testsupport::readFile(certificate()));
}

TEST_F(CustomerPkiFeatureTest, AnUnwritableConfigurationDirectoryLogsTheFixedMessage)
{
    testsupport::TestCa ca;
    feature.createCSR("/CN=dev1");
    const std::string signedText = signRequest(ca);
    recorder.clearCalls();
    // The directory is made read-only, but root would ignore that through DAC override. So the
    // install runs on a thread that lacks it.
    ASSERT_EQ(0, chmod(recorder.dir.path().c_str(), 0555));
    testsupport::LogCapture log;
    runWithoutDacOverride([&] { feature.installCert(signedText); });
    // Write permission is restored right away, before any check, so the rest of the test and the
    // recorder's teardown find the directory writable.
    chmod(recorder.dir.path().c_str(), 0700);
    EXPECT_EQ(
        1, log.count("ERROR", "error storing customer provided certificate: cannot write /etc/velmora/customer.cert"));
    EXPECT_FALSE(FileUtils::fileExists(certificate()));
    EXPECT_TRUE(FileUtils::fileExists(request()));
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(CustomerPkiFeatureTest, ClearingRemovesTheCustomerFilesAndAWirelessSetUpThatUsesThem)
{
    // The appliance kind lists the Wi-Fi feature, so its clearing runs.
    HipService::initWithModel("KTR-470");
    for (const char* name : {"customer.key", "customer.req", "customer.pem"})
        recorder.dir.write(name, "x");
    // A wireless set-up that points at the customer certificate is what triggers the
    // "wireless-config.sh clear" call.
    recorder.dir.write("root/etc/config/wireless", "option client_cert '/etc/qvr/customer.pem'\n");
    recorder.dir.write("customer-certs/Customer-CA-Chain.pem", "ca");

    feature.clearCustomerCertificate();
    for (const char* name : {"customer.key", "customer.req", "customer.pem"})
        EXPECT_FALSE(FileUtils::fileExists(recorder.config(name))) << name;
    // The store directory survives clearing. Only the three customer files listed above are
    // removed.
    EXPECT_TRUE(FileUtils::isDirectory(caDir()));
    // While files are removed, the reconnect comes before the restart, an order opposite to the
    // one installCert uses.
    EXPECT_EQ((Lines {"wireless-config.sh clear", "sleep 2", "reConnect ending", "restart hip"}), recorder.calls());

    // Nothing left to remove: no restart, but the wireless set-up still goes.
    recorder.clearCalls();
    recorder.dir.write("root/etc/config/wireless", "option client_cert '/etc/qvr/customer.pem'\n");
    feature.clearCustomerCertificate();
    EXPECT_EQ((Lines {"wireless-config.sh clear", "sleep 2"}), recorder.calls());
    // All features are disabled and the service is dropped, so the model set here does not carry
    // into later tests.
    for (FeatureBase* listed : HipService::instance()->features())
        listed->setEnabled(false);
    HipService::forgetInstance();
}

class TrustChainTest : public CustomerPkiFeatureTest {
protected:
    std::string pem(const testsupport::TestCa& ca, const std::string& name) const
    {
        return testsupport::readFile(ca.file(name));
    }
    std::string subjectHash(const std::string& path) const
    {
        testsupport::ChildResult result = openssl({"x509", "-in", path, "-noout", "-subject_hash"});
        // Keeps only the first line of openssl's output, the bare hash without its line end.
        return result.out.substr(0, result.out.find('\n'));
    }
    std::set<std::string> storeFiles() const
    {
        // Lists only the names in listing.files, not the directories or links of the store.
        DirListing listing(caDir());
        std::set<std::string> names;
        for (int i = 0; i < listing.files.size(); ++i)
            names.insert(listing.files.at(i));
        return names;
    }
};

TEST_F(TrustChainTest, CertificatesOfOneSubjectHashShareOneFileAndTheChainKeepsAll)
{
    // Two CAs of the same name: the same subject hash.
    testsupport::TestCa first("Customer Root");
    testsupport::TestCa second("Customer Root");
    const std::string hash = subjectHash(first.file("ca.pem"));
    ASSERT_EQ(hash, subjectHash(second.file("ca.pem")));
    const std::string chain = "leading text\n" + pem(first, "ca.pem") + "between\n" + pem(second, "ca.pem");

    testsupport::LogCapture log;
    feature.installTrustChain(chainFile(chain));
    EXPECT_EQ(1, log.count("INFO", "installing new/changed customer CA-certificates"));
    EXPECT_EQ((std::set<std::string> {hash + ".0", "Customer-CA-Chain.pem"}), storeFiles());
    EXPECT_EQ(pem(first, "ca.pem") + pem(second, "ca.pem"), testsupport::readFile(caDir() + "/Customer-CA-Chain.pem"));
    EXPECT_EQ(0, openssl({"x509", "-in", caDir() + "/" + hash + ".0", "-noout", "-subject"}).exitStatus);
    EXPECT_EQ(testsupport::readFile(caDir() + "/" + hash + ".0"), openssl({"x509", "-in", second.file("ca.pem")}).out);

    // The same chain again leaves the store as it is.
    struct stat before {};
    // An unchanged chain must leave hash.0 untouched, so its inode and the nanoseconds of its
    // modification time must stay equal.
    ASSERT_EQ(0, stat((caDir() + "/" + hash + ".0").c_str(), &before));
    log.clear();
    feature.installTrustChain(chainFile(chain));
    EXPECT_EQ(1, log.count("INFO", "customer CA-certificates already installed"));
    struct stat after {};
    ASSERT_EQ(0, stat((caDir() + "/" + hash + ".0").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Another chain replaces the store whole.
    testsupport::TestCa third("Customer Root 2");
    log.clear();
    // The old hash.0 disappears, as the exact set of names below shows.
    feature.installTrustChain(chainFile(pem(third, "ca.pem")));
    EXPECT_EQ(1, log.count("INFO", "installing new/changed customer CA-certificates"));
    EXPECT_EQ((std::set<std::string> {subjectHash(third.file("ca.pem")) + ".0", "Customer-CA-Chain.pem"}),
              storeFiles());
}

TEST_F(TrustChainTest, ALastLineWithoutLineEndDropsThatCertificate)
{
    testsupport::TestCa first("First Root");
    testsupport::TestCa second("Second Root");
    std::string last = pem(second, "ca.pem");
    // pop_back drops the final line end, so the second certificate's END line is incomplete and
    // that whole block is ignored.
    last.pop_back();
    feature.installTrustChain(chainFile(pem(first, "ca.pem") + last));
    EXPECT_EQ((std::set<std::string> {subjectHash(first.file("ca.pem")) + ".0", "Customer-CA-Chain.pem"}),
              storeFiles());
    EXPECT_EQ(pem(first, "ca.pem"), testsupport::readFile(caDir() + "/Customer-CA-Chain.pem"));
}

TEST_F(TrustChainTest, StagingUsesAPrivateDirectoryAndNoFixedScratchName)
{
    testsupport::TestCa ca;
    // A link planted where a fixed scratch name would be is never followed
    // (planted only when the temporary directory is this program's own).
    const std::string tmp = FileUtils::tmpDir();
    const std::string victim = recorder.dir.write("victim", "keep");
    // The link is planted only when the temporary directory lies inside this program's own, so a
    // shared system directory is never touched.
    const bool ownTmp = tmp.rfind(programTmp().path(), 0) == 0;
    if (ownTmp) {
        ASSERT_EQ(0, symlink(victim.c_str(), (tmp + "cacert").c_str()));
    }
    DirListing before(tmp);

    feature.installTrustChain(chainFile(pem(ca, "ca.pem")));
    EXPECT_EQ("keep", testsupport::readFile(victim));
    DirListing after(tmp);
    // Equal counts of directories, files and links show that the staging entries were removed and
    // that nothing was written through the planted name.
    EXPECT_EQ(before.dirs.size(), after.dirs.size());
    EXPECT_EQ(before.files.size(), after.files.size());
    EXPECT_EQ(before.symFiles.size(), after.symFiles.size());
    if (ownTmp)
        unlink((tmp + "cacert").c_str());

    testsupport::LogCapture log;
    // The log is not cleared between the two failures below. Each count of 1 concerns a different
    // message.
    feature.installTrustChain(recorder.dir.file("missing.pem"));
    EXPECT_EQ(1, log.count("ERROR", "installTrustChain() - bad input file"));
    // A block that is no certificate fails the whole install: the store stays.
    feature.installTrustChain(chainFile("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(1, log.count("ERROR", "error while trying to save customer certificates"));
    EXPECT_EQ(pem(ca, "ca.pem"), testsupport::readFile(caDir() + "/Customer-CA-Chain.pem"));
}

TEST(CertificateChainSplit, OnlyWholeBlocksOfWholeLinesCount)
{
    struct Case {
        const char* text;
        Lines blocks;
    };
    // The cases, in order: empty text gives no blocks; an END line without a line end gives none;
    // a BEGIN with no END gives none; text around the markers on their own lines is kept in the
    // block; a second BEGIN restarts the block, so A is lost; CRLF line ends are kept as they are.
    const Case cases[] = {
        {"", {}},
        {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n",
         {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"}},
        {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----", {}},
        {"-----BEGIN CERTIFICATE-----\nA\n", {}},
        {"x-----BEGIN CERTIFICATE-----y\nA\n-----END CERTIFICATE----- z\n",
         {"x-----BEGIN CERTIFICATE-----y\nA\n-----END CERTIFICATE----- z\n"}},
        {"-----BEGIN CERTIFICATE-----\nA\n-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n",
         {"-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n"}},
        {"-----BEGIN CERTIFICATE-----\r\nA\r\n-----END CERTIFICATE-----\r\n",
         {"-----BEGIN CERTIFICATE-----\r\nA\r\n-----END CERTIFICATE-----\r\n"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.blocks, splitCertificateChain(c.text)) << c.text;
}

} // namespace
