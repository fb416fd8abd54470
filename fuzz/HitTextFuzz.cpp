// libFuzzer target for the plug-in's readers of outside text: HIT texts (the
// server names peers by them), lists of them, and certificates and public keys
// in PEM form. Beyond "no crash, no leak, no out-of-bounds read" it checks
// the results against their promises: a hex HIT reads at most 16 bytes, a list
// converts all or nothing, and an accepted certificate or key gives a HIT
// under the ORCHID prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "hip/hip_hi.h"
#include "hipcfg/hipcfg_identity.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        hip_hit hit {};
        int result = text_to_hit(&hit, text.c_str());
        check(result >= -1 && result <= HIT_SIZE);
        uint8_t bytes[4];
        int small = hex_to_bytes(text.c_str(), bytes, sizeof bytes);
        check(small >= -1 && small <= 4);
        break;
    }
    case 1: {
        std::list<std::string> hits;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            hits.push_back(text.substr(start, end - start));
        hits.push_back(text.substr(start));
        sockaddr_storage* slots = nullptr;
        int count = -1;
        int result = hitStringsToSockaddrs(hits, &slots, &count);
        check(result == 0 ? count == static_cast<int>(hits.size()) && slots != nullptr
                          : result == -1 && count == 0 && slots == nullptr);
        free(slots);
        break;
    }
    case 2: {
        hip_hit hit {};
        std::string hitText;
        if (getHITFromCert(text, &hit, &hitText) == 0)
            check(hit_has_prefix(hit.data()));
        break;
    }
    default: {
        hip_hit hit {};
        std::string hitText;
        hi_node* record = new_hi_node();
        if (getHITFromPubkey(text, &hit, &hitText, record) == 0)
            check(hit_has_prefix(hit.data()) && record->hit == hit);
        free_hi_node(record);
        break;
    }
    }
    return 0;
}
