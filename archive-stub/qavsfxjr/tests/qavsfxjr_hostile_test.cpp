// The stub among hostile neighbours: links, FIFOs and devices that others
// left in the target directory, names made to fool a terminal, outputs that
// cannot be made. Run as a real self-extracting file, and through qavpack -t
// and -x, which use the stub's own code and must hold up the same way.
#include "stub_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace qavtest;

namespace
{

// What stands at path, never followed: its kind, and a file's bytes and time.
std::string listing_line(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "(none)";
    std::string line = std::to_string(st.st_mode & S_IFMT);
    if (S_ISREG(st.st_mode))
        line += " " + tsup::read_file(path) + " " + std::to_string(st.st_mtime);
    return line;
}

// What a directory holds, one line per name as listing_line gives it.
std::string listing(const std::string &dir)
{
    std::map<std::string, std::string> lines;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "(none)";
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name, path = dir + "/" + name;
        if (name == "." || name == "..")
            continue;
        lines[name] = listing_line(path);
    }
    closedir(d);
    std::string all;
    for (const auto &[name, line] : lines)
        all += name + ": " + line + "\n";
    return all;
}

std::string skipped(const std::string &why, const std::string &name)
{
    return why + "Skipped " + name + "\r\n";
}

const std::string exists_ = "File already exists. ", cannot = "Can't open file. ";

// Links that stand in the target directory before the run: to a directory
// outside, dangling into it, to a file outside. Entries through them, on
// them and below them must leave everything outside as it was.
TEST(hostile, links_in_the_target_are_never_written_through)
{
    std::string a = archive({stored("d/f", "x"), stored("g", "x"), stored("h", "x"), directory("d"),
                             directory("d/sub")});
    std::string refused = skipped(cannot, "d/f");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool replaced; // g and h are now files of the archive's
    } cases[] = {
        {{},
         refused + skipped(exists_, "g") + skipped(exists_, "h") + skipped(exists_, "d") +
             skipped(cannot, "d/sub") + extracted(0),
         false},
        {{"-n"},
         refused + skipped(exists_, "g") + skipped(exists_, "h") + skipped(exists_, "d") +
             skipped(cannot, "d/sub") + extracted(0),
         false},
        {{"-o"},
         refused + extracting("g", ".") + extracting("h", ".") + skipped(cannot, "d") +
             skipped(cannot, "d/sub") + extracted(2),
         true},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.args));
            Sfx run;
            run.runner = runner;
            if (!run.can_run(c.args))
                continue;
            std::string outside = run.dir / "outside";
            mkdir(outside.c_str(), 0755);
            tsup::write_file(outside + "/file", "precious");
            struct utimbuf old_time = {1111, 1111};
            utime((outside + "/file").c_str(), &old_time);
            ASSERT_EQ(symlink("../outside", run.at("d").c_str()), 0);
            ASSERT_EQ(symlink("../outside/new", run.at("g").c_str()), 0);
            ASSERT_EQ(symlink("../outside/file", run.at("h").c_str()), 0);
            std::string before = listing(outside);
            auto r = run(a, c.args);
            EXPECT_EQ(r.out, run.head() + c.out + fatal("Found error(s)!"));
            EXPECT_EQ(r.status, run.status(2));
            EXPECT_EQ(listing(outside), before);
            struct stat st;
            for (const char *name : {"g", "h"}) {
                ASSERT_EQ(lstat(run.at(name).c_str(), &st), 0);
                EXPECT_EQ(S_ISREG(st.st_mode), c.replaced) << name;
                if (c.replaced) {
                    EXPECT_EQ(tsup::read_file(run.at(name)), "x");
                }
            }
        }
}

// The target directory is the user's choice: given as a link, it is
// followed, and missing directories on the way are made.
TEST(hostile, target_directory_named_through_a_link_is_followed)
{
    for (Runner runner : runners) {
        Sfx run;
        run.runner = runner;
        std::string real = run.dir / "real";
        mkdir(real.c_str(), 0755);
        ASSERT_EQ(symlink(real.c_str(), run.at("tl").c_str()), 0);
        auto r = run(archive({directory("d"), stored("d/f", "x")}), {"tl/new/"});
        EXPECT_EQ(r.out, run.head() + extracting("tl/new/d") + extracting("tl/new/d/f", ".") +
                             extracted(2));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tsup::read_file(real + "/new/d/f"), "x");
    }
}

