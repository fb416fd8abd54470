// MAC rewriting of frames between a TAP queue with a MAC of its own and the
// overlay: the Ethernet address always, the ARP hardware address only where it
// named the same host.

#include "datapath/mac_rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/pktbuf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Broadcast destination.
const Bytes kDst = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Bytes kSrc = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const Bytes kOther = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
// The MAC written in by the rewrite.
const Bytes kNew = {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03};
const Bytes kZero(6, 0);

// Joins two byte vectors, keeping frame building readable.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An Ethernet header (with VLAN tags) and an ARP request with the given
// hardware addresses.
Bytes arpFrame(const Bytes& dst, const Bytes& src, int tags, const Bytes& sha, const Bytes& tha)
{
    // Without tags the ARP sender hardware address starts at 22 and the target at 32; each tag
    // shifts both by 4.
    Bytes frame = dst + src;
    for (int i = 0; i < tags; ++i)
        frame = frame + Bytes {0x81, 0x00, 0x00, 0x05};
    return frame + Bytes {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01} + sha + Bytes {10, 0, 0, 1} + tha +
           Bytes {10, 0, 0, 2};
}

Bytes ipv4Frame(const Bytes& dst, const Bytes& src)
{
    return dst + src + Bytes {0x08, 0x00} + Bytes(28, 0x45);
}

Bytes rewritten(const Bytes& frame, bool source)
{
    // One static buffer serves every call: offset and len are reset and the frame copied in, and
    // only len bytes are read back.
    static pkt_buf pkt;
    pkt.offset = PKTBUF_HEADROOM + 2;
    pkt.len = static_cast<int32_t>(frame.size());
    memcpy(pkt.data + pkt.offset, frame.data(), frame.size());
    if (source)
        rewrite_src_mac(&pkt, kNew.data());
    else
        rewrite_dst_mac(&pkt, kNew.data());
    return Bytes(pkt.data + pkt.offset, pkt.data + pkt.offset + pkt.len);
}

TEST(MacRewrite, SourceAndSenderHardwareAddress)
{
    struct Case {
        const char* name;
        Bytes before;
        Bytes after;
    };
    const Case cases[] = {
        {"ARP from the source host", arpFrame(kDst, kSrc, 0, kSrc, kZero), arpFrame(kDst, kNew, 0, kNew, kZero)},
        {"ARP naming another sender", arpFrame(kDst, kSrc, 0, kOther, kZero), arpFrame(kDst, kNew, 0, kOther, kZero)},
        {"ARP in one VLAN tag", arpFrame(kDst, kSrc, 1, kSrc, kZero), arpFrame(kDst, kNew, 1, kNew, kZero)},
        {"ARP in two VLAN tags", arpFrame(kDst, kSrc, 2, kSrc, kZero), arpFrame(kDst, kNew, 2, kSrc, kZero)},
        {"IPv4", ipv4Frame(kDst, kSrc), ipv4Frame(kDst, kNew)},
        {"shorter than an Ethernet header", kDst + kSrc, kDst + kSrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.after, rewritten(c.before, true));
    }
}

TEST(MacRewrite, DestinationAndTargetHardwareAddress)
{
    // Cut to 30 bytes, the frame ends before the target hardware address at 32, so only the
    // Ethernet destination changes.
    Bytes truncatedArp = arpFrame(kOther, kSrc, 0, kSrc, kOther);
    truncatedArp.resize(30);
    Bytes truncatedAfter = kNew + Bytes(truncatedArp.begin() + 6, truncatedArp.end());
    struct Case {
        const char* name;
        Bytes before;
        Bytes after;
    };
    const Case cases[] = {
        {"ARP reply to the destination host", arpFrame(kOther, kSrc, 0, kSrc, kOther),
         arpFrame(kNew, kSrc, 0, kSrc, kNew)},
        {"broadcast request", arpFrame(kDst, kSrc, 0, kSrc, kZero), arpFrame(kNew, kSrc, 0, kSrc, kZero)},
        {"ARP in one VLAN tag", arpFrame(kOther, kSrc, 1, kSrc, kOther), arpFrame(kNew, kSrc, 1, kSrc, kNew)},
        {"ARP header cut short", truncatedArp, truncatedAfter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.after, rewritten(c.before, false));
    }
}

} // namespace
