#pragma once

#include <string>

#include <openssl/types.h>

// Private key files. The file is opened with mode 0600 and without following a
// symbolic link before any byte is written, and an existing file is made 0600
// first, so no key is ever readable by others, whatever the umask. The PEM
// text is made in memory first: a key that cannot be encoded leaves the old
// file untouched.
enum class PrivateKeyFormat {
    TraditionalRsa, // "BEGIN RSA PRIVATE KEY" with the cipher in its headers
    Pkcs8, // "BEGIN ENCRYPTED PRIVATE KEY"
};

enum class PrivateKeyFileResult { Written, OpenFailed, WriteFailed };

// Encrypted with Triple-DES in CBC mode under the pass phrase, which must not
// be empty (WriteFailed, nothing touched). On OpenFailed errno tells why.
PrivateKeyFileResult writePrivateKeyFile(const std::string& path, EVP_PKEY* key, PrivateKeyFormat format,
                                         const std::string& passphrase);
