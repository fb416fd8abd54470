// Signature verification of server-signed texts and the base64 decoding it needs.
#include "device/CryptoUtils.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Deleter for unique_ptr that calls the OpenSSL or C release function given as its template
// argument, so each alias below frees its object with the matching call and the pointer carries no
// extra state.
template <auto Free>
struct Releaser {
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, Releaser<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using Bytes = std::unique_ptr<unsigned char, Releaser<free>>;

// Passes the reason to the reporter when one is set and returns false, so a failing step can end
// with return fail(...).
bool fail(const SignatureErrorReporter& report, const char* reason)
{
    if (report)
        report(reason);
    return false;
}

} // namespace

bool qvr_verifySignature(const char* certPath, const unsigned char* message, size_t messageLength,
                         const char* signature, size_t signatureLength, const SignatureErrorReporter& report)
{
    MdContext context(EVP_MD_CTX_new());
    if (!context)
        return fail(report, "OpenSSL context init error!\n");
    Bio file(BIO_new(BIO_s_file()));
    if (!file)
        return fail(report, "OpenSSL BIO init error!\n");
    if (certPath == nullptr || BIO_read_filename(file.get(), certPath) <= 0)
        return fail(report, "Error loading Ostrel cert\n");
    Certificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return fail(report, "Error loading Ostrel cert into memory\n");
    Key key(X509_get_pubkey(certificate.get()));
    if (!key)
        return fail(report, "Error getting Ostrel public key from certificate");

    // From here on, failures return false without telling the reporter: it hears only why
    // verification could not start.
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    if (EVP_DigestVerifyUpdate(context.get(), message, messageLength) != 1)
        return false;
    unsigned char* raw = nullptr;
    size_t count = 0;
    // The decoded buffer comes back even when its length differs from the expected one; the
    // function's result is ignored, so the check below runs on whatever bytes were decoded and
    // only an empty or undecodable signature stops it here.
    qvr_base64Decode(signature, signatureLength, &raw, &count);
    Bytes decoded(raw);
    if (count == 0)
        return false;
    return EVP_DigestVerifyFinal(context.get(), decoded.get(), count) == 1;
}

size_t base64DecodedLength(std::string_view text)
{
    size_t n = text.size();
    size_t padding = 0;
    // Example: "QUI=" has n = 4 and one '=', so 3 * 4 / 4 - 1 = 2 bytes; "QUJD" gives 3.
    if (n >= 2 && text.substr(n - 2) == "==")
        padding = 2;
    else if (n >= 1 && text.back() == '=')
        padding = 1;
    // Texts of padding alone ("=", "==") would give a negative length.
    size_t whole = (3 * n) / 4;
    return whole > padding ? whole - padding : 0;
}

size_t qvr_base64Decode(const char* text, size_t length, unsigned char** buffer, size_t* decoded)
{
    std::string_view input = text != nullptr ? std::string_view(text, length) : std::string_view();
    size_t expected = base64DecodedLength(input);
    // One byte past the expected length holds a terminating zero and also catches the extra byte
    // that a longer decoding would produce.
    auto* bytes = static_cast<unsigned char*>(malloc(expected + 1));
    size_t count = 0;
    if (bytes != nullptr) {
        bytes[expected] = 0;
        // The filter reads past the text's end otherwise: the length is given,
        // the text need not be terminated.
        if (input.size() < size_t(INT_MAX)) {
            Bio chain(BIO_new(BIO_f_base64()));
            BIO* source = BIO_new_mem_buf(input.data(), int(input.size()));
            if (chain && source) {
                BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
                BIO_push(chain.get(), source);
                // The chain now owns the memory source and frees it through BIO_free_all; clearing
                // the pointer keeps the BIO_free below from freeing it again, while a source that
                // was never chained is still released there.
                source = nullptr;
                // One byte more than expected, so that a longer result shows.
                int read = BIO_read(chain.get(), bytes, int(expected + 1));
                count = read > 0 ? size_t(read) : 0;
            }
            BIO_free(source);
        }
    }
    if (buffer != nullptr)
        *buffer = bytes;
    else
        free(bytes);
    if (decoded != nullptr)
        *decoded = count;
    // A count that differs from the padded length is logged along with the input and gives 0,
    // although the buffer and the decoded count have already been handed out.
    if (count == expected)
        return count;
    QVR_LOG_ERROR(logger(), "Base64 length mismatch:")
        .addParam("message", std::string(input))
        .addLong("length", long(count))
        .addLong("decodeLen", long(expected));
    return 0;
}
