// optella-register: what a package's maintainer scripts do to the database
// and its links, step by step from an empty database, and what it refuses.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const std::vector<std::string> files = {"@/bin/vi", "@/bin/nano", "@/man/vi.1", "@/man/vi.8",
                                        "@/man/nano.1"};

// One step: a program and its arguments ("@" for the fixture), what it
// prints and its status, then the database and the links.
struct Step {
    std::string program;
    std::vector<std::string> args;
    std::string err;
    int status;
    std::string entries, links;
};

const std::string add_vi = "--add editor @/links/editor @/bin/vi 50";
const std::string vi_slaves =
    " --slave editor.1 @/links/editor.1 @/man/vi.1 --slave editor.8 @/links/editor.8 @/man/vi.8";

std::vector<std::string> words(const sel::Fixture &fx, const std::string &line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t blank = line.find(' ', at);
        if (blank == std::string::npos)
            blank = line.size();
        if (blank > at)
            out.push_back(fx.expand(line.substr(at, blank - at)));
        at = blank + 1;
    }
    return out;
}

void run_steps(const sel::Fixture &fx, const std::vector<Step> &steps)
{
    for (const Step &s : steps) {
        tsup::Result r = fx.run(s.program, s.args, "y\n");
        std::string line = s.program + " " + fx.shorten(sel::joined(s.args));
        // Quiet without -V, but for optella-setup's reminder.
        EXPECT_EQ(r.out, s.program == "optella-setup"
                             ? "don't forget to run \"optella-update\" to apply changes\n"
                             : "")
            << line;
        EXPECT_EQ(fx.shorten(r.err), s.err) << line;
        EXPECT_EQ(r.status, s.status) << line;
        EXPECT_EQ(fx.entries(), s.entries) << line;
        EXPECT_EQ(fx.links(), s.links) << line;
    }
}

const std::string editor_vi = "editor @/links/editor @/bin/vi:50";
const std::string both = "editor @/links/editor @/bin/nano:40 @/bin/vi:50";
const std::string slave_nano = "; editor.1 @/links/editor.1 <editor @/man/nano.1:40>@/bin/nano";
const std::string slaves_vi =
    "; editor.1 @/links/editor.1 <editor @/man/nano.1:40>@/bin/nano @/man/vi.1:50>@/bin/vi"
    "; editor.8 @/links/editor.8 <editor @/man/vi.8:50>@/bin/vi";

// A package's life: registered, registered again, a second package with a
// manual page, slaves added, the administrator's choice, removals.
TEST(optella_register, adds_and_removes_candidates_as_packages_do)
{
    sel::Fixture fx("");
    fx.make_files(files);
    unlink(fx.path("links/pager").c_str());
    const std::string vi_links = "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8";
    const std::string add_nano =
        "--add editor @/links/editor @/bin/nano 40 --slave editor.1 @/links/editor.1 @/man/nano.1";
    run_steps(
        fx,
        {
            {"optella-register", words(fx, add_vi), "", 0, editor_vi, "editor->@/bin/vi"},
            {"optella-register", words(fx, add_nano), "", 0, both + slave_nano, "editor->@/bin/vi"},
            {"optella-register", words(fx, add_vi + vi_slaves), "", 0, both + slaves_vi, vi_links},
        });

    // The same again changes nothing: not the database, not the links.
    ino_t database = inode_of(fx.db + "/database.xml");
    ino_t link = inode_of(fx.path("links/editor.1"));
    run_steps(fx, {{"optella-register", words(fx, add_vi + vi_slaves), "", 0, both + slaves_vi,
                    vi_links}});
    EXPECT_EQ(inode_of(fx.db + "/database.xml"), database);
    EXPECT_EQ(inode_of(fx.path("links/editor.1")), link);

    const std::string manual_nano =
        "editor @/links/editor =@/bin/nano @/bin/nano:40 @/bin/vi:50" + slaves_vi;
    run_steps(
        fx,
        {
            {"optella-setup", words(fx, "-m @/bin/nano editor"), "", 0, manual_nano, vi_links},
            {"optella-update", {}, "", 0, manual_nano, "editor->@/bin/nano editor.1->@/man/nano.1"},
            // The manual choice goes, and with it nano's page of the slave.
            {"optella-register", words(fx, "--remove editor @/bin/nano"),
             "optella-register: editor: manual choice @/bin/nano removed, back to automatic "
             "mode\n",
             0,
             editor_vi + "; editor.1 @/links/editor.1 <editor @/man/vi.1:50>@/bin/vi"
                         "; editor.8 @/links/editor.8 <editor @/man/vi.8:50>@/bin/vi",
             vi_links},
            {"optella-register", words(fx, "--remove editor @/bin/nano"), "", 0,
             editor_vi + "; editor.1 @/links/editor.1 <editor @/man/vi.1:50>@/bin/vi"
                         "; editor.8 @/links/editor.8 <editor @/man/vi.8:50>@/bin/vi",
             vi_links},
            // The last candidate takes the entry, its slaves and their links.
            {"optella-register", words(fx, "--remove editor @/bin/vi"), "", 0, "", ""},
            {"optella-register", words(fx, "--remove editor @/bin/vi"), "", 0, "", ""},
        });
}