// A link put in place of a directory while the run is under way is not
// followed either: the stub is held mid-file on a full output pipe, the
// directory it is writing into is moved away and a link to outside put in
// its place; the next entry below it is refused, and the file being written
// is finished where it was begun.
TEST(hostile, link_put_in_during_the_run_is_not_followed)
{
    const int window = 26624, windows = 16;
    Sfx run;
    std::string outside = run.dir / "outside";
    mkdir(outside.c_str(), 0755);
    make_sfx(run.sfx,
             archive({stored("d/big", std::string(windows * window, 'b')), stored("d/next", "n")}));
    HeldSfx held(run, (run.head() + started("d/big") + "...").size());
    EXPECT_TRUE(tsup::eventually([&] { return largest_file(run.at("d")) >= 3 * window; }));
    ASSERT_EQ(rename(run.at("d").c_str(), run.at("moved").c_str()), 0);
    ASSERT_EQ(symlink("../outside", run.at("d").c_str()), 0);
    std::string got = held.drain();
    EXPECT_EQ(held.stub.wait(), 2);
    EXPECT_TRUE(ends_with(got, " OK\r\n" + skipped(cannot, "d/next") + extracted(1) +
                                   fatal("Found error(s)!")))
        << got;
    EXPECT_EQ(listing(outside), "");
    EXPECT_EQ(tsup::read_file(run.at("moved/big")), std::string(windows * window, 'b'));
}

// The target directory is looked up once, when the run starts: root
// unpacking into a directory that the user nobody owns, who swaps it for a
// link to a directory only root may enter while the run is under way. The
// run is held mid-file on a full output pipe while the swap is made; every
// entry still lands in the directory the run began with.
TEST(hostile, target_swapped_for_a_link_during_the_run_is_not_followed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to unpack into a directory another user owns";
    const int window = 26624, windows = 16;
    std::string big(windows * window, 'b');
    std::string a =
        archive({stored("big", big), stored("next", "n"), directory("d"), stored("d/f", "f")});
    for (Runner runner : runners) {
        Sfx run;
        run.runner = runner;
        chmod(run.dir.path().c_str(), 0755);
        std::string home = run.at("home"), secret = run.at("secret");
        mkdir(home.c_str(), 0755);
        mkdir((home + "/tgt").c_str(), 0755);
        mkdir(secret.c_str(), 0700);
        for (const std::string &owned : {home, home + "/tgt"})
            ASSERT_EQ(chown(owned.c_str(), tsup::nobody_id, tsup::nobody_id), 0);
        make_sfx(run.sfx, a);
        HeldSfx held(run, (run.head() + started("home/tgt/big") + "...").size(), {"home/tgt/"});
        EXPECT_TRUE(tsup::eventually([&] { return largest_file(home + "/tgt") >= 3 * window; }));
        tsup::Background swap([&](const std::function<void()> &) {
            tsup::become_nobody();
            if (rename((home + "/tgt").c_str(), (home + "/moved").c_str()) != 0 ||
                symlink("../secret", (home + "/tgt").c_str()) != 0)
                throw std::runtime_error("swap");
        });
        ASSERT_EQ(swap.wait(), 0);
        std::string got = held.drain();
        EXPECT_EQ(held.stub.wait(), 0) << got;
        EXPECT_TRUE(ends_with(got, extracted(4))) << got;
        EXPECT_EQ(listing(secret), "");
        EXPECT_EQ(tsup::read_file(home + "/moved/big"), big);
        EXPECT_EQ(tsup::read_file(home + "/moved/d/f"), "f");
    }
}

