// The child-process runner: what it collects, and that a child's time limit
// holds whatever the child does with its output; /proc state and the faked
// clock as a program sees them.
#include "clock.h"
#include "process.h"
#include "procstate.h"
#include "files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace
{

struct RunCase {
    const char *name;
    const char *script; // run by /bin/sh -c
    std::string input;
    int timeout_seconds;
    bool timed_out;
    int status; // when it exits
    std::string out, err;
};

const RunCase run_cases[] = {
    {"exit_status_and_both_streams", "echo out; echo err >&2; exit 3", "", 30, false, 3, "out\n",
     "err\n"},
    {"input_reaches_the_child", "cat", "abc\n", 30, false, 0, "abc\n", ""},
    {"output_kept_open_past_the_limit", "echo early; exec sleep 600", "", 1, true, 0, "early\n",
     ""},
    // The case that hung: nothing left to read, and the child runs on.
    {"output_closed_then_running_past_the_limit", "exec >&- 2>&-; exec sleep 600", "", 1, true, 0,
     "", ""},
};

// A case is shown by its name where GoogleTest prints the parameter.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class run_table : public testing::TestWithParam<RunCase>
{
};

TEST_P(run_table, collects_and_keeps_the_time_limit)
{
    const RunCase &c = GetParam();
    tsup::Command cmd;
    cmd.argv = {"/bin/sh", "-c", c.script};
    cmd.input = c.input;
    cmd.timeout_seconds = c.timeout_seconds;
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.timed_out, c.timed_out);
    if (c.timed_out) {
        EXPECT_EQ(r.signal, SIGKILL);
    } else {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(process, run_table, testing::ValuesIn(run_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Once a signal is taken, what it did shows: an ignored one leaves the
// process asleep, a fatal one has ended it.
TEST(process_state, a_taken_signal_shows_its_effect)
{
    struct {
        const char *script;
        bool ends;
    } cases[] = {
        {"trap '' TERM; exec sleep 600", false},
        {"exec sleep 600", true},
    };
    for (const auto &c : cases) {
        tsup::Command cmd;
        cmd.argv = {"/bin/sh", "-c", c.script};
        tsup::Background child(cmd);
        std::string comm = "/proc/" + std::to_string(child.pid()) + "/comm";
        ASSERT_TRUE(tsup::eventually([&] {
            return tsup::read_file_or_empty(comm) == "sleep\n" &&
                   tsup::process_state(child.pid()) == 'S';
        })) << c.script;
        kill(child.pid(), SIGTERM);
        EXPECT_TRUE(tsup::eventually([&] { return tsup::signal_taken(child.pid(), SIGTERM); }))
            << c.script;
        EXPECT_EQ(tsup::process_ended(child.pid()), c.ends) << c.script;
    }
    EXPECT_EQ(tsup::process_state(-1), 0);
}

// A body run in a forked copy of the test: its readiness reaches the test,
// what it writes lands in the output directory, and how it ended is its
// status.
TEST(background, runs_a_body_in_a_forked_copy)
{
    const std::string word = "copied";
    struct {
        const char *name;
        tsup::Background::Body body;
        bool ready;
        bool runs_on; // ended by SIGTERM
        int status;
        std::string err;
    } cases[] = {
        {"ready, then returns",
         [&word](const auto &ready) {
             ready();
             fputs(word.c_str(), stderr);
         },
         true, false, 0, "copied"},
        {"throws before it is ready", [](const auto &) { throw std::runtime_error("no lock"); },
         false, false, 1, "tsup: the forked body failed: no lock\n"},
        {"ready, then runs on",
         [](const auto &ready) {
             ready();
             for (;;)
                 pause();
         },
         true, true, 128 + SIGTERM, ""},
    };
    for (const auto &c : cases) {
        tsup::TempDir out;
        tsup::Background child(c.body, out.path());
        EXPECT_EQ(child.ready(), c.ready) << c.name;
        EXPECT_EQ(c.runs_on ? child.stop(SIGTERM) : child.wait(), c.status) << c.name;
        EXPECT_EQ(child.err(), c.err) << c.name;
    }
}

// Both ways of faking the clock reach a program that this build did not
// make, such as date, started through the same preload entry.
TEST(faketime, a_program_sees_the_faked_wall_clock)
{
    if (!tsup::faketime_installed())
        return;
    tsup::TempDir dir;
    tsup::write_file(dir / "clock", "@2001-02-03 04:05:06\n");
    struct {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"FAKETIME", tsup::faketime_env("@2001-02-03 04:05:06")},
        {"a clock file", tsup::faketime_file_env(dir / "clock")},
    };
    for (const auto &c : cases) {
        tsup::Command cmd;
        cmd.argv = {"date", "+%F"};
        cmd.set_env = c.env;
        cmd.set_env.push_back("TZ=UTC");
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "2001-02-03\n") << c.name;
    }
}

} // namespace
