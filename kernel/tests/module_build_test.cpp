// The modules as a 2.4 administrator builds them: the shipped Makefile and
// sources, copied into a folder of their own, against stand-in 2.4.22 trees
// made from the simulation's headers with a version.h, an autoconf.h and,
// for MODVERSIONS, a modversions.h.  The objects it makes are checked for
// what a 2.4 kernel and its module tools need of them; the Makefile's
// refusals and its install are checked too.
#include "module_object.h"

#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// What a 2.4.22 i386 kernel exports that these modules may import, one name
// a line, with whether MODVERSIONS gives its name a checksum (EXPORT_SYMBOL)
// or not (EXPORT_SYMBOL_NOVERS, for code in assembler or that the compiler
// calls on its own).
struct Export {
    const char *name;
    bool versioned;
};
const Export kernel_exports[] = {
    {"printk", true},                   // kernel/ksyms.c
    {"kmalloc", true},                  // kernel/ksyms.c
    {"kfree", true},                    // kernel/ksyms.c
    {"memcpy", false},                  // arch/i386/kernel/i386_ksyms.c
    {"memset", false},                  // arch/i386/kernel/i386_ksyms.c
    {"__generic_copy_from_user", true}, // arch/i386/kernel/i386_ksyms.c
    {"__generic_copy_to_user", true},   // arch/i386/kernel/i386_ksyms.c
    {"__get_user_1", false},            // arch/i386/kernel/i386_ksyms.c
    {"__get_user_2", false},            // arch/i386/kernel/i386_ksyms.c
    {"__get_user_4", false},            // arch/i386/kernel/i386_ksyms.c
    {"pci_find_device", true},          // drivers/pci/pci.c
    {"pci_enable_device", true},        // drivers/pci/pci.c
    {"pci_read_config_dword", true},    // drivers/pci/pci.c
    {"pci_write_config_dword", true},   // drivers/pci/pci.c
    {"misc_register", true},            // drivers/char/misc.c
    {"misc_deregister", true},          // drivers/char/misc.c
    {"ether_setup", true},              // net/netsyms.c
    {"dev_alloc_name", true},           // net/netsyms.c
    {"register_netdev", true},          // net/netsyms.c
    {"unregister_netdev", true},        // net/netsyms.c
    {"__kfree_skb", true},              // net/netsyms.c
    {"__this_module", false},           // not the kernel's: insmod makes it for each module
};

// The checksum the stand-in modversions.h gives a name (genksyms's are CRCs
// of the symbol's type; any fixed number shows whether the name carries it).
std::string checksum(const std::string &name)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", h);
    return hex;
}

struct Config {
    const char *name;
    bool modversions;
    bool nowayout; // CONFIG_WATCHDOG_NOWAYOUT
    bool smp;
    bool ali_ids; // pci_ids.h names the M1535 and M7101 (some 2.4 releases' do not)
};

const Config configs[] = {
    {"plain", false, false, false, true},
    {"nowayout", false, true, false, true},
    {"modversions", true, false, false, true},
    {"modversions_smp_nowayout", true, true, true, true},
    {"without_the_ali_device_ids", false, false, false, false},
};

void PrintTo(const Config &c, std::ostream *os)
{
    *os << c.name;
}

// A stand-in 2.4.22 tree for a K6 (no cmov), as "make dep" leaves one.
void make_tree(const std::string &root, const Config &c)
{
    std::filesystem::copy(KSIM_INCLUDE, root + "/include",
                          std::filesystem::copy_options::recursive);
    std::string linux_dir = root + "/include/linux/";
    tsup::write_file(linux_dir + "version.h",
                     "#define UTS_RELEASE \"2.4.22\"\n#define LINUX_VERSION_CODE 132118\n"
                     "#define KERNEL_VERSION(a,b,c) (((a) << 16) + ((b) << 8) + (c))\n");
    std::string config = "#define AUTOCONF_INCLUDED\n#define CONFIG_X86 1\n#define CONFIG_MK6 1\n";
    if (c.smp)
        config += "#define CONFIG_SMP 1\n";
    if (c.modversions)
        config += "#define CONFIG_MODVERSIONS 1\n";
    if (c.nowayout)
        config += "#define CONFIG_WATCHDOG_NOWAYOUT 1\n";
    tsup::write_file(linux_dir + "autoconf.h", config);
    if (!c.ali_ids)
        tsup::write_file(linux_dir + "pci_ids.h", "#define PCI_VENDOR_ID_AL 0x10b9\n");
    if (c.modversions) {
        std::string renames;
        for (const Export &e : kernel_exports)
            if (e.versioned)
                renames += std::string("#define ") + e.name + " " + e.name + "_R" +
                           checksum(e.name) + "\n";
        tsup::write_file(linux_dir + "modversions.h", renames);
    }
}

