/*
 * Turns RSA or DSA public keys, whether given directly, as PEM public keys or inside PEM
 * certificates, into host-identity records with a HIT, an LSI and a host name. It also converts
 * HITs between binary, IPv6 text, hexadecimal text and socket addresses. mkHIfromPkey does the
 * real work: the two PEM readers parse with OpenSSL, hand the key to it, and copy out only the HIT
 * and its text. An LSI is the first octet of the configured prefix followed by the HIT's last
 * three bytes. The prefix comes from the settings record stored with hipcfg_setConf, or from HCNF
 * when none was stored.
 */
#include "hipcfg/hipcfg_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/BasicLog.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_packet.h"
#include "hip/hip_util.h"
#include "netlink/IpAddr.h"

QVR_FILE_LOGGER("plugin")

namespace {

// Null until hipcfg_setConf stores a record; hipcfg_conf falls back to HCNF while it is null.
std::atomic<hip_conf*> rememberedConf {nullptr};

// gethostname is given one byte less than this, so the buffer's last byte stays the zero from its
// initialisation even when the name is truncated.
constexpr int kHostNameSize = 239;

// Hex digit value; 16 for the terminating NUL, -1 for any other character.
int digitValue(char c)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    // Tested first because strchr also finds a string's terminator. For example, 'b' and 'B' both
    // give 11, and 'g' gives -1.
    if (c == '\0')
        return 16;
    if (const char* at = strchr(lower, c))
        return static_cast<int>(at - lower);
    if (const char* at = strchr(upper, c))
        return static_cast<int>(at - upper);
    return -1;
}

} // namespace

std::string subjectCommonName(X509_NAME* subject)
{
    // Zero-filled, so a subject without a common name gives an empty string. OpenSSL truncates
    // longer names to fit the 128 bytes.
    char commonName[128] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, commonName, sizeof commonName);
    return commonName;
}

hip_conf* hipcfg_conf()
{
    hip_conf* conf = rememberedConf.load();
    return conf != nullptr ? conf : &HCNF;
}

void hipcfg_setConf(hip_conf* conf)
{
    rememberedConf.store(conf);
}

int mkHIfromPkey(EVP_PKEY* key, hi_node* out)
{
    int bits = 0;
    // The record takes its own reference to the key, so the caller may free its reference. The
    // size follows the key; a 2048-bit key gives size 256.
    if (key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
        out->algorithm = HI_ALG_RSA;
        bits = EVP_PKEY_get_bits(key);
        EVP_PKEY_up_ref(key);
        out->rsa = key;
    } else if (key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_DSA) {
        // The key encoding has room for 1024-bit keys only.
        if (EVP_PKEY_get_bits(key) > 1024) {
            QVR_LOG_ERROR(logger(), "DSA key larger than 1024 bits").addLong("bits", EVP_PKEY_get_bits(key));
            // An oversized DSA key leaves the algorithm at 0 and takes no reference to the key.
            out->algorithm = 0;
            return -1;
        }
        out->algorithm = HI_ALG_DSA;
        // DSA is always recorded as 1024 bits, giving size 128, whatever smaller size the key has.
        bits = 1024;
        EVP_PKEY_up_ref(key);
        out->dsa = key;
    } else {
        out->algorithm = 0;
        return -1;
    }
    out->size = bits / 8;
    // hi_to_hit works from the record, so the algorithm, size and key must already be filled in
    // above.
    if (hi_to_hit(out, &out->hit) < 0) {
        QVR_LOG_ERROR(logger(), "Error generating HIT");
        return -1;
    }
    char hitText[HIT_TEXT_SIZE];
    // The new HIT must also format as IPv6 text, or the record is refused.
    if (hipcfg_hit_to_str(hitText, out->hit) != 0) {
        QVR_LOG_ERROR(logger(), "Error generating HIT! Do you have the IPv6 protocol installed?");
        return -1;
    }
    uint32_t lsi = 0;
    // The LSI is stored only after it formats as a dotted quad.
    hit_to_lsi(&lsi, out->hit);
    char lsiText[LSI_TEXT_SIZE];
    if (inet_ntop(AF_INET, &lsi, lsiText, sizeof lsiText) == nullptr) {
        QVR_LOG_ERROR(logger(), "Error generating LSI from HIT");
        return -1;
    }
    out->lsi.s_addr = lsi;
    char host[kHostNameSize] = {};
    // A host name that cannot be read becomes "default".
    if (gethostname(host, sizeof host - 1) != 0)
        snprintf(host, sizeof host, "default");
    // For example, host "edge1" with a 2048-bit key gives "edge1-2048". snprintf returns the
    // untruncated length, so a longer result is capped to the characters actually stored.
    out->name_len = snprintf(out->name, sizeof out->name, "%s-%d", host, bits);
    if (out->name_len >= static_cast<int>(sizeof out->name))
        out->name_len = static_cast<int>(sizeof out->name) - 1;
    return 0;
}

