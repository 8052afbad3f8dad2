// optella-update: the links that it makes from fixture databases, what it
// leaves alone, and what -n and -V print.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace
{

std::string target_of(const std::string &link)
{
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

// The names in a directory: no temporary link may stay behind.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The standard fixture: automatic entries get their highest priority,
// "pager" keeps its manual choice (its link is already right, so it is not
// touched), "awk" has no candidates and gets no link.
TEST(optella_update, points_every_link_at_its_target)
{
    sel::Fixture fx;
    ino_t pager = inode_of(fx.path("links/pager"));
    tsup::Result r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(r.out, fx.expand("@/links/Zed -> /usr/bin/zed\n"
                               "@/links/editor -> /usr/bin/vi\n"
                               "@/links/editor.1 -> /usr/share/man/man1/vi.1\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(target_of(fx.path("links/editor")), "/usr/bin/vi");
    EXPECT_EQ(target_of(fx.path("links/pager")), "/bin/more");
    EXPECT_EQ(inode_of(fx.path("links/pager")), pager);
    EXPECT_EQ(names_in(fx.path("links")),
              (std::set<std::string>{"Zed", "editor", "editor.1", "pager"}));

    // In line already: nothing to do, nothing printed, nothing rewritten.
    ino_t editor = inode_of(fx.path("links/editor"));
    r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(inode_of(fx.path("links/editor")), editor);
}

// Each case: the candidates of one entry "e" (and its current), where its
// link pointed before, and where it must point after.
TEST(optella_update, chooses_the_target)
{
    struct Case {
        std::string entry_attrs, candidates, before, after;
    } cases[] = {
        {"", "<candidate path='/b' priority='5'/><candidate path='/a' priority='5'/>", "", "/a"},
        {"", "<candidate path='/b' priority='6'/><candidate path='/a' priority='5'/>", "", "/b"},
        {"", "<candidate path='/a' priority='-7'/><candidate path='/b' priority='-2'/>", "/a",
         "/b"},
        {"", "<candidate path='/a' priority='-2147483648'/>", "/x", "/a"},
        {"current='/a'", "<candidate path='/a' priority='1'/><candidate path='/b' priority='9'/>",
         "/b", "/a"},
        {"current=''", "<candidate path='/a' priority='1'/><candidate path='/b' priority='9'/>",
         "/a", "/b"},
        {"", "<candidate path='relative/c' priority='1'/>", "", "relative/c"},
    };
    for (const Case &c : cases) {
        sel::Fixture fx("<database><entry name='e' link='@/links/e' " + c.entry_attrs + ">" +
                        c.candidates + "</entry></database>");
        if (!c.before.empty()) {
            ASSERT_EQ(symlink(c.before.c_str(), fx.path("links/e").c_str()), 0);
        }
        tsup::Result r = fx.run("optella-update", {});
        EXPECT_EQ(r.out, "") << c.candidates;
        EXPECT_EQ(r.err, "") << c.candidates;
        EXPECT_EQ(r.status, 0) << c.candidates;
        EXPECT_EQ(target_of(fx.path("links/e")), c.after) << c.candidates;
    }
}

// What is in the way is reported and left alone; the other entries are
// still brought in line.
TEST(optella_update, leaves_what_is_not_a_symbolic_link_alone)
{
    sel::Fixture fx;
    tsup::write_file(fx.path("links/Zed"), "a real file\n");
    mkdir(fx.path("links/editor").c_str(), 0755);
    mkdir(fx.path("links/editor.1").c_str(), 0755);
    tsup::Result r = fx.run("optella-update", {"-V"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fx.expand("optella-update: @/links/Zed: not a symbolic link, left alone\n"
                               "optella-update: @/links/editor: not a symbolic link, left alone\n"
                               "optella-update: @/links/editor.1: not a symbolic link, left "
                               "alone\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tsup::read_file(fx.path("links/Zed")), "a real file\n");

    // A link whose directory is missing fails alone, too.
    sel::Fixture missing("<database><entry name='a' link='@/nodir/a'>"
                         "<candidate path='/a' priority='1'/></entry>"
                         "<entry name='b' link='@/links/b'><candidate path='/b' priority='1'/>"
                         "</entry></database>");
    r = missing.run("optella-update", {});
    EXPECT_EQ(r.err, missing.expand("optella-update: @/nodir/a: cannot reach the link's directory "
                                    "@/nodir: No such file or directory\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(target_of(missing.path("links/b")), "/b");
}

TEST(optella_update, dry_run_prints_and_changes_nothing)
{
    sel::Fixture fx("<database>"
                    "<entry name='a' link='@/links/a' current='/gone'>"
                    "<candidate path='/a' priority='1'/></entry>"
                    "<entry name='pager' link='@/links/pager'>"
                    "<candidate path='/bin/less' priority='1'/></entry>"
                    "</database>");
    std::string database = fx.database();
    tsup::Result r = fx.run("optella-update", {"-n", "-V"});
    EXPECT_EQ(r.out, fx.expand("would link @/links/a -> /a\n"
                               "would link @/links/pager -> /bin/less\n"));
    EXPECT_EQ(r.err, "optella-update: a: manual choice /gone is no longer a candidate, falling "
                     "back to automatic mode\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(tsup::exists(fx.path("links/a")));
    EXPECT_EQ(target_of(fx.path("links/pager")), "/bin/more");
    EXPECT_EQ(fx.database(), database);

    // Without -n the manual choice goes back to automatic mode for good.
    r = fx.run("optella-update", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx.modes(), "a:auto pager:auto");
    EXPECT_EQ(target_of(fx.path("links/a")), "/a");
    r = fx.run("optella-update", {});
    EXPECT_EQ(r.err, "");
}

TEST(optella_update, command_lines)
{
    sel::Fixture fx;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-h"}, "usage:optella-update", 0},
        {{"--version"}, "optella-update v0.1.0 \n", 0},
        {{"-x"}, "usage:optella-update", 1},
        {{"pager"}, "usage:optella-update", 1},
    };
    for (const Case &c : cases) {
        tsup::Result r = fx.run("optella-update", c.args);
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args[0] << ": " << r.out;
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
    EXPECT_FALSE(tsup::exists(fx.path("links/editor")));

    tsup::Command cmd = fx.command("optella-update", {});
    cmd.argv[2] = fx.path("missing.xml");
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.err, "runtime error: " + fx.path("missing.xml") +
                         ": cannot open: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
