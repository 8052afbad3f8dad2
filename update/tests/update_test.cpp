// update run as a real process for everything but the daemon: the shipped
// program on this machine's kernel, and the fake-kernel copy where the
// kernel accepts the calls.
#include "files.h"
#include "names.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Runs the update program as a child process and compares its exit status, standard output and
// standard error exactly with texts rebuilt here by small helpers. Table rows go through one
// shared test body, while the tests at the end cover what a row cannot express: a changed user,
// both streams in one pipe, and an output that cannot be written. Each run is expected to start
// from the same parameter values, so no row or test depends on an earlier one.
const std::string fake_kernel = std::string(SYSKIT_TEST_DIR) + "/update_fakekernel";
// The fake kernel, like a 2.4 one, answers the superuser only.
const char needs_root[] = "needs root: the fake kernel answers the superuser only";

// Must match the program's own text byte for byte, including the blank before most line ends; a
// change of wording there has to be repeated here.
const char usage_text[] =
    "usage: %s [-012345678] [-d] [-s sync-delay] [-f flush-delay]\n"
    "  -0  Max fraction of LRU list to examine for dirty blocks \n"
    "  -1  Max number of dirty blocks to write each time bdflush activated \n"
    "  -2  Num of clean buffers to be loaded onto free list by refill_freelist \n"
    "  -3  Dirty block threshold for activating bdflush in refill_freelist \n"
    "  -4  Percentage of cache to scan for free clusters \n"
    "  -5  Time for data buffers to age before flushing \n"
    "  -6  Time for non-data (dir, bitmap, etc) buffers to age before flushing \n"
    "  -7  Time buffer cache load average constant \n"
    "  -8  LAV ratio (used to determine threshold for buffer fratricide) \n"
    "  -d  Display kernel parameters\n"
    "  -f  Call flush this often (in seconds)\n"
    "  -h  Give this help\n"
    "  -s  If acting as update then call sync this often (in seconds)\n";

// Indexed by parameter number. Only the last name ends in a full stop, which the usage text lacks.
const char *const param_names[] = {
    "Max fraction of LRU list to examine for dirty blocks",
    "Max number of dirty blocks to write each time bdflush activated",
    "Num of clean buffers to be loaded onto free list by refill_freelist",
    "Dirty block threshold for activating bdflush in refill_freelist",
    "Percentage of cache to scan for free clusters",
    "Time for data buffers to age before flushing",
    "Time for non-data (dir, bitmap, etc) buffers to age before flushing",
    "Time buffer cache load average constant",
    "LAV ratio (used to determine threshold for buffer fratricide).",
};

// The fake kernel's parameters before any setting.
const std::vector<int> fake_start = {30, 500, 64, 256, 15, 3000, 500, 1884, 2};

// Fills the single placeholder. Passing "%s" itself gives the template back unchanged, which
// usage_err relies on.
std::string usage_for(const std::string &prog)
{
    std::string u = usage_text;
    return u.replace(u.find("%s"), 2, prog);
}

// The -d listing of the given values.
std::string listing(const std::vector<int> &values)
{
    // The program prints this heading before its first read, so listing({}) is exactly what a run
    // refused at parameter 0 shows.
    std::string out = "bdflush version 1.4\n";
    char line[128];
    for (size_t i = 0; i < values.size(); ++i) {
        // Value 30 at index 0 gives "0:    30 Max fraction...". There must be no more values than
        // names, that is nine.
        snprintf(line, sizeof line, "%zu: %5d %s\n", i, values[i], param_names[i]);
        out += line;
    }
    return out;
}

// Takes the vector by value, so fake_start stays untouched for the other expectations.
std::vector<int> with(std::vector<int> values, size_t i, int value)
{
    values[i] = value;
    return values;
}

// What a refused parameter read prints: the message and perror's line.
std::string read_refused(int error)
{
    // Fits parameter 0 only, whose read function is 2 * 0 + 2 = 2; display stops at the first
    // refusal, so no later parameter is ever reported.
    return "bdupdate:(0) bdflush(00000002,&d)=-1 " + std::to_string(error) +
           "\nbdflush: " + strerror(error) + "\n";
}

// The function number is 2 * i + 3 for parameter i: setting parameter 3 to 50 is reported as
// bdflush(9,50).
std::string set_refused(int function, int value, int error)
{
    return "bdupdate: bdflush(" + std::to_string(function) + "," + std::to_string(value) + ")=-1 " +
           std::to_string(error) + "\n";
}

