/*
 * Tests the locator lists: addr_entry chains whose head is embedded in the caller and filled
 * first, one entry per interface index and address, refusing LSIs and link-local addresses.
 * Lookups give an address's index, a preferred address per family with a resumable iterator, and
 * status changes for relay entries. A separate process-wide local address list carries an index
 * and group per address. The fixture zeroes the head before each test and frees the tail and the
 * local entries after.
 */
#include "hip/hip_addr.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"

#include "hip/hip_conf.h"
#include "hip/hip_util.h"
#include "support/NkLogRecorder.h"

namespace {

using hiptest::address;
using hiptest::sa;

class HipAddr : public ::testing::Test {
protected:
    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        // A zeroed head counts as empty, so the first add fills it in place instead of allocating.
        memset(static_cast<void*>(&list), 0, sizeof list);
    }
    void TearDown() override
    {
        addr_list_free_tail(&list);
        // Clears the shared local address list that LocalAddressLookUps fills, so no entry carries
        // into another test.
        local_addr_remove(nullptr, -1);
    }

    // Every address is given port 10500; preferred is set after adding, on success only.
    addr_entry* add(const char* text, int if_index, bool preferred = false)
    {
        sockaddr_storage a = address(text, 10500);
        addr_entry* entry = addr_list_add(&list, sa(a), if_index);
        if (entry != nullptr)
            entry->preferred = preferred;
        return entry;
    }

    addr_entry list;
    testsupport::NkLogRecorder log;
};

// The same address on the same index returns the existing entry, another index makes a new one;
// lookups by address ignore the port (port 1 still finds index 3).
TEST_F(HipAddr, ListKeepsOneEntryPerIndexAndAddress)
{
    addr_entry* first = add("192.0.2.1", 3);
    EXPECT_EQ(first, &list) << "the empty embedded head is filled first";
    EXPECT_EQ(add("192.0.2.1", 3), first);
    addr_entry* other_index = add("192.0.2.1", 4);
    EXPECT_NE(other_index, first);
    EXPECT_EQ(add("1.0.0.9", 3), nullptr) << "an LSI is never a locator";
    EXPECT_EQ(add("fe80::1", 3), nullptr);

    sockaddr_storage probe = address("192.0.2.1", 1);
    EXPECT_EQ(addr_list_if_index(&list, sa(probe)), 3);
    probe = address("192.0.2.2");
    EXPECT_EQ(addr_list_if_index(&list, sa(probe)), -1);

    addr_list_unlink(&list, other_index);
    EXPECT_EQ(list.next, nullptr);
    // Unlinking the embedded head does not remove it, so its data stays readable.
    addr_list_unlink(&list, &list); // the head stays
    EXPECT_EQ(list.if_index, 3);
}

TEST_F(HipAddr, PreferredAddressWithIterator)
{
    add("192.0.2.1", 1);
    add("2001:db8::1", 1);
    add("192.0.2.2", 1, true);
    add("192.0.2.3", 1);
    sockaddr_storage out;
    const addr_entry* it = nullptr;
    ASSERT_EQ(get_preferred_addr(&list, AF_INET, 1, &out, &it), 0);
    EXPECT_STREQ(hip_addr_port_to_str(sa(out)), "192.0.2.2:10500");
    ASSERT_EQ(get_preferred_addr(&list, AF_INET, 1, &out, &it), 0);
    EXPECT_STREQ(hip_addr_to_str(sa(out)), "192.0.2.3") << "continues after the one given";
    EXPECT_EQ(it, nullptr) << "the walk is over";
    EXPECT_EQ(get_preferred_addr(&list, AF_UNIX, 1, &out, &it), -1);
    ASSERT_EQ(get_preferred_addr(&list, AF_INET6, 1, &out, nullptr), 0);
    EXPECT_STREQ(hip_addr_to_str(sa(out)), "2001:db8::1");
    ASSERT_EQ(get_preferred_addr(&list, 0, 1, &out, nullptr), 0);
    EXPECT_STREQ(hip_addr_to_str(sa(out)), "192.0.2.2");
}

TEST_F(HipAddr, LocalAddressLookUps)
{
    sockaddr_storage a = address("192.0.2.1"), b = address("2001:db8::2"), lsi = address("1.2.3.4");
    ASSERT_NE(local_addr_add(sa(a), 2), nullptr);
    ASSERT_NE(local_addr_add(sa(b), 3), nullptr);
    EXPECT_EQ(local_addr_add(sa(lsi), 3), nullptr);
    local_addr_list->lm_grp = 7;

    int index = 0, group = 0;
    sockaddr_storage probe = address("192.0.2.1", 10500);
    EXPECT_EQ(is_local_address(sa(probe), &index, &group), 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(group, 7);
    EXPECT_EQ(local_addr_value_by_ifindex(3, &group), 1);
    EXPECT_EQ(group, 0);
    EXPECT_EQ(local_addr_value_by_ifindex(9, &group), 0);

    sockaddr_storage out;
    ASSERT_EQ(get_preferred_local_addr(AF_INET6, &out, nullptr), 0);
    EXPECT_STREQ(hip_addr_to_str(sa(out)), "2001:db8::2");

    local_addr_remove(nullptr, 2);
    EXPECT_EQ(is_local_address(sa(probe), &index, &group), 0);
    EXPECT_EQ(get_preferred_local_addr(AF_INET, &out, nullptr), -1);
}

// All entries are marked deleted; activating by address turns r2 active, and activating with null
// turns the first relay entry, r1, active.
TEST_F(HipAddr, RelayEntriesAndStatus)
{
    add("192.0.2.1", 0);
    addr_entry* r1 = add("198.51.100.1", ADDR_IF_RELAY);
    addr_entry* r2 = add("198.51.100.2", ADDR_IF_RELAY);
    set_list_status(&list, ADDR_DELETED);
    r2->status = ADDR_NEW;
    activate_relay_entry(&list, sa(r2->addr));
    EXPECT_EQ(r2->status, ADDR_ACTIVE);
    sockaddr_storage found;
    EXPECT_EQ(find_by_status_and_index(&list, ADDR_ACTIVE, ADDR_IF_RELAY, &found), 1);
    EXPECT_EQ(memcmp(&found, &r2->addr, sizeof found), 0);

    activate_relay_entry(&list, nullptr);
    EXPECT_EQ(r1->status, ADDR_ACTIVE) << "without an address, the first relay entry";
    // No entry is new on index 0, so the count is 0 and the null output is never written.
    EXPECT_EQ(find_by_status_and_index(&list, ADDR_NEW, 0, nullptr), 0);
}

// Forty IPv6 addresses overflow the log line, which is cut to 1022 characters ending in the
// truncation marker.
TEST_F(HipAddr, LongListLineIsTruncated)
{
    for (int i = 1; i <= 40; ++i) {
        std::string text = "2001:db8::" + std::to_string(i);
        add(text.c_str(), i);
    }
    log_addrlist(BasicLog::INFO, "peer addresses:", &list);
    std::vector<std::string> lines = log.at("INFO");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1022u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 14), "... TRUNCATED!");
}

} // namespace