// The shipped files, as the package puts them into one folder.
void copy_sources(const std::string &dir)
{
    for (const char *file : {"Makefile", "tcoguard/tcoguard.c", "dummy/dummy.c"})
        std::filesystem::copy(std::string(KERNEL_DIR) + "/" + file, dir);
}

tsup::Result make(const std::string &dir, const std::vector<std::string> &args)
{
    tsup::Command cmd;
    cmd.argv = {"make", "--no-print-directory"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = dir;
    cmd.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "KSRC", "CC", "CFLAGS"};
    return tsup::run(cmd);
}

class module_build : public testing::TestWithParam<Config>
{
  protected:
    tsup::TempDir tmp;
    std::string tree = tmp / "linux-2.4.22";
    std::string dir = tmp / "syskit-modules-2.4";
    tsup::Result built;

    void SetUp() override
    {
        std::filesystem::create_directory(tree);
        std::filesystem::create_directory(dir);
        make_tree(tree, GetParam());
        copy_sources(dir);
        built = make(dir, {"KSRC=" + tree});
        ASSERT_TRUE(built.exited && built.status == 0) << built.out << built.err;
    }

    std::string object(const char *name)
    {
        return dir + "/" + name + ".o";
    }
};

TEST_P(module_build, compiles_with_the_kernels_configuration_and_the_2_4_module_flags)
{
    const Config &c = GetParam();
    for (const char *module : {"tcoguard", "dummy"}) {
        SCOPED_TRACE(module);
        std::string command;
        for (const std::string &line : tsup::split_lines(built.out))
            if (line.find(std::string(" -o ") + module + ".o ") != std::string::npos)
                command = line + " ";
        ASSERT_NE(command, "") << built.out;
        for (const std::string &flag :
             std::vector<std::string>{"-D__KERNEL__", "-DMODULE", "-I" + tree + "/include", "-O2",
                                      "-fomit-frame-pointer", "-fno-strict-aliasing",
                                      "-mpreferred-stack-boundary=2", "-march=k6", "-m32"})
            EXPECT_NE(command.find(" " + flag + " "), std::string::npos) << flag;
        EXPECT_EQ(command.find(" -D__SMP__ ") != std::string::npos, c.smp);
        EXPECT_EQ(command.find(" -DMODVERSIONS -include " + tree +
                               "/include/linux/modversions.h ") != std::string::npos,
                  c.modversions);
    }
}

TEST_P(module_build, makes_i386_objects_that_import_only_what_the_kernel_exports)
{
    const Config &c = GetParam();
    std::map<std::string, bool> exported;
    for (const Export &e : kernel_exports)
        exported[e.name] = e.versioned;
    for (const char *module : {"tcoguard", "dummy"}) {
        SCOPED_TRACE(module);
        auto h = kobj::header(object(module));
        EXPECT_EQ(h["Class"], "ELF32");
        EXPECT_EQ(h["Type"], "REL (Relocatable file)");
        EXPECT_EQ(h["Machine"], "Intel 80386");
        // the kernel leaves the FPU, MMX and SSE alone, and a K6 has no cmov
        EXPECT_TRUE(kobj::i586_integer_code_only(object(module)));

        auto syms = kobj::symbols(object(module));
        EXPECT_EQ(syms["init_module"].bind, "GLOBAL");
        EXPECT_EQ(syms["cleanup_module"].bind, "GLOBAL");
        for (const auto &[name, sym] : syms) {
            if (sym.section != "UND")
                continue;
            size_t r = name.rfind("_R");
            std::string base =
                r != std::string::npos && name.size() == r + 10 ? name.substr(0, r) : name;
            ASSERT_TRUE(exported.count(base)) << name << " is not exported by 2.4.22";
            bool suffixed = c.modversions && exported[base];
            EXPECT_EQ(name, suffixed ? base + "_R" + checksum(base) : base);
        }
    }
}

