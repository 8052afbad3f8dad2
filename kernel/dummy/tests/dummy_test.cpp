// The dummy module on the simulation, for what a scenario can't show: the
// device record as the init hook leaves it, and a load with every name of
// the pattern taken.  And the shipped i386 module object: its module
// information and the kernel symbols it needs.
#include "ksim.h"
#include "module_object.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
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

TEST(dummy_object, is_a_relocatable_i386_object_with_its_module_information)
{
    auto h = kobj::header(KSIM_OBJECT);
    EXPECT_EQ(h["Class"], "ELF32");
    EXPECT_EQ(h["Type"], "REL (Relocatable file)");
    EXPECT_EQ(h["Machine"], "Intel 80386");
    std::vector<std::string> info = kobj::modinfo(KSIM_OBJECT);
    std::sort(info.begin(), info.end());
    std::vector<std::string> expected = {"kernel_version=2.4.22", "license=GPL",
                                         "using_checksums=1"};
    EXPECT_EQ(info, expected);
}

TEST(dummy_object, needs_only_kernel_symbols)
{
    const std::set<std::string> kernel = {
        "kmalloc",           "kfree",          "memset",
        "ether_setup",       "dev_alloc_name", "register_netdev",
        "unregister_netdev", "__kfree_skb",    "__this_module",
    };
    auto syms = kobj::symbols(KSIM_OBJECT);
    for (const auto &[name, sym] : syms)
        EXPECT_TRUE(sym.section != "UND" || kernel.count(name)) << name;
    EXPECT_EQ(syms["init_module"].bind, "GLOBAL");
    EXPECT_EQ(syms["cleanup_module"].bind, "GLOBAL");
}

TEST(dummy_object, runs_on_an_i586_without_touching_fpu_or_vector_registers)
{
    EXPECT_TRUE(kobj::i586_integer_code_only(KSIM_OBJECT));
}

} // namespace
