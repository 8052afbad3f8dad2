// The two libraries as the loader sees them (sonames, exported names, every
// symbol bound), and libkelp's configuration reader and regular expression
// called directly.
#include "elf.h"
#include "files.h"
#include "process.h"

#include <optella.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

namespace
{

struct Library {
    std::string file, soname, exported_prefix;
    std::vector<std::string> needed_ours; // libraries of this tree it needs
};

const Library libraries[] = {
    {"libkelp.so.1", "libkelp.so.1", "Kelp::", {}},
    {"liboptella.so.0", "liboptella.so.0", "", {"libkelp.so.1"}},
};

TEST(selection_library, sonames_and_needed_libraries)
{
    for (const Library &lib : libraries) {
        std::string path = std::string(SYSKIT_LIB_DIR) + "/" + lib.file;
        std::vector<std::string> ours;
        for (const std::string &needed : tsup::dynamic_entries(path, "NEEDED"))
            if (needed.find("kelp") != std::string::npos ||
                needed.find("optella") != std::string::npos)
                ours.push_back(needed);
        EXPECT_EQ(tsup::dynamic_entries(path, "SONAME"), std::vector<std::string>{lib.soname})
            << lib.file;
        EXPECT_EQ(ours, lib.needed_ours) << lib.file;
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr) << dlerror();
        if (h)
            dlclose(h);
    }
}

// Only the classes of the interface are exported: nothing of the XML reader,
// no instances of the standard library.
TEST(selection_library, exports_only_the_interface)
{
    const std::vector<std::string> interface_prefixes[] = {
        {"Kelp::", "typeinfo for Kelp::", "typeinfo name for Kelp::", "vtable for Kelp::"},
        {"Alternative::", "OptellaConfig::", "OptellaStorage::", "typeinfo for OptellaConfig",
         "typeinfo name for OptellaConfig", "vtable for OptellaConfig"},
    };
    for (int i = 0; i < 2; ++i) {
        std::string path = std::string(SYSKIT_LIB_DIR) + "/" + libraries[i].file;
        int exported = 0;
        for (const std::string &line : tsup::output_lines({"nm", "-DC", "--defined-only", path})) {
            std::string name = line.substr(line.find(' ', line.find(' ') + 1) + 1);
            if (line.find(" A ") != std::string::npos) // a version node
                continue;
            bool ours = false;
            for (const auto &prefix : interface_prefixes[i])
                ours = ours || name.rfind(prefix, 0) == 0;
            EXPECT_TRUE(ours) << libraries[i].file << " exports " << name;
            ++exported;
        }
        EXPECT_GT(exported, 0);
    }
}

TEST(kelp, configuration_keys)
{
    tsup::TempDir tmp;
    std::string path = tmp / "c.xml";
    tsup::write_file(path, "<a><b>\n  one  \n<c>two</c></b><b><c>hidden</c><d>x</d></b>"
                           "<e/></a>");
    Kelp::ConfigBase config(path);
    struct Case {
        const char *key, *text;
    } cases[] = {
        {"a::b", "one"},      // white space around the text is dropped
        {"a::b::c", "two"},   // of elements with one name the first counts
        {"a::e", ""},         // present, empty
        {"a::b::d", nullptr}, // only in the second <b>
        {"b::c", nullptr},    // the root's name is the first level
        {"a::c", nullptr},    {"a::", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        if (c.text) {
            EXPECT_EQ(config.text(c.key), c.text) << c.key;
            continue;
        }
        try {
            config.text(c.key);
            ADD_FAILURE() << c.key << " found";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), path + ": no key \"" + c.key + "\"");
        }
    }
}

TEST(kelp, regular_expression)
{
    struct Case {
        const char *pattern;
        int flags, strict;
        const char *text;
        bool differs;
    } cases[] = {
        {"^[yY]", 10, 1, "y", false},  {"^[yY]", 10, 1, "yes", false},
        {"^[y]", 10, 1, "YES", false}, // REG_ICASE
        {"^[yY]", 10, 1, "", true},    {"^[yY]", 10, 1, "no", true},
        {"^[yY]", 10, 1, " y", true},  {"^(ja|yes)$", 10 | REG_EXTENDED, 1, "JA", false},
        {"^[yY", 10, 0, "y", true}, // does not compile: matches nothing
    };
    for (const Case &c : cases) {
        Kelp::RegularExpr re(c.pattern, c.flags, c.strict);
        EXPECT_EQ(std::string(c.text) != re, c.differs) << c.pattern << " " << c.text;
    }
    EXPECT_THROW(Kelp::RegularExpr("^[yY", 10, 1), std::runtime_error);
}

} // namespace
