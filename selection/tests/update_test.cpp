// optella-update: the links that it makes from fixture databases, what it
// leaves alone, and what -n and -V print.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace
{

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The editor of the examples, with files for its candidates: vi and nano
// with their manual pages (nano's first, vi's by priority alone), and a
// pager in manual mode whose link is already right.
const char editor_database[] = R"(<database>
  <entry name="editor" link="@/links/editor">
    <candidate path="@/bin/vi" priority="50"/>
    <candidate path="@/bin/nano" priority="40"/>
  </entry>
  <entry name="editor.1" link="@/links/editor.1" parent="editor">
    <candidate path="@/man/nano.1" priority="40" for="@/bin/nano"/>
    <candidate path="@/man/vi.1" priority="50"/>
  </entry>
  <entry name="editor.8" link="@/links/editor.8" parent="editor">
    <candidate path="@/man/vi.8" priority="50" for="@/bin/vi"/>
  </entry>
  <entry name="pager" link="@/links/pager" current="/bin/more">
    <candidate path="/bin/less" priority="77"/>
    <candidate path="/bin/more" priority="-3"/>
  </entry>
  <entry name="awk" link="@/links/awk"/>
</database>
)";

const std::vector<std::string> editor_files = {"@/bin/vi", "@/bin/nano", "@/man/nano.1",
                                               "@/man/vi.1", "@/man/vi.8"};

// Automatic entries get their highest priority, slaves the candidate that
// goes with it, "pager" keeps its manual choice (its link is already right,
// so it is not touched), "awk" has no candidates and gets no link.
TEST(optella_update, points_every_link_at_its_target)
{
    sel::Fixture fx(editor_database);
    fx.make_files(editor_files);
    ino_t pager = inode_of(fx.path("links/pager"));
    tsup::Result r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(fx.shorten(r.out), "@/links/editor -> @/bin/vi\n"
                                 "@/links/editor.1 -> @/man/vi.1\n"
                                 "@/links/editor.8 -> @/man/vi.8\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx.links(), "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8 "
                          "pager->/bin/more");
    EXPECT_EQ(inode_of(fx.path("links/pager")), pager);
    EXPECT_EQ(sel::entries_of(fx.path("links")),
              (std::set<std::string>{"editor", "editor.1", "editor.8", "pager"}));

    // In line already: nothing to do, nothing printed, nothing rewritten.
    ino_t editor = inode_of(fx.path("links/editor"));
    r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(inode_of(fx.path("links/editor")), editor);
}

// Slaves follow their master, as optella-setup switches it: to the slave's
// candidate that goes with the master's target, or to no link at all.  A
// slave in manual mode keeps its own choice.
TEST(optella_update, slaves_follow_their_master)
{
    struct Step {
        std::vector<std::string> setup; // optella-setup's arguments, or none
        std::string links;              // after optella-update
    } steps[] = {
        {{}, "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8"},
        {{"-m", "@/bin/nano", "editor"}, "editor->@/bin/nano editor.1->@/man/nano.1"},
        {{"-a", "editor"}, "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8"},
        {{"-m", "@/man/nano.1", "editor.1"},
         "editor->@/bin/vi editor.1->@/man/nano.1 editor.8->@/man/vi.8"},
        {{"-m", "@/bin/nano", "editor"}, "editor->@/bin/nano editor.1->@/man/nano.1"},
    };
    sel::Fixture fx(editor_database);
    fx.make_files(editor_files);
    for (const Step &step : steps) {
        std::vector<std::string> args;
        for (const std::string &a : step.setup)
            args.push_back(fx.expand(a));
        if (!args.empty()) {
            // The slave asks before it leaves its master.
            tsup::Result r = fx.run("optella-setup", args, "y\n");
            EXPECT_EQ(r.status, 0) << sel::joined(args) << r.err;
        }
        tsup::Result r = fx.run("optella-update", {});
        EXPECT_EQ(r.err, "") << sel::joined(args);
        EXPECT_EQ(r.status, 0) << sel::joined(args);
        EXPECT_EQ(fx.links(), step.links + " pager->/bin/more") << sel::joined(args);
    }
}

