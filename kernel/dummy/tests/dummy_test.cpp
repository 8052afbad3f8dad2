// The dummy module on the simulation, for what a scenario can't show: the
// device record as the init hook leaves it, and a load with every name of
// the pattern taken.
#include "ksim.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr int enfile = 23, enodev = 19;
constexpr unsigned int iff_broadcast = 0x2, iff_noarp = 0x80;

class dummy : public testing::Test
{
  protected:
    void SetUp() override
    {
        ksim_reset();
    }

    void TearDown() override
    {
        ksim_module_unload();
        ksim_reset();
    }
};

TEST_F(dummy, keeps_the_ethernet_defaults_it_does_not_override)
{
    ASSERT_EQ(ksim_module_load(KSIM_MODULE, ""), 0);
    ksim_netinfo dev;
    ASSERT_EQ(ksim_netdev_info(&dev), 0);
    EXPECT_STREQ(dev.name, "dummy0");
    EXPECT_EQ(dev.type, 1u);             // Ethernet
    EXPECT_EQ(dev.hard_header_len, 14u); // Ethernet header
    EXPECT_EQ(dev.mtu, 1500u);
    EXPECT_EQ(dev.addr_len, 6u);
    EXPECT_EQ(dev.flags, iff_broadcast | iff_noarp);
    EXPECT_EQ(dev.tx_queue_len, 0u);
    EXPECT_TRUE(dev.owned);
    EXPECT_EQ(dev.init, ksim_module_symbol("dummy_init"));
    EXPECT_EQ(dev.set_multicast_list, ksim_module_symbol("set_multicast_list"));
    EXPECT_NE(dev.priv, nullptr);
    EXPECT_EQ(dev.stats_block, dev.priv);
    EXPECT_EQ(ksim_kmem_blocks(), 1);
}

TEST_F(dummy, fails_to_load_when_every_name_is_taken)
{
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ksim_netdev_take(("dummy" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(ksim_module_load(KSIM_MODULE, ""), -enfile);
    EXPECT_EQ(ksim_kmem_blocks(), 0);
    ksim_netinfo info;
    EXPECT_EQ(ksim_netdev_info(&info), -enodev);
}

} // namespace