// A package's upgrades: each --add says what the candidate's registration
// is now.  A slave may point at a new file, be renamed on its link or be
// left out; what another package registered stays.
TEST(optella_register, an_upgrade_replaces_the_registration)
{
    sel::Fixture fx("");
    fx.make_files({"@/bin/mytool", "@/bin/other", "@/man/mytool-ed.1", "@/man/mytool.5",
                   "@/man/mytool.8", "@/man/other.1"});
    unlink(fx.path("links/pager").c_str());
    const std::string v1 = "--add ed @/links/ed @/bin/mytool 50 --slave ed.1 @/links/ed.1 "
                           "@/man/mytool-ed.1 --slave ed.5 @/links/ed.5 @/man/mytool.5 --slave "
                           "ed.8 @/links/ed.8 @/man/mytool.8";
    const std::string other =
        "--add ed @/links/ed @/bin/other 40 --slave ed.1 @/links/ed.1 @/man/other.1";
    const std::string ed = "ed @/links/ed @/bin/mytool:60 @/bin/other:40";
    const std::string ed_1 =
        "ed.1 @/links/ed.1 <ed @/man/mytool-ed2.1:60>@/bin/mytool @/man/other.1:40>@/bin/other";
    const std::string links = "ed->@/bin/mytool ed.1->@/man/mytool-ed2.1 ed.5->@/man/mytool.5";
    run_steps(fx, {
                      {"optella-register", words(fx, v1), "", 0,
                       "ed @/links/ed @/bin/mytool:50; ed.1 @/links/ed.1 <ed "
                       "@/man/mytool-ed.1:50>@/bin/mytool; ed.5 @/links/ed.5 <ed "
                       "@/man/mytool.5:50>@/bin/mytool; ed.8 @/links/ed.8 <ed "
                       "@/man/mytool.8:50>@/bin/mytool",
                       "ed->@/bin/mytool ed.1->@/man/mytool-ed.1 ed.5->@/man/mytool.5 "
                       "ed.8->@/man/mytool.8"},
                      {"optella-register", words(fx, other), "", 0,
                       "ed @/links/ed @/bin/mytool:50 @/bin/other:40; ed.1 @/links/ed.1 <ed "
                       "@/man/mytool-ed.1:50>@/bin/mytool @/man/other.1:40>@/bin/other; ed.5 "
                       "@/links/ed.5 <ed @/man/mytool.5:50>@/bin/mytool; ed.8 @/links/ed.8 <ed "
                       "@/man/mytool.8:50>@/bin/mytool",
                       "ed->@/bin/mytool ed.1->@/man/mytool-ed.1 ed.5->@/man/mytool.5 "
                       "ed.8->@/man/mytool.8"},
                  });
    // The new version's files are unpacked, the old ones gone, before its
    // postinst runs: a new page for ed.1, none for ed.8.
    unlink(fx.path("man/mytool-ed.1").c_str());
    unlink(fx.path("man/mytool.8").c_str());
    fx.make_files({"@/man/mytool-ed2.1"});
    const std::string v2 = "--add ed @/links/ed @/bin/mytool 60 --slave ed.1 @/links/ed.1 "
                           "@/man/mytool-ed2.1 --slave ed.5 @/links/ed.5 @/man/mytool.5";
    const std::string v3 = "--add ed @/links/ed @/bin/mytool 60 --slave ed.1 @/links/ed.1 "
                           "@/man/mytool-ed2.1 --slave ed-conf.5 @/links/ed.5 @/man/mytool.5";
    const std::string v3_db =
        ed + "; ed-conf.5 @/links/ed.5 <ed @/man/mytool.5:60>@/bin/mytool; " + ed_1;
    run_steps(
        fx,
        {
            {"optella-register", words(fx, v2), "", 0,
             ed + "; " + ed_1 + "; ed.5 @/links/ed.5 <ed @/man/mytool.5:60>@/bin/mytool", links},
            {"optella-register", words(fx, v3), "", 0, v3_db, links},
            {"optella-register", words(fx, v3), "", 0, v3_db, links},
            // ed.1 is other's too: a new name for its link would be a
            // second entry on it.
            {"optella-register",
             words(fx, "--add ed @/links/ed @/bin/mytool 60 --slave ed-man.1 @/links/ed.1 "
                       "@/man/mytool-ed2.1 --slave ed-conf.5 @/links/ed.5 @/man/mytool.5"),
             "optella-register: ed-man.1: link @/links/ed.1 is the link of ed.1\n", 1, v3_db,
             links},
            {"optella-register", words(fx, "--remove ed @/bin/mytool"), "", 0,
             "ed @/links/ed @/bin/other:40; ed.1 @/links/ed.1 <ed @/man/other.1:40>@/bin/other",
             "ed->@/bin/other ed.1->@/man/other.1"},
            {"optella-register", words(fx, "--remove ed @/bin/other"), "", 0, "", ""},
        });
}

