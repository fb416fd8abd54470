#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

// Status codes shared by the daemon and the control tool. Layout of a code:
// bits 24-31 the category, bits 12-23 the domain, bits 0-11 the number.
// Categories: 0x00 success, 0x10 client error, 0x12 application error,
// 0x14 host-system error, 0x16 external-system error, 0x20 informational,
// 0x22 transient error, 0x24 internal error. The codes below are domain 0.
namespace FileStatus {
constexpr uint32_t InvalidStatusCode = 0x00000000;
constexpr uint32_t Success = 0x00000001;
constexpr uint32_t SuccessWithWarnings = 0x00000002;
constexpr uint32_t ClientError = 0x10000001;
constexpr uint32_t InvalidCommand = 0x10000002;
constexpr uint32_t InvalidArgument = 0x10000003;
constexpr uint32_t ApplicationError = 0x12000001;
constexpr uint32_t AuthenticationError = 0x12000002;
constexpr uint32_t HostError = 0x14000001;
constexpr uint32_t ExternalError = 0x16000001;
constexpr uint32_t MultipleResults = 0x20000001;
constexpr uint32_t InternalError = 0x24000001;
constexpr uint32_t Unimplemented = 0x24000002;
constexpr uint32_t OpendirFailed = 0x14000002;
constexpr uint32_t ReadlinkFailed = 0x14000003;
constexpr uint32_t StatFailed = 0x14000004;
constexpr uint32_t OpenFailed = 0x14000005;
constexpr uint32_t ReadFailed = 0x14000006;
constexpr uint32_t WriteFailed = 0x14000007;
constexpr uint32_t ChmodFailed = 0x14000008;
constexpr uint32_t GetifaddrsFailed = 0x14000009;
constexpr uint32_t ForkFailed = 0x1400000a;
constexpr uint32_t WaitpidFailed = 0x1400000b;
constexpr uint32_t UnlinkFailed = 0x1400000c;
constexpr uint32_t UnlinkDirFailed = 0x1400000d;
constexpr uint32_t RmdirFailed = 0x1400000e;
constexpr uint32_t MkdirFailed = 0x1400000f;
constexpr uint32_t RenameFailed = 0x14000010;
constexpr uint32_t CopyfileFailed = 0x14000011;
constexpr uint32_t GetcwdFailed = 0x14000012;
constexpr uint32_t SystemFailed = 0x14000013;
} // namespace FileStatus

// One row of a status-code table: the code and the text the control tool shows.
struct StatusCodeText {
    uint32_t code;
    const char* text;
};

// The common codes (domain 0) with their texts, in the order the control tool
// lists them. Other programs reuse this table rather than copying the texts.
std::span<const StatusCodeText> commonStatusCodes();

// The text of a common code; null when a domain bit is set or the code has no row.
const char* commonStatusText(uint32_t code);

// True for a success code (category 0).
inline bool isSuccessCode(uint32_t code)
{
    return code < 0x01000000u;
}

// Outcome of a file operation. Only copyFile fills path and operation; the
// control tool uses path as the details shown after the status text and
// operation as the context of the failure.
class FileResult {
public:
    FileResult(uint32_t code = FileStatus::Success) : code(code) {}
    FileResult(uint32_t code, std::string path, std::string operation)
        : code(code), path(std::move(path)), operation(std::move(operation))
    {
    }

    bool isOk() const { return isSuccessCode(code); }
    bool isError() const { return code >= 0x10000000u && code <= 0x16FFFFFFu; }

    void setCode(uint32_t newCode) { code = newCode; }
    // Back to plain success; the operation stays as the context of what ran.
    void resetToSuccess()
    {
        code = FileStatus::Success;
        path.clear();
    }
    bool hasPath() const { return !path.empty(); }

    uint32_t code;
    std::string path;
    std::string operation;
};