TEST_P(module_build, records_the_module_information)
{
    const Config &c = GetParam();
    std::vector<std::string> checksums;
    if (c.modversions)
        checksums.push_back("using_checksums=1");
    std::vector<std::string> tcoguard = {
        "license=GPL",
        "description=Watchdog driver for the ALi 1535+ PMU",
        "parm_desc_nowayout=Watchdog cannot be stopped once started "
        "(default=CONFIG_WATCHDOG_NOWAYOUT)",
        "parm_nowayout=i",
        "kernel_version=2.4.22",
    };
    std::vector<std::string> dummy = {"license=GPL", "kernel_version=2.4.22"};
    tcoguard.insert(tcoguard.end(), checksums.begin(), checksums.end());
    dummy.insert(dummy.end(), checksums.begin(), checksums.end());
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(kobj::modinfo(object("tcoguard"))), sorted(tcoguard));
    EXPECT_EQ(sorted(kobj::modinfo(object("dummy"))), sorted(dummy));
}

TEST_P(module_build, defaults_nowayout_to_the_kernels_configuration)
{
    auto syms = kobj::symbols(object("tcoguard"));
    const kobj::Symbol &nowayout = syms["nowayout"];
    ASSERT_EQ(nowayout.type, "OBJECT"); // where insmod sets the parameter
    ASSERT_EQ(nowayout.size, 4u);
    int32_t value = 0;
    if (nowayout.section != ".bss") {
        std::string bytes = kobj::section_bytes(object("tcoguard"), nowayout.section);
        ASSERT_GE(bytes.size(), nowayout.value + 4);
        std::memcpy(&value, bytes.data() + nowayout.value, 4);
    }
    EXPECT_EQ(value, GetParam().nowayout ? 1 : 0);
}

TEST_P(module_build, publishes_the_watchdogs_pci_device_table)
{
    std::string obj = object("tcoguard");
    auto syms = kobj::symbols(obj);
    ASSERT_TRUE(syms.count("ali_pci_tbl") && syms.count("__module_pci_device_table") &&
                syms.count("__module_pci_device_size"));

    // one entry and the terminating zero entry, seven 32-bit fields each
    const kobj::Symbol &tbl = syms["ali_pci_tbl"];
    EXPECT_EQ(tbl.size, 56u);
    std::string bytes = kobj::section_bytes(obj, tbl.section).substr(tbl.value, 56);
    const unsigned char entry[28] = {
        0xB9, 0x10, 0,    0,    0x35, 0x15, 0,    0,    // vendor, device
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // any subvendor, any subdevice
        0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0, // class, class_mask, driver_data
    };
    EXPECT_EQ(bytes,
              std::string(reinterpret_cast<const char *>(entry), 28) + std::string(28, '\0'));
    // the probe looks for the bridge, then for its power-management unit
    std::string code = kobj::disassembly(obj);
    EXPECT_NE(code.find("$0x1535"), std::string::npos);
    EXPECT_NE(code.find("$0x7101"), std::string::npos);

    const kobj::Symbol &size = syms["__module_pci_device_size"];
    std::string size_bytes = kobj::section_bytes(obj, size.section).substr(size.value, 4);
    EXPECT_EQ(size_bytes, std::string("\x1c\0\0\0", 4)); // 28 bytes an entry

    // the table pointer is relocated against the table
    const kobj::Symbol &ptr = syms["__module_pci_device_table"];
    std::string target = kobj::relocation_at(obj, ptr.section, ptr.value);
    if (target != "ali_pci_tbl") {
        EXPECT_EQ(target, tbl.section); // against the section, the offset stored in place
        std::string addend = kobj::section_bytes(obj, ptr.section).substr(ptr.value, 4);
        unsigned int off = 0;
        std::memcpy(&off, addend.data(), 4);
        EXPECT_EQ(off, tbl.value);
    }
}