// What differs from the database is refused, naming both, and nothing
// changes; -f makes the change.
TEST(optella_register, refuses_what_differs_from_the_database_unless_forced)
{
    sel::Fixture fx("");
    fx.make_files(files);
    unlink(fx.path("links/pager").c_str());
    const std::string db = both + slaves_vi;
    const std::string vi_links = "editor->@/bin/vi editor.1->@/man/vi.1 editor.8->@/man/vi.8";
    run_steps(fx, {
                      {"optella-register", words(fx, add_vi + vi_slaves), "", 0,
                       editor_vi + "; editor.1 @/links/editor.1 <editor @/man/vi.1:50>@/bin/vi"
                                   "; editor.8 @/links/editor.8 <editor @/man/vi.8:50>@/bin/vi",
                       vi_links},
                      {"optella-register",
                       words(fx, "--add editor @/links/editor @/bin/nano 40 --slave editor.1 "
                                 "@/links/editor.1 @/man/nano.1"),
                       "", 0, db, vi_links},
                  });
    struct Case {
        std::string args, err;
    } refused[] = {
        {"--add editor @/links/ed @/bin/vi 50",
         "editor: link @/links/editor in the database, not @/links/ed, and its other candidates "
         "have it (use --force to change it)\n"},
        {"--add editor.1 @/links/editor.1 @/man/vi.1 50",
         "editor.1: a slave of editor in the database, not a master\n"},
        {"--add pager @/links/pager @/bin/nano 1 --slave editor.1 @/links/editor.1 @/man/nano.1",
         "editor.1: a slave of editor in the database, not a slave of pager (use --force to "
         "change it)\n"},
        {"--add pager @/links/pager @/bin/nano 1 --slave editor @/links/editor @/bin/nano",
         "editor: a master in the database, not a slave of pager\n"},
        {add_vi + " --slave editor.1 @/links/editor.1 @/man/nano.1",
         "editor.1: @/man/nano.1 goes with @/bin/nano in the database, not with @/bin/vi (use "
         "--force to change it)\n"},
        {add_vi + " --slave editor.1 @/links/man1 @/man/vi.1 --slave editor.8 @/links/editor.8 "
                  "@/man/vi.8",
         "editor.1: link @/links/editor.1 in the database, not @/links/man1, and other "
         "candidates of editor have it (use --force to change it)\n"},
        // One link, however spelt, is one entry's, even forced.
        {"-f --add other @/links/editor @/bin/nano 1",
         "other: link @/links/editor is the link of editor\n"},
        {"--add other @/alias/editor @/bin/nano 1",
         "other: link @/alias/editor is the link of editor (spelt @/links/editor)\n"},
        {add_vi + " --slave editor.1 @/links/editor.1 @/man/vi.1 --slave editor.8 "
                  "@/alias/editor.1 @/man/vi.8",
         "editor.8: link @/alias/editor.1 is the link of editor.1 (spelt @/links/editor.1)\n"},
    };
    ASSERT_EQ(symlink("links", fx.path("alias").c_str()), 0);
    for (const Case &c : refused) {
        std::string err;
        for (const std::string &line : tsup::split_lines(c.err))
            err += "optella-register: " + line + "\n";
        run_steps(fx, {{"optella-register", words(fx, c.args), err, 1, db, vi_links}});
    }

    // Forced, the entry moves to its new link and the old one goes; vi's
    // registration names no slaves now, so its pages and their links go.
    run_steps(fx, {{"optella-register", words(fx, "-f --add editor @/links/ed @/bin/vi 50"), "", 0,
                    "editor @/links/ed @/bin/nano:40 @/bin/vi:50" + slave_nano, "ed->@/bin/vi"}});
    // Forced, vi's page of the slave is nano's page.
    run_steps(fx, {{"optella-register",
                    words(fx, "-f --add editor @/links/ed @/bin/vi 50 --slave editor.1 "
                              "@/links/editor.1 @/man/nano.1"),
                    "", 0,
                    "editor @/links/ed @/bin/nano:40 @/bin/vi:50"
                    "; editor.1 @/links/editor.1 <editor @/man/nano.1:50>@/bin/vi",
                    "ed->@/bin/vi editor.1->@/man/nano.1"}});
    // Forced, a slave moves to another master and follows that one.
    run_steps(
        fx, {{"optella-register",
              words(fx, "-f --add pager @/links/pager @/bin/nano 1 --slave editor.1 "
                        "@/links/editor.1 @/man/vi.1"),
              "", 0,
              "editor @/links/ed @/bin/nano:40 @/bin/vi:50"
              "; editor.1 @/links/editor.1 <pager @/man/nano.1:50>@/bin/vi @/man/vi.1:1>@/bin/nano"
              "; pager @/links/pager @/bin/nano:1",
              "ed->@/bin/vi editor.1->@/man/vi.1 pager->@/bin/nano"}});
}

