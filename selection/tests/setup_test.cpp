// optella-setup against the standard fixture database: one line per command
// line with its answer on standard input, what must appear on standard
// output and standard error, the exit status and the modes afterwards.
#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct SetupCase {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err; // "*" : any complaint of the option parser, not empty
    int status;
    std::string modes; // "" : as before
};

const std::string usage = sel::setup_usage;
const std::string remind = "don't forget to run \"optella-update\" to apply changes\n";
const std::string question =
    "You tried to switch into manual mode slave alternative. Are you sure? (y/n):";
const std::string unchanged = "optella database unchanged\n";
const std::string one_only = "can setup in manual mode only one alternative per execution ... "
                             "exiting\n";
const std::string both = "you cannot set both auto and manual mode for alternative\n";
const std::string no_mode = "You've forgot to select a mode for alternative (manual or auto)\n";
const std::string slave_page = "/usr/share/man/man1/vi.1";

// The fixture's modes with the given changes.
std::string with(const std::string &editor, const std::string &slave, const std::string &pager)
{
    return "Zed:auto awk:auto editor:" + editor + " editor.1:" + slave + " pager:" + pager;
}
const std::string before = with("auto", "auto", "/bin/more");

const SetupCase setup_cases[] = {
    // Automatic mode: every name, slaves without a question.
    {{"-a", "pager"}, "", remind, "", 0, with("auto", "auto", "auto")},
    {{"--auto", "pager"}, "", remind, "", 0, with("auto", "auto", "auto")},
    {{"-a", "editor.1", "pager"}, "", remind, unchanged, 1, with("auto", "auto", "auto")},
    {{"-a", "nosuch", "pager"},
     "",
     remind,
     "nosuch not under alternative control\n",
     1,
     with("auto", "auto", "auto")},
    {{"-a", "editor"}, "", remind, unchanged, 1, before},
    {{"-V", "-a"}, "", "mode is: auto\n" + remind, "", 0, before},
    {{"-a"}, "", remind, "", 0, before},
    {{"-a", "-L", "pager"}, "", remind, "", 0, with("auto", "auto", "auto")},
    // Manual mode: the first name present only; the last -m counts.
    {{"-m", "/usr/bin/nano", "editor"},
     "",
     remind,
     "",
     0,
     with("/usr/bin/nano", "auto", "/bin/more")},
    {{"--manual", "/usr/bin/vi", "-m", "/usr/bin/nano", "editor"},
     "",
     remind,
     "",
     0,
     with("/usr/bin/nano", "auto", "/bin/more")},
    {{"-m", "/bin/less", "nosuch", "pager", "editor"},
     "",
     remind,
     "nosuch not under alternative control\n",
     1,
     with("auto", "auto", "/bin/less")},
    {{"-V", "-m", "/usr/bin/nano", "editor", "pager"},
     "",
     "mode is: manual\ncurrent is: /usr/bin/nano\n" + one_only + remind,
     "",
     0,
     with("/usr/bin/nano", "auto", "/bin/more")},
    {{"-V", "-m", "/usr/bin/nano"},
     "",
     "mode is: manual\ncurrent is: /usr/bin/nano\n" + remind,
     "",
     0,
     before},
    // setup refuses: already so, or not a candidate of the entry.
    {{"-m", "/bin/more", "pager"}, "", remind, unchanged, 1, before},
    {{"-m", "/usr/bin/vi", "pager"}, "", remind, unchanged, 1, before},
    // An empty candidate is automatic mode to the library.
    {{"-m", "", "pager"}, "", remind, "", 0, with("auto", "auto", "auto")},
    {{"-m", "", "editor"}, "", remind, unchanged, 1, before},
    // A slave in manual mode asks first (LC_ALL=C: "^[yY]").
    {{"-m", slave_page, "editor.1"},
     "y\n",
     question + remind,
     "",
     0,
     with("auto", slave_page, "/bin/more")},
    {{"-m", slave_page, "editor.1"},
     "  \n Yes please",
     question + remind,
     "",
     0,
     with("auto", slave_page, "/bin/more")},
    {{"-m", slave_page, "editor.1", "pager"}, "n\n", question, "Canceled\n", 1, before},
    {{"-m", slave_page, "editor.1"}, "", question, "Canceled\n", 1, before},
    {{"-m", slave_page, "editor.1"}, "ok\n", question, "Canceled\n", 1, before},
    // An answer is read up to 4096 bytes: a longer one is no yes.
    {{"-m", slave_page, "editor.1"}, std::string(4097, 'y'), question, "Canceled\n", 1, before},
    {{"-m", "/bin/less", "nosuch", "editor.1"},
     "",
     question,
     "nosuch not under alternative control\nCanceled\n",
     1,
     before},
    // Rules between options.
    {{"-a", "-m", "/bin/less", "pager"}, "", "", both, 1, before},
    {{"-m", "/bin/less", "--auto", "pager"}, "", "", both, 1, before},
    {{"pager"}, "", "", no_mode, 1, before},
    {{"-V", "-L"}, "", "", no_mode, 1, before},
    {{"-x", "-a", "pager"}, "", usage, "*", 1, before},
    {{"-a", "-m"}, "", usage, "*", 1, before},
    {{"-h", "-a", "pager"}, "", usage, "", 0, before},
    {{"-v", "-x"}, "", "optella-setup v0.1.0 \n", "", 0, before},
    {{"--version"}, "", "optella-setup v0.1.0 \n", "", 0, before},
    {{"--help"}, "", usage, "", 0, before},
    {{"-a", "-c"}, "", usage, "*", 1, before},
    {{"--no-lock", "--bogus", "-a"}, "", usage, "*", 1, before},
};