// A target directory the archive names in its comment is the archive's, not
// the user's: a link there is not followed.
TEST(hostile, target_directory_from_the_comment_is_not_followed_through_a_link)
{
    Sfx run;
    std::string outside = run.dir / "outside";
    mkdir(outside.c_str(), 0755);
    ASSERT_EQ(symlink("../outside", run.at("sub").c_str()), 0);
    auto r = run(archive({stored("f", "x")}, "))sub/}"));
    EXPECT_EQ(r.out,
              run.head() + skipped(cannot, "sub/f") + extracted(0) + fatal("Found error(s)!"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(listing(outside), "");
}

// Something that is not a file at an entry's path is never opened: reading
// a FIFO would wait for ever, a device could do anything. It exists; with -o
// the name is replaced by the file.
TEST(hostile, fifo_socket_and_device_are_never_opened)
{
    struct Kind {
        const char *what;
        void (*make)(const std::string &path);
    } kinds[] = {{"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
                 {"socket",
                  [](const std::string &p) {
                      int s = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un addr = {};
                      addr.sun_family = AF_UNIX;
                      ASSERT_LT(p.size(), sizeof addr.sun_path);
                      strcpy(addr.sun_path, p.c_str());
                      ASSERT_EQ(bind(s, (sockaddr *)&addr, sizeof addr), 0);
                      close(s);
                  }},
                 {"device", [](const std::string &p) {
                      // A terminal's device: opening it could block or take it over.
                      if (mknod(p.c_str(), S_IFCHR | 0666, makedev(5, 0)) != 0)
                          GTEST_SKIP() << "no device nodes without privilege";
                  }}};
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, skipped(exists_, "n") + extracted(0), 2},
        {{"-n"}, skipped(exists_, "n") + extracted(0), 0},
        {{"-o"}, extracting("n", ".") + extracted(1), 0},
    };
    for (Runner runner : runners)
        for (const Kind &k : kinds)
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(k.what) + " " + testing::PrintToString(c.args));
                Sfx run;
                run.runner = runner;
                if (!run.can_run(c.args))
                    continue;
                k.make(run.at("n"));
                if (testing::Test::IsSkipped())
                    return;
                auto r = run(archive({stored("n", "x")}), c.args);
                EXPECT_FALSE(r.timed_out);
                EXPECT_EQ(r.out, run.head() + c.out);
                EXPECT_EQ(r.status, run.status(c.status));
            }
}