// The database takes the change even where a link is another tool's; that
// link stays as it was until -f takes it over.
TEST(optella_register, leaves_a_foreign_link_alone_unless_forced)
{
    sel::Fixture fx("");
    fx.make_files(files);
    unlink(fx.path("links/pager").c_str());
    ASSERT_EQ(symlink("/etc/alternatives/editor", fx.path("links/editor").c_str()), 0);
    tsup::write_file(fx.path("links/editor.1"), "a real file\n");
    const std::string add = add_vi + " --slave editor.1 @/links/editor.1 @/man/vi.1";
    const std::string db = editor_vi + "; editor.1 @/links/editor.1 <editor @/man/vi.1:50>@/bin/vi";
    const std::string refused =
        "optella-register: @/links/editor: points to /etc/alternatives/editor, not managed "
        "here; left alone (use --force to take it over)\n";
    const std::string not_link =
        "optella-register: @/links/editor.1: not a symbolic link, left alone\n";
    run_steps(fx, {
                      {"optella-register", words(fx, add), refused + not_link, 1, db,
                       "editor->/etc/alternatives/editor editor.1->(not a link)"},
                      {"optella-register", words(fx, "-f " + add), not_link, 1, db,
                       "editor->@/bin/vi editor.1->(not a link)"},
                  });
}

// A path of exactly `length` bytes, of components of 200.
std::string deep_path(size_t length)
{
    std::string path;
    while (path.size() + 201 < length)
        path += "/" + std::string(200, 'd');
    return path + "/" + std::string(length - path.size() - 1, 'n');
}

