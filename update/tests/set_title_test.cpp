// set_title on hand-made argument and environment areas.  A layout is the
// bytes of the strings as the kernel lays them out, each ended by NUL; a '#'
// is a byte between strings that belongs to none, which breaks the area.
// The first argc strings are the arguments, the rest the environment.  A
// guard follows the layout and must never change.
#include "names.h"
#include "set_title.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace
{

using namespace std::string_literals;

const std::string guard = "GUARD";

struct Layout {
    std::string bytes;
    std::vector<char *> argv;
    std::vector<char *> env;

    Layout(const std::string &layout, int argc) : bytes(layout + guard)
    {
        char *p = bytes.data();
        char *end = p + layout.size();
        while (p < end) {
            if (*p == '#') {
                ++p;
                continue;
            }
            (static_cast<int>(argv.size()) < argc ? argv : env).push_back(p);
            p += strlen(p) + 1;
        }
        argv.push_back(nullptr);
        env.push_back(nullptr);
    }

    void set_title(const char *title)
    {
        char **saved = environ;
        environ = env.data();
        ::set_title(argv.data(), static_cast<int>(argv.size()) - 1, title);
        environ = saved;
    }
};

struct TitleCase {
    const char *what;
    std::string layout;
    int argc;
    const char *title;
    std::string expected; // the layout's bytes afterwards
};

const std::string plain = "program\0-v\0x\0A=1\0BB=22\0"s; // 13 bytes of arguments, 23 in all

const TitleCase title_cases[] = {
    {"shorter than the first argument", plain, 3, "ab", "ab\0\0\0\0\0\0-v\0x\0A=1\0BB=22\0"s},
    {"as long as the first argument", plain, 3, "PROGRAM", "PROGRAM\0-v\0x\0A=1\0BB=22\0"s},
    {"needs the following arguments", plain, 3, "longer title",
     "longer title\0\0\0\0\0\0\0\0\0\0\0"s},
    {"reaches into the environment", plain, 3, "update (bdflush)",
     "update (bdflush)\0\0\0\0\0\0\0"s},
    {"longer than the whole area", plain, 3, "a title much longer than all of it",
     "a title much longer th\0"s},
    {"stops at an argument after a gap", "program\0-v\0#x\0A=1\0BB=22\0"s, 3,
     "a title much longer than all of it", "a title mu\0#x\0A=1\0BB=22\0"s},
    {"leaves an environment after a gap alone", "program\0-v\0x\0#A=1\0BB=22\0"s, 3,
     "a title much longer than all of it", "a title much\0#A=1\0BB=22\0"s},
    {"uses the environment after the only argument", "prog\0A=1\0"s, 1, "update (sync)",
     "update (\0"s},
};

void PrintTo(const TitleCase &c, std::ostream *os)
{
    *os << c.what;
}

class SetTitle : public testing::TestWithParam<TitleCase>
{
};

TEST_P(SetTitle, overwrites_the_area_in_place)
{
    const TitleCase &c = GetParam();
    Layout layout(c.layout, c.argc);
    layout.set_title(c.title);
    EXPECT_EQ(layout.bytes, c.expected + guard);
}

INSTANTIATE_TEST_SUITE_P(set_title, SetTitle, testing::ValuesIn(title_cases),
                         [](const testing::TestParamInfo<TitleCase> &info) {
                             return tsup::case_name(info.param.what);
                         });

TEST(set_title, second_title_reuses_the_first)
{
    // The second title is measured against the first one, as the process
    // titles change from "update (bdflush)" to "update (sync)".
    Layout layout("update\0-f\0"
                  "1\0HOME=/\0"s,
                  3);
    layout.set_title("update (bdflush)");
    layout.set_title("update (sync)");
    EXPECT_EQ(layout.bytes, "update (sync)\0\0\0\0\0\0"s + guard);
}

} // namespace
