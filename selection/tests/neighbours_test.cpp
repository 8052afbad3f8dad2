// optella-update run by root where user nobody may have planted things:
// links on the way to a link's directory, the names of temporary links, a
// regular file swapped in while a link is replaced, and what killed runs
// left behind.  Root writes nothing outside, replaces no regular file, and
// says why.
#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const uid_t nobody = 65534;

// The fixture with "pub", a sticky directory that everyone may write (as
// /tmp), and "private", root's alone; one entry "editor" whose link is at
// @/link, to be pointed at /bin/sh.
struct Neighbourhood : sel::Fixture {
    explicit Neighbourhood(const std::string &link)
        : sel::Fixture("<database><entry name='editor' link='@/" + link +
                       "'><candidate path='/bin/sh' priority='1'/></entry></database>")
    {
        mkdir(path("pub").c_str(), 0755);
        chmod(path("pub").c_str(), 01777);
        mkdir(path("private").c_str(), 0700);
    }
    // A symbolic link at @/at to target, made by user nobody when by_nobody.
    void plant(const std::string &target, const std::string &at, bool by_nobody = true) const
    {
        std::string where = path(at);
        if (symlink(expand(target).c_str(), where.c_str()) != 0 ||
            (by_nobody && lchown(where.c_str(), nobody, nobody) != 0))
            ADD_FAILURE() << "cannot plant " << where;
    }
    void make_dir(const std::string &at, mode_t mode, uid_t owner = 0) const
    {
        std::string where = path(at);
        if (mkdir(where.c_str(), mode) != 0 || chmod(where.c_str(), mode) != 0 ||
            chown(where.c_str(), owner, owner) != 0)
            ADD_FAILURE() << "cannot make " << where;
    }
};

// Each case: what is planted, the entry's link, and either the complaint
// (the private directory stays empty) or where the link is made.
TEST(optella_update_neighbours, follows_only_links_that_no_one_else_controls)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of user nobody";
    const std::string refused = ": a symbolic link that another user controls, not followed\n";
    struct Case {
        std::string what;
        std::function<void(const Neighbourhood &)> plant;
        std::string link, err, made;
    } cases[] = {
        {"nobody's link in a sticky directory",
         [](const Neighbourhood &n) { n.plant("@/private", "pub/sub"); }, "pub/sub/editor",
         "optella-update: @/pub/sub/editor: @/pub/sub" + refused, ""},
        {"root's link in nobody's directory",
         [](const Neighbourhood &n) {
             n.make_dir("theirs", 0755, nobody);
             n.plant("@/private", "theirs/sub", false);
         },
         "theirs/sub/editor", "optella-update: @/theirs/sub/editor: @/theirs/sub" + refused, ""},
        {"root's link in a group-writable directory",
         [](const Neighbourhood &n) {
             n.make_dir("group", 0775);
             n.plant("@/private", "group/sub", false);
         },
         "group/sub/editor", "optella-update: @/group/sub/editor: @/group/sub" + refused, ""},
        {"root's link that leads on to nobody's",
         [](const Neighbourhood &n) {
             n.plant("@/pub/sub", "via", false);
             n.plant("@/private", "pub/sub");
         },
         "via/editor", "optella-update: @/via/editor: @/pub/sub" + refused, ""},
        {"root's link in a sticky directory",
         [](const Neighbourhood &n) { n.plant("@/private", "pub/mine", false); }, "pub/mine/editor",
         "", "private/editor"},
        {"root's relative link in root's directory, as /bin -> usr/bin",
         [](const Neighbourhood &n) {
             n.make_dir("usr", 0755);
             n.make_dir("usr/bin", 0755);
             n.plant("usr/bin", "bin", false);
         },
         "bin/editor", "", "usr/bin/editor"},
        {"a link that goes up and down again",
         [](const Neighbourhood &n) { n.plant("../private", "private/up", false); },
         "private/up/editor", "", "private/editor"},
    };
    for (const Case &c : cases) {
        Neighbourhood n(c.link);
        c.plant(n);
        tsup::Result r = n.run("optella-update", {});
        EXPECT_EQ(r.err, n.expand(c.err)) << c.what;
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.what;
        if (c.made.empty()) {
            EXPECT_EQ(sel::entries_of(n.path("private")), std::set<std::string>{}) << c.what;
        } else {
            EXPECT_EQ(sel::link_target(n.path(c.made)), "/bin/sh") << c.what;
        }
    }
}

