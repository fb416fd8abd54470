/*
 * Holds the text for each common status code and looks texts up by code. The table is kept in
 * listing order rather than sorted, so commonStatusText scans it row by row; its last row gives
 * code 0 a text too.
 */
#include "common/FileResult.h"

namespace {

constexpr StatusCodeText kCommonCodes[] = {
    {0x00000001, "success"},
    {0x00000002, "success with warnings"},
    {0x10000001, "client error"},
    {0x10000002, "invalid command"},
    {0x10000003, "invalid argument"},
    {0x12000001, "application error"},
    {0x12000002, "authentication error (peeradm requires sudo for this command)"},
    {0x14000001, "error on host system"},
    {0x16000001, "error on external system"},
    {0x20000001, "multiple results"},
    {0x24000001, "internal error"},
    {0x24000002, "unimplemented"},
    {0x14000002, "stdlib error: opendir"},
    {0x14000003, "stdlib error: readlink"},
    {0x14000004, "stdlib error: file stat"},
    {0x14000005, "stdlib error: file open"},
    {0x14000006, "stdlib error: file read"},
    {0x14000007, "stdlib error: file write"},
    {0x14000008, "stdlib error: chmod"},
    {0x14000009, "stdlib error: getifaddrs"},
    {0x1400000a, "stdlib error: fork"},
    {0x1400000b, "stdlib error: waitpid"},
    {0x1400000c, "stdlib error: unlink"},
    {0x1400000d, "stdlib error: unlink(directory)"},
    {0x1400000e, "stdlib error: rmdir"},
    {0x1400000f, "stdlib error: mkdir"},
    {0x14000010, "stdlib error: rename"},
    {0x14000011, "stdlib error: copyfile"},
    {0x14000012, "stdlib error: getcwd"},
    {0x14000013, "stdlib error: system"},
    {0x00000000, "invalid status code"},
};

} // namespace

std::span<const StatusCodeText> commonStatusCodes()
{
    return kCommonCodes;
}

const char* commonStatusText(uint32_t code)
{
    // A code with any domain bit set, such as 0x14001002, belongs to another domain's table and
    // gets null here without a scan.
    if ((code & 0x00FFF000u) != 0)
        return nullptr;
    for (const StatusCodeText& row : kCommonCodes) {
        if (row.code == code)
            return row.text;
    }
    // A domain-0 code with no row, such as 0x14000014, also ends here.
    return nullptr;
}