// Names and the comment are the archive maker's: no byte of them that a
// terminal acts on reaches the output; printable text, UTF-8 included,
// is shown as it is.
TEST(hostile, names_and_comment_are_shown_escaped)
{
    struct Name {
        std::string raw, shown;
    } names[] = {
        {"t\x1b]0;owned\x07\x1b[2J", "t\\x1b]0;owned\\x07\\x1b[2J"},
        {"lf\nExtracting forged OK", "lf\\x0aExtracting forged OK"},
        {"bs\bx cr\rx tab\tx", "bs\\x08x cr\\x0dx tab\\x09x"},
        // UTF-8 text as it is; a raw C1 byte, and one encoded in UTF-8, escaped.
        {"caf\xc3\xa9 \xe2\x80\x9c\xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x80\x9c\xf0\x9f\x93\xa6"},
        {"raw\x9b"
         "2J",
         "raw\\x9b"
         "2J"},
        {"utf\xc2\x9b"
         "2J \xc2\x85",
         "utf\\xc2\\x9b"
         "2J \\xc2\\x85"},
        // Bytes of no valid sequence: a C1 byte among them escaped, others as
        // they are (a Latin-1 letter, an overlong form, a surrogate).
        {"lat\xe9 \xc0\x9b \xed\xa0\x80", "lat\xe9 \xc0\\x9b \xed\xa0\\x80"},
        {"back\\x41", "back\\x41"},
        // Invisible format characters: "a" and "a" with a zero-width space
        // look the same, a right-to-left override turns the rest around.
        {"a\xe2\x80\x8b", "a\\xe2\\x80\\x8b"},
        {"x\xe2\x80\xae"
         "exe.txt",
         "x\\xe2\\x80\\xae"
         "exe.txt"},
    };
    std::vector<std::string> entries;
    std::string lines;
    for (const Name &n : names) {
        entries.push_back(stored(n.raw, ""));
        lines += extracting(n.shown);
    }
    std::string comment = "\x1b[31mred\tline\nnext\r\n";
    std::string shown_comment = "\\x1b[31mred\tline\r\nnext\\x0d\r\n";
    for (Runner runner : runners)
        for (std::vector<std::string> args : {std::vector<std::string>{"-*"}, {"-t"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            Sfx run;
            run.runner = runner;
            auto r = run(archive(entries, comment), args);
            EXPECT_EQ(r.out, run.head() + shown_comment + lines + extracted(int(entries.size())));
            EXPECT_EQ(r.status, 0);
        }
    // qavpack -l shows the names by the same rule.
    Sfx run;
    make_sfx(run.sfx, archive(entries, comment));
    auto r = tsup::run({tsup::bin("qavpack"), "-l", run.sfx});
    for (const Name &n : names)
        EXPECT_NE(r.out.find("  " + n.shown + "\n"), std::string::npos) << n.shown;
}

// A directory entry that cannot be made is an error like a file that cannot
// be made: a file stands in its way, or its parent is read-only.
TEST(hostile, directory_that_cannot_be_made_is_an_error)
{
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> args;
    } cases[] = {
        {"a file stands there", "blocked", {"-o"}},
        {"a file stands in its path", "blocked/sub", {}},
        {"read-only parent", "ro/sub", {}},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sfx run;
            run.runner = runner;
            if (!run.can_run(c.args))
                continue;
            tsup::write_file(run.at("blocked"), "");
            mkdir(run.at("ro").c_str(), 0555);
            // Permissions do not hold back the superuser: run as nobody then.
            chmod(run.dir.path().c_str(), 0755);
            chmod(run.work.c_str(), 0777);
            run.as_nobody = true;
            auto r = run(archive({directory(c.name), stored("after", "x")}), c.args);
            EXPECT_EQ(r.out, run.head() + skipped(cannot, c.name) + extracting("after", ".") +
                                 extracted(1) + fatal("Found error(s)!"));
            EXPECT_EQ(r.status, run.status(2));
        }
}

// The names one reader of the archive saw, in order: the stub's
// "Extracting" lines, or the entries of qavpack -l's table.
std::vector<std::string> names_seen(const std::string &out, bool table)
{
    std::vector<std::string> names;
    for (const std::string &line : tsup::split_lines(out)) {
        if (table && (line.rfind("file ", 0) == 0 || line.rfind("dir ", 0) == 0))
            names.push_back(line.substr(line.rfind(' ') + 1));
        if (!table && line.rfind("Extracting ", 0) == 0)
            names.push_back(line.substr(11, line.find(' ', 11) - 11));
    }
    return names;
}

// Every reader of an archive frames its entries alike, so that what -l
// lists and -t tests is what a run writes. Each case hides the header of
// an entry evil.sh where one reader could take it for the next entry and
// another pass it over.
TEST(hostile, every_reader_sees_the_same_entries)
{
    const std::string hidden = stored("evil.sh", "echo owned\n");
    Header dir;
    dir.name = "d";
    dir.file_type = 3;
    Header readme;
    readme.name = "README";
    readme.method = 1;
    // A compressed stream that ends well before its packed size: the
    // decoder reads its first 8192 bytes, the header lies right after them.
    std::string stream = compress(literals("read me\n"));
    stream += std::string(8192 - stream.size(), '\0') + hidden;
    struct Case {
        const char *what;
        std::string archive;
        std::vector<std::string> names; // what every reader sees
        bool damaged;                   // "Bad archive header"
    } cases[] = {
        {"a directory entry that carries data",
         archive({entry(dir, hidden, ""), stored("README", "r")}),
         {},
         true},
        {"a compressed stream that ends before its data",
         archive({entry(readme, stream, "read me\n"), stored("NOTES", "n")}),
         {"README", "NOTES"},
         false},
    };
    struct Reader {
        const char *what;
        std::vector<std::string> args; // before the file; "" stands for the stub itself
        bool writes, table;
    } readers[] = {
        {"run", {""}, true, false},          {"run -t", {"", "-t"}, false, false},
        {"qavpack -l", {"-l"}, false, true}, {"qavpack -t", {"-t"}, false, false},
        {"qavpack -x", {"-x"}, true, false},
    };
    for (const Case &c : cases)
        for (const Reader &reader : readers) {
            SCOPED_TRACE(std::string(c.what) + ", " + reader.what);
            Sfx run;
            make_sfx(run.sfx, c.archive);
            tsup::Command cmd;
            bool stub = reader.args[0].empty();
            cmd.argv = {stub ? run.sfx : tsup::bin("qavpack")};
            cmd.argv.insert(cmd.argv.end(), reader.args.begin() + stub, reader.args.end());
            if (!stub)
                cmd.argv.push_back(run.sfx);
            cmd.cwd = run.work;
            auto r = tsup::run(cmd);
            EXPECT_EQ(names_seen(r.out, reader.table), c.names) << r.out;
            EXPECT_EQ(ends_with(r.out, fatal("Bad archive header")), c.damaged) << r.out;
            EXPECT_EQ(r.status, !c.damaged ? 0 : stub ? 2 : 1);
            std::string written; // only the files seen, whatever their order
            for (const std::string &name : std::set<std::string>(c.names.begin(), c.names.end()))
                if (reader.writes)
                    written += name + ": " + listing_line(run.at(name)) + "\n";
            EXPECT_EQ(listing(run.work), written);
            EXPECT_FALSE(tsup::exists(run.at("evil.sh")));
        }
}

} // namespace
