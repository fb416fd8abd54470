/*
 * Exercises the base64 decoder and the signature check from CryptoUtils. A decode helper calls
 * qvr_base64Decode, copies out the bytes and frees the heap buffer the call returns, so tests can
 * compare lengths, contents and the zero byte written after the data. Invalid text must give zero
 * and exactly one error entry naming the text, while empty or padding-only text gives zero
 * silently. The Signature fixture makes a key and a self-signed certificate with the openssl
 * command once per suite, signs messages the same way, and checks that qvr_verifySignature accepts
 * only untouched data and reports reasons only when the certificate cannot be loaded.
 */
#include "device/CryptoUtils.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

struct Decoded {
    // Value returned by qvr_base64Decode, which is the decoded length on success.
    size_t result;
    std::string bytes; // the decoded count of bytes
    bool terminated; // a zero byte follows the expected length
};

Decoded decode(const std::string& text)
{
    unsigned char* buffer = nullptr;
    size_t count = 99;
    Decoded d;
    d.result = qvr_base64Decode(text.data(), text.size(), &buffer, &count);
    d.bytes.assign(reinterpret_cast<char*>(buffer), count);
    // When the count matches, index base64DecodedLength(text) is one past the last decoded byte.
    d.terminated = buffer[base64DecodedLength(text)] == 0 || count > base64DecodedLength(text);
    free(buffer);
    return d;
}

TEST(Base64, DecodesPaddedTexts)
{
    struct Case {
        const char* text;
        size_t expected;
        const char* bytes;
    };
    // Length is three bytes per four characters, less one per pad: QUI= gives 3 - 1 = 2, and
    // QUJDRA== gives 6 - 2 = 4.
    const Case cases[] = {{"QUJD", 3, "ABC"}, {"QUI=", 2, "AB"}, {"QQ==", 1, "A"}, {"QUJDRA==", 4, "ABCD"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64DecodedLength(c.text), c.expected) << c.text;
        Decoded d = decode(c.text);
        EXPECT_EQ(d.result, c.expected) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
        EXPECT_TRUE(d.terminated) << c.text;
    }
    EXPECT_EQ(base64DecodedLength(""), 0u);
    EXPECT_EQ(base64DecodedLength("="), 0u);
    EXPECT_EQ(base64DecodedLength("=="), 0u);
}

TEST(Base64, InvalidTextGivesZeroAndLogsTheMismatch)
{
    // Each text breaks the input in a different way: a character outside the alphabet, a length
    // that is not a multiple of four, an embedded newline, and missing padding.
    for (const char* text : {"Q!JD", "QUJ", "QUJD\nQUJD", "QUJDQQ"}) {
        testsupport::LogCapture logs;
        Decoded d = decode(text);
        EXPECT_EQ(d.result, 0u) << text;
        ASSERT_EQ(logs.count("ERROR", "Base64 length mismatch:"), 1) << text;
        EXPECT_EQ(logs.messages()[0].params[0], std::string("message=") + text);
    }
    // Nothing to decode is no mismatch.
    testsupport::LogCapture logs;
    for (const char* text : {"", "=", "=="})
        EXPECT_EQ(decode(text).result, 0u) << text;
    EXPECT_TRUE(logs.lines().empty());
}

TEST(Base64, ReadsOnlyTheGivenLength)
{
    const char text[] = {'Q', 'U', 'J', 'D', 'Q', 'Q', '=', '='};
    unsigned char* buffer = nullptr;
    size_t count = 0;
    // Only the first four characters are read, and the rest of the unterminated array is ignored;
    // the buffer has a zero byte after ABC, so it reads as a C string.
    EXPECT_EQ(qvr_base64Decode(text, 4, &buffer, &count), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "ABC");
    free(buffer);
}

// A server certificate and its key, made with the openssl command, and
// signatures made by the command too.
class Signature : public ::testing::Test {
protected:
    // Runs once for all Signature tests, and every test shares the key and certificate in dir.
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir;
        auto made = testsupport::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                             dir->file("server.key"), "-subj", "/CN=server", "-days", "30", "-out",
                                             dir->file("server.pem")});
        ASSERT_TRUE(made.exited && made.exitStatus == 0) << made.err;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    // Signs the SHA-256 digest of message with the suite key and returns the signature as a single
    // line of base64 (-A), the form qvr_verifySignature takes.
    static std::string sign(const std::string& message)
    {
        std::string path = dir->write("message", message);
        auto signature = testsupport::runProgram(
            {"openssl", "dgst", "-sha256", "-sign", dir->file("server.key"), "-out", dir->file("message.sig"), path});
        EXPECT_TRUE(signature.exited && signature.exitStatus == 0) << signature.err;
        auto text = testsupport::runProgram({"openssl", "base64", "-A", "-in", dir->file("message.sig")});
        EXPECT_TRUE(text.exited && text.exitStatus == 0) << text.err;
        return text.out;
    }

    struct Outcome {
        bool valid;
        std::vector<std::string> reports;
    };
    // Collects every reason the verifier passes to its callback, alongside its boolean result.
    static Outcome verify(const std::string& certPath, const std::string& message, const std::string& signature)
    {
        Outcome outcome;
        outcome.valid = qvr_verifySignature(certPath.c_str(), reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), signature.data(), signature.size(),
                                            [&](const std::string& reason) { outcome.reports.push_back(reason); });
        return outcome;
    }

    static testsupport::TempDir* dir;
};
testsupport::TempDir* Signature::dir = nullptr;

TEST_F(Signature, ValidSignatureVerifiesAndAnyChangedByteFails)
{
    const std::string message = "token:peer=42;expires=1900000000";
    const std::string signature = sign(message);
    Outcome good = verify(dir->file("server.pem"), message, signature);
    EXPECT_TRUE(good.valid);
    EXPECT_TRUE(good.reports.empty());

    std::string changedMessage = message;
    // Flips the low bit of byte 6, which turns peer into qeer.
    changedMessage[6] ^= 1;
    Outcome badMessage = verify(dir->file("server.pem"), changedMessage, signature);
    EXPECT_FALSE(badMessage.valid);
    EXPECT_TRUE(badMessage.reports.empty());

    // One byte of the decoded signature changed, still valid base64.
    std::string changedSignature = signature;
    // Swapping one base64 letter for another keeps the text decodable but changes the decoded
    // signature, so the failure comes from the check itself; as with the changed message, no
    // reason is reported.
    changedSignature[10] = changedSignature[10] == 'A' ? 'B' : 'A';
    Outcome badSignature = verify(dir->file("server.pem"), message, changedSignature);
    EXPECT_FALSE(badSignature.valid);
    EXPECT_TRUE(badSignature.reports.empty());
}

TEST_F(Signature, SetUpFailuresAreReported)
{
    std::string notPem = dir->write("not.pem", "no certificate here\n");
    struct Case {
        std::string path;
        std::string signature;
        std::vector<std::string> reports;
    };
    // A missing file and a file without a certificate fail with different reasons.
    const Case cases[] = {
        {dir->file("missing.pem"), "QUJD", {"Error loading Ostrel cert\n"}},
        {notPem, "QUJD", {"Error loading Ostrel cert into memory\n"}},
        // An empty signature fails without a reason.
        {dir->file("server.pem"), "", {}},
    };
    for (const Case& c : cases) {
        Outcome outcome = verify(c.path, "message", c.signature);
        EXPECT_FALSE(outcome.valid) << c.path;
        EXPECT_EQ(outcome.reports, c.reports) << c.path;
    }
}

} // namespace