TEST(optella_register, command_lines)
{
    sel::Fixture fx("");
    struct Case {
        std::string args, err;
        int status;
    } cases[] = {
        {"--add e /l /p", "--add needs name link path priority", 1},
        {"--add e /l /p 1x", "priority \"1x\" is not a 32-bit integer", 1},
        {"--add e /l /p 2147483648", "priority \"2147483648\" is not a 32-bit integer", 1},
        {"--add e l /p 1", "\"l\" is not an absolute path", 1},
        {"--add e /l p 1", "\"p\" is not an absolute path", 1},
        // Paths that name a file only by way of what the directories are now.
        {"--add e /l/../m /p 1", "\"/l/../m\" has a \"..\" component", 1},
        {"--add e /l /p/./q 1", "\"/p/./q\" has a \".\" component", 1},
        {"--add e /l //p 1", "\"//p\" has an empty component (\"//\")", 1},
        {"--add e /l/ /p 1", "\"/l/\" ends in \"/\"", 1},
        {"--add e / /p 1", "\"/\" ends in \"/\"", 1},
        {"--add e /l /p 1 --slave s /m/.. /q", "\"/m/..\" has a \"..\" component", 1},
        // Control characters, which the database could not give back, shown
        // escaped: C0, DEL, C1 raw or in UTF-8.
        {"--add e\x1b[2J /l /p 1", "entry name \"e\\x1b[2J\" holds a control character", 1},
        {"--add e /l /p\t 1", "\"/p\\x09\" holds a control character", 1},
        {"--add e /l /p 1 --slave s\x7f /m /q", "entry name \"s\\x7f\" holds a control character",
         1},
        {"--add e /l\x9b /p 1", "\"/l\\x9b\" holds a control character", 1},
        {"--add e /l /p 1 --slave s /m /q\xc2\x85", "\"/q\\xc2\\x85\" holds a control character",
         1},
        // Links the file system could not take, with their temporary names.
        {"--add e /l/" + std::string(256, 'n') + " /p 1",
         "link \"/l/" + std::string(256, 'n') +
             "\" ends in a name longer than 229 bytes (room "
             "is kept for the temporary name beside it)",
         1},
        {"--add e /l/" + std::string(230, 'n') + " /p 1",
         "link \"/l/" + std::string(230, 'n') +
             "\" ends in a name longer than 229 bytes (room "
             "is kept for the temporary name beside it)",
         1},
        {"--add e /l /p 1 --slave s /" + std::string(256, 'd') + "/s /q",
         "link \"/" + std::string(256, 'd') + "/s\" has a component longer than 255 bytes", 1},
        {"--add e " + deep_path(4096) + " /p 1",
         "link \"" + deep_path(4096) + "\" is longer than 4095 bytes", 1},
        {"--add e /l /p 1 --slave s /l /q", "link /l given twice", 1},
        {"--add e /l /p 1 --slave e /m /q", "entry \"e\" given twice", 1},
        {"--add e /l /p 1 --slave s /m", "--slave needs name link path", 1},
        {"--remove e", "--remove needs name path", 1},
        {"--slave s /m /q", "--slave follows --add", 1},
        {"--remove e /p --add e /l /p 1", "one --add or --remove per run", 1},
        {"--remove e /p extra", "unexpected argument \"extra\"", 1},
        {"-V", "nothing to do: give --add or --remove", 1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = words(fx, c.args);
        sel::expect_run(fx.run("optella-register", args), args, sel::register_usage,
                        "optella-register: " + c.err + "\n", c.status);
    }
    EXPECT_EQ(fx.database(), "");
    tsup::Result r = fx.run("optella-register", {"--version"});
    sel::expect_run(r, {"--version"}, "optella-register v0.1.0 \n", "", 0);
    // A negative priority is a word of --add, not an option.
    std::vector<std::string> args = words(fx, "-V --add e @/links/e @/bin/e -7");
    fx.make_files({"@/bin/e"});
    sel::expect_run(fx.run("optella-register", args), args, fx.expand("@/links/e -> @/bin/e\n"), "",
                    0);
    EXPECT_EQ(fx.entries(), "e @/links/e @/bin/e:-7");

    // Printable UTF-8 and Latin-1 bytes are names like any other.
    const std::string name = "\xc3\xa9t\xc3\xa9\xe2\x80\x94\xa0";
    args = words(fx, "--add " + name + " @/links/" + name + " @/bin/e 3");
    sel::expect_run(fx.run("optella-register", args), args, "", "", 0);
    EXPECT_EQ(sel::link_target(fx.path("links/" + name)), fx.path("bin/e"));
    EXPECT_EQ(fx.run("optella-list", {"-a"}).out, "e\n" + name + "\n");

    // The longest link name taken is made, and made again.
    const std::string longest = std::string(229, 'n');
    for (const char *target : {"@/bin/e 3", "@/bin/vi 4"}) {
        fx.make_files({"@/bin/vi"});
        args = words(fx, "--add " + longest + " @/links/" + longest + " " + target);
        sel::expect_run(fx.run("optella-register", args), args, "", "", 0);
    }
    EXPECT_EQ(sel::link_target(fx.path("links/" + longest)), fx.path("bin/vi"));
}

// A change that would make the database larger than the reader takes is
// refused, and the database stays as it was.
TEST(optella_register, a_database_too_large_to_read_back_is_not_written)
{
    const size_t limit = 64u << 20;
    sel::Fixture fx("<database><!-- " + std::string(limit - 100, 'x') + " --></database>\n");
    fx.make_files({"@/bin/e"});
    ino_t database = inode_of(fx.db + "/database.xml");
    const std::string deep = "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::vector<std::string> args =
        words(fx, "--add e @/links/e @/bin/e 1 --slave s " + deep + "/s " + deep + "/t");
    sel::expect_run(fx.run("optella-register", args), args, "",
                    "runtime error: " + fx.db +
                        "/database.xml: the change would make a database that cannot be read, "
                        "so the database is left as it was: larger than 64 MiB\n",
                    1);
    EXPECT_EQ(inode_of(fx.db + "/database.xml"), database);
    EXPECT_EQ(fx.entries(), "");
    EXPECT_EQ(fx.links(), "pager->/bin/more");
}

// A small tmpfs mounted for the length of a test, in a mount namespace of
// the test's own; `mounted` is false when the system refuses (no
// privilege).
struct SmallDisk {
    std::string path;
    bool mounted = false;
    int error = 0;
    explicit SmallDisk(const std::string &dir) : path(dir)
    {
        mounted = (unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0);
        error = errno;
    }
    ~SmallDisk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // Fills the file system to its last byte.
    void fill() const
    {
        int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0)
            continue;
        while (write(fd, "x", 1) > 0)
            continue;
        close(fd);
    }
};

