/*
 * Maps 32-bit status codes to text. A code's domain is bits 12 to 23. The registry keeps (domain,
 * lookup) pairs in the order they were added, and the common lookup for domain 0 is added when the
 * singleton is first built. find asks each lookup of the code's domain in turn. statusCodeText
 * falls back to a category text taken from the top byte, then to broader generic texts.
 * childOutcomeStatus turns the encoded outcome of a waited-for child into a code.
 */
#include "peeradm/StatusTextRegistry.h"

namespace {

// These are the texts of domain 1, searched from start to end by peeradmStatusText; each code
// appears once.
constexpr StatusCodeText kPeeradmCodes[] = {
    {PeeradmStatus::ProfileIsActive, "profile is active"},
    {PeeradmStatus::ProfileIsRunning, "profile is currently running"},
    {PeeradmStatus::ProfileNotFound, "profile not found"},
    {PeeradmStatus::ProfileBusy, "command cannot be executed while the profile is running"},
    {PeeradmStatus::ChildNonzeroExit, "child process returned nonzero exit code"},
    {PeeradmStatus::ChildSignalled, "child process terminated by a signal"},
};

uint32_t domainOf(uint32_t code)
{
    // The 12 bits above the low 12 are kept. For 0x12001002: shifting right by 12 gives 0x12001,
    // and masking with 0xfff gives 0x001, which is domain 1.
    return (code >> 12) & 0xfffu;
}

const char* categoryText(uint32_t category)
{
    // The switch is keyed by the top byte of the code. Only these eight categories have a text;
    // any other gives null, so the caller falls back further.
    switch (category) {
    case 0x00:
        return "generic success";
    case 0x10:
        return "generic client error";
    case 0x12:
        return "generic application error";
    case 0x14:
        return "generic host error";
    case 0x16:
        return "generic external-dependency error";
    case 0x20:
        return "unrecognized informational status code";
    case 0x22:
        return "unrecognized transient-error status code";
    case 0x24:
        return "unrecognized internal-error status code";
    default:
        return nullptr;
    }
}

} // namespace

StatusTextRegistry::StatusTextRegistry()
{
    // Domain 0 is present before any registerStatusDomain call, because instance() builds the
    // registry on first use.
    add(0, genericStatusText);
}

StatusTextRegistry& StatusTextRegistry::instance()
{
    static StatusTextRegistry registry;
    return registry;
}

void StatusTextRegistry::add(uint32_t domain, StatusTextLookup lookup)
{
    if (!lookup)
        return;
    // The entry point registers its domain on every run; asking the same
    // lookup twice could never give another answer, so one entry is enough.
    for (size_t i = 0; i < domains_.size(); ++i) {
        // Only an identical pair is dropped. A different lookup for the same domain is kept and is
        // asked after the first.
        if (domains_[i] == domain && lookups_[i] == lookup)
            return;
    }
    domains_.push_back(domain);
    lookups_.push_back(lookup);
}

const char* StatusTextRegistry::find(uint32_t code) const
{
    const uint32_t domain = domainOf(code);
    // Entries are tried in the order they were added. A lookup that returns null for the code lets
    // a later lookup of the same domain answer.
    for (size_t i = 0; i < domains_.size(); ++i) {
        if (domains_[i] != domain)
            continue;
        if (const char* text = lookups_[i](code))
            return text;
    }
    return nullptr;
}

void registerStatusDomain(uint32_t domain, StatusTextLookup lookup)
{
    StatusTextRegistry::instance().add(domain, lookup);
}

const char* statusCodeText(uint32_t code)
{
    if (const char* text = StatusTextRegistry::instance().find(code))
        return text;
    // The top byte is the category: 0x16001001 gives 0x16.
    const uint32_t category = code >> 24;
    if (const char* text = categoryText(category))
        return text;
    // Categories 0x11, 0x13 and 0x15 have no text of their own and end here.
    if (category >= 0x10 && category <= 0x16)
        return "generic error code";
    // The code is read as signed, so zero and every code with the top bit set (category 0x80 and
    // above) count as not a status code.
    if (static_cast<int32_t>(code) <= 0)
        return "integer is not a status code";
    // Any other positive value ends here, for example category 0x01 or 0x30.
    return "unrecognized status code value";
}

const char* genericStatusText(uint32_t code)
{
    return commonStatusText(code);
}

const char* peeradmStatusText(uint32_t code)
{
    for (const StatusCodeText& row : kPeeradmCodes) {
        if (row.code == code)
            return row.text;
    }
    return nullptr;
}

uint32_t childOutcomeStatus(int value)
{
    // childExitValue(0) is 1000, so only 1000 gives success. For example, 1003 is a nonzero exit,
    // 2009 is a signal, and -1 means the wait failed.
    if (value == childExitValue(0))
        return FileStatus::Success;
    if (isChildExitValue(value))
        return PeeradmStatus::ChildNonzeroExit;
    if (isChildSignalValue(value))
        return PeeradmStatus::ChildSignalled;
    return FileStatus::WaitpidFailed;
}