INSTANTIATE_TEST_SUITE_P(tree, module_build, testing::ValuesIn(configs),
                         [](const testing::TestParamInfo<Config> &info) {
                             return info.param.name;
                         });

// Beside the kernel's own modules, of which a kernel with CONFIG_DUMMY=m has
// a dummy.o: into misc, which the kernel's modules_install leaves alone.
TEST(module_makefile, installs_into_misc_beside_the_kernels_modules_and_runs_depmod)
{
    tsup::TempDir tmp;
    std::string tree = tmp / "tree", dir = tmp / "src", root = tmp / "root";
    for (const std::string &d : {tree, dir})
        std::filesystem::create_directory(d);
    make_tree(tree, configs[0]);
    copy_sources(dir);
    tsup::write_file(tree + "/System.map", "c0100000 T _stext\n");
    std::string modlib = root + "/lib/modules/2.4.22";
    std::filesystem::create_directories(modlib + "/kernel/drivers/net");
    tsup::write_file(modlib + "/kernel/drivers/net/dummy.o", "the kernel's own dummy\n");
    tsup::Result r =
        make(dir, {"install", "KSRC=" + tree, "DESTDIR=" + root, "DEPMOD=echo depmod"});
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    for (const char *module : {"tcoguard.o", "dummy.o"})
        EXPECT_EQ(tsup::read_file(modlib + "/misc/" + module), tsup::read_file(dir + "/" + module));
    EXPECT_EQ(tsup::read_file(modlib + "/kernel/drivers/net/dummy.o"), "the kernel's own dummy\n");
    std::vector<std::string> lines = tsup::split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "depmod -a -e -F " + tree + "/System.map -b " + root + " 2.4.22");
    EXPECT_EQ(lines.back(), "installed tcoguard.o dummy.o in " + modlib + "/misc");
}

// Each case: what the tree holds (files under KSRC, "" for an empty folder)
// and the message that stops the build.
struct Refusal {
    const char *what;
    std::map<std::string, std::string> files;
    const char *message;
    bool no_tree = false; // KSRC names nothing at all
};

