// libFuzzer target for the customer CA chain: the input is a chain file's
// bytes. The splitter keeps only whole blocks of whole lines, each a stretch
// of the input from a BEGIN line to the first END line after it; the
// install either stores exactly those blocks or leaves no store behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "services/CustomerPkiFeature.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

std::vector<std::string> linesOf(const std::string& block)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = block.find('\n'); end != std::string::npos; start = end + 1, end = block.find('\n', start))
        lines.push_back(block.substr(start, end - start));
    check(start == block.size());
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratchDir = fuzzscratch::deviceFolder("/tmp/chainfuzz.XXXXXX");
    setenv("QVR_TMP_DIR", (scratchDir + "/tmp/").c_str(), 1);
    setenv("QVR_LOCK_DIR", (scratchDir + "/lock/").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> blocks = splitCertificateChain(text);
    std::string all;
    for (const std::string& block : blocks) {
        check(text.find(block) != std::string::npos);
        const std::vector<std::string> lines = linesOf(block);
        check(lines.size() >= 1);
        check(lines.front().find("-----BEGIN CERTIFICATE-----") != std::string::npos);
        check(lines.back().find("-----END CERTIFICATE-----") != std::string::npos);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            check(lines[i].find("-----END CERTIFICATE-----") == std::string::npos);
        all += block;
    }

    const std::string store = scratchDir + "/customer-certs";
    FileUtils::removeTree(store);
    const std::string path = scratchDir + "/chain.pem";
    check(FileUtils::writeFile(path, data, size).isOk());
    customerPkiFeature().installTrustChain(path);
    if (FileUtils::isDirectory(store)) {
        std::string chain;
        check(FileUtils::readFile(chain, store + "/Customer-CA-Chain.pem").isOk());
        check(chain == all);
    }
    // Nothing staged stays behind.
    check(DirListing(FileUtils::tmpDir()).dirs.size() == 0);
    return 0;
}
