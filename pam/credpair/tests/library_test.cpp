// The built shared object as a loader sees it: it loads with every symbol
// bound, exports only pam_credpair_conv, carries its soname and needs no
// library but the C library: it calls nothing of libpam's.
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

TEST(credpair_library, carries_its_soname_and_needs_only_libc)
{
    std::vector<std::string> needed, soname;
    for (const std::string &line : tsup::output_lines({"readelf", "-d", library})) {
        size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string value = line.substr(open + 1, close - open - 1);
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(value);
        else if (line.find("(SONAME)") != std::string::npos)
            soname.push_back(value);
    }
    EXPECT_EQ(soname, std::vector<std::string>{"libpam_credpair.so.1"});
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer build links its run-time libraries into the library";
#endif
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

} // namespace