TEST(module_makefile, refuses_a_tree_that_is_not_a_configured_2_4_tree)
{
    const std::string v24 = "#define UTS_RELEASE \"2.4.22\"\n";
    const Refusal cases[] = {
        {"no such folder",
         {},
         "does not exist: tcoguard and dummy are built against the configured source tree of "
         "the Linux 2.4 kernel they are for",
         true},
        {"an empty folder", {}, "is not a configured kernel tree: no UTS_RELEASE"},
        {"2.6 tree",
         {{"include/linux/version.h", "#define UTS_RELEASE \"2.6.32\"\n"},
          {"include/linux/autoconf.h", ""}},
         "is Linux 2.6.32; tcoguard and dummy build only against a Linux 2.4 tree"},
        {"2.6.18 and later",
         {{"include/linux/version.h", "#define LINUX_VERSION_CODE 132626\n"},
          {"include/linux/utsrelease.h", "#define UTS_RELEASE \"2.6.18\"\n"}},
         "is Linux 2.6.18; tcoguard and dummy build only"},
        {"2.4 tree never configured",
         {{"include/linux/version.h", v24}},
         "is not configured: no include/linux/autoconf.h"},
        {"MODVERSIONS without make dep",
         {{"include/linux/version.h", v24},
          {"include/linux/autoconf.h", "#define CONFIG_MODVERSIONS 1\n"}},
         "has CONFIG_MODVERSIONS but no include/linux/modversions.h"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        tsup::TempDir tmp;
        std::string tree = tmp / "tree", dir = tmp / "src";
        if (!c.no_tree)
            std::filesystem::create_directories(tree + "/include/linux");
        std::filesystem::create_directory(dir);
        for (const auto &[file, text] : c.files)
            tsup::write_file(tree + "/" + file, text);
        copy_sources(dir);
        for (const char *target : {"all", "install"}) {
            tsup::Result r = make(dir, {target, "KSRC=" + tree, "DESTDIR=" + tmp.path()});
            EXPECT_TRUE(r.exited && r.status != 0) << target;
            EXPECT_NE(r.err.find("KSRC=" + tree + " " + c.message), std::string::npos)
                << target << ": " << r.err;
            EXPECT_FALSE(tsup::exists(dir + "/tcoguard.o"));
            EXPECT_FALSE(tsup::exists(tmp / "lib"));
        }
    }
}

// A module must come from the compiler generation that built its kernel:
// the Makefile compares $(CC) -dumpversion with the LINUX_COMPILER that a
// built tree's compile.h records, warns where the major versions differ,
// and builds all the same.
TEST(module_makefile, warns_of_a_compiler_of_another_generation_than_the_kernels)
{
    std::vector<std::string> version = tsup::output_lines({"gcc", "-dumpversion"});
    ASSERT_EQ(version.size(), 1u);
    const std::string gcc = version[0], major = gcc.substr(0, gcc.find('.'));
    const std::string gcc295 = "gcc version 2.95.4 20011002 (Debian prerelease)";
    const std::string egcs = "gcc version egcs-2.91.66 19990314/Linux (egcs-1.1.2 release)";
    struct Case {
        const char *what;
        std::string compiler; // LINUX_COMPILER; none: no compile.h
        std::string cc;       // -dumpversion of CC; none: gcc
        bool warned;
    };
    const Case cases[] = {
        {"a tree never built", "", "", false},
        {"the same generation", "gcc version " + major + ".9.1 (Debian " + major + ".9.1-1)", "",
         false},
        {"gcc 2.95 and a current gcc", gcc295, "", true},
        {"egcs and a current gcc", egcs, "", true},
        {"gcc 2.95 and CC of that generation", gcc295, "2.95.4", false},
        {"egcs and CC of that generation", egcs, "egcs-2.91.66", false},
        {"gcc 3.3 and CC gcc 2.95", "gcc version 3.3.5 (Debian 1:3.3.5-13)", "2.95.4", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tsup::TempDir tmp;
        std::string tree = tmp / "tree", dir = tmp / "src";
        for (const std::string &d : {tree, dir})
            std::filesystem::create_directory(d);
        make_tree(tree, configs[0]);
        copy_sources(dir);
        if (!c.compiler.empty())
            tsup::write_file(tree + "/include/linux/compile.h",
                             "#define UTS_VERSION \"#1 Mon Jan 5 10:00:00 CET 2004\"\n"
                             "#define LINUX_COMPILER \"" +
                                 c.compiler + "\"\n");
        std::vector<std::string> args = {"KSRC=" + tree};
        std::string cc_name = "gcc";
        if (!c.cc.empty()) {
            // a compiler that says it is of another version
            cc_name = dir + "/cc";
            tsup::write_file(cc_name,
                             "#!/bin/sh\n[ \"$1\" != -dumpversion ] || { echo " + c.cc +
                                 "; exit; }\nexec gcc \"$@\"\n",
                             0755);
            args.push_back("CC=" + cc_name);
        }
        tsup::Result r = make(dir, args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
        EXPECT_TRUE(tsup::exists(dir + "/tcoguard.o") && tsup::exists(dir + "/dummy.o"));
        std::string warning = cc_name + " is gcc " + (c.cc.empty() ? gcc : c.cc) +
                              ", but Linux 2.4.22 in KSRC=" + tree + " was built with " +
                              c.compiler +
                              ": modules from another gcc generation may not fit "
                              "the kernel's structures; name its compiler with CC=";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
        if (!c.warned) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(module_makefile, refuses_the_running_kernel_when_it_is_not_2_4)
{
    tsup::TempDir tmp;
    copy_sources(tmp.path());
    tsup::Result r = make(tmp.path(), {});
    EXPECT_TRUE(r.exited && r.status != 0);
    EXPECT_NE(r.err.find("KSRC=/lib/modules/"), std::string::npos) << r.err;
}

} // namespace
