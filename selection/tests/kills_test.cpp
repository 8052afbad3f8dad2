// Runs killed at every system call that changes a file or a link: strace
// stops each run with SIGKILL at the Nth call of one kind, for every N
// until the run gets through.  Whatever it left, the same command run
// again, or optella-update, leaves the links as the database says: none to
// a candidate it no longer holds, none of an entry that is gone, and no
// temporary file or link behind.
#include "fixture.h"

#include <gtest/gtest.h>

#include <optella.h>

#include <csignal>
#include <map>
#include <sstream>

#include <unistd.h>

namespace
{

// The calls by which the programs change files and links.  A kill is
// injected as the call begins: killing at each of them meets every state a
// run passes through.  openat, which creates the temporary files, is left
// out: a kill there finds what a kill at the call before it finds, and the
// loader's many opens would multiply the runs.
const char *const changing_calls[] = {"write",     "fchmod",   "fsync",     "renameat",
                                      "renameat2", "unlinkat", "symlinkat", "linkat"};

const char editor_database[] = R"(<database>
  <entry name="editor" link="@/links/editor">
    <candidate path="@/bin/vi" priority="50"/>
    <candidate path="@/bin/nano" priority="40"/>
  </entry>
  <entry name="editor.1" link="@/links/editor.1" parent="editor">
    <candidate path="@/man/vi.1" priority="50" for="@/bin/vi"/>
    <candidate path="@/man/nano.1" priority="40" for="@/bin/nano"/>
  </entry>
  <entry name="editor.8" link="@/links/editor.8" parent="editor">
    <candidate path="@/man/vi.8" priority="50" for="@/bin/vi"/>
  </entry>
</database>
)";

const std::vector<std::string> editor_files = {"@/bin/vi", "@/bin/nano", "@/man/vi.1",
                                               "@/man/nano.1", "@/man/vi.8"};
const char vi_links[] = "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8";

// A command and the database and links that it leaves when it gets
// through; "@" for the fixture.
struct Scenario {
    std::string what;
    std::string program;
    std::vector<std::string> args;
    std::string entries, links;
};

const Scenario scenarios[] = {
    {"--remove of the candidate in use",
     "optella-register",
     {"--remove", "editor", "@/bin/vi"},
     "editor @/links/editor @/bin/nano:40; editor.1 @/links/editor.1 <editor "
     "@/man/nano.1:40>@/bin/nano",
     "editor->@/bin/nano editor.1->@/man/nano.1"},
    {"-f --add that moves the link",
     "optella-register",
     {"-f", "--add", "editor", "@/links/ed", "@/bin/vi", "50", "--slave", "editor.1",
      "@/links/editor.1", "@/man/vi.1", "--slave", "editor.8", "@/links/editor.8", "@/man/vi.8"},
     "editor @/links/ed @/bin/nano:40 @/bin/vi:50; editor.1 @/links/editor.1 <editor "
     "@/man/nano.1:40>@/bin/nano @/man/vi.1:50>@/bin/vi; editor.8 @/links/editor.8 <editor "
     "@/man/vi.8:50>@/bin/vi",
     "ed->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8"},
    {"an upgrade that renames a slave and drops one",
     "optella-register",
     {"--add", "editor", "@/links/editor", "@/bin/vi", "60", "--slave", "vi-page.1",
      "@/links/editor.8", "@/man/vi.8"},
     "editor @/links/editor @/bin/nano:40 @/bin/vi:60; editor.1 @/links/editor.1 <editor "
     "@/man/nano.1:40>@/bin/nano; vi-page.1 @/links/editor.8 <editor @/man/vi.8:60>@/bin/vi",
     "editor->@/bin/vi editor.8->@/man/vi.8"},
    {"optella-update after a manual choice",
     "optella-update",
     {},
     "editor @/links/editor =@/bin/nano @/bin/nano:40 @/bin/vi:50; editor.1 @/links/editor.1 "
     "<editor @/man/nano.1:40>@/bin/nano @/man/vi.1:50>@/bin/vi; editor.8 @/links/editor.8 "
     "<editor @/man/vi.8:50>@/bin/vi",
     "editor->@/bin/nano editor.1->@/man/nano.1"},
};

// The fixture as each scenario finds it: the links in line with vi, and for
// optella-update the editor switched to nano in the database.
void prepare(const sel::Fixture &fx, const Scenario &s)
{
    fx.make_files(editor_files);
    unlink(fx.path("links/pager").c_str());
    ASSERT_EQ(fx.run("optella-update", {}).status, 0);
    ASSERT_EQ(fx.links(), fx.shorten(fx.expand(vi_links)));
    if (s.program == "optella-update") {
        ASSERT_EQ(fx.run("optella-setup", {"-m", fx.expand("@/bin/nano"), "editor"}).status, 0);
    }
}

