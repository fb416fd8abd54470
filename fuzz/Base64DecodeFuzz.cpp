// libFuzzer target for the base64 decoding of signatures that peers hand in.
// Beyond "no crash, no out-of-bounds access": a non-zero result is always the
// expected length, and the buffer always ends in a zero byte at that length
// when no more than that was decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/BasicLog.h"
#include "device/CryptoUtils.h"

// Mismatches are logged; nothing drains the records here.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setDefaultLogLevel(BasicLog::FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t expected = base64DecodedLength(std::string_view(text, size));
    unsigned char* buffer = nullptr;
    size_t count = 0;
    size_t result = qvr_base64Decode(text, size, &buffer, &count);
    if (buffer == nullptr || (result != 0 && result != expected) || count > expected + 1)
        std::abort();
    if (count <= expected && buffer[expected] != 0)
        std::abort();
    free(buffer);
    return 0;
}