struct RunCase {
    const char *what;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // "%s" stands for the program's path
};

// Replaces every placeholder, since an expected error may hold two: one in getopt's message and
// one in the usage text. The search restarts at the beginning, so prog must not contain "%s"
// itself.
std::string with_prog(std::string text, const std::string &prog)
{
    for (size_t at; (at = text.find("%s")) != std::string::npos;)
        text.replace(at, 2, prog);
    return text;
}

// GoogleTest finds this by argument type, so it must stay in the namespace of RunCase; failures
// then show the case name instead of raw bytes.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.what;
}

class Run : public testing::TestWithParam<RunCase>
{
};

TEST_P(Run, prints_and_exits_as_expected)
{
    const RunCase &c = GetParam();
    // Decided per row, because both suites share this body and the shipped program's rows need no
    // privileges.
    if (c.program == fake_kernel && geteuid() != 0)
        GTEST_SKIP() << needs_root;
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tsup::Result r = tsup::run(argv);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, with_prog(c.err, c.program));
}

std::string case_name(const testing::TestParamInfo<RunCase> &info)
{
    return tsup::case_name(info.param.what);
}

// This machine's kernel offers no bdflush call (and x86-64 has none at all),
// so every call fails with ENOSYS.
const std::string shipped = tsup::bin("update");
const std::string usage_err = usage_for("%s");

// Each row must contain -d or end in an error: without either, a superuser's run would detach and
// leave two background processes. A failed display still exits with 0, a failed setting with 1.
// The strings above must be defined before this table, as initialisation follows the order in the
// file.
const RunCase kernel_cases[] = {
    {"display_fails_on_first_parameter", shipped, {"-d"}, 0, listing({}), read_refused(ENOSYS)},
    {"setting_fails", shipped, {"-3", "50"}, 1, "", set_refused(9, 50, ENOSYS)},
    {"setting_attached_value", shipped, {"-8123"}, 1, "", set_refused(19, 123, ENOSYS)},
    {"setting_parameter_0", shipped, {"-0", "7"}, 1, "", set_refused(3, 7, ENOSYS)},
    {"display_then_failing_setting",
     shipped,
     {"-d", "-1", "9"},
     1,
     listing({}),
     read_refused(ENOSYS) + set_refused(5, 9, ENOSYS)},
    {"delays_and_other_arguments_with_display",
     shipped,
     {"-s60", "-f", "2", "word", "-d"},
     0,
     listing({}),
     read_refused(ENOSYS)},
    {"help", shipped, {"-h"}, 1, "", usage_err},
    {"help_after_display", shipped, {"-d", "-h"}, 1, listing({}), read_refused(ENOSYS) + usage_err},
    {"unknown_option", shipped, {"-x"}, 1, "", "%s: invalid option -- 'x'\n" + usage_err},
    {"missing_value",
     shipped,
     {"-f"},
     1,
     "",
     "%s: option requires an argument -- 'f'\n" + usage_err},
    {"digit_9_is_no_option",
     shipped,
     {"-d", "-9"},
     1,
     listing({}),
     read_refused(ENOSYS) + "%s: invalid option -- '9'\n" + usage_err},
};

INSTANTIATE_TEST_SUITE_P(kernel, Run, testing::ValuesIn(kernel_cases), case_name);

// A kernel that accepts the calls, run as the superuser.
const RunCase fake_cases[] = {
    {"display_all_nine", fake_kernel, {"-d"}, 0, listing(fake_start), ""},
    {"set_then_display", fake_kernel, {"-3", "50", "-d"}, 0, listing(with(fake_start, 3, 50)), ""},
    {"display_then_set", fake_kernel, {"-d", "-3", "50"}, 0, listing(fake_start), ""},
    {"display_twice_around_setting",
     fake_kernel,
     {"-d", "-39", "-d"},
     0,
     listing(fake_start) + listing(with(fake_start, 3, 9)),
     ""},
    {"refused_setting", fake_kernel, {"-3", "101"}, 1, "", set_refused(9, 101, EINVAL)},
    {"refused_setting_after_display",
     fake_kernel,
     {"-2", "70", "-d", "-3", "101", "-d"},
     1,
     listing(with(fake_start, 2, 70)),
     set_refused(9, 101, EINVAL)},
    {"value_that_is_no_number_is_0", fake_kernel, {"-3", "abc"}, 1, "", set_refused(9, 0, EINVAL)},
    {"value_read_as_far_as_a_number",
     fake_kernel,
     {"-3", "42abc", "-d"},
     0,
     listing(with(fake_start, 3, 42)),
     ""},
    {"negative_value", fake_kernel, {"-4", "-1"}, 1, "", set_refused(11, -1, EINVAL)},
};

