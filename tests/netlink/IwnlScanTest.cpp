// Scan results, interface and station information built as nl80211 messages
// in the test and handed to the reply handlers, as the kernel would.

#include "netlink/iwnl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

using Bytes = std::vector<unsigned char>;

// An nl80211 message of the command, freed with the object.
class Message {
public:
    // The generic-netlink header with the given command comes first, so attributes added later
    // follow it as in a kernel message.
    explicit Message(uint8_t cmd = NL80211_CMD_NEW_SCAN_RESULTS) : msg_(nlmsg_alloc())
    {
        genlmsg_put(msg_, 0, 0, 0x20, 0, 0, cmd, 0);
    }
    // The object owns the nl_msg and frees it once; copying is deleted so two objects never free
    // the same message.
    ~Message() { nlmsg_free(msg_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    nl_msg* get() { return msg_; }
    nlattr* nest(int type) { return nla_nest_start(msg_, type); }
    void end(nlattr* nest) { nla_nest_end(msg_, nest); }
    void u8(int type, uint8_t v) { nla_put_u8(msg_, type, v); }
    void u16(int type, uint16_t v) { nla_put_u16(msg_, type, v); }
    void u32(int type, uint32_t v) { nla_put_u32(msg_, type, v); }
    void u64(int type, uint64_t v) { nla_put_u64(msg_, type, v); }
    void flag(int type) { nla_put_flag(msg_, type); }
    void bytes(int type, const Bytes& b) { nla_put(msg_, type, static_cast<int>(b.size()), b.data()); }
    template <typename T>
    void raw(int type, const T& v)
    {
        // raw puts the bytes of a whole struct as one attribute, as used for
        // nl80211_sta_flag_update.
        nla_put(msg_, type, sizeof(v), &v);
    }

private:
    nl_msg* msg_;
};

const Bytes kBssid {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The records the scan handler made of the messages.
std::vector<iwnl_ap_info> scan(const std::vector<Message*>& messages)
{
    // Every message goes through the handler with the same list, which gains one record for each
    // message it accepts, and every call must return NL_SKIP. The records are copied out before
    // the list is freed.
    rtnl_list* list = nullptr;
    for (Message* m : messages)
        EXPECT_EQ(iwnl_scan_handler(m->get(), &list), NL_SKIP);
    std::vector<iwnl_ap_info> out;
    for (rtnl_list* node = list; node; node = node->next)
        out.push_back(*static_cast<iwnl_ap_info*>(node->data));
    rtnl_list_free(list);
    return out;
}

TEST(IwnlScanTest, SignalQualityScale)
{
    const struct {
        int mbm;
        int quality;
    } cases[] = {{-9500, 30}, {-9000, 30}, {-1000, 100}, {-2000, 100}, {-5600, 63}, {-5500, 65}, {-7000, 50}};
    for (const auto& c : cases)
        EXPECT_EQ(iwnl_signal_quality(c.mbm, 100), c.quality) << c.mbm;
}

TEST(IwnlScanTest, BssRecordFromItsAttributes)
{
    // The SSID element (id 0) claims 40 bytes, and element 11 of length 5 follows it, from which
    // the test expects station count 44 (0x2c) and channel usage 128 (0x80).
    Bytes ies {0x00, 40};
    for (int i = 0; i < 40; ++i)
        ies.push_back(static_cast<unsigned char>('a' + i % 26));
    ies.insert(ies.end(), {11, 5, 0x2c, 0x01, 0x80, 0x00, 0x00});
    Message m;
    nlattr* bss = m.nest(NL80211_ATTR_BSS);
    m.bytes(NL80211_BSS_BSSID, kBssid);
    m.u32(NL80211_BSS_FREQUENCY, 2412);
    // -5500 mBm is stored as an unsigned 32-bit value and read back as -55 dBm.
    m.u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-5500));
    // 0x0010 is the privacy bit of the capability field, so 0x0411 yields privacy 1.
    m.u16(NL80211_BSS_CAPABILITY, 0x0411);
    // Status 1 is reported as associated; the status 7 in the next test is not.
    m.u32(NL80211_BSS_STATUS, 1);
    m.u32(NL80211_BSS_SEEN_MS_AGO, 250);
    m.u64(NL80211_BSS_TSF, 0x123456789ull);
    m.bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies);
    m.end(bss);