// Each case: one entry "e" (its attributes and candidates, "@" for the
// fixture), the candidates' files that exist, where its link pointed
// before ("" none, "file" a regular file), the options, and after the run:
// the link, the complaint and the status.
TEST(optella_update, chooses_the_target_and_takes_no_link_by_surprise)
{
    const std::string ab =
        "<candidate path='@/a' priority='5'/><candidate path='@/b' priority='6'/>";
    struct Case {
        std::string attrs, candidates;
        std::vector<std::string> files;
        std::string before;
        std::vector<std::string> args;
        std::string after, err;
        int status;
    } cases[] = {
        // Of equal priorities the first in byte order; higher wins.
        {"",
         "<candidate path='@/b' priority='5'/><candidate path='@/a' priority='5'/>",
         {"@/a", "@/b"},
         "",
         {},
         "e->@/a",
         "",
         0},
        {"", ab, {"@/a", "@/b"}, "", {}, "e->@/b", "", 0},
        {"", "<candidate path='@/a' priority='-2147483648'/>", {"@/a"}, "", {}, "e->@/a", "", 0},
        {"current='@/a'", ab, {"@/a", "@/b"}, "@/b", {}, "e->@/a", "", 0},
        {"current=''", ab, {"@/a", "@/b"}, "@/a", {}, "e->@/b", "", 0},
        // Candidates whose file is missing do not count in automatic mode;
        // a manual choice that is missing stays as it is.
        {"", ab, {"@/a"}, "", {}, "e->@/a", "", 0},
        {"", ab, {}, "@/b", {}, "", "optella-update: e: none of its candidates exists\n", 0},
        {"current='@/a'",
         ab,
         {"@/b"},
         "@/b",
         {},
         "e->@/b",
         "optella-update: e: manual choice @/a does not exist, link left as it is\n",
         0},
        // A link to elsewhere is another tool's: taken only with -f.
        {"",
         ab,
         {"@/a", "@/b"},
         "/etc/alternatives/e",
         {},
         "e->/etc/alternatives/e",
         "optella-update: @/links/e: points to /etc/alternatives/e, not managed here; left "
         "alone (use --force to take it over)\n",
         1},
        {"", ab, {"@/a", "@/b"}, "/etc/alternatives/e", {"-f"}, "e->@/b", "", 0},
        {"",
         ab,
         {},
         "/etc/alternatives/e",
         {},
         "e->/etc/alternatives/e",
         "optella-update: e: none of its candidates exists\n",
         0},
        // What is not a symbolic link is never replaced.
        {"",
         ab,
         {"@/a", "@/b"},
         "file",
         {"-f"},
         "e->(not a link)",
         "optella-update: @/links/e: not a symbolic link, left alone\n",
         1},
        {"",
         ab,
         {},
         "file",
         {},
         "e->(not a link)",
         "optella-update: e: none of its candidates exists\n",
         0},
    };
    for (const Case &c : cases) {
        sel::Fixture fx("<database><entry name='e' link='@/links/e' " + c.attrs + ">" +
                        c.candidates + "</entry></database>");
        fx.make_files(c.files);
        unlink(fx.path("links/pager").c_str());
        if (c.before == "file") {
            tsup::write_file(fx.path("links/e"), "a real file\n");
        } else if (!c.before.empty()) {
            EXPECT_EQ(symlink(fx.expand(c.before).c_str(), fx.path("links/e").c_str()), 0);
        }
        tsup::Result r = fx.run("optella-update", c.args);
        std::string where = c.attrs + c.candidates + " before " + c.before;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(fx.shorten(r.err), c.err) << where;
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(fx.links(), c.after) << where;
    }
}

