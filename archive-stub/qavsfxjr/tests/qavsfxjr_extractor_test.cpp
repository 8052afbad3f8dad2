// The stub's command line, messages, files and exit statuses, run as a real
// self-extracting file.
#include "procstate.h"
#include "stub_run.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace qavtest;

namespace
{

const int WINDOW = 26624;

uint32_t mtime(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return uint32_t(st.st_mtime);
}

std::string timed(const std::string &name, const std::string &content, uint32_t when, int type = 0)
{
    Header h;
    h.name = name;
    h.timestamp = when;
    h.file_type = type;
    return entry(h, content, content);
}

TEST(extractor, writes_files_and_directories_with_their_times)
{
    struct Item {
        std::string name;
        std::string content;
        int type;
        std::string marks;
    } items[] = {
        {"d", "", 3, ""},
        {"a/b/c", "", 3, ""},
        {"a/b/c/empty", "", 0, ""},
        {"d/one", "1", 0, "."},
        {"exactly12chr", std::string(WINDOW, 'w'), 0, "."},
        {"window+1", std::string(WINDOW + 1, 'v'), 0, ".."},
        {"new/parent/f", "made on the way", 0, "."},
        {"./dotted", "a leading ./ is fine", 0, "."},
        {"late", "a time past 2038", 0, "."},
    };
    // Times count up from 2008; the last one lies in 2065.
    auto time_of = [&items](const Item &i) {
        return &i == &items[std::size(items) - 1] ? 3000000000u
                                                  : uint32_t(1200000000 + (&i - items));
    };
    std::vector<std::string> entries;
    std::string lines;
    for (const Item &i : items) {
        entries.push_back(timed(i.name, i.content, time_of(i), i.type));
        lines += extracting(i.name, i.marks);
    }
    Sfx run;
    auto r = run(archive(entries, "Comment line\n"));
    EXPECT_EQ(r.out, run.head() + "Comment line\r\n" + lines + extracted(9));
    EXPECT_EQ(r.status, 0);
    for (const Item &i : items) {
        SCOPED_TRACE(i.name);
        uint32_t expected = time_of(i);
        if (i.type == 3) {
            struct stat st;
            ASSERT_EQ(stat(run.at(i.name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue; // later entries inside it change its time again
        }
        EXPECT_TRUE(tsup::same_bytes(tsup::read_file(run.at(i.name)), i.content));
        EXPECT_EQ(mtime(run.at(i.name)), expected);
    }
}

// Directories are made as mkdir(1) makes them under the caller's umask,
// the target directory and missing parents as well as directory entries,
// but always with rwx for their owner: the entries inside must be made at
// once. The same by the stub and by qavpack -x.
TEST(extractor, directories_are_made_under_the_umask_and_can_be_filled)
{
    struct Case {
        mode_t umask, directory, file;
    } cases[] = {
        {022, 0755, 0600},
        {077, 0700, 0600},
        {0277, 0700, 0400},
        {0, 0777, 0600},
    };
    std::string a = archive({directory("d"), stored("d/f", "f"), stored("p/q/g", "g")});
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.umask));
            Sfx run;
            run.runner = runner;
            mode_t mask = c.umask;
            run.before_exec = [mask] { umask(mask); };
            auto r = run(a, {"new/t/"});
            EXPECT_EQ(r.out, run.head() + extracting("new/t/d") + extracting("new/t/d/f", ".") +
                                 extracting("new/t/p/q/g", ".") + extracted(3));
            EXPECT_EQ(r.status, 0);
            for (const char *dir : {"new", "new/t", "new/t/d", "new/t/p", "new/t/p/q"}) {
                struct stat st;
                ASSERT_EQ(stat(run.at(dir).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, c.directory) << dir;
            }
            struct stat st;
            ASSERT_EQ(stat(run.at("new/t/d/f").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.file);
        }
}

// A missing target directory is made for the first entry written into it,
// not before: a run that writes nothing leaves no directory behind.
TEST(extractor, target_directory_is_made_only_for_an_entry)
{
    struct Case {
        const char *what;
        std::string archive;
        std::string out; // after head()
        int status;
    } cases[] = {
        {"no entries", archive({}), extracted(0), 0},
        {"only a refused entry", archive({stored("../up", "x")}),
         "Unsafe path. Skipped ../up\r\n" + extracted(0) + fatal("Found error(s)!"), 2},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sfx run;
            run.runner = runner;
            auto r = run(c.archive, {"newtgt/sub/"});
            EXPECT_EQ(r.out, run.head() + c.out);
            EXPECT_EQ(r.status, run.status(c.status));
            EXPECT_FALSE(tsup::exists(run.at("newtgt")));
        }
}

TEST(extractor, arguments_and_their_verdicts)
{
    std::string a = archive({stored("f", "x")}, "hi\n");
    const std::string ok = "hi\r\n" + extracting("f", ".") + extracted(1);
    struct Case {
        std::vector<std::string> args;
        std::string out; // after the banner
        int status;
        std::string written; // the file that must exist afterwards, if any
    } cases[] = {
        {{}, ok, 0, "f"},
        {{"-*"}, ok, 0, "f"},
        {{"-x", "-t"}, ok, 0, ""},
        {{"-Tyz"}, ok, 0, ""},
        {{"-t", "-x"}, fatal("Bad parameter"), 2, ""},
        {{"-"}, fatal("Bad parameter"), 2, ""},
        {{"out"}, fatal("Bad parameter"), 2, ""},
        {{""}, fatal("Bad parameter"), 2, ""},
        {{"out/", "other/"}, fatal("Bad parameter"), 2, ""},
        {{"out/"}, "hi\r\n" + extracting("out/f", ".") + extracted(1), 0, "out/f"},
        {{"out\\"}, "hi\r\n" + extracting("out\\f", ".") + extracted(1), 0, "out\\f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Sfx run;
        auto r = run(a, c.args);
        std::string after_banner = c.status == 0 ? run.head().substr(banner.size()) : "";
        EXPECT_EQ(r.out, banner + after_banner + c.out);
        EXPECT_EQ(r.status, c.status);
        if (!c.written.empty())
            EXPECT_EQ(tsup::read_file(run.at(c.written)), "x");
        else
            EXPECT_FALSE(tsup::exists(run.at("f")));
    }
}

TEST(extractor, options_in_the_comment_apply_without_arguments)
{
    struct Case {
        const char *what;
        std::string comment;
        std::vector<std::string> args;
        std::string out; // after head()
        int status;
        std::string f; // content of f afterwards
    } cases[] = {
        {"-o and -n closed by }",
         "))-o -n}\nshown\n",
         {},
         "shown\r\n" + extracting("f", ".") + extracted(1),
         0,
         "x"},
        {"ignored with an argument",
         "))-o -n}\nshown\n",
         {"-*"},
         "))-o -n}\r\nshown\r\n" + std::string("File already exists. Skipped f\r\n") + extracted(0),
         2,
         "old"},
        {"options only", "))-t", {}, extracting("f", ".") + extracted(1), 0, "old"},
        {"ended by a line feed",
         "))-n  \nrest",
         {},
         "rest" + std::string("File already exists. Skipped f\r\n") + extracted(0),
         0,
         "old"},
        {"bad option", "))-o -x}", {}, fatal("Bad parameter"), 2, "old"},
        {"target directory", "))sub/}", {}, extracting("sub/f", ".") + extracted(1), 0, "old"},
        {"target directory above", ")) ../}", {}, fatal("Bad parameter"), 2, "old"},
        {"absolute target directory", "))/tmp/}", {}, fatal("Bad parameter"), 2, "old"},
        {"no options",
         ")-o\n",
         {},
         ")-o\r\nFile already exists. Skipped f\r\n" + extracted(0),
         2,
         "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sfx run;
        tsup::write_file(run.at("f"), "old");
        auto r = run(archive({stored("f", "x")}, c.comment), c.args);
        EXPECT_EQ(r.out, run.head() + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(tsup::read_file(run.at("f")), c.f);
    }
}

TEST(extractor, existing_files_are_skipped_replaced_or_forgiven)
{
    std::string a = archive({directory("d"), stored("d/f", "new")});
    const std::string skipped = "File already exists. Skipped d\r\n"
                                "File already exists. Skipped d/f\r\n" +
                                extracted(0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string f;
    } cases[] = {
        {{}, skipped, 2, "old"},
        {{"-n"}, skipped, 0, "old"},
        {{"-o"}, extracting("d") + extracting("d/f", ".") + extracted(2), 0, "new"},
        {{"-t"}, extracting("d") + extracting("d/f", ".") + extracted(2), 0, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Sfx run;
        mkdir(run.at("d").c_str(), 0755);
        tsup::write_file(run.at("d/f"), "old");
        struct utimbuf old_time = {1111, 1111};
        utime(run.at("d/f").c_str(), &old_time);
        auto r = run(a, c.args);
        EXPECT_EQ(r.out, run.head() + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(tsup::read_file(run.at("d/f")), c.f);
        if (c.f == "old") { // left alone, time included
            EXPECT_EQ(mtime(run.at("d/f")), 1111u);
        }
    }
}

// -o writes over an existing regular file where it stands: its mode, its
// owner and its other names are the admin's and stay; only the bytes are the
// archive's, seen through every name.
TEST(extractor, overwrite_truncates_a_regular_file_in_place)
{
    Sfx run;
    std::string f = run.at("f"), other = run.dir / "other-name";
    tsup::write_file(f, std::string(3 * WINDOW, 'o'), 0751);
    chmod(f.c_str(), 0751); // whatever the umask
    ASSERT_EQ(link(f.c_str(), other.c_str()), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(f.c_str(), tsup::nobody_id, tsup::nobody_id), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    auto r = run(archive({stored("f", "new")}), {"-o"});
    EXPECT_EQ(r.out, run.head() + extracting("f", ".") + extracted(1));
    EXPECT_EQ(r.status, 0);
    struct stat after;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(tsup::read_file(f), "new");
    EXPECT_EQ(tsup::read_file(other), "new");
}

// A regular file that the user may not write is not replaced by -o either:
// it cannot be opened, as a file truncated in place must be.
TEST(extractor, overwrite_keeps_a_file_that_may_not_be_written)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as another user in a directory of its own";
    Sfx run;
    chmod(run.dir.path().c_str(), 0755);
    ASSERT_EQ(chown(run.work.c_str(), tsup::nobody_id, tsup::nobody_id), 0);
    std::string f = run.at("f");
    tsup::write_file(f, "old", 0444);
    ASSERT_EQ(chown(f.c_str(), tsup::nobody_id, tsup::nobody_id), 0);
    run.as_nobody = true;
    auto r = run(archive({stored("f", "new")}), {"-o"});
    EXPECT_EQ(r.out, run.head() + "Can't open file. Skipped f\r\n" + extracted(0) +
                         fatal("Found error(s)!"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tsup::read_file(f), "old");
}

TEST(extractor, test_mode_creates_and_changes_nothing)
{
    Sfx run;
    auto r = run(archive({directory("d"), stored("d/f", "abc"), stored("g", "")}), {"-t"});
    EXPECT_EQ(r.out, run.head() + extracting("d") + extracting("d/f", ".") + extracting("g") +
                         extracted(3));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(tsup::exists(run.at("d")));
    EXPECT_FALSE(tsup::exists(run.at("g")));
}

// Names that would land outside the target are refused when writing; a
// test writes nothing and checks them like any other entry.
TEST(extractor, names_that_leave_the_target_are_refused)
{
    for (std::string name : {"/abs", "../up", "a/../../up", "a/..", "..", "x/../y"}) {
        SCOPED_TRACE(name);
        for (std::vector<std::string> args : {std::vector<std::string>{}, {"-o"}, {"-t"}})
            for (Runner runner : runners) {
                Sfx run;
                run.runner = runner;
                if (!run.can_run(args))
                    continue;
                mkdir(run.at("a").c_str(), 0755);
                auto r = run(archive({stored(name, "evil"), stored("ok", "fine")}), args);
                // Test mode writes nothing: it checks every entry.
                if (args == std::vector<std::string>{"-t"}) {
                    EXPECT_EQ(r.out, run.head() + extracting(name, ".") + extracting("ok", ".") +
                                         extracted(2));
                    EXPECT_EQ(r.status, 0);
                } else {
                    EXPECT_EQ(r.out, run.head() + "Unsafe path. Skipped " + name + "\r\n" +
                                         extracting("ok", ".") + extracted(1) +
                                         fatal("Found error(s)!"));
                    EXPECT_EQ(r.status, run.status(2));
                }
                EXPECT_FALSE(tsup::exists(run.dir / "up"));
                EXPECT_FALSE(tsup::exists(run.at("y")));
            }
    }
}

TEST(extractor, output_that_cannot_be_made_is_an_error)
{
    // 506 characters in two components, each within the file system's limit.
    std::string long_dir = std::string(250, 'a') + "/" + std::string(254, 'b') + "/";
    Sfx run;
    std::string first = run.at(long_dir.substr(0, 250));
    mkdir(first.c_str(), 0755);
    mkdir(run.at(long_dir).c_str(), 0755);
    tsup::write_file(run.at(long_dir + "e"), "");
    auto r =
        run(archive({stored("e/x", "1"), stored("0123456", "2"), stored("f", "3")}), {long_dir});
    // "e/x" cannot be made under the file "e"; the joined path of "0123456"
    // would pass 511 characters and is never cut short.
    std::string expected = "Can't open file. Skipped " + long_dir + "e/x\r\n" +
                           "Can't open file. Skipped " + long_dir + "0123456\r\n" +
                           extracting(long_dir + "f", ".") + extracted(1) +
                           fatal("Found error(s)!");
    EXPECT_EQ(r.out, run.head() + expected);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tsup::read_file(run.at(long_dir + "f")), "3");
}

TEST(extractor, names_cut_short_are_tested_but_never_written)
{
    // 600 characters in short components: cut to 511, it would still name a
    // file that could be made, but not the one the archive holds.
    std::string name;
    while (name.size() < 600)
        name += "abcdefghi/";
    std::string cut = name.substr(0, 511);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-t"}, extracting(cut, ".") + extracted(1), 0},
        {{},
         "Can't open file. Skipped " + cut + "\r\n" + extracted(0) + fatal("Found error(s)!"),
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Sfx run;
        auto r = run(archive({stored(name, "x")}), c.args);
        EXPECT_EQ(r.out, run.head() + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(tsup::exists(run.at("abcdefghi")));
    }
}

TEST(extractor, fatal_stops_remove_the_partial_file)
{
    Header cut;
    cut.name = "f";
    cut.packed_size = 3 * WINDOW;
    std::string cut_short = main_header() + entry(cut, std::string(WINDOW + 5, 'c'), "");
    Header compressed;
    compressed.name = "f";
    compressed.method = 1;
    enum Before { NOTHING, OLD_FILE, FILE_SIZE_LIMIT };
    struct Case {
        const char *what;
        std::string archive;
        Before before;
        std::vector<std::string> args;
        std::string tail;
    } cases[] = {
        {"data cut short",
         cut_short,
         NOTHING,
         {},
         started("f") + "." + fatal("Can't read file!  Damaged file?")},
        {"replaced file cut short",
         cut_short,
         OLD_FILE,
         {"-o"},
         started("f") + "." + fatal("Can't read file!  Damaged file?")},
        {"file size limit",
         archive({stored("f", std::string(3 * WINDOW, 'd'))}),
         FILE_SIZE_LIMIT,
         {},
         started("f") + "." + fatal("Can't write file!  Disk full?")},
        // Expanded data shows its mark before its window is written: the
        // second window's mark comes, then the stop.
        {"file size limit, compressed",
         archive({entry(compressed, compress(literals(std::string(3 * WINDOW, 'e'))),
                        std::string(3 * WINDOW, 'e'))}),
         FILE_SIZE_LIMIT,
         {},
         started("f") + ".." + fatal("Can't write file!  Disk full?")},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sfx run;
            run.runner = runner;
            if (!run.can_run(c.args))
                continue;
            if (c.before == OLD_FILE)
                tsup::write_file(run.at("f"), "old");
            if (c.before == FILE_SIZE_LIMIT) {
                // Files may hold one window: the write of the second fails
                // with EFBIG, which by default kills the writer with SIGXFSZ.
                run.before_exec = [] {
                    signal(SIGXFSZ, SIG_DFL);
                    struct rlimit limit = {WINDOW, WINDOW};
                    setrlimit(RLIMIT_FSIZE, &limit);
                };
            }
            auto r = run(c.archive, c.args);
            EXPECT_EQ(r.out, run.head() + c.tail);
            EXPECT_EQ(r.status, run.status(2));
            struct stat st;
            EXPECT_NE(lstat(run.at("f").c_str(), &st), 0);
        }
}

// Standard output is where the stub reports; when it cannot be written (a
// full disk, a reader that went away, even one whose SIGPIPE the caller
// ignores or not) the run stops, said on standard error, and nothing is left
// half done.
TEST(extractor, output_that_cannot_be_shown_stops_the_run)
{
    struct Case {
        const char *what;
        std::function<void()> stdout_to;
        std::string err;
    } cases[] = {
        {"full disk", tsup::stdout_to_full,
         "qavsfxjr: can't write standard output: No space left on device\n"},
        {"reader gone",
         [] {
             int p[2];
             if (pipe(p) == 0) {
                 close(p[0]);
                 dup2(p[1], 1);
             }
         },
         "qavsfxjr: can't write standard output: Broken pipe\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sfx run;
        run.before_exec = c.stdout_to;
        tsup::Result r = run(archive({stored("f", "data")}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(tsup::exists(run.at("f")));
    }
}

TEST(extractor, found_through_path_by_a_bare_name)
{
    Sfx run;
    std::string bin = run.dir / "bin";
    mkdir(bin.c_str(), 0755);
    make_sfx(bin + "/myarc", archive({stored("f", "x")}));
    // Planted where an empty PATH element looks first, but not executable:
    // the shell ran bin/myarc, and that is the file to read.
    tsup::write_file(run.work + "/myarc", stub_bytes() + archive({stored("evil", "x")}), 0644);
    struct Case {
        std::string path;
        std::string cwd;
        std::string own;
    } cases[] = {
        {bin, run.work, bin + "/myarc"},
        {bin + "/", run.work, bin + "/myarc"},
        {"/nonexistent:" + bin, run.work, bin + "/myarc"},
        {"/nonexistent::", bin, "./myarc"},
        {":" + bin, run.work, bin + "/myarc"},
        {"/nonexistent::" + bin, run.work, bin + "/myarc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        tsup::Command cmd;
        cmd.argv = {"myarc", "-t"};
        cmd.exec_path = bin + "/myarc";
        cmd.set_env = {"PATH=" + c.path};
        cmd.cwd = c.cwd;
        auto r = tsup::run(cmd);
        EXPECT_EQ(r.out, banner + "Processing archive: " + c.own + "\r\n" + extracting("f", ".") +
                             extracted(1));
        EXPECT_EQ(r.status, 0);
    }
}

TEST(extractor, own_file_that_cannot_be_opened_exits_1)
{
    Sfx run;
    make_sfx(run.sfx, archive({}));
    // Only a regular file can be the stub's own: not the directory an empty
    // name finds on PATH, nor a FIFO, which is never waited on.
    std::string fifo = run.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string argv0;
        std::string shown;
        std::string path = "/nonexistent";
    } cases[] = {
        {"nowhere", "./qavsfxjr"},
        {std::string(600, 'p') + "/x", std::string(600, 'p') + "/x"},
        {"", "./qavsfxjr", run.dir.path()},
        {fifo, fifo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        tsup::Command cmd;
        cmd.argv = {c.argv0};
        cmd.exec_path = run.sfx;
        cmd.set_env = {"PATH=" + c.path};
        cmd.timeout_seconds = 30;
        cmd.cwd = run.work;
        auto r = tsup::run(cmd);
        EXPECT_EQ(r.out, banner + "Can't open " + c.shown + "\r\n");
        EXPECT_EQ(r.status, 1);
    }
}

// The stub writes a '.' after each window of a stored file. With its output
// pipe nearly full it blocks on one of them, mid-file; the signal then comes
// while the file is open and partly written. An interrupt is reported with
// status 1; every other signal that ends a process ends the run as it would,
// saying nothing (qavpack -x alike, the interrupt included); a closed output
// pipe is a failed write, said on standard error with status 2 (qavpack 1;
// here the error goes to the test's own standard error). None may leave the
// partial file behind, under the entry's name or any other.
TEST(extractor, signal_while_writing_removes_the_file)
{
    enum Stop { by_signal, by_closing_the_pipe };
    struct Case {
        const char *what;
        Stop how;
        int sig;
        std::string tail;
        int status; // the stub's; -1: ended by the signal
    } cases[] = {
        {"interrupt", by_signal, SIGINT, "Ctl Break!\r\n", 1},
        {"termination", by_signal, SIGTERM, "", -1},
        {"hang-up", by_signal, SIGHUP, "", -1},
        {"quit", by_signal, SIGQUIT, "", -1},
        {"user signal", by_signal, SIGUSR1, "", -1},
        {"alarm", by_signal, SIGALRM, "", -1},
        {"closed output", by_closing_the_pipe, SIGPIPE, "", 2},
    };
    const int windows = 16;
    for (Runner runner : runners)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (runner == Runner::qavpack ? " (qavpack -x)" : ""));
            Sfx run;
            run.runner = runner;
            run.before_exec = [] {
                struct rlimit none = {0, 0}; // a quit dumps no core into the directory
                setrlimit(RLIMIT_CORE, &none);
            };
            make_sfx(run.sfx, archive({stored("big", std::string(windows * WINDOW, 'b'))}));
            std::string before = run.head() + started("big") + "...";
            HeldSfx held(run, before.size());
            pid_t pid = held.stub.pid();
            tsup::eventually([&] { return largest_file(run.work) >= 3 * WINDOW; });
            // The run sits in its write to the full pipe.
            tsup::eventually(
                [&] { return tsup::wait_channel(pid).find("pipe_write") != std::string::npos; });
            EXPECT_GE(largest_file(run.work), 3 * WINDOW);
            EXPECT_LT(largest_file(run.work), windows * WINDOW);
            std::string got;
            if (c.how == by_signal) {
                kill(pid, c.sig);
                got = held.drain();
            }
            held.close_pipe();
            bool silent = runner == Runner::qavpack && c.how == by_signal;
            int status = c.status < 0 || silent ? 128 + c.sig : run.status(c.status);
            EXPECT_EQ(held.stub.wait(), status);
            EXPECT_EQ(names_in(run.work), std::vector<std::string>{});
            if (c.how == by_closing_the_pipe)
                continue;
            std::string tail = silent ? "" : c.tail;
            ASSERT_TRUE(ends_with(got, tail));
            EXPECT_EQ(got.substr(0, held.fill.size() + before.size()), held.fill + before);
            std::string marks = got.substr(held.fill.size() + before.size() - 3);
            marks.resize(marks.size() - tail.size());
            EXPECT_EQ(marks.find_first_not_of('.'), std::string::npos) << marks;
        }
}

// What a kill that cannot be caught leaves is never taken for the entry: no
// file stands under its name, so a run after it writes the entry whole, even
// one told to keep existing files.
TEST(extractor, killed_run_leaves_no_cut_file_under_the_name)
{
    const int windows = 16;
    const std::string big(windows * WINDOW, 'b');
    for (Runner runner : runners) {
        SCOPED_TRACE(runner == Runner::qavpack ? "qavpack -x" : "stub");
        Sfx run;
        run.runner = runner;
        make_sfx(run.sfx, archive({stored("big", big)}));
        {
            HeldSfx held(run, (run.head() + started("big") + "...").size());
            tsup::eventually([&] { return largest_file(run.work) >= 3 * WINDOW; });
            EXPECT_EQ(held.stub.stop(SIGKILL), 128 + SIGKILL);
        }
        EXPECT_FALSE(tsup::exists(run.at("big")));
        std::vector<std::string> args;
        if (runner == Runner::sfx)
            args = {"-n"};
        auto r = run.again(args);
        EXPECT_EQ(r.out, run.head() + extracting("big", std::string(windows, '.')) + extracted(1));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(tsup::same_bytes(tsup::read_file(run.at("big")), big));
    }
}

// Whether the file system under dir makes files with no name (O_TMPFILE).
bool makes_unnamed_files(const std::string &dir)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// What a kill that cannot be caught leaves in the target directory is the
// entries already whole and nothing else: the one being written has no name
// yet, not even one of the run's own.
TEST(extractor, killed_run_leaves_only_whole_files)
{
    const std::string big(16 * WINDOW, 'b');
    for (Runner runner : runners) {
        SCOPED_TRACE(runner == Runner::qavpack ? "qavpack -x" : "stub");
        Sfx run;
        if (!makes_unnamed_files(run.work))
            GTEST_SKIP() << "the file system of " << run.work << " makes no file without a name";
        run.runner = runner;
        make_sfx(run.sfx, archive({stored("small", "s"), stored("big", big)}));
        HeldSfx held(run, (run.head() + extracting("small", ".") + started("big") + "...").size());
        tsup::eventually([&] { return largest_file(run.work) >= 3 * WINDOW; });
        EXPECT_GE(largest_file(run.work), 3 * WINDOW);
        EXPECT_EQ(held.stub.stop(SIGKILL), 128 + SIGKILL);
        EXPECT_EQ(names_in(run.work), std::vector<std::string>{"small"});
        EXPECT_EQ(tsup::read_file(run.at("small")), "s");
    }
}

// A system call of the run's that the kernel is made to refuse with err
// (when its argument arg has a bit of mask set; mask 0: always), as an old
// kernel or another file system would.
struct Refusal {
    long nr;
    int arg;
    uint32_t mask;
    int err;
};

#if defined(__x86_64__)
const uint32_t OWN_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
const uint32_t OWN_ARCH = AUDIT_ARCH_I386;
#endif

// Installs the refusal as a seccomp filter of the calling process, which
// passes it on to the program it then runs.
void refuse(const Refusal &r)
{
    const uint32_t low_word = offsetof(seccomp_data, args) + r.arg * sizeof(uint64_t);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(r.nr), 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.mask ? r.mask : ~0u, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(r.err)),
    };
    if (!r.mask)
        code[4] = BPF_STMT(BPF_LD | BPF_W | BPF_K, 1u); // any value passes the JSET
    sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(125);
}

// Where no file without a name can be made (the kernel or file system
// refuses O_TMPFILE with one of the errors it gives for that, or /proc is
// not there to link one by), the file being written has a name of the
// run's own, ".qav-" and 12 letters, until it is whole; where a descriptor
// may not be linked by itself, the file is linked through /proc. Every
// entry ends up whole under its name either way.
TEST(extractor, files_reach_their_names_where_no_unnamed_file_can_be_made)
{
    const Refusal faccessat2_call = {SYS_faccessat2, 0, 0, ENOENT};
    const struct Case {
        const char *what;
        std::vector<Refusal> refused;
        bool named; // the file being written has a name of its own
    } cases[] = {
        {"O_TMPFILE not supported", {{SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP}}, true},
        {"O_TMPFILE read as O_DIRECTORY",
         {{SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EISDIR}},
         true},
        {"O_TMPFILE unknown", {{SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EINVAL}}, true},
        {"no /proc", {faccessat2_call, {SYS_faccessat, 0, 0, ENOENT}}, true},
        {"no linking by descriptor", {{SYS_linkat, 4, AT_EMPTY_PATH, ENOENT}}, false},
    };
    const std::string big(16 * WINDOW, 'b');
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (runner == Runner::qavpack ? " (qavpack -x)" : ""));
            Sfx run;
            if (!c.named && !makes_unnamed_files(run.work))
                continue; // this file system makes none: every file has a name of the run's
            run.runner = runner;
            run.before_exec = [&c] {
                for (const Refusal &r : c.refused)
                    refuse(r);
            };
            make_sfx(run.sfx,
                     archive({stored("small", "s"), stored("big", big), stored("last", "l")}));
            std::string before = run.head() + extracting("small", ".") + started("big") + "...";
            HeldSfx held(run, before.size());
            tsup::eventually([&] { return largest_file(run.work) >= 3 * WINDOW; });
            std::vector<std::string> names = names_in(run.work);
            size_t own_names = 0; // ".qav-" and 12 letters
            for (const std::string &name : names)
                own_names += name.rfind(".qav-", 0) == 0 && name.size() == 17;
            EXPECT_EQ(own_names, c.named ? 1u : 0u) << testing::PrintToString(names);
            EXPECT_EQ(names.size(), own_names + 1);
            EXPECT_EQ(names.back(), "small");
            std::string got = held.drain();
            EXPECT_EQ(held.stub.wait(), 0) << got;
            EXPECT_TRUE(ends_with(got, extracting("last", ".") + extracted(3))) << got;
            EXPECT_EQ(names_in(run.work), (std::vector<std::string>{"big", "last", "small"}));
            EXPECT_TRUE(tsup::same_bytes(tsup::read_file(run.at("big")), big));
            EXPECT_EQ(tsup::read_file(run.at("last")), "l");
        }
}

} // namespace