// Nobody plants every name the new link could have had under a predictable
// scheme (the run's process id, here 1 in a process namespace of its own,
// and a counter): the run still succeeds and leaves nobody's files alone.
TEST(optella_update_neighbours, planted_temporary_names_do_not_stop_it)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a process namespace and files of user nobody";
    Neighbourhood n("pub/editor");
    n.plant("/usr/bin/wrong", "pub/editor");
    for (int i = 0; i < 100; ++i)
        n.plant("@/private/planted", "pub/.editor.optella-new-1-" + std::to_string(i));
    // -f: the link to elsewhere is taken over, as it would be without
    // the planted names.
    tsup::Command cmd = n.command("optella-update", {"-f"});
    cmd.argv.insert(cmd.argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
    tsup::Result r = tsup::run(cmd);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sel::link_target(n.path("pub/editor")), "/bin/sh");
    EXPECT_EQ(sel::entries_of(n.path("pub")).size(), 101u);
    EXPECT_EQ(sel::entries_of(n.path("private")), std::set<std::string>{});
}

// A regular file swapped in at the link's path just before the new link is
// put there (by the test build's seam): it is never replaced, whether a
// link was there before or nothing.
TEST(optella_update_neighbours, a_file_swapped_in_during_the_replacement_stays)
{
    struct Case {
        bool link_before;
        std::string err;
    } cases[] = {
        {true, "optella-update: @/pub/editor: not a symbolic link (it appeared during the "
               "replacement), put back and left alone\n"},
        {false, "optella-update: @/pub/editor: cannot replace: File exists\n"},
    };
    for (const Case &c : cases) {
        Neighbourhood n("pub/editor");
        if (c.link_before)
            n.plant("/usr/bin/wrong", "pub/editor", false);
        tsup::Command cmd = n.command("optella-update", {"-f"});
        cmd.argv[0] = std::string(SYSKIT_TEST_DIR) + "/optella-update-raced";
        cmd.set_env.push_back("SWAP_IN=swapped in\n");
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.err, n.expand(c.err)) << c.link_before;
        EXPECT_EQ(r.status, 1) << c.link_before;
        EXPECT_EQ(tsup::read_file(n.path("pub/editor")), "swapped in\n") << c.link_before;
        EXPECT_EQ(sel::entries_of(n.path("pub")), std::set<std::string>{"editor"}) << c.link_before;
    }
}

// Temporary links that a killed run left are removed by the next run, but
// only its own user's symbolic links, and not by a dry run.
TEST(optella_update_neighbours, removes_its_own_stale_temporary_links)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of user nobody";
    Neighbourhood n("pub/editor");
    n.plant("/bin/sh", "pub/.editor.optella-new-Left1", false);
    n.plant("/bin/sh", "pub/.editor.optella-new-Theirs");
    tsup::write_file(n.path("pub/.editor.optella-new-File"), "a file\n");
    const std::set<std::string> all = {".editor.optella-new-Left1", ".editor.optella-new-Theirs",
                                       ".editor.optella-new-File"};
    ASSERT_EQ(n.run("optella-update", {"-n"}).status, 0);
    EXPECT_EQ(sel::entries_of(n.path("pub")), all);
    ASSERT_EQ(n.run("optella-update", {}).status, 0);
    EXPECT_EQ(sel::entries_of(n.path("pub")),
              (std::set<std::string>{"editor", ".editor.optella-new-Theirs",
                                     ".editor.optella-new-File"}));
}

} // namespace
