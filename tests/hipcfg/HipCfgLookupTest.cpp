// The engine's look-ups on the plug-in tables, filled directly: which peer
// owns an address, where a peer is reached, and the own certificate URL.
#include "hipcfg/hipCfg.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hip/hip_addr.h"
#include "hip/hip_hi.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/SockAddr.h"
#include "support/LogCapture.h"

namespace {

// Zero-initialised first, so the result has no uninitialised bytes.
hip_hit hitOf(const char* text)
{
    hip_hit hit {};
    text_to_hit(&hit, text);
    return hit;
}

const hip_hit kA = hitOf("2001:10::a");
const hip_hit kB = hitOf("2001:10::b");

// The tables alone, as the configuration leaves them.
class Tables : public hipCfg {
public:
    // Fixed stub results for the configuration entry points; only the table look-ups are
    // exercised.
    int verifyCert(const char*, const hip_hit&) override { return -1; }
    int loadCfg(hip_conf*) override { return 0; }
    int stop() override { return 0; }
    int setUnderlayIpAddress(const char*) override { return 0; }

    // Writes one entry straight into the v4 or v6 device map. The key is the prefix length, and
    // the tests below add several /16 entries under the same key.
    void map(const char* network, uint32_t length, const hip_hit& hit)
    {
        DeviceMapEntry entry {};
        SockAddr address(network);
        // Copies only as many bytes as the address family's sockaddr holds.
        memcpy(&entry.network, address.sockaddrConst(),
               address.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        entry.hit = hit;
        (address.family() == AF_INET ? _device_map_v4 : _device_map_v6).emplace(length, entry);
    }
    // Locator lists are keyed by the HIT's text form.
    void locators(const hip_hit& hit, std::list<std::string> list)
    {
        char text[HIT_TEXT_SIZE];
        hipcfg_hit_to_str(text, hit);
        _nodrik2LlipMap[text] = std::move(list);
    }
    void peer(const hip_hit& hit, const char* name)
    {
        char text[HIT_TEXT_SIZE];
        hipcfg_hit_to_str(text, hit);
        auto record = std::make_unique<PeerRecord>();
        // The record is zeroed before its fields are set, so unset fields read as zero;
        // r1_gen_counter 10 is checked in PeerNodeOfAKnownHitOnly.
        memset(record.get(), 0, sizeof(PeerRecord));
        record->hit = hit;
        strcpy(record->name, name);
        record->r1_gen_counter = 10;
        hit_to_peers[text] = std::move(record);
    }
    void setLocalCertUrl(const std::string& url) { _localCertUrl = url; }
};

std::string ownerOf(Tables& tables, const char* address)
{
    SockAddr sa(address);
    hip_hit out {};
    // A non-zero return means no map entry covers the address.
    if (tables.getHitForDeviceAddress(sa.sockaddrConst(), &out) != 0)
        return "none";
    return out == kA ? "A" : out == kB ? "B" : "other";
}

TEST(HipCfgLookup, DeviceAddressGoesToTheLongestPrefixAndTheLaterOfEqualOnes)
{
    Tables tables;
    tables.map("10.1.0.0", 16, kA);
    tables.map("10.1.2.0", 24, kB);
    tables.map("2001:db8::", 64, kA);
    tables.map("10.9.0.0", 16, kA);
    tables.map("10.9.0.0", 16, kB);
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.2.5", "B"}, {"10.1.3.5", "A"},    {"10.2.0.1", "none"},
        {"10.9.1.1", "B"}, {"2001:db8::7", "A"}, {"2001:db9::7", "none"},
    };
    for (const auto& [address, owner] : cases)
        EXPECT_EQ(ownerOf(tables, address), owner) << address;
}

TEST(HipCfgLookup, LocatorsOfAnLsiOrHitUpToMax)
{
    Tables tables;
    uint32_t lsi = 0;
    // The LSI is derived from kA and mapped as a /32 to kA, so a look-up by LSI resolves to that
    // HIT.
    hit_to_lsi(&lsi, kA);
    char lsiText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &lsi, lsiText, sizeof lsiText);
    tables.map(lsiText, 32, kA);
    // The empty string and "not-an-address" are skipped, leaving three usable locators.
    tables.locators(kA, {"", "192.0.2.1", "not-an-address", "2001:db8::1", "192.0.2.3"});

    sockaddr_storage out[4] {};
    SockAddr byLsi(lsiText);
    // Capped at 2, the first two usable locators in list order are returned.
    EXPECT_EQ(tables.nodrik2Llip(byLsi.sockaddrConst(), out, 2, true), 2);
    EXPECT_EQ(SockAddr(reinterpret_cast<sockaddr*>(&out[0])).toString(), "192.0.2.1");
    EXPECT_EQ(SockAddr(reinterpret_cast<sockaddr*>(&out[1])).toString(), "2001:db8::1");

