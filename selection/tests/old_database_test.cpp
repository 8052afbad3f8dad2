// A database that an older version wrote holds paths of shapes that changes
// no longer write (an empty or "." component, a ".." component, a "/" at
// the end).  Every program still reads it: such an entry is listed, set and
// removed, and optella-update reports it and leaves alone the links it
// cannot place as written.
#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char old_database[] = "<database>"
                            "<entry name='editor' link='@/links//editor'>"
                            "<candidate path='@/bin//vi' priority='50'/>"
                            "<candidate path='@/bin/nano' priority='40'/></entry>"
                            "<entry name='pager' link='@/links/./pager'>"
                            "<candidate path='@/bin/more' priority='1'/></entry>"
                            "<entry name='up' link='@/links/sub/../up'>"
                            "<candidate path='@/bin/nano' priority='1'/></entry>"
                            "<entry name='dir' link='@/links/dir/'>"
                            "<candidate path='@/bin/nano' priority='1'/></entry>"
                            "</database>";

TEST(old_database, every_program_reads_the_old_shapes)
{
    sel::Fixture fx(old_database);
    fx.make_files({"@/bin/vi", "@/bin/nano", "@/bin/more"});
    unlink(fx.path("links/pager").c_str());
    mkdir(fx.path("links/sub").c_str(), 0755);

    tsup::Result r = fx.run("optella-list", {"-a"});
    sel::expect_run(r, {"-a"}, "dir\neditor\npager\nup\n", "", 0);
    r = fx.run("optella-list", {"-s", "-C", "editor"});
    sel::expect_run(r, {"-s", "editor"},
                    fx.expand("editor\n\tstatus: master\n\tmode: auto\n\tpoints to: \n"
                              "\t\tcandidates:\n\t\t50 : @/bin//vi\n\t\t40 : @/bin/nano\n"),
                    "", 0);

    // The links that name one place whatever is on the way are brought in
    // line; the others are left alone.  Each entry is reported.
    r = fx.run("optella-update", {});
    EXPECT_EQ(fx.shorten(r.err),
              "optella-update: dir: link @/links/dir/ ends in \"/\", which is no longer "
              "accepted: left alone\n"
              "optella-update: editor: link @/links//editor has an empty component (\"//\"), "
              "which is no longer accepted\n"
              "optella-update: editor: candidate @/bin//vi has an empty component (\"//\"), "
              "which is no longer accepted\n"
              "optella-update: pager: link @/links/./pager has a \".\" component, which is no "
              "longer accepted\n"
              "optella-update: up: link @/links/sub/../up has a \"..\" component, which is no "
              "longer accepted: left alone\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fx.links(), "editor->@/bin//vi pager->@/bin/more sub->(not a link)");

    r = fx.run("optella-setup", {"-m", fx.path("bin/nano"), "editor"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx.modes(), "dir:auto editor:" + fx.path("bin/nano") + " pager:auto up:auto");

    // Removed with its link, which names one place however it is spelt;
    // the entries whose links cannot be placed leave the database, and
    // their links (none here) are left alone, said so.
    const struct {
        const char *name, *path, *err;
    } removed[] = {
        {"editor", "@/bin//vi", ""},
        {"editor", "@/bin/nano",
         "optella-register: editor: manual choice @/bin/nano removed, back to automatic mode\n"},
        {"pager", "@/bin/more", ""},
    };
    for (const auto &c : removed) {
        r = fx.run("optella-register", {"--remove", c.name, fx.expand(c.path)});
        EXPECT_EQ(fx.shorten(r.err), c.err) << c.path;
        EXPECT_EQ(r.status, 0) << c.path;
    }
    r = fx.run("optella-register", {"--remove", "up", fx.path("bin/nano")});
    EXPECT_EQ(fx.shorten(r.err), "optella-register: @/links/sub/../up: has a \"..\" component, "
                                 "which is no longer accepted: left alone\n");
    EXPECT_EQ(r.status, 1);
    r = fx.run("optella-register", {"--remove", "dir", fx.path("bin/nano")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fx.entries(), "");
    EXPECT_EQ(fx.links(), "sub->(not a link)");

    // A package that registers again with the link as it is spelt now
    // mends the entry: the link stays where it is.
    sel::Fixture again("<database><entry name='pager' link='@/links//pager'>"
                       "<candidate path='@/bin/more' priority='1'/>"
                       "<candidate path='@/bin/less' priority='2'/></entry></database>");
    again.make_files({"@/bin/more", "@/bin/less"});
    unlink(again.path("links/pager").c_str());
    ASSERT_EQ(again.run("optella-update", {}).status, 1);
    EXPECT_EQ(again.links(), "pager->@/bin/less");
    r = again.run("optella-register",
                  {"--add", "pager", again.path("links/pager"), again.path("bin/less"), "2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(again.entries(), "pager @/links/pager @/bin/less:2 @/bin/more:1");
    EXPECT_EQ(again.links(), "pager->@/bin/less");
    r = again.run("optella-update", {});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Written, the old shapes are still refused.
    r = fx.run("optella-register", {"--add", "e", fx.path("links//e"), fx.path("bin/vi"), "1"});
    EXPECT_EQ(r.out, sel::register_usage);
    EXPECT_EQ(fx.shorten(r.err),
              "optella-register: \"@/links//e\" has an empty component (\"//\")\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
