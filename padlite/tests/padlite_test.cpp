// padlite run as a real process against a private Xvfb server, with the
// NumLock state set and read back through the server by the test itself.
#include "process.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// The server each case runs against.
enum Server {
    NONE,           // no display reachable
    PLAIN,          // Xvfb as it comes
    NO_NUMLOCK_KEY, // no key code carries the NumLock key symbol
    NO_XKB,         // padlite's Xlib kept off the keyboard extension (XKB_DISABLE)
    NO_XTEST,       // Xvfb without the XTEST extension
};

const char USAGE[] = "Usage : %s [on|off|switch]\n"
                     "on     - sets NumLock on in X (default)\n"
                     "off    - sets NumLock off in X\n"
                     "switch - changes NumLock state in X\n\n";
const char NO_DISPLAY[] = "Error opening display\n";
const char NO_STATE[] = "Error while reading Indicator status\n";
const char NO_KEY[] = "No NumLock key on this display\n";
const char NO_SEND[] = "Error while sending NumLock key\n";

struct Case {
    const char *name;
    Server server;
    std::vector<std::string> args;
    bool on_before;
    int status;
    std::string out; // "%s" stands for the program's path
    bool on_after;
};

const Case cases[] = {
    // The three words, each from both states; no argument means on.
    {"no_argument_from_off", PLAIN, {}, false, 0, "", true},
    {"no_argument_from_on", PLAIN, {}, true, 0, "", true},
    {"on_from_off", PLAIN, {"on"}, false, 0, "", true},
    {"on_from_on", PLAIN, {"on"}, true, 0, "", true},
    {"off_from_on", PLAIN, {"off"}, true, 0, "", false},
    {"off_from_off", PLAIN, {"off"}, false, 0, "", false},
    {"switch_from_off", PLAIN, {"switch"}, false, 0, "", true},
    {"switch_from_on", PLAIN, {"switch"}, true, 0, "", false},
    // Only the leading characters are compared.
    {"of_is_off", PLAIN, {"of"}, true, 0, "", false},
    {"onward_is_on", PLAIN, {"onward"}, false, 0, "", true},
    {"switchboard_is_switch", PLAIN, {"switchboard"}, true, 0, "", false},
    // Words shorter than the compared part, and too many words, select nothing.
    {"o_selects_nothing", PLAIN, {"o"}, false, 1, USAGE, false},
    {"empty_selects_nothing", PLAIN, {""}, false, 1, USAGE, false},
    {"sw_selects_nothing", PLAIN, {"sw"}, false, 1, USAGE, false},
    {"two_arguments", PLAIN, {"on", "on"}, false, 1, USAGE, false},
    // Too many words are refused before the display is opened; a bad word after.
    {"two_arguments_without_display", NONE, {"on", "off"}, false, 1, USAGE, false},
    {"bad_argument_without_display", NONE, {"o"}, false, 2, NO_DISPLAY, false},
    {"on_without_display", NONE, {}, false, 2, NO_DISPLAY, false},
    // A display that cannot tell its state, or take the key.
    {"on_without_indicator_state", NO_XKB, {"on"}, false, 3, NO_STATE, false},
    {"off_without_indicator_state", NO_XKB, {"off"}, true, 3, NO_STATE, true},
    {"switch_without_indicator_state", NO_XKB, {"switch"}, true, 0, "", false},
    {"switch_without_numlock_key", NO_NUMLOCK_KEY, {"switch"}, false, 3, NO_KEY, false},
    {"on_without_numlock_key", NO_NUMLOCK_KEY, {"on"}, false, 3, NO_KEY, false},
    {"off_already_off_without_numlock_key", NO_NUMLOCK_KEY, {"off"}, false, 0, "", false},
    {"switch_without_xtest", NO_XTEST, {"switch"}, false, 3, NO_SEND, false},
};

// Test names in ctest and failure reports show the case name only.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::string expected_output(const std::string &out, const std::string &prog)
{
    std::string text = out;
    size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, prog);
}

class padlite : public testing::TestWithParam<Case>
{
};

TEST_P(padlite, sets_numlock_and_reports)
{
    const Case &c = GetParam();
    tsup::Command cmd;
    cmd.argv = {tsup::bin("padlite")};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<XServer> x;
    if (c.server == NONE) {
        cmd.unset_env = {"DISPLAY"};
    } else {
        x = std::make_unique<XServer>(c.server == NO_XTEST
                                          ? std::vector<std::string>{"-extension", "XTEST"}
                                          : std::vector<std::string>{});
        ASSERT_FALSE(HasFailure());
        x->set_numlock(c.on_before);
        if (c.server == NO_NUMLOCK_KEY)
            x->remove_numlock_key();
        ASSERT_FALSE(HasFailure());
        cmd.set_env = {"DISPLAY=" + x->name()};
        if (c.server == NO_XKB)
            cmd.set_env.push_back("XKB_DISABLE=1");
    }

    tsup::Result r = tsup::run(cmd);

    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, expected_output(c.out, cmd.argv[0]));
    if (x) {
        EXPECT_EQ(x->numlock(), c.on_after);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, padlite, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// The connection breaks after each number of server messages in turn, from
// right after the setup to past the end of a whole run.  Whatever step it
// breaks in, padlite ends with its own message and status: 2 while the
// display is being opened, 3 once it is in use; never Xlib's status 1,
// which means a usage error here.  A run that the break does not reach
// succeeds through the same relay.  Each run starts with NumLock off and
// its key up, whatever the broken run before it left.
TEST(padlite_connection, break_at_any_step_ends_with_status_3)
{
    const std::string lost = "Lost the connection to the display\n";
    XServer x;
    ASSERT_FALSE(HasFailure());
    int lost_count = 0;
    bool whole_run = false;
    for (int messages = 0; messages < 40 && !whole_run; ++messages) {
        x.set_numlock(false);
        XCutProxy proxy(x, messages);
        ASSERT_FALSE(proxy.name().empty());
        tsup::Command cmd;
        cmd.argv = {tsup::bin("padlite"), "on"};
        cmd.set_env = {"DISPLAY=" + proxy.name(), "XAUTHORITY=/dev/null"};
        cmd.timeout_seconds = 20;
        tsup::Result r = tsup::run(cmd);
        ASSERT_TRUE(r.exited) << messages << " messages: " << r.err;
        if (r.status == 0) {
            whole_run = true;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(x.numlock());
        } else if (r.status == 2) {
            EXPECT_EQ(r.out, "Error opening display\n") << messages;
        } else {
            EXPECT_EQ(r.status, 3) << messages << " messages: " << r.out << r.err;
            EXPECT_EQ(r.out, lost) << messages;
            lost_count++;
        }
    }
    EXPECT_TRUE(whole_run);
    EXPECT_GT(lost_count, 0);
}

// padlite prints only when it fails; a message that cannot be written is
// reported on standard error and the status stays the failure's.
TEST(padlite_output, unwritable_message_is_reported)
{
    tsup::Command cmd;
    cmd.argv = {tsup::bin("padlite"), "on", "off"};
    tsup::expect_unwritable_stdout(cmd, 1, "padlite: ");
}

} // namespace