    const auto aps = scan({&m});
    ASSERT_EQ(aps.size(), 1u);
    const iwnl_ap_info& ap = aps[0];
    EXPECT_EQ(Bytes(ap.bssid, ap.bssid + 6), kBssid);
    EXPECT_EQ(ap.signal, -55);
    EXPECT_EQ(ap.quality, 65);
    EXPECT_EQ(ap.quality_max, 100);
    EXPECT_EQ(ap.signal_max, 0);
    // The flags name the fields that were filled. With an SSID and a frequency present all four
    // are set, and signal_max stays 0 because the signal is in mBm.
    EXPECT_EQ(ap.flags, IWNL_AP_SSID | IWNL_AP_QUALITY | IWNL_AP_SIGNAL | IWNL_AP_FREQUENCY);
    EXPECT_EQ(ap.frequency_mhz, 2412u);
    // The frequency is kept both in MHz and in Hz, and channel 1 is derived from 2412.
    EXPECT_EQ(ap.frequency, 2412e6);
    EXPECT_EQ(ap.channel, 1);
    EXPECT_EQ(ap.privacy, 1u);
    EXPECT_EQ(ap.capability, 0x0411);
    EXPECT_EQ(ap.associated, 1);
    EXPECT_EQ(ap.age, 250u);
    EXPECT_EQ(ap.tsf, 0x123456789ull);
    // The 40-byte SSID is cut to the 32 bytes an SSID may hold. essid is its escaped text, also 32
    // characters, because the letters need no escaping.
    EXPECT_EQ(ap.ssid_len, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ap.ssid)),
              std::string(reinterpret_cast<const char*>(&ies[2]), 32));
    EXPECT_EQ(std::string(ap.essid).size(), 32u);
    EXPECT_EQ(ap.bss_sta_count, 44);
    EXPECT_EQ(ap.bss_chan_usage, 128);
}

TEST(IwnlScanTest, UnspecifiedSignalAndMalformedBssMessages)
{
    Message unspec;
    nlattr* bss = unspec.nest(NL80211_ATTR_BSS);
    unspec.bytes(NL80211_BSS_BSSID, kBssid);
    unspec.u8(NL80211_BSS_SIGNAL_UNSPEC, 77);
    unspec.u32(NL80211_BSS_STATUS, 7);
    unspec.end(bss);
    Message noBss;
    noBss.u32(NL80211_ATTR_IFINDEX, 3);
    Message noBssid;
    bss = noBssid.nest(NL80211_ATTR_BSS);
    noBssid.u32(NL80211_BSS_FREQUENCY, 2412);
    noBssid.end(bss);
    Message shortTsf;
    bss = shortTsf.nest(NL80211_ATTR_BSS);
    shortTsf.bytes(NL80211_BSS_BSSID, kBssid);
    shortTsf.u16(NL80211_BSS_TSF, 1);
    shortTsf.end(bss);

    // Only one of the four messages makes a record. The one without a BSS nest, the one without a
    // BSSID and the one whose TSF is two bytes instead of eight are each dropped.
    const auto aps = scan({&noBss, &unspec, &noBssid, &shortTsf});
    ASSERT_EQ(aps.size(), 1u);
    // An unspecified signal is a value on a 0 to 100 scale, so signal and quality are both 77 with
    // signal_max 100. There is no frequency or SSID, so only the quality and signal flags are set.
    EXPECT_EQ(aps[0].signal, 77);
    EXPECT_EQ(aps[0].signal_max, 100);
    EXPECT_EQ(aps[0].quality, 77);
    EXPECT_EQ(aps[0].associated, 0);
    EXPECT_EQ(aps[0].flags, IWNL_AP_QUALITY | IWNL_AP_SIGNAL);
}

