// The watchdog module on the simulation, for what a scenario can't show:
// which register accesses run under the lock, and an ioctl whose argument
// can be read but not written back.  And the shipped i386 module object:
// its module information, its PCI device table and the kernel symbols it
// needs.
#include "ksim.h"
#include "module_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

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

    const ksim_config_access *a;
    size_t n = ksim_pci_trace(&a);
    size_t writes = 0;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].dev, pmu);
        EXPECT_EQ(a[i].where, ctrl_reg);
        EXPECT_TRUE(a[i].locked);
        if (a[i].write) {
            ++writes;
            // each write follows its own read, within the same hold of the lock
            ASSERT_GT(i, 0u);
            EXPECT_FALSE(a[i - 1].write);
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

TEST(tcoguard_object, is_a_relocatable_i386_object)
{
    auto h = kobj::header(KSIM_OBJECT);
    EXPECT_EQ(h["Class"], "ELF32");
    EXPECT_EQ(h["Type"], "REL (Relocatable file)");
    EXPECT_EQ(h["Machine"], "Intel 80386");
}

TEST(tcoguard_object, carries_its_module_information)
{
    std::vector<std::string> info = kobj::modinfo(KSIM_OBJECT);
    std::sort(info.begin(), info.end());
    std::vector<std::string> expected = {
        "description=Watchdog driver for the ALi 1535+ PMU",
        "kernel_version=2.4.22",
        "license=GPL",
        "parm_desc_nowayout=Watchdog cannot be stopped once started "
        "(default=CONFIG_WATCHDOG_NOWAYOUT)",
        "parm_nowayout=i",
        "using_checksums=1",
    };
    EXPECT_EQ(info, expected);
}

TEST(tcoguard_object, publishes_its_pci_device_table)
{
    auto syms = kobj::symbols(KSIM_OBJECT);
    ASSERT_TRUE(syms.count("ali_pci_tbl") && syms.count("__module_pci_device_table") &&
                syms.count("__module_pci_device_size"));

    // one entry and the terminating zero entry, seven 32-bit fields each
    const kobj::Symbol &tbl = syms["ali_pci_tbl"];
    EXPECT_EQ(tbl.size, 56u);
    std::string bytes = kobj::section_bytes(KSIM_OBJECT, tbl.section).substr(tbl.value, 56);
    const unsigned char entry[28] = {
        0xB9, 0x10, 0,    0,    0x35, 0x15, 0,    0,    // vendor, device
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // any subvendor, any subdevice
        0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0, // class, class_mask, driver_data
    };
    EXPECT_EQ(bytes,
              std::string(reinterpret_cast<const char *>(entry), 28) + std::string(28, '\0'));

    const kobj::Symbol &size = syms["__module_pci_device_size"];
    std::string size_bytes = kobj::section_bytes(KSIM_OBJECT, size.section).substr(size.value, 4);
    EXPECT_EQ(size_bytes, std::string("\x1c\0\0\0", 4)); // 28 bytes an entry

    // the table pointer is relocated against the table
    const kobj::Symbol &ptr = syms["__module_pci_device_table"];
    std::string target = kobj::relocation_at(KSIM_OBJECT, ptr.section, ptr.value);
    if (target != "ali_pci_tbl") {
        EXPECT_EQ(target, tbl.section); // against the section, the offset stored in place
        std::string addend = kobj::section_bytes(KSIM_OBJECT, ptr.section).substr(ptr.value, 4);
        unsigned int off = 0;
        std::memcpy(&off, addend.data(), 4);
        EXPECT_EQ(off, tbl.value);
    }
}

TEST(tcoguard_object, needs_only_kernel_symbols)
{
    const std::set<std::string> kernel = {
        "printk",
        "pci_find_device",
        "pci_enable_device",
        "misc_register",
        "pci_read_config_dword",
        "pci_write_config_dword",
        "misc_deregister",
        "spin_lock",
        "spin_unlock",
        "copy_from_user",
        "copy_to_user",
        "__this_module",
    };
    auto syms = kobj::symbols(KSIM_OBJECT);
    for (const auto &[name, sym] : syms)
        EXPECT_TRUE(sym.section != "UND" || kernel.count(name)) << name;
    EXPECT_EQ(syms["init_module"].bind, "GLOBAL");
    EXPECT_EQ(syms["cleanup_module"].bind, "GLOBAL");
    EXPECT_EQ(syms["nowayout"].type, "OBJECT"); // where the loader sets the parameter
}

TEST(tcoguard_object, runs_on_an_i586_without_touching_fpu_or_vector_registers)
{
    EXPECT_TRUE(kobj::i586_integer_code_only(KSIM_OBJECT));
}

} // namespace