// In these rows getopt splits "-39" into option 3 with value 9, and takes the "-1" after "-4" as
// its value, giving function 2 * 4 + 3 = 11. A refused setting ends the run at once, so a -d
// behind it prints nothing.
INSTANTIATE_TEST_SUITE_P(fake_kernel, Run, testing::ValuesIn(fake_cases), case_name);

TEST(update, ordinary_user_flushes_syncs_and_says_so)
{
    // The fake kernel records the flush request it refuses to an ordinary user.
    tsup::TempDir dir;
    std::string log = dir / "calls";
    tsup::write_file(log, "", 0666);
    // The mode given at creation is subject to the umask; this makes the log writable for the
    // ordinary user regardless.
    chmod(log.c_str(), 0666);
    // "1 0" is the flush request, function 1 with argument 0.
    struct {
        std::string program;
        std::string calls;
    } cases[] = {{shipped, ""}, {fake_kernel, "1 0\n"}};
    for (const auto &c : cases) {
        // Emptied for each program, so that one run's calls are not counted for the next.
        tsup::write_file(log, "", 0666);
        tsup::Command cmd;
        cmd.argv = {c.program};
        cmd.set_env = {"UPDATE_FAKE_LOG=" + log};
        // As superuser, the same command without options would detach instead of printing the
        // message.
        tsup::Result r = tsup::run(tsup::as_ordinary_user(cmd));
        ASSERT_TRUE(r.exited) << c.program;
        EXPECT_EQ(r.status, 0) << c.program;
        EXPECT_EQ(r.out, "") << c.program;
        EXPECT_EQ(r.err, c.program + ": not run as superuser, bdflush() and sync() called.\n");
        EXPECT_EQ(tsup::read_file(log), c.calls) << c.program;
    }
}

TEST(update, listing_comes_before_later_error_messages)
{
    // Both streams into one pipe: what -d listed must come out before the
    // messages of a later option, as a log of the run reads it.
    if (geteuid() != 0)
        GTEST_SKIP() << needs_root;
    const std::string usage = usage_for(fake_kernel);
    struct {
        std::vector<std::string> args;
        std::string merged;
    } cases[] = {
        {{"-d", "-x"}, fake_kernel + ": invalid option -- 'x'\n" + usage},
        {{"-d", "-h"}, usage},
        {{"-d", "-3", "101"}, set_refused(9, 101, EINVAL)},
    };
    for (const auto &c : cases) {
        // The shell takes the first word after the script as $0, so the program keeps its full
        // path in its messages. Thanks to exec, the status is the program's own. Standard output
        // is a pipe here and therefore buffered: without the flush in display_params the listing
        // would come out after the error text.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", fake_kernel};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tsup::Result r = tsup::run(argv);
        // The second argument labels the failure, so each row needs at least two.
        ASSERT_TRUE(r.exited) << c.args[1];
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.out, listing(fake_start) + c.merged) << c.args[1];
    }
}

TEST(update, ordinary_user_display_reports_the_refusal)
{
    tsup::Result r = tsup::run(tsup::as_ordinary_user({fake_kernel, "-d"}));
    ASSERT_TRUE(r.exited);
    // The refusal does not change the status: after -d it depends only on whether the output could
    // be written.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing({}));
    EXPECT_EQ(r.err, read_refused(EPERM));
}

// A listing that could not be written is a failure, with the reason.
TEST(update, unwritable_listing_is_an_error)
{
    // An ordinary user's run would also print the kernel's refusal on standard error, ahead of the
    // message expected here.
    if (geteuid() != 0)
        GTEST_SKIP() << needs_root;
    tsup::Command cmd;
    cmd.argv = {fake_kernel, "-d"};
    // The write already fails in display_params, which ignores it; the stream's error flag remains
    // set, and finish_output turns it into status 1 and a message starting with the program's
    // path.
    tsup::expect_unwritable_stdout(cmd, 1, fake_kernel + ": ");
}

} // namespace