TEST(IwnlScanTest, SsidElementSearch)
{
    // Elements are walked as id, length, data. The rates element (id 1, length 2) is skipped, and
    // the SSID element gives abc.
    const Bytes ies {1, 2, 0x82, 0x84, 0, 3, 'a', 'b', 'c'};
    int length = 0;
    const unsigned char* ssid = iwnl_find_ssid(ies.data(), static_cast<int>(ies.size()), &length);
    ASSERT_NE(ssid, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ssid), length), "abc");
    // A length that runs past the buffer ends the search with null, whether it belongs to an
    // earlier element or to the SSID itself.
    const Bytes cut {1, 9, 0x82, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(iwnl_find_ssid(cut.data(), static_cast<int>(cut.size()), &length), nullptr);
    const Bytes overlong {0, 9, 'a'};
    EXPECT_EQ(iwnl_find_ssid(overlong.data(), static_cast<int>(overlong.size()), &length), nullptr);
}

TEST(IwnlScanTest, SsidEscaping)
{
    const struct {
        Bytes in;
        std::string out;
    } cases[] = {
        {{' ', 'a', ' ', 'b', ' '}, "\\x20a b\\x20"},
        {{'a', '\\', 'b', 0x01, 0xe9}, "a\\x5cb\\x01\\xe9"},
        {Bytes(8, 0), ""},
        {Bytes(32, 0x01), "\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01"},
    };
    // Spaces are escaped only at the start and end. Backslash and bytes outside printable ASCII
    // become \xNN, and an all-zero SSID gives empty text. Output stops when the 33-byte buffer is
    // full: eight escapes of four characters fill 32.
    for (const auto& c : cases) {
        char out[33];
        iwnl_ssid_escape(out, sizeof(out), c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(std::string(out), c.out);
    }
}

std::string rateText(const std::vector<std::pair<int, uint32_t>>& attrs)
{
    // Builds a TX bitrate nest: 16-bit and 32-bit rates, one-byte MCS and VHT values, and a flag
    // for any other type. The nest is then formatted into a 100-byte buffer.
    Message m;
    nlattr* rate = m.nest(NL80211_STA_INFO_TX_BITRATE);
    for (const auto& [type, value] : attrs) {
        if (type == NL80211_RATE_INFO_BITRATE)
            m.u16(type, static_cast<uint16_t>(value));
        else if (type == NL80211_RATE_INFO_BITRATE32)
            m.u32(type, value);
        else if (type == NL80211_RATE_INFO_MCS || type == NL80211_RATE_INFO_VHT_MCS ||
                 type == NL80211_RATE_INFO_VHT_NSS)
            m.u8(type, static_cast<uint8_t>(value));
        else
            m.flag(type);
    }
    m.end(rate);
    char out[100];
    iwnl_parse_bitrate(rate, out, sizeof(out));
    return out;
}

TEST(IwnlStationTest, RateTexts)
{
    // Rates are in units of 100 kbit/s, so 1300 is 130.0 Mbit/s and 65 is 6.5. When both rates are
    // present the 32-bit one is used, 8667 rather than 10. An empty nest gives empty text.
    EXPECT_EQ(
        rateText({{NL80211_RATE_INFO_BITRATE32, 1300}, {NL80211_RATE_INFO_MCS, 7}, {NL80211_RATE_INFO_SHORT_GI, 0}}),
        "130.0 Mbit/s MCS 7 short GI");
    EXPECT_EQ(rateText({{NL80211_RATE_INFO_BITRATE, 65}}), "6.5 Mbit/s");
    EXPECT_EQ(rateText({{NL80211_RATE_INFO_BITRATE, 10},
                        {NL80211_RATE_INFO_BITRATE32, 8667},
                        {NL80211_RATE_INFO_VHT_MCS, 9},
                        {NL80211_RATE_INFO_80_MHZ_WIDTH, 0},
                        {NL80211_RATE_INFO_VHT_NSS, 2}}),
              "866.7 Mbit/s VHT-MCS 9 80MHz VHT-NSS 2");
    EXPECT_EQ(rateText({}), "");
}

TEST(IwnlStationTest, StationRecordFromItsAttributes)
{
    for (const bool shortPreambleSet : {true, false}) {
        Message m(NL80211_CMD_NEW_STATION);
        nlattr* sta = m.nest(NL80211_ATTR_STA_INFO);
        // Expected throughput 65000 is scaled by 1000/1024 and truncated to 63476.
        m.u32(NL80211_STA_INFO_EXPECTED_THROUGHPUT, 65000);
        m.u32(NL80211_STA_INFO_INACTIVE_TIME, 40);
        m.u32(NL80211_STA_INFO_RX_BYTES, 1000);
        m.u64(NL80211_STA_INFO_BEACON_RX, 77);
        // -60 stored as an unsigned byte is read back signed.
        m.u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-60));
        nl80211_sta_flag_update flags {};
        // Only flags inside the mask count; WME is set in both rounds and short preamble only in
        // the first.
        flags.mask = (1u << NL80211_STA_FLAG_SHORT_PREAMBLE) | (1u << NL80211_STA_FLAG_WME);
        flags.set = (shortPreambleSet ? 1u << NL80211_STA_FLAG_SHORT_PREAMBLE : 0u) | (1u << NL80211_STA_FLAG_WME);
        m.raw(NL80211_STA_INFO_STA_FLAGS, flags);
        nlattr* rate = m.nest(NL80211_STA_INFO_RX_BITRATE);
        m.u16(NL80211_RATE_INFO_BITRATE, 540);
        m.end(rate);
        nlattr* param = m.nest(NL80211_STA_INFO_BSS_PARAM);
        // Without the short-preamble flag in the BSS parameters, the second round expects the
        // long-preamble flag.
        if (shortPreambleSet)
            m.flag(NL80211_STA_BSS_PARAM_SHORT_PREAMBLE);
        m.flag(NL80211_STA_BSS_PARAM_CTS_PROT);
        m.u8(NL80211_STA_BSS_PARAM_DTIM_PERIOD, 2);
        m.u16(NL80211_STA_BSS_PARAM_BEACON_INTERVAL, 100);
        m.end(param);
        m.end(sta);

        iwnl_station_info info {};
        EXPECT_EQ(iwnl_station_handler(m.get(), &info), NL_SKIP);
        EXPECT_EQ(info.expected_thru, 63476u);
        EXPECT_EQ(info.inactive_time, 40u);
        EXPECT_EQ(info.rx_bytes, 1000u);
        EXPECT_EQ(info.beacons, 77u);
        EXPECT_EQ(info.signal, -60);
        EXPECT_STREQ(info.rx_bitrate, "54.0 Mbit/s");
        EXPECT_EQ(info.dtim_period, 2);
        EXPECT_EQ(info.beacon_int, 100);
        const uint8_t expected =
            IWNL_STA_WME | IWNL_STA_CTS_PROTECTION | (shortPreambleSet ? 0 : IWNL_STA_LONG_PREAMBLE);
        EXPECT_EQ(info.flags, expected) << shortPreambleSet;
    }
}

