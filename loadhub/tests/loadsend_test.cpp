// loadsend: its command line, and its reports logged by the shipped
// loadhub over UDP on loopback.
#include "collector.h"

#include <files.h>
#include <process.h>

#include <gtest/gtest.h>

#include <regex>

namespace
{

const char USAGE[] = "usage: loadsend [-p PORT] [-i SECONDS] [-c COUNT] [-N NAME] HOST\n";

TEST(loadsend, command_line_errors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 1, USAGE},
        {{"a", "b"}, 1, USAGE},
        {{"-x", "127.0.0.1"}, 1, std::string("loadsend: unknown option -x\n") + USAGE},
        {{"127.0.0.1", "-c"}, 1, std::string("loadsend: option -c needs a value\n") + USAGE},
        {{"-p", "0", "127.0.0.1"}, 1, std::string("loadsend: bad port \"0\"\n") + USAGE},
        {{"-p", "65536", "127.0.0.1"}, 1, std::string("loadsend: bad port \"65536\"\n") + USAGE},
        {{"-i", "-1", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"-1\"\n") + USAGE},
        {{"-c", "x", "127.0.0.1"}, 1, std::string("loadsend: bad count \"x\"\n") + USAGE},
        {{"-N", "two words", "127.0.0.1"},
         1,
         std::string("loadsend: bad name \"two words\": one word of printable characters\n") +
             USAGE},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {tsup::bin("loadsend")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tsup::Result r = tsup::run(argv);
        EXPECT_EQ(r.status, c.status) << argv.size();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(loadsend, reports_reach_loadhub)
{
    tsup::TempDir dir;
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-d", "-n", "3"}));
    std::string d = today();
    tsup::Result r = tsup::run({tsup::bin("loadsend"), "-p", std::to_string(port), "-c", "3", "-i",
                                "0.05", "-N", "box-1", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    std::string line = "box-1 " + d + R"( \d\d:\d\d:\d\d \d+\.\d\d\n)";
    std::regex want(R"([^]*\n)" + line + line + line + "\nSystem load averages for " + d +
                    R"(:\nbox-1  min= *\d+\.\d\d  max= *\d+\.\d\d  avg= *\d+\.\d\d\n)");
    EXPECT_TRUE(std::regex_match(daemon.out(), want)) << daemon.out();
}

} // namespace
