// The watchdog module on the simulation, for what a scenario can't show:
// which register accesses run under the lock, and an ioctl whose argument
// can be read but not written back.
#include "ksim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

constexpr int ctrl_reg = 0xCC;
constexpr unsigned int settimeout = 0xC0045706;
constexpr unsigned int setoptions = 0x80045704;
constexpr unsigned int keepalive = 0x80045705;

class tcoguard : public testing::Test
{
  protected:
    pci_dev *pmu = nullptr;
    ksim_file *file = nullptr;

    void SetUp() override
    {
        ksim_reset();
        ksim_pci_add(0x10B9, 0x1535);
        pmu = ksim_pci_add(0x10B9, 0x7101);
        ksim_pci_set_config_dword(pmu, ctrl_reg, 0xFFFFFFFF);
        ASSERT_EQ(ksim_module_load(KSIM_MODULE, ""), 0);
        ASSERT_TRUE(ksim_pci_enabled(pmu));
        ASSERT_EQ(ksim_misc_open(130, &file), 0);
    }

    void TearDown() override
    {
        if (file)
            ksim_file_close(file);
        EXPECT_EQ(ksim_module_unload(), 0);
        ksim_reset();
    }

    long write(const char *text)
    {
        ksim_user_map(text, std::strlen(text), KSIM_USER_READ);
        long ret = ksim_file_write(file, text, std::strlen(text), 0);
        ksim_user_unmap_all();
        return ret;
    }

    int ioctl(unsigned int cmd, int *arg, int prot)
    {
        ksim_user_map(arg, sizeof(*arg), prot);
        int ret = ksim_file_ioctl(file, cmd, reinterpret_cast<unsigned long>(arg));
        ksim_user_unmap_all();
        return ret;
    }
};

TEST_F(tcoguard, changes_the_control_register_only_under_the_lock_and_as_a_whole_word)
{
    // so far the probe, which runs before the device is registered and
    // needs no lock, and the start at open
    ASSERT_EQ(ksim_pci_trace_len(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(ksim_pci_trace_at(i)->locked, i >= 2) << i;

    int value = 3;
    ksim_pci_trace_clear();
    EXPECT_EQ(write("V"), 1);
    EXPECT_EQ(ioctl(setoptions, &value, KSIM_USER_READ), 0);
    value = 1;
    EXPECT_EQ(ioctl(setoptions, &value, KSIM_USER_READ), 0);
    EXPECT_EQ(ioctl(keepalive, &value, 0), 0);
    value = 600;
    EXPECT_EQ(ioctl(settimeout, &value, KSIM_USER_READ | KSIM_USER_WRITE), 0);
    EXPECT_EQ(ksim_file_close(file), 0);
    file = nullptr;
    EXPECT_EQ(ksim_module_unload(), 0);

    size_t n = ksim_pci_trace_len();
    size_t writes = 0;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const ksim_config_access *a = ksim_pci_trace_at(i);
        EXPECT_EQ(a->dev, pmu);
        EXPECT_EQ(a->where, ctrl_reg);
        EXPECT_TRUE(a->locked);
        if (a->write) {
            ++writes;
            // each write follows its own read, within the same hold of the lock
            ASSERT_GT(i, 0u);
            EXPECT_FALSE(ksim_pci_trace_at(i - 1)->write);
        }
    }
    // write, stop and start, stop, keep-alive, two starts for the timeout,
    // the stop at close, the stop at unload
    EXPECT_EQ(writes, 9u);
    EXPECT_EQ(ksim_locks_held(), 0);
    ASSERT_EQ(ksim_module_load(KSIM_MODULE, ""), 0); // for TearDown
}

TEST_F(tcoguard, keeps_a_new_timeout_when_only_the_write_back_faults)
{
    int value = 1200;
    EXPECT_EQ(ioctl(settimeout, &value, KSIM_USER_READ), -14);
    EXPECT_EQ(*static_cast<unsigned int *>(ksim_module_symbol("ali_timeout")), 1200u);
    EXPECT_EQ(*static_cast<int *>(ksim_module_symbol("ali_timeout_bits")), 0x80 + 20);
    EXPECT_EQ(ksim_pci_config_dword(pmu, ctrl_reg), 0xF2FEC100u | 0x94u);
}

TEST_F(tcoguard, reads_no_byte_beyond_the_count)
{
    // a buffer with a 'V' right after the counted bytes, which may not be read
    const char text[] = "abV";
    ksim_user_map(text, 2, KSIM_USER_READ);
    EXPECT_EQ(ksim_file_write(file, text, 2, 0), 2);
    ksim_user_unmap_all();
    EXPECT_EQ(*static_cast<char *>(ksim_module_symbol("ali_expect_close")), 0);
}

TEST(ksim_tcoguard, runs_a_script_of_thousands_of_writes)
{
    std::string script = "load\nopen\n", expected = "load: 0\nopen: 0\n";
    for (int i = 0; i < 3000; ++i) {
        script += "write 1 x\n";
        expected += "write: 1\n";
    }
    tsup::Result r = tsup::run({KSIM_DRIVER}, script);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

} // namespace