    SockAddr byHit("2001:10::a");
    // A HIT address is looked up directly, without the device map; with room for 4, all three
    // usable locators come back.
    EXPECT_EQ(tables.nodrik2Llip(byHit.sockaddrConst(), out, 4, true), 3);
    EXPECT_EQ(SockAddr(reinterpret_cast<sockaddr*>(&out[2])).toString(), "192.0.2.3");

    // Captures at DEBUG level so the failed-look-up line is counted.
    testsupport::LogCapture log(BasicLog::DEBUG);
    SockAddr unknown("1.9.9.9");
    EXPECT_EQ(tables.nodrik2Llip(unknown.sockaddrConst(), out, 4, true), 0);
    EXPECT_EQ(log.count("DEBUG", "LSI lookup failed"), 1);
    SockAddr noLocators("2001:10::b");
    // kB is a HIT but has no locator list, so the result is 0.
    EXPECT_EQ(tables.nodrik2Llip(noLocators.sockaddrConst(), out, 4, true), 0);
}

TEST(HipCfgLookup, LocalCertUrlNeedsRoomForItsTerminator)
{
    Tables tables;
    char buffer[16];
    // Returns 1 while no certificate URL has been set.
    EXPECT_EQ(tables.getLocalCertUrl(buffer, sizeof buffer), 1);
    tables.setLocalCertUrl("BHI@32473#7");
    // The URL has 11 characters, so a size of 11 leaves no room for the terminator and fails with
    // -1; 12 succeeds.
    EXPECT_EQ(tables.getLocalCertUrl(buffer, 11), -1);
    EXPECT_EQ(tables.getLocalCertUrl(buffer, 12), 0);
    EXPECT_STREQ(buffer, "BHI@32473#7");
}

TEST(HipCfgLookup, PeerNodeOfAKnownHitOnly)
{
    Tables tables;
    tables.peer(kA, "BHI@32473#8");
    hi_node* node = new_hi_node();
    // kB has no peer record.
    EXPECT_EQ(tables.getPeerNode(node, kB), -1);
    ASSERT_EQ(tables.getPeerNode(node, kA), 0);
    EXPECT_EQ(node->hit, kA);
    EXPECT_STREQ(node->name, "BHI@32473#8");
    // name_len is the length of "BHI@32473#8" without its terminator.
    EXPECT_EQ(node->name_len, 11);
    EXPECT_EQ(node->r1_gen_counter, 10u);
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, kA);
    // The node's LSI is the one derived from its HIT.
    EXPECT_EQ(memcmp(&node->lsi, &lsi, 4), 0);
    free_hi_node(node);
}

TEST(HipCfgLookup, AppendUniqueAddressKeepsOneEntryPerInterfaceAndAddress)
{
    addr_entry* head = nullptr;
    SockAddr v4("192.0.2.1");
    SockAddr v4OtherPort("192.0.2.1");
    // The same IPv4 address with port 10500, to show that the port is ignored.
    reinterpret_cast<sockaddr_in*>(v4OtherPort.sa())->sin_port = htons(10500);
    SockAddr v6("2001:db8::1");
    addr_entry* first = appendUniqueAddress(&head, v4.sockaddrConst(), 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(head, first);
    // The port is no part of the address; the interface index is.
    EXPECT_EQ(appendUniqueAddress(&head, v4OtherPort.sockaddrConst(), 2), first);
    addr_entry* otherIndex = appendUniqueAddress(&head, v4.sockaddrConst(), 3);
    addr_entry* ipv6 = appendUniqueAddress(&head, v6.sockaddrConst(), 2);
    EXPECT_EQ(appendUniqueAddress(&head, v6.sockaddrConst(), 2), ipv6);
    sockaddr unknown {};
    unknown.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 is refused with nullptr, and nothing is appended.
    EXPECT_EQ(appendUniqueAddress(&head, &unknown, 2), nullptr);

    std::vector<std::string> entries;
    for (addr_entry* entry = head; entry != nullptr; entry = entry->next)
        entries.push_back(SockAddr(reinterpret_cast<sockaddr*>(&entry->addr)).toString() + "@" +
                          std::to_string(entry->if_index) + "/" + std::to_string(entry->status));
    // New entries go on the tail with status 0; the duplicates added no entries.
    EXPECT_EQ(entries, (std::vector<std::string> {"192.0.2.1@2/0", "192.0.2.1@3/0", "2001:db8::1@2/0"}));
    EXPECT_EQ(head->next, otherIndex);
    // The list entries are released with free().
    while (head != nullptr) {
        addr_entry* next = head->next;
        free(head);
        head = next;
    }
}

} // namespace