void hit_to_lsi(uint32_t* out, const hip_hit& hit)
{
    // The bytes are written in memory order, so the value is in network order. For example, a HIT
    // ending 0a 0b 0c gives the LSI <prefix octet>.10.11.12.
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    bytes[0] = hip_lsi_prefix_byte(hipcfg_conf());
    bytes[1] = hit[13];
    bytes[2] = hit[14];
    bytes[3] = hit[15];
}

int hit_str_to_lsi_str(char* out, const char* hitText)
{
    hip_hit hit {};
    text_to_hit(&hit, hitText);
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hit);
    // Returns 1 only when inet_ntop cannot write the text into LSI_TEXT_SIZE bytes.
    return inet_ntop(AF_INET, &lsi, out, LSI_TEXT_SIZE) == nullptr ? 1 : 0;
}

int hipcfg_hit_to_str(char* out, const hip_hit& hit)
{
    // The 16 HIT bytes are formatted as if they were an in6_addr.
    return inet_ntop(AF_INET6, hit.data(), out, HIT_TEXT_SIZE) == nullptr ? 1 : 0;
}

int text_to_hit(hip_hit* out, const char* text)
{
    if (text == nullptr)
        return -1;
    // A text without a colon is read as hexadecimal. The result is then the number of bytes
    // written (16 for a full HIT), not 0.
    if (strchr(text, ':') == nullptr)
        return hex_to_bytes(text, out->data(), HIT_SIZE);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    if (text_to_addr(text, reinterpret_cast<sockaddr*>(&address)) < 0) {
        // The text may come from the server: written escaped, on its one line.
        reportAddressError(std::string("invalid HIT value: ") + text);
        return -1;
    }
    // Only the 16 address bytes are kept; the rest of the socket address is dropped.
    memcpy(out->data(), &address.sin6_addr, HIT_SIZE);
    return 0;
}

int hex_to_bytes(const char* text, uint8_t* out, int n)
{
    // The length test counts a "0x" prefix as well. A 32-digit HIT with "0x" is 34 characters and
    // passes the test for n = 16.
    if (text == nullptr || out == nullptr || strlen(text) < static_cast<size_t>(n))
        return -1;
    if (text[0] == '0' && text[1] == 'x')
        text += 2;
    int written = 0;
    // Reading stops after n bytes, and any further digits are ignored. A pair in which either
    // character is not a hexadecimal digit is stepped over without writing a byte, so the count
    // can come out below n.
    while (*text != '\0' && written < n) {
        int high = digitValue(text[0]);
        int low = digitValue(text[1]);
        // For example, "0a1" writes 10 and then fails, because the digit 1 is paired with the
        // terminator.
        if (high == 16 || low == 16) {
            // An odd number of digits ends here, at the terminator.
            fprintf(stderr, "Binary conversion failed \n");
            return -1;
        }
        if (high >= 0 && low >= 0)
            out[written++] = static_cast<uint8_t>(16 * high + low);
        text += 2;
    }
    return written;
}

