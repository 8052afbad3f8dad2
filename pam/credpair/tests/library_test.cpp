// The built shared object as a loader sees it: it loads with every symbol
// bound, exports only pam_credpair_conv, carries its soname and needs
// libpam, whose conversation contract it keeps, and the C library, and
// nothing else.
#include "elf.h"
#include "process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string library = SYSKIT_LIB_DIR "/libpam_credpair.so.1";

// The lines that a tool prints on standard output.
TEST(credpair_library, loads_with_every_symbol_bound)
{
    void *h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "pam_credpair_conv"), nullptr);
    dlclose(h);
}

TEST(credpair_library, exports_only_the_conversation_function)
{
    std::vector<std::string> exported;
    for (const std::string &line : tsup::output_lines({"nm", "-D", "--defined-only", library})) {
        std::istringstream words(line);
        std::string value, type, name;
        words >> value >> type >> name;
        if (type != "A") // version nodes are not symbols of the library
            exported.push_back(name.substr(0, name.find('@')));
    }
    EXPECT_EQ(exported, std::vector<std::string>{"pam_credpair_conv"});
}

TEST(credpair_library, carries_its_soname_and_needs_only_libpam_and_libc)
{
    EXPECT_EQ(tsup::dynamic_entries(library, "SONAME"),
              std::vector<std::string>{"libpam_credpair.so.1"});
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer build links its run-time libraries into the library";
#endif
    EXPECT_EQ(tsup::dynamic_entries(library, "NEEDED"),
              (std::vector<std::string>{"libpam.so.0", "libc.so.6"}));
}

} // namespace