TEST(optella_setup, command_lines)
{
    for (const SetupCase &c : setup_cases) {
        sel::Fixture fx;
        sel::expect_run(fx.run("optella-setup", c.args, c.input), c.args, c.out, c.err, c.status);
        EXPECT_EQ(fx.modes(), c.modes.empty() ? before : c.modes) << sel::joined(c.args);
    }
}

// Without a mode the run ends before the configuration is read.
// A failure of the library is one "runtime error: " line, without the
// reminder, status 1.
TEST(optella_setup, unreadable_configuration_is_a_runtime_error)
{
    sel::Fixture fx;
    tsup::Command cmd = fx.command("optella-setup", {"-a", "pager"});
    cmd.argv[2] = fx.path("missing.xml");
    sel::expect_run(tsup::run(cmd), cmd.argv, "",
                    "runtime error: " + fx.path("missing.xml") +
                        ": cannot open: No such file or directory\n",
                    1);
}

TEST(optella_setup, without_a_mode_the_database_is_never_opened)
{
    sel::Fixture fx;
    tsup::Command cmd = fx.command("optella-setup", {"-V", "pager"});
    cmd.argv[2] = fx.path("does-not-exist.xml");
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, no_mode);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tsup::exists(fx.db + "/database.lock"));
}

// The file keeps what this version does not know (comments, attributes)
// and its permissions.
TEST(optella_setup, a_change_keeps_the_rest_of_the_file)
{
    sel::Fixture fx("<database><!-- kept -->"
                    "<entry name='e' link='/x' vendor='kept'>"
                    "<candidate path='/a' priority='1'/><candidate path='/b' priority='2'/>"
                    "</entry></database>");
    chmod((fx.db + "/database.xml").c_str(), 0600);
    tsup::Result r = fx.run("optella-setup", {"-m", "/a", "e"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((fx.db + "/database.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string xml = fx.database();
    EXPECT_NE(xml.find("<!-- kept -->"), std::string::npos) << xml;
    EXPECT_NE(xml.find("vendor=\"kept\""), std::string::npos) << xml;
    EXPECT_EQ(fx.modes(), "e:/a");
    r = fx.run("optella-setup", {"-a", "e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx.database().find("current"), std::string::npos) << fx.database();
}

// A change that cannot be written is an error, never a success: here the
// unprivileged user may read the database but not write beside it (nor
// take the lock, so it goes without).
TEST(optella_setup, a_change_that_cannot_be_written_fails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    sel::Fixture fx;
    tsup::Command cmd = fx.command("optella-setup", {"-L", "-a", "pager"});
    cmd = tsup::as_nobody(cmd);
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "runtime error: " + fx.db +
                         "/database.xml: cannot create a temporary file: Permission denied\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fx.modes(), before);
}

} // namespace