// A directory in the way is left alone too, and a link whose directory is
// missing fails alone: the other entries are still brought in line.
TEST(optella_update, goes_on_past_a_link_it_cannot_make)
{
    sel::Fixture fx("<database><entry name='a' link='@/nodir/a'>"
                    "<candidate path='@/bin/a' priority='1'/></entry>"
                    "<entry name='b' link='@/links/b'><candidate path='@/bin/b' priority='1'/>"
                    "</entry><entry name='c' link='@/links/c'>"
                    "<candidate path='@/bin/c' priority='1'/></entry></database>");
    fx.make_files({"@/bin/a", "@/bin/b", "@/bin/c"});
    mkdir(fx.path("links/c").c_str(), 0755);
    tsup::Result r = fx.run("optella-update", {});
    EXPECT_EQ(fx.shorten(r.err), "optella-update: @/nodir/a: cannot reach the link's directory "
                                 "@/nodir: No such file or directory\n"
                                 "optella-update: @/links/c: not a symbolic link, left alone\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fx.links(), "b->@/bin/b c->(not a link) pager->/bin/more");
}

TEST(optella_update, dry_run_prints_and_changes_nothing)
{
    sel::Fixture fx("<database>"
                    "<entry name='a' link='@/links/a' current='/gone'>"
                    "<candidate path='@/a' priority='1'/></entry>"
                    "<entry name='c' link='@/links/c'><candidate path='@/c' priority='1'/></entry>"
                    "<entry name='pager' link='@/links/pager'>"
                    "<candidate path='@/less' priority='1'/>"
                    "<candidate path='/bin/more' priority='0'/></entry>"
                    "</database>");
    fx.make_files({"@/a", "@/less"});
    ASSERT_EQ(symlink(fx.path("c").c_str(), fx.path("links/c").c_str()), 0);
    std::string database = fx.database();
    tsup::Result r = fx.run("optella-update", {"-n", "-V"});
    EXPECT_EQ(fx.shorten(r.out), "would link @/links/a -> @/a\n"
                                 "would remove @/links/c\n"
                                 "would link @/links/pager -> @/less\n");
    EXPECT_EQ(r.err, "optella-update: a: manual choice /gone is no longer a candidate, falling "
                     "back to automatic mode\n"
                     "optella-update: c: none of its candidates exists\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx.links(), "c->@/c pager->/bin/more");
    EXPECT_EQ(fx.database(), database);

    // Without -n the manual choice goes back to automatic mode for good.
    r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(fx.shorten(r.out), "@/links/a -> @/a\n"
                                 "removed @/links/c\n"
                                 "@/links/pager -> @/less\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx.modes(), "a:auto c:auto pager:auto");
    EXPECT_EQ(fx.links(), "a->@/a pager->@/less");
    r = fx.run("optella-update", {});
    EXPECT_EQ(r.err, "optella-update: c: none of its candidates exists\n");
}

TEST(optella_update, command_lines)
{
    sel::Fixture fx;
    const std::string usage = sel::update_usage;
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"-h"}, usage, "", 0},
        {{"--help", "-x"}, usage, "", 0},
        {{"-v"}, "optella-update v0.1.0 \n", "", 0},
        {{"--version"}, "optella-update v0.1.0 \n", "", 0},
        {{"-x"}, usage, "*", 1},
        {{"--bogus"}, usage, "*", 1},
        {{"-c"}, usage, "*", 1},
        {{"pager"}, usage, "optella-update: unexpected argument \"pager\"\n", 1},
    };
    for (const Case &c : cases)
        sel::expect_run(fx.run("optella-update", c.args), c.args, c.out, c.err, c.status);
    EXPECT_FALSE(tsup::exists(fx.path("links/editor")));

    tsup::Command cmd = fx.command("optella-update", {});
    cmd.argv[2] = fx.path("missing.xml");
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.err, "runtime error: " + fx.path("missing.xml") +
                         ": cannot open: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// Two entries of an older database on one link, spelt two ways: the first
// keeps it, the other is reported, and the link stays put run after run.
TEST(optella_update, one_link_spelt_two_ways_is_one_entrys)
{
    sel::Fixture fx("<database><entry name='a' link='@/links/x'>"
                    "<candidate path='@/bin/a' priority='1'/></entry>"
                    "<entry name='b' link='@/alias/x'><candidate path='@/bin/b' priority='1'/>"
                    "</entry></database>");
    fx.make_files({"@/bin/a", "@/bin/b"});
    ASSERT_EQ(symlink("links", fx.path("alias").c_str()), 0);
    for (int run = 0; run < 2; ++run) {
        tsup::Result r = fx.run("optella-update", {});
        EXPECT_EQ(fx.shorten(r.err),
                  "optella-update: @/alias/x: b: also the link of a (as @/links/x), left to it\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(sel::link_target(fx.path("links/x")), fx.path("bin/a")) << run;
    }
}

// A directory of many links is read once per run for what killed runs
// left there, not once per link; the stale ones are still found.
TEST(optella_update, reads_a_directory_of_links_once)
{
    const std::string why = sel::strace_missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string xml = "<database>";
    for (int i = 0; i < 200; ++i)
        xml += "<entry name='t" + std::to_string(i) + "' link='@/links/t" + std::to_string(i) +
               "'><candidate path='@/bin/t' priority='1'/></entry>";
    sel::Fixture fx(xml + "</database>");
    fx.make_files({"@/bin/t"});
    ASSERT_EQ(symlink("/bin/sh", fx.path("links/.t7.optella-new-AAAAAAAAAAAA").c_str()), 0);
    for (const char *kind : {"first", "nothing to change"}) {
        const std::string trace = fx.path("trace");
        tsup::Result r = tsup::run(sel::under_strace(fx.command("optella-update", {}),
                                                     {"-e", "trace=getdents64", "-o", trace}));
        EXPECT_EQ(r.err, "") << kind;
        EXPECT_EQ(r.status, 0) << kind;
        // The directory of links, and that of the database, a few reads each.
        EXPECT_LE(tsup::split_lines(tsup::read_file(trace)).size(), 12u) << kind;
    }
    EXPECT_EQ(sel::entries_of(fx.path("links")).size(), 201u); // the links and the pager's
    EXPECT_EQ(sel::entries_of(fx.path("links")).count(".t7.optella-new-AAAAAAAAAAAA"), 0u);
}

// Manual choices that are no longer candidates all go back to automatic
// mode in one rewrite of the database, stored before the links follow.
TEST(optella_update, stale_manual_choices_reset_in_one_rewrite)
{
    const std::string why = sel::strace_missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string xml = "<database>";
    for (int i = 0; i < 50; ++i)
        xml += "<entry name='t" + std::to_string(i) + "' link='@/links/t" + std::to_string(i) +
               "' current='/gone'><candidate path='@/bin/t' priority='1'/></entry>";
    sel::Fixture fx(xml + "</database>");
    fx.make_files({"@/bin/t"});
    const std::string trace = fx.path("trace");
    tsup::Result r = tsup::run(
        sel::under_strace(fx.command("optella-update", {}),
                          {"-e", "trace=rename,renameat,renameat2,symlinkat", "-o", trace}));
    EXPECT_EQ(tsup::split_lines(r.err).size(), 50u) << r.err;
    EXPECT_EQ(r.status, 0);
    size_t rewrites = 0, first_rewrite = 0, first_link = 0, line = 0;
    for (const std::string &call : tsup::split_lines(tsup::read_file(trace))) {
        ++line;
        if (call.find("\"database.xml\"") != std::string::npos && ++rewrites == 1)
            first_rewrite = line;
        if (call.find("symlink") != std::string::npos && first_link == 0)
            first_link = line;
    }
    EXPECT_EQ(rewrites, 1u);
    EXPECT_LT(first_rewrite, first_link);
    EXPECT_EQ(fx.modes().find("/gone"), std::string::npos) << fx.modes();
}

// A regular file swapped in at the link's path just before the link is
// removed (by the test build's seam) is put back and left alone.
TEST(optella_update, a_file_swapped_in_during_a_removal_stays)
{
    sel::Fixture fx("<database><entry name='e' link='@/links/e'>"
                    "<candidate path='@/gone' priority='1'/></entry></database>");
    ASSERT_EQ(symlink(fx.path("gone").c_str(), fx.path("links/e").c_str()), 0);
    tsup::Command cmd = fx.command("optella-update", {});
    cmd.argv[0] = std::string(SYSKIT_TEST_DIR) + "/optella-update-raced";
    cmd.set_env.push_back("SWAP_IN=swapped in\n");
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(fx.shorten(r.err), "optella-update: e: none of its candidates exists\n"
                                 "optella-update: @/links/e: changed while being removed, left "
                                 "alone\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tsup::read_file(fx.path("links/e")), "swapped in\n");
    EXPECT_EQ(sel::entries_of(fx.path("links")), (std::set<std::string>{"e", "pager"}));
}

} // namespace
