// Frames shorter than an Ethernet header are left alone, and an ARP header is
// touched only when the frame holds it whole.
//
//   0      6      12         14 (18 behind one VLAN tag)
//   | dst  | src  | EtherType | ARP: htype ptype hlen plen op | sha(8) spa | tha(18) tpa |

#include "datapath/mac_rewrite.h"

#include <cstring>

#include "datapath/pktbuf.h"
#include "hip/hip_util.h"

namespace {

constexpr int kEthHeader = 14;
constexpr int kArpLength = 28;
constexpr int kArpSenderHw = 8;
constexpr int kArpTargetHw = 18;

// Where the ARP header starts, or -1 when the frame carries none.
int arpOffset(const uint8_t* frame, int len)
{
    int at = -1;
    if (read_be16(frame + 12) == 0x0806)
        at = kEthHeader;
    else if (read_be16(frame + 12) == 0x8100 && len >= kEthHeader + 4 && read_be16(frame + 16) == 0x0806)
        at = kEthHeader + 4;
    return at >= 0 && len >= at + kArpLength ? at : -1;
}

// Replaces the Ethernet address at ethAt and, in an ARP frame, the hardware
// address at arpField of the ARP header when it equalled the Ethernet one.
void rewrite(pkt_buf* pkt, const uint8_t mac[6], int ethAt, int arpField)
{
    if (pkt->len < kEthHeader || pkt->offset < 0 || pkt->offset + pkt->len > BUFF_LEN)
        return;
    uint8_t* frame = pkt->data + pkt->offset;
    int arp = arpOffset(frame, pkt->len);
    if (arp >= 0 && memcmp(frame + arp + arpField, frame + ethAt, 6) == 0)
        memcpy(frame + arp + arpField, mac, 6);
    memcpy(frame + ethAt, mac, 6);
}

} // namespace

void rewrite_src_mac(pkt_buf* frame, const uint8_t mac[6])
{
    rewrite(frame, mac, 6, kArpSenderHw);
}

void rewrite_dst_mac(pkt_buf* frame, const uint8_t mac[6])
{
    rewrite(frame, mac, 0, kArpTargetHw);
}
