// libFuzzer target for the key=value file reader and rewriter. The input is a
// file's bytes. Beyond "no crash, no leak, no out-of-bounds read" it checks
// that setting one new key through a rewrite either is refused, leaving the
// file byte for byte as it was, or keeps every entry the file had with its
// value and adds the new one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/FileUtils.h"
#include "FuzzScratch.h"
#include "common/KeyValueFile.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratchDir = fuzzscratch::makeFolder("/tmp/kvfuzz.XXXXXX");
    // Locks go to the scratch directory too, never to the host's lock folder.
    setenv("QVR_LOCK_DIR", (scratchDir + "/lock/").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = scratchDir + "/fuzz.conf";
    const std::string original(reinterpret_cast<const char*>(data), size);
    check(FileUtils::writeFile(path, data, size).isOk());

    KeyValueMap before;
    check(readKeyValueFile(path, before));
    if (before.count("fuzz.added") != 0)
        return 0;
    if (!setKeyValue(path, "fuzz.added", " 1 ")) {
        std::string now;
        check(FileUtils::readFile(now, path).isOk());
        check(now == original);
        return 0;
    }
    KeyValueMap after;
    check(readKeyValueFile(path, after));
    before["fuzz.added"] = " 1 ";
    check(after == before);
    return 0;
}
