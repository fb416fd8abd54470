#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Checks of texts signed by the management server: user-auth tokens carry a
// base64 SHA-256 signature made with the key of the server's certificate.

// Receives the reason when verification cannot even start (unreadable
// certificate, no key); called at most once per verification.
using SignatureErrorReporter = std::function<void(const std::string& reason)>;

// True only when `signature` (base64, one line) is a valid SHA-256 signature
// of the message by the public key of the PEM certificate at `certPath`.
bool qvr_verifySignature(const char* certPath, const unsigned char* message, size_t messageLength,
                         const char* signature, size_t signatureLength, const SignatureErrorReporter& report);

// The byte count a padded base64 text decodes to: 3 bytes per 4 characters,
// less one per trailing '='.
size_t base64DecodedLength(std::string_view text);

// Decodes one line of base64 into a malloc'ed buffer of the expected length
// plus a terminating zero byte; `decoded` gets the bytes actually decoded.
// The buffer is handed out in every case and the caller frees it. The result
// is the byte count when it is the expected one, else 0.
size_t qvr_base64Decode(const char* text, size_t length, unsigned char** buffer, size_t* decoded);