int hitStringsToSockaddrs(const std::list<std::string>& hits, sockaddr_storage** out, int* count)
{
    *count = static_cast<int>(hits.size());
    // An empty list returns 0 with count 0 and leaves out unset.
    if (*count == 0)
        return 0;
    // calloc zeroes each slot, so every byte that text_to_addr does not write stays zero.
    auto* slots = static_cast<sockaddr_storage*>(calloc(static_cast<size_t>(*count), sizeof(sockaddr_storage)));
    if (slots == nullptr) {
        QVR_LOG_ERROR(logger(), "malloc() error");
        *count = 0;
        return -1;
    }
    int index = 0;
    for (const std::string& text : hits) {
        sockaddr* slot = reinterpret_cast<sockaddr*>(&slots[index++]);
        // The family is set before text_to_addr fills the slot, in the same order text_to_hit
        // uses.
        slot->sa_family = AF_INET6;
        // One text that is not a HIT fails the whole list: the array is freed, out is set to null
        // and count to 0.
        if (text_to_addr(text.c_str(), slot) < 0) {
            QVR_LOG_ERROR(logger(), "Error converting HIT from string").addParam("src", text);
            *count = 0;
            free(slots);
            *out = nullptr;
            return -1;
        }
    }
    *out = slots;
    return 0;
}

int getHITFromCert(const std::string& pem, hip_hit* hit, std::string* hitText)
{
    // The BIO reads the string in place and is freed as soon as the certificate has been parsed.
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = memory ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    if (certificate == nullptr) {
        QVR_LOG_DEBUG(logger(), "Error reading certificate");
        return -1;
    }
    int result = -1;
    // A temporary record used only to derive the HIT; only the HIT and its text are copied out to
    // the caller.
    hi_node* scratch = new_hi_node();
    X509_NAME* subject = X509_get_subject_name(certificate);
    EVP_PKEY* key = nullptr;
    if (subject == nullptr) {
        QVR_LOG_DEBUG(logger(), "Error getting subject name from certificate");
    } else {
        QVR_LOG_DEBUG(logger(), "CN from cert").addParam("CN", subjectCommonName(subject));
        key = X509_get_pubkey(certificate);
        if (key == nullptr) {
            QVR_LOG_DEBUG(logger(), "Error getting X509 public key from certificate ");
        } else if (scratch == nullptr || mkHIfromPkey(key, scratch) != 0) {
            QVR_LOG_DEBUG(logger(), "Error getting HIT from public key in certificate ");
        } else {
            char text[HIT_TEXT_SIZE];
            char lsi[LSI_TEXT_SIZE] = {};
            hipcfg_hit_to_str(text, scratch->hit);
            inet_ntop(AF_INET, &scratch->lsi, lsi, sizeof lsi);
            QVR_LOG_DEBUG(logger(), "from cert").addParam("HIT", text).addParam("LSI", lsi);
            *hit = scratch->hit;
            *hitText = text;
            result = 0;
        }
    }
    // The key and certificate are freed on every path. The EVP_PKEY_free and X509_free calls
    // accept null, and mkHIfromPkey took a reference of its own to the key for the temporary
    // record.
    EVP_PKEY_free(key);
    free_hi_node(scratch);
    X509_free(certificate);
    return result;
}

int getHITFromPubkey(const std::string& pem, hip_hit* hit, std::string* hitText, hi_node* record)
{
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = memory ? PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    if (key == nullptr) {
        QVR_LOG_ERROR(logger(), "Error reading PEM data of public key");
        return -1;
    }
    // The caller's record is zeroed before filling, which mkHIfromPkey expects; anything it held
    // before is overwritten.
    memset(record, 0, sizeof *record);
    if (mkHIfromPkey(key, record) != 0) {
        QVR_LOG_ERROR(logger(), "Error getting HIT from public key");
        EVP_PKEY_free(key);
        return -1;
    }
    char text[HIT_TEXT_SIZE];
    char lsi[LSI_TEXT_SIZE] = {};
    hipcfg_hit_to_str(text, record->hit);
    inet_ntop(AF_INET, &record->lsi, lsi, sizeof lsi);
    QVR_LOG_DEBUG(logger(), "from public key").addParam("HIT", text).addParam("LSI", lsi);
    *hit = record->hit;
    *hitText = text;
    // This frees only the reader's reference; the reference that mkHIfromPkey stored in the record
    // stays with the record.
    EVP_PKEY_free(key);
    return 0;
}
