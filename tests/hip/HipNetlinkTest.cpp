// The local address list as the main loop fills it at start, and the
// route-netlink socket it waits on.

#include "hip/hip_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"

namespace {

class LocalAddresses : public ::testing::Test {
protected:
    void SetUp() override { hip_conf_defaults(&HCNF); }
    void TearDown() override { local_addr_remove(nullptr, -1); }
};

TEST_F(LocalAddresses, AutoMasterInterfaceGivesOneZeroPreferredEntry)
{
    for (const char* master : {"auto", "###"}) {
        SCOPED_TRACE(master);
        std::strcpy(HCNF.master_interface, master);
        EXPECT_EQ(get_my_addresses(nullptr), 1);
        ASSERT_NE(local_addr_list, nullptr);
        EXPECT_EQ(local_addr_list->next, nullptr);
        EXPECT_EQ(local_addr_list->addr.ss_family, AF_INET);
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&local_addr_list->addr)->sin_addr.s_addr, 0u);
        EXPECT_EQ(local_addr_list->status, ADDR_ACTIVE);
        EXPECT_EQ(local_addr_list->preferred, 1);
        local_addr_remove(nullptr, -1);
    }
}

TEST_F(LocalAddresses, HostAddressesEnterActiveAndLoopbackNever)
{
    EXPECT_EQ(get_my_addresses(nullptr), 0);
    for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
        EXPECT_FALSE(is_non_locator_address(reinterpret_cast<const sockaddr*>(&e->addr)));
        EXPECT_EQ(e->status, ADDR_ACTIVE);
    }
    sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(is_local_address(reinterpret_cast<const sockaddr*>(&loopback), nullptr, nullptr), 0);
}

TEST(HipNetlink, SocketOpensForAddressAndLinkEvents)
{
    int fd = hip_netlink_open();
    ASSERT_GE(fd, 0);
    sockaddr_nl bound {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.nl_groups, 0x111u);
    close(fd);
}

} // namespace