// A change that cannot be stored on a full disk leaves the links as the
// database still has them: what was changed before the store is put back,
// status 1, and optella-update finds nothing to do.
TEST(optella_register, a_full_disk_leaves_links_and_database_agreeing)
{
    const std::string two = "<database><entry name='editor' link='@/links/editor'>"
                            "<candidate path='@/bin/vi' priority='50'/>"
                            "<candidate path='@/bin/nano' priority='40'/></entry></database>";
    const std::string one = "<database><entry name='editor' link='@/links/editor'>"
                            "<candidate path='@/bin/vi' priority='50'/></entry></database>";
    const struct {
        std::string database, args;
    } cases[] = {
        {two, "--remove editor @/bin/vi"}, // the link would move to nano
        {one, "--remove editor @/bin/vi"}, // the link would go with the entry
        {two, "--add editor @/links/editor @/bin/nano 60"},
    };
    for (const auto &c : cases) {
        sel::Fixture fx("");
        fx.make_files(files);
        mkdir(fx.path("disk").c_str(), 0755);
        SmallDisk disk(fx.path("disk"));
        if (!disk.mounted)
            GTEST_SKIP() << "the full disk needs root and a mount namespace, to mount a small "
                            "tmpfs ("
                         << strerror(disk.error) << ")";
        mkdir(fx.path("disk/db").c_str(), 0755);
        tsup::write_file(fx.config, "<optella><directories><current>" + fx.path("disk/db") +
                                        "</current></directories></optella>\n");
        tsup::write_file(fx.path("disk/db/database.xml"), fx.expand(c.database));
        unlink(fx.path("links/pager").c_str());
        ASSERT_EQ(fx.run("optella-update", {}).status, 0);
        const std::string database = tsup::read_file(fx.path("disk/db/database.xml"));
        const std::string links = fx.links();
        disk.fill();

        std::vector<std::string> args = words(fx, c.args);
        tsup::Result r = fx.run("optella-register", args);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << c.args << r.err;
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(tsup::read_file(fx.path("disk/db/database.xml")), database) << c.args;
        EXPECT_EQ(fx.links(), links) << c.args;
        r = fx.run("optella-update", {"-n"});
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, "") << c.args;
        EXPECT_EQ(sel::entries_of(fx.path("disk/db")),
                  (std::set<std::string>{"database.xml", "database.lock", "database.lock.gate"}))
            << c.args;
    }
}

} // namespace
