// optella-list against the standard fixture database: one line per command
// line with what must appear on standard output and standard error and the
// exit status.
#include "fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// Runs optella-list against small fixture databases and compares standard output, standard error
// and the exit status with expected text. The rows of one table share a single fixture and go
// through sel::expect_run, so a listing has to leave the database as it found it. The other tests
// build a sel::Fixture of their own, from XML in the test or from the standard database, and some
// change the command that fx.command returns before they run it. An "@" in an expected path stands
// for the fixture's directory until fx.expand replaces it.
struct ListCase {
    std::vector<std::string> args;
    std::string out;
    std::string err; // "*" : any complaint of the option parser, not empty
    int status;
};

// The strings from here to editor_full must stay above list_cases: the table copies them while it
// is initialized, and objects of one source file are initialized in the order of their
// definitions.
const std::string usage = sel::list_usage;
// Expected on standard error when -C or -D has no -s before it; the usage text goes to standard
// output in the same run, so a row gives the two separately.
const std::string only_show = "you can use this option only with --show\n";
// The same for -S without an earlier -a: "-a -S" lists the slaves too, while "-S -a" fails.
const std::string only_all = "you can use this option only with --all\n";

// What -s prints with both -D (the parent and slaves lines) and -C (the candidates). "points to: "
// keeps its trailing space when nothing follows, as in automatic mode here. Candidates are not
// sorted by priority: 40 comes before 50 here, and old_database_test.cpp expects 50 before 40; in
// both listings the paths are in byte order.
const std::string editor_full = "editor\n"
                                "\tparent: nil\n"
                                "\tslaves:\n"
                                "\t\t --> editor.1\n"
                                "\tstatus: master\n"
                                "\tmode: auto\n"
                                "\tpoints to: \n"
                                "\t\tcandidates:\n"
                                "\t\t40 : /usr/bin/nano\n"
                                "\t\t50 : /usr/bin/vi\n";

// Options take effect from left to right, so "-v -f" prints the version and exits with 0 before -f
// is looked at, while "-S -h" fails at -S. One unknown name makes the status 1, but the entries
// that were found are still printed. Byte order puts "Zed" first because 'Z' (0x5a) is less than
// 'a' (0x61). The priority 2147483647 is the largest that fits 32 bits; one more is refused in the
// table of errors below.
const ListCase list_cases[] = {
    // All entries: masters only in byte order, slaves with -S, names ignored.
    {{"-a"}, "Zed\nawk\neditor\npager\n", "", 0},
    {{"--all", "--with-slaves"}, "Zed\nawk\neditor\neditor.1\npager\n", "", 0},
    {{"-a", "editor.1", "nosuch"}, "Zed\nawk\neditor\npager\n", "", 0},
    {{"-S", "-a"}, usage, only_all, 1},
    // Named entries, in command-line order, present or not.
    {{"pager", "editor.1"}, "pager\neditor.1\n", "", 0},
    {{"editor", "nosuch", "Zed"}, "editor\nZed\n", "nosuch -  not under alternative control\n", 1},
    {{"EDITOR"}, "", "EDITOR -  not under alternative control\n", 1},
    {{},
     "",
     "you should type alternative items you want to see\n"
     "or use '-a' switch to see all optella\n",
     1},
    // Details blocks.
    {{"-s", "pager"}, "pager\n\tstatus: master\n\tmode: manual\n\tpoints to: /bin/more\n", "", 0},
    {{"-s", "-C", "-D", "editor"}, editor_full, "", 0},
    {{"--display", "--with-deps", "--with-candidates", "editor"}, editor_full, "", 0},
    {{"-s", "-D", "pager"},
     "pager\n\tparent: nil\n\tstatus: master\n\tmode: manual\n\tpoints to: /bin/more\n",
     "",
     0},
    {{"-d", "-D", "-C", "editor.1"},
     "editor.1\n\tparent: editor\n\tstatus: slave\n\tmode: auto\n\tpoints to: \n"
     "\t\tcandidates:\n\t\t50 : /usr/share/man/man1/vi.1\n",
     "",
     0},
    {{"-s", "-C", "awk", "Zed"},
     "awk\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
     "Zed\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
     "\t\tcandidates:\n\t\t2147483647 : /usr/bin/zed\n",
     "",
     0},
    {{"-a", "-S", "-s"},
     "Zed\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
     "awk\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
     "editor\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
     "editor.1\n\tstatus: slave\n\tmode: auto\n\tpoints to: \n"
     "pager\n\tstatus: master\n\tmode: manual\n\tpoints to: /bin/more\n",
     "",
     0},
    // Rules between options, applied where the option stands.
    {{"-D", "editor"}, usage, only_show, 1},
    {{"-C", "-s", "editor"}, usage, only_show, 1},
    {{"-a", "-C", "-s"}, usage, only_show, 1},
    {{"-f"}, usage, "", 1},
    {{"-x", "editor"}, usage, "*", 1},
    {{"--bogus"}, usage, "*", 1},
    {{"-c"}, usage, "*", 1},
    {{"-h", "-x"}, usage, "", 0},
    {{"--help"}, usage, "", 0},
    {{"-v", "-f"}, "optella-list v0.1.0 \n", "", 0},
    {{"--version"}, "optella-list v0.1.0 \n", "", 0},
    {{"-S", "-h"}, usage, only_all, 1},
};

