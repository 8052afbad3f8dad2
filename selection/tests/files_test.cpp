// What the libraries take from disk: configurations and databases that are
// malformed, endless or not files at all are refused by every program with
// one line naming the file, changing and creating nothing; the bytes of
// names and paths survive a rewrite unchanged.
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string nested(const std::string &open, const std::string &close, int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

std::string in_database(const std::string &entries)
{
    return "<database>" + entries + "</database>";
}

const std::string ed = "<entry name='ed' link='@/links/ed'><candidate path='/bin/ed' "
                       "priority='1'/><candidate path='/bin/nano' priority='2'/></entry>";

// Each case replaces the configuration or the database (or, with
// "FIFO"/"SPARSE", makes it a FIFO or a sparse file of 65 MiB, or with
// "/dev/zero" points the programs at that), then every program must fail
// with "runtime error: " and the text.  "@" is the fixture's directory.
TEST(selection_files, malformed_files_are_refused)
{
    const std::string config_head = "<optella><directories><current>@/db";
    const std::string config_tail = "</current></directories></optella>";
    struct Case {
        std::string what, config, database, error;
    } cases[] = {
        {"duplicate attribute", "",
         in_database("<entry name='ed' link='@/links/ed' current='/bin/ed' current='/bin/nano'>"
                     "<candidate path='/bin/ed' priority='1'/></entry>"),
         "@/db/database.xml: <entry>: attribute \"current\" given twice"},
        // What the tree would lose: each named with its place.
        {"second root", "", in_database(ed) + "\n <database/>",
         "@/db/database.xml: malformed XML: a second root element <database> at line 2, column "
         "2"},
        {"text before the root", "", "junk<database/>",
         "@/db/database.xml: malformed XML: text outside the root element at line 1, column 1"},
        {"text after the root", "", "<database/>junk",
         "@/db/database.xml: malformed XML: text outside the root element at line 1, column 12"},
        {"text after the declaration", "", "<?xml version=\"1.0\"?>><database/>",
         "@/db/database.xml: malformed XML: text outside the root element at line 1, column 22"},
        {"document type after the root", "", "<database/>\n<!DOCTYPE database>",
         "@/db/database.xml: malformed XML: markup outside the root element at line 2, column 1"},
        {"raw < in an attribute", "", in_database("<entry name='a<b' link='/x'/>"),
         "@/db/database.xml: malformed XML: a raw '<' in an attribute value at line 1, column 25"},
        {"undefined entity", "", in_database("<entry name='e&foo;' link='/x'/>"),
         "@/db/database.xml: malformed XML: undefined entity &foo;"},
        {"NUL reference", "", in_database("<entry name='e&#0;d' link='/x'/>"),
         "@/db/database.xml: malformed XML: &#0; is not a character that XML allows"},
        {"raw control character in a text", "", "<database>\x1b" + ed + "</database>",
         "@/db/database.xml: malformed XML: the character 0x1b at offset 10 is not one that XML "
         "allows"},
        {"raw NUL in a name", "", in_database(std::string("<entry name='e\0d' link='/x'/>", 29)),
         "@/db/database.xml: malformed XML: the character 0x00 at offset 24 is not one that XML "
         "allows"},
        {"element under a candidate", "",
         in_database("<entry name='e' link='/x'><candidate path='/p' priority='1'><c/>"
                     "</candidate></entry>"),
         "@/db/database.xml: entry \"e\": candidate \"/p\": unexpected element <c>"},
        {"deep nesting under a candidate", "",
         in_database("<entry name='e' link='/x'><candidate path='/p' priority='1'>" +
                     nested("<c>", "</c>", 8000) + "</candidate></entry>"),
         "@/db/database.xml: <c> nested deeper than 64 levels"},
        {"duplicate link", "",
         in_database(ed + "<entry name='vi' link='@/links/ed'><candidate path='/bin/vi' "
                          "priority='1'/></entry>"),
         "@/db/database.xml: entry \"vi\": link \"@/links/ed\" is also the link of entry \"ed\""},
        {"database FIFO", "", "FIFO", "@/db/database.xml: not a regular file, refusing"},
        {"database of 65 MiB", "", "SPARSE", "@/db/database.xml: larger than 64 MiB, refusing"},
        {"deep configuration", nested("<a>", "</a>", 50000), "",
         "@/optella.xml: <a> nested deeper than 64 levels"},
        {"configuration second root", config_head + config_tail + "\n<optella/>", "",
         "@/optella.xml: malformed XML: a second root element <optella> at line 2, column 1"},
        {"configuration text around the root", "x" + config_head + config_tail, "",
         "@/optella.xml: malformed XML: text outside the root element at line 1, column 1"},
        {"configuration text after the root", config_head + config_tail + "\n\tjunk", "",
         "@/optella.xml: malformed XML: text outside the root element at line 2, column 2"},
        {"configuration undefined entity", config_head + "&db;" + config_tail, "",
         "@/optella.xml: malformed XML: undefined entity &db;"},
        {"configuration FIFO", "FIFO", "", "@/optella.xml: not a regular file, refusing"},
        {"configuration /dev/zero", "/dev/zero", "", "/dev/zero: not a regular file, refusing"},
    };
    const std::vector<std::string> programs[] = {
        {"optella-list", "-a"}, {"optella-setup", "-a", "ed"}, {"optella-update"}};
    auto replace = [](const sel::Fixture &fx, const std::string &path, const std::string &with) {
        unlink(path.c_str());
        if (with == "FIFO") {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            return;
        }
        tsup::write_file(path, with == "SPARSE" ? "<database>" : fx.expand(with));
        if (with == "SPARSE") {
            ASSERT_EQ(truncate(path.c_str(), 65 << 20), 0);
        }
    };
    for (const Case &c : cases) {
        for (const auto &p : programs) {
            sel::Fixture fx(in_database(ed));
            ASSERT_EQ(fx.run("optella-setup", {"-a"}).status, 0); // makes the lock files
            if (!c.database.empty())
                replace(fx, fx.db + "/database.xml", c.database);
            if (!c.config.empty() && c.config != "/dev/zero")
                replace(fx, fx.config, c.config);
            const auto db_files = sel::entries_of(fx.db);
            const auto links = sel::entries_of(fx.path("links"));
            tsup::Command cmd = fx.command(p[0], {p.begin() + 1, p.end()});
            if (c.config == "/dev/zero")
                cmd.argv[2] = c.config;
            tsup::Result r = tsup::run(cmd);
            const std::string line = c.what + ", " + p[0];
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(r.err, "runtime error: " + fx.expand(c.error) + "\n") << line;
            EXPECT_EQ(r.status, 1) << line;
            EXPECT_EQ(sel::entries_of(fx.db), db_files) << line;
            EXPECT_EQ(sel::entries_of(fx.path("links")), links) << line;
        }
    }
}

// Running out of memory while reading a file is said as such, not taken for
// malformed XML: a configuration of 20 MB whose tree needs far more than
// the 120 MB of address space that the run is given.
TEST(selection_files, out_of_memory_is_said_so)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    sel::Fixture fx;
    std::string config = "<optella>";
    for (int i = 0; i < 2000000; ++i)
        config += "<a x=\"1\"/>";
    tsup::write_file(fx.config, config + "</optella>");
    tsup::Command cmd = fx.command("optella-list", {"-a"});
    cmd.argv.insert(cmd.argv.begin(), {"/usr/bin/prlimit", "--as=120000000"});
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.err, "runtime error: " + fx.config + ": out of memory while reading the file\n");
    EXPECT_EQ(r.status, 1);
}

