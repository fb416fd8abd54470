// Writing private keys to files that only their owner can read.
#include "device/PrivateKeyFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

bool encode(BIO* out, EVP_PKEY* key, PrivateKeyFormat format, const std::string& passphrase)
{
    auto* phrase = reinterpret_cast<const unsigned char*>(passphrase.c_str());
    int length = int(passphrase.size());
    if (format == PrivateKeyFormat::TraditionalRsa)
        return PEM_write_bio_PrivateKey_traditional(out, key, EVP_des_ede3_cbc(), phrase, length, nullptr, nullptr) ==
               1;
    return PEM_write_bio_PrivateKey(out, key, EVP_des_ede3_cbc(), phrase, length, nullptr, nullptr) == 1;
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= size_t(written);
    }
    return true;
}

} // namespace

PrivateKeyFileResult writePrivateKeyFile(const std::string& path, EVP_PKEY* key, PrivateKeyFormat format,
                                         const std::string& passphrase)
{
    // Secure memory where OpenSSL has it set up; cleared when freed either way.
    // An empty pass phrase would leave the key all but unprotected.
    if (passphrase.empty() || key == nullptr)
        return PrivateKeyFileResult::WriteFailed;
    BIO* pem = BIO_new(BIO_s_secmem());
    if (pem == nullptr || !encode(pem, key, format, passphrase)) {
        BIO_free(pem);
        return PrivateKeyFileResult::WriteFailed;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(pem, &data);

    // Truncated only once the mode is right, so that no byte of an old or new
    // key is ever in a file that others may read.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        BIO_free(pem);
        errno = error;
        return PrivateKeyFileResult::OpenFailed;
    }
    bool ok =
        ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 && writeAll(fd, data, size_t(length)) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    BIO_free(pem);
    return ok ? PrivateKeyFileResult::Written : PrivateKeyFileResult::WriteFailed;
}
