// The simulation's own parts that the modules' tests lean on without
// showing them: the trace of PCI accesses over a long run, and the reads
// of user memory behind get_user.
#include "ksim.h"

#include <gtest/gtest.h>

extern "C" {
// What the simulation exports in the names of a 2.4 kernel.
int pci_write_config_dword(pci_dev *dev, int where, unsigned int val);
int __get_user_1(unsigned long *val, const void *addr);
int __get_user_2(unsigned long *val, const void *addr);
int __get_user_4(unsigned long *val, const void *addr);
}

namespace
{

TEST(ksim_pci, traces_the_latest_accesses_of_a_run_of_any_length)
{
    ksim_reset();
    pci_dev *dev = ksim_pci_add(0x10B9, 0x7101);
    const unsigned int accesses = KSIM_PCI_TRACE_MAX + 904;
    for (unsigned int i = 0; i < accesses; ++i)
        ASSERT_EQ(pci_write_config_dword(dev, 0xCC, i), 0);
    ASSERT_EQ(ksim_pci_trace_len(), size_t{KSIM_PCI_TRACE_MAX});
    EXPECT_EQ(ksim_pci_trace_at(0)->value, 904u);
    EXPECT_EQ(ksim_pci_trace_at(KSIM_PCI_TRACE_MAX - 1)->value, accesses - 1);
    for (size_t i = 1; i < KSIM_PCI_TRACE_MAX; ++i)
        ASSERT_EQ(ksim_pci_trace_at(i)->value, ksim_pci_trace_at(i - 1)->value + 1) << i;

    ksim_pci_trace_clear();
    EXPECT_EQ(ksim_pci_trace_len(), 0u);
    ASSERT_EQ(pci_write_config_dword(dev, 0xCC, 7), 0);
    ASSERT_EQ(ksim_pci_trace_len(), 1u);
    EXPECT_EQ(ksim_pci_trace_at(0)->value, 7u);
    ksim_reset();
}

TEST(ksim_user, reads_1_2_and_4_bytes_little_endian_or_faults_with_zero)
{
    using Reader = int (*)(unsigned long *, const void *);
    const unsigned char bytes[4] = {0x81, 0x92, 0xA3, 0xB4};
    struct Case {
        Reader read;
        size_t mapped; // bytes of the buffer that can be read
        int ret;
        unsigned long value;
    } cases[] = {
        {__get_user_1, 1, 0, 0x81}, {__get_user_2, 2, 0, 0x9281}, {__get_user_4, 4, 0, 0xB4A39281},
        {__get_user_4, 3, -14, 0},  {__get_user_1, 0, -14, 0},
    };
    ksim_reset();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ksim_user_map(bytes, c.mapped, KSIM_USER_READ);
        unsigned long value = 0xDEADBEEF;
        EXPECT_EQ(c.read(&value, bytes), c.ret);
        EXPECT_EQ(value, c.value);
        ksim_user_unmap_all();
    }
}

} // namespace