// A reading run, or an update that only looks (-n), creates no lock file
// where there is none.
TEST(selection_files, looking_creates_nothing)
{
    const std::vector<std::string> runs[] = {
        {"optella-list", "-a"}, {"optella-list", "-s", "editor"}, {"optella-update", "-n"}};
    for (const auto &run : runs) {
        sel::Fixture fx;
        tsup::Result r = fx.run(run[0], {run.begin() + 1, run.end()});
        EXPECT_EQ(r.status, 0) << sel::joined(run) << r.err;
        EXPECT_EQ(sel::entries_of(fx.db), std::set<std::string>{"database.xml"})
            << sel::joined(run);
    }
}

// Texts are bytes: a database that declares another encoding keeps its
// bytes above 0x7f in names and paths through a rewrite, and keeps its
// declaration, document type, comments and processing instructions.
TEST(selection_files, a_rewrite_keeps_bytes_and_everything_else)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                             "<!DOCTYPE database>\n"
                             "<?vendor keep this?>\n";
    // After the root, what well-formed XML may hold there.
    const std::string tail = "<!-- after <the> root -->\n<?vendor and this?>\n";
    sel::Fixture fx(head +
                    "<database>\n  <!-- a comment -->\n"
                    "  <entry name=\"caf\xe9\" link=\"@/links/caf\xe9\" note=\"a &lt; b\">\n"
                    "    <candidate path=\"@/caf\xe9/a\" priority=\"1\"/>\n"
                    "    <candidate path=\"@/caf\xe9/b\" priority=\"2\"/>\n"
                    "  </entry>\n</database>\n" +
                    tail);
    fx.make_files({"@/caf\xe9/a", "@/caf\xe9/b"});
    tsup::Result r = fx.run("optella-setup", {"-m", fx.expand("@/caf\xe9/a"), "caf\xe9"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx.database(), fx.expand(head +
                                       "<database>\n  <!-- a comment -->\n"
                                       "  <entry name=\"caf\xe9\" link=\"@/links/caf\xe9\" "
                                       "note=\"a &lt; b\" current=\"@/caf\xe9/a\">\n"
                                       "    <candidate path=\"@/caf\xe9/a\" priority=\"1\" />\n"
                                       "    <candidate path=\"@/caf\xe9/b\" priority=\"2\" />\n"
                                       "  </entry>\n</database>\n" +
                                       tail));
    r = fx.run("optella-list", {"-s", "caf\xe9"});
    EXPECT_EQ(r.out, "caf\xe9\n\tstatus: master\n\tmode: manual\n\tpoints to: \n");
    r = fx.run("optella-update", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sel::link_target(fx.path("links/caf\xe9")), fx.expand("@/caf\xe9/a"));
}

} // namespace