TEST(optella_list, command_lines)
{
    sel::Fixture fx;
    for (const ListCase &c : list_cases)
        sel::expect_run(fx.run("optella-list", c.args), c.args, c.out, c.err, c.status);
}

// Having no entries is a success, not an error. A database directory that does not exist is
// different: the table of the next test expects a runtime error for it.
TEST(optella_list, empty_or_missing_database_lists_nothing)
{
    for (const char *xml : {"<database/>", ""}) {
        sel::Fixture fx(xml);
        tsup::Result r = fx.run("optella-list", {"-a", "-S", "-s"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Whatever the library cannot read ends the run with one "runtime error: "
// line that names the file, and nothing on standard output.
TEST(optella_list, unreadable_configuration_or_database_is_a_runtime_error)
{
    // An empty config keeps the fixture's own configuration, and an empty database means the
    // standard one; when both are empty the program is pointed at a file that does not exist.
    // names_in_error needs to be only a part of the message, so some rows leave out the file's
    // path.
    struct Case {
        std::string config, database, names_in_error;
    } cases[] = {
        {"", "", "@/missing.xml: cannot open: No such file or directory"},
        {"<optella><directories>", "", "@/optella.xml: malformed XML"},
        {"<optella><directories/></optella>", "",
         "@/optella.xml: no key \"optella::directories::current\""},
        {"<other><directories><current>@/db</current></directories></other>", "",
         "@/optella.xml: no key \"optella::directories::current\""},
        {"<optella><directories><current>@/none</current></directories></optella>", "",
         "@/none: cannot open the database directory: No such file or directory"},
        {"", "<database><entry name='a' link='/x'>", "@/db/database.xml: malformed XML"},
        {"", "<db/>", "@/db/database.xml: the root element is not <database>"},
        {"", "<database><entry link='/x'/></database>",
         "@/db/database.xml: an entry without a name"},
        {"", "<database><entry name='a' link='x'/></database>",
         "@/db/database.xml: entry \"a\": link \"x\" is not an absolute path"},
        {"", "<database><entry name='a' link='/x'/><entry name='a' link='/y'/></database>",
         "@/db/database.xml: entry \"a\" given twice"},
        {"", "<database><entry name='s' link='/x' parent='m'/></database>",
         "@/db/database.xml: entry \"s\" names unknown parent \"m\""},
        {"", "<database><entry name='s' link='/x' parent='s'/></database>",
         "@/db/database.xml: entry \"s\" names itself as its parent"},
        {"",
         "<database><entry name='a' link='/x'><candidate path='/p' priority='2147483648'/>"
         "</entry></database>",
         "@/db/database.xml: entry \"a\": candidate \"/p\": priority \"2147483648\" is not a "
         "32-bit integer"},
        {"",
         "<database><entry name='a' link='/x'><candidate path='/p' priority=' 1'/>"
         "</entry></database>",
         "priority \" 1\" is not a 32-bit integer"},
        {"", "<database><entry name='a' link='/x'><candidate path='/p'/></entry></database>",
         "priority \"\" is not a 32-bit integer"},
        {"", "<database><entry name='a' link='/x'><candidate priority='1'/></entry></database>",
         "entry \"a\": a candidate without a path"},
        {"",
         "<database><entry name='a' link='/x'><candidate path='/p' priority='1'/>"
         "<candidate path='/p' priority='2'/></entry></database>",
         "entry \"a\": candidate \"/p\" given twice"},
        {"", "<database><entyr name='a' link='/x'/></database>", "unexpected element <entyr>"},
        {"",
         "<database><entry name='a' link='/x'><candidate path='p' priority='1'/>"
         "</entry></database>",
         "entry \"a\": candidate \"p\" is not an absolute path"},
        {"",
         "<database><entry name='a' link='/x'><candidate path='/p' priority='1' for='q'/>"
         "</entry></database>",
         "entry \"a\": candidate \"/p\" goes with \"q\", which is not an absolute path"},
    };
    for (const Case &c : cases) {
        // Rows that test the configuration still get a good database, so that the configuration is
        // the only thing that can fail.
        sel::Fixture fx(c.database.empty() ? std::string(sel::standard_database) : c.database);
        tsup::Command cmd = fx.command("optella-list", {"-a"});
        // argv[2] is where fx.command puts the path of the configuration file. If that layout
        // changes, this index must change with it.
        if (c.config.empty() && c.database.empty())
            cmd.argv[2] = fx.path("missing.xml");
        else if (!c.config.empty())
            tsup::write_file(fx.config, fx.expand(c.config));
        tsup::Result r = tsup::run(cmd);
        // Expanded for each row, because the message holds the directory of this row's fixture.
        std::string want = fx.expand(c.names_in_error);
        EXPECT_EQ(r.out, "") << want;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(r.err.rfind("runtime error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        // The first newline must be the last character, which means exactly one line. For empty
        // output both sides would wrap to the same value and compare equal; the prefix check above
        // is what catches that case.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.status, 1) << want;
    }
}

// A user who may not create the lock file still reads the database: the
// rename by which writers replace it keeps it whole without the lock.
TEST(optella_list, unprivileged_user_lists_without_a_lock_file)
{
    // Only root can switch to another user, and without the switch the run could create the lock
    // file and would not show what is tested.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    sel::Fixture fx;
    tsup::Command cmd = fx.command("optella-list", {"-s", "pager"});
    cmd = tsup::as_nobody(cmd);
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.out, "pager\n\tstatus: master\n\tmode: manual\n\tpoints to: /bin/more\n");
    // Going on without the lock is silent: not even a warning is printed.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Shows that the listing above really was made without the lock file.
    EXPECT_FALSE(tsup::exists(fx.db + "/database.lock"));
}

// A listing that cannot be written must not pass for success.
TEST(optella_list, full_output_fails)
{
    sel::Fixture fx;
    tsup::expect_unwritable_stdout(fx.command("optella-list", {"-a", "-S", "-s"}), 1,
                                   "optella-list: cannot write ");
}

} // namespace

// What a database that others could have written holds reaches the
// terminal with its control characters escaped: a raw C1 byte, a C1
// character in UTF-8, DEL; printable UTF-8 as it is.
TEST(optella_list, control_characters_are_shown_escaped)
{
    // The byte 0x9b alone is the C1 control that starts a terminal sequence, so "[2J" after it
    // would clear the screen on a terminal that honours it. 0xc2 0x85 is U+0085 in UTF-8, and 0xc3
    // 0xa9 is a printable letter.
    sel::Fixture fx("<database><entry name='e\x9b[2J' link='/x/e'>"
                    "<candidate path='/bin/\xc2\x85\x7f' priority='1'/></entry>"
                    "<entry name='\xc3\xa9t\xc3\xa9' link='/x/f'/></database>");
    tsup::Result r = fx.run("optella-list", {"-a", "-s", "-C"});
    // Each byte of an escaped character is written as a backslash, "x" and two hex digits, so
    // U+0085 becomes two escapes. The accented name comes last because 0xc3 is greater than 'e'
    // (0x65) when bytes compare as unsigned. It has no candidates, so -C prints no heading for it.
    EXPECT_EQ(r.out, "e\\x9b[2J\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
                     "\t\tcandidates:\n\t\t1 : /bin/\\xc2\\x85\\x7f\n"
                     "\xc3\xa9t\xc3\xa9\n\tstatus: master\n\tmode: auto\n\tpoints to: \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A backslash is a printable character, shown as it is; the invisible format
// characters that reorder or hide text are escaped like the controls, and
// their neighbours outside the ranges are not.
TEST(optella_list, backslashes_as_typed_and_format_characters_escaped)
{
    // The first name with escapes holds both ends of three ranges: U+200B to U+200F, U+202A to
    // U+202E and U+2066 to U+2069. The name starting with "c" holds the characters just outside
    // them, such as U+200A and U+2010. The literal is split before "b" because a hex escape takes
    // every hex digit that follows, and "\xaeb" would be read as one number.
    sel::Fixture fx("<database><entry name='pa\\ger' link='/x/p'>"
                    "<candidate path='/usr/bin/na\\\\no' priority='1'/></entry>"
                    "<entry name='a\xe2\x80\xae"
                    "b\xe2\x80\x8b\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9"
                    "\xe2\x80\xaa' link='/x/a'/>"
                    "<entry name='c\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"
                    "\xe2\x81\xaa' link='/x/c'/></database>");
    sel::expect_run(fx.run("optella-list", {"-a"}), {"-a"},
                    "a\\xe2\\x80\\xaeb\\xe2\\x80\\x8b\\xe2\\x80\\x8f\\xe2\\x81\\xa6\\xe2\\x81\\xa9"
                    "\\xe2\\x80\\xaa\n"
                    "c\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\n"
                    "pa\\ger\n",
                    "", 0);
    // A doubled backslash in a path stays doubled and a single one stays single, so neither is
    // taken for an escape. The complaint about the unknown name shows its backslash unchanged on
    // standard error as well.
    sel::expect_run(fx.run("optella-list", {"-s", "-C", "pa\\ger", "no\\pe"}), {"-s", "pa\\ger"},
                    "pa\\ger\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
                    "\t\tcandidates:\n\t\t1 : /usr/bin/na\\\\no\n",
                    "no\\pe -  not under alternative control\n", 1);
}