TEST(IwnlStationTest, AllZeroPeerIsNotAsked)
{
    iwnl_station_info info {};
    // The 0x5a fill shows what the callback writes. An all-zero peer gets its zero address copied
    // and a return of 1, with the counters left untouched, while a null peer returns -1.
    memset(&info, 0x5a, sizeof(info));
    const unsigned char zero[6] = {};
    EXPECT_EQ(iwnl_linkstats_cb(zero, &info), 1);
    EXPECT_EQ(Bytes(info.bssid, info.bssid + 6), Bytes(6, 0));
    EXPECT_EQ(info.rx_bytes, 0x5a5a5a5au);
    EXPECT_EQ(iwnl_linkstats_cb(nullptr, &info), -1);
}

TEST(IwnlStationTest, InterfaceRecordFromItsAttributes)
{
    Message m(NL80211_CMD_NEW_INTERFACE);
    m.u32(NL80211_ATTR_WIPHY, 1);
    m.u32(NL80211_ATTR_IFINDEX, 7);
    m.u64(NL80211_ATTR_WDEV, 0x100000002ull);
    // The leading space is escaped, so " net" becomes \x20net, while ssid_len keeps the raw length
    // 4.
    m.bytes(NL80211_ATTR_SSID, {' ', 'n', 'e', 't'});
    m.u32(NL80211_ATTR_IFTYPE, 2);
    m.u32(NL80211_ATTR_WIPHY_FREQ, 5180);
    m.u32(NL80211_ATTR_CHANNEL_WIDTH, 3);
    m.u32(NL80211_ATTR_CENTER_FREQ1, 5210);
    m.bytes(NL80211_ATTR_MAC, kBssid);
    iwnl_interface_info info {};
    EXPECT_EQ(iwnl_interface_handler(m.get(), &info), NL_SKIP);
    EXPECT_EQ(info.wiphy, 1u);
    EXPECT_EQ(info.ifindex, 7u);
    EXPECT_EQ(info.wdev, 2u);
    EXPECT_STREQ(info.ssid, "\\x20net");
    EXPECT_EQ(info.ssid_len, 4u);
    EXPECT_EQ(info.frequency, 5180u);
    EXPECT_EQ(info.channel_width, 3);
    // channel_type is -1 because the message has no channel-type attribute, even though a width is
    // given.
    EXPECT_EQ(info.channel_type, -1);
    EXPECT_EQ(info.center_freq1, 5210u);
    EXPECT_STREQ(info.mac_text, "02:11:22:33:44:55");
}