std::vector<std::string> expanded(const sel::Fixture &fx, const std::vector<std::string> &args)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(fx.expand(a));
    return out;
}

// What is wrong with the links and the directories beside the database
// after a run: "" when every link is an entry's and points at one of its
// candidates, and nothing temporary is left.
std::string faults(const sel::Fixture &fx)
{
    std::map<std::string, std::set<std::string>> candidates; // link -> targets
    {
        OptellaStorage storage(fx.db, Kelp::FileLock::shared_lock);
        storage.parse();
        for (const auto &[name, alt] : storage.entries)
            for (const auto &c : alt->candidates)
                candidates[alt->link()].insert(c.first);
    }
    std::string out;
    for (const std::string &name : sel::entries_of(fx.path("links"))) {
        const std::string link = fx.path("links/" + name);
        if (name[0] == '.') {
            out += " left " + name;
            continue;
        }
        auto found = candidates.find(link);
        if (found == candidates.end())
            out += " " + name + " is no entry's link";
        else if (!found->second.count(sel::link_target(link)))
            out += " " + name + " points at " + fx.shorten(sel::link_target(link));
    }
    for (const std::string &name : sel::entries_of(fx.db))
        if (name != "database.xml" && name != "database.lock" && name != "database.lock.gate")
            out += " left db/" + name;
    return out;
}

// How many times s makes `call` in a run that gets through, as strace
// counts them: each of them is one run killed.
int calls_made(const sel::Fixture &fx, const Scenario &s, const char *call)
{
    tsup::TempDir trace;
    const std::string log = trace / "calls";
    tsup::Result r = tsup::run(sel::under_strace(fx.command(s.program, expanded(fx, s.args)),
                                                 {"-o", log, "-e", std::string("trace=") + call}));
    EXPECT_TRUE(r.exited && r.status == 0) << s.what << " under strace: " << r.err;
    std::istringstream lines(tsup::read_file_or_empty(log));
    const std::string start = std::string(call) + "(";
    int calls = 0;
    for (std::string line; std::getline(lines, line);)
        calls += line.compare(0, start.size(), start) == 0;
    return calls;
}

// Runs s killed at the nth call; false when it got through instead.
bool killed_run(const sel::Fixture &fx, const Scenario &s, const char *call, int n)
{
    const std::string inject =
        std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(n);
    tsup::Result r = tsup::run(
        sel::under_strace(fx.command(s.program, expanded(fx, s.args)),
                          {"-o", "/dev/null", "-e", std::string("trace=") + call, "-e", inject}));
    return !r.exited || r.status == 128 + SIGKILL;
}

TEST(kills, every_changing_call_leaves_what_a_rerun_repairs)
{
    const std::string why = sel::strace_missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    int kills = 0;
    for (const Scenario &s : scenarios) {
        int scenario_calls = 0;
        for (const char *call : changing_calls) {
            int calls;
            {
                sel::Fixture fx(editor_database);
                prepare(fx, s);
                calls = calls_made(fx, s, call);
            }
            scenario_calls += calls;
            const int kills_before = kills;
            bool through = false;
            for (int n = 1; !through && n <= 200; ++n) {
                const std::string where = s.what + ", killed at " + call + " " + std::to_string(n);
                // The same command run again gets to its end.
                {
                    sel::Fixture fx(editor_database);
                    prepare(fx, s);
                    through = !killed_run(fx, s, call, n);
                    if (!through) {
                        ++kills;
                        tsup::Result again = fx.run(s.program, expanded(fx, s.args));
                        EXPECT_EQ(again.status, 0) << where << ": " << again.err;
                    }
                    EXPECT_EQ(fx.entries(), s.entries) << where;
                    EXPECT_EQ(fx.links(), s.links) << where;
                    EXPECT_EQ(faults(fx), "") << where;
                }
                if (through)
                    break;
                // optella-update alone puts the links in line with the
                // database the killed run left, whichever it is.
                sel::Fixture fx(editor_database);
                prepare(fx, s);
                if (!killed_run(fx, s, call, n))
                    continue;
                tsup::Result update = fx.run("optella-update", {});
                EXPECT_EQ(update.status, 0) << where << ": " << update.err;
                EXPECT_EQ(faults(fx), "") << where << " then optella-update";
                tsup::Result dry = fx.run("optella-update", {"-n"});
                EXPECT_EQ(dry.out, "") << where << " then optella-update";
            }
            EXPECT_TRUE(through) << s.what << ": never gets through " << call;
            // A kill that strace only records, and does not make, would
            // let every run through and leave nothing tested.
            EXPECT_EQ(kills - kills_before, calls)
                << s.what << ": killed at " << kills - kills_before << " of its " << calls << " "
                << call << " calls";
        }
        EXPECT_GT(scenario_calls, 0) << s.what << ": strace saw no call that changes a file";
    }
    RecordProperty("kills", kills);
}

} // namespace