TEST(IwnlScanTest, OnlyTheEndOfOurInterfacesScanEndsTheWait)
{
    // The wait is for interface 5. Results for interface 6 and the start of a scan on 5 leave it
    // waiting, while an abort on 5 ends it and sets aborted.
    iwnl_scan_wait wait {5, 0, 0};
    Message other(NL80211_CMD_NEW_SCAN_RESULTS);
    other.u32(NL80211_ATTR_IFINDEX, 6);
    iwnl_trigger_handler(other.get(), &wait);
    EXPECT_EQ(wait.done, 0);
    Message started(NL80211_CMD_TRIGGER_SCAN);
    started.u32(NL80211_ATTR_IFINDEX, 5);
    iwnl_trigger_handler(started.get(), &wait);
    EXPECT_EQ(wait.done, 0);
    Message aborted(NL80211_CMD_SCAN_ABORTED);
    aborted.u32(NL80211_ATTR_IFINDEX, 5);
    iwnl_trigger_handler(aborted.get(), &wait);
    EXPECT_EQ(wait.done, 1);
    EXPECT_EQ(wait.aborted, 1);
}

TEST(IwnlScanTest, ScanWithoutNameOrNl80211Fails)
{
    rtnl_list* list = nullptr;
    // An empty or null name fails, and lo fails because the host has no nl80211; the list stays
    // empty and the info call fails in the same way.
    EXPECT_EQ(iwnl_scan_cb("", &list), -1);
    EXPECT_EQ(iwnl_scan_cb(nullptr, &list), -1);
    EXPECT_EQ(iwnl_scan_cb("lo", &list), -1);
    EXPECT_EQ(list, nullptr);
    iwnl_interface_info info {};
    EXPECT_EQ(iwnl_info_cb("", &info), -1);
    EXPECT_EQ(iwnl_info_cb("lo", &info), -1);
}

} // namespace
