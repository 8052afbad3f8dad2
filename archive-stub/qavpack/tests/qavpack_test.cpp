// qavpack end to end: archives packed by the shipped packer and unpacked by
// the shipped stub, run as real processes in private directories.
#include "archive_writer.h"
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <filesystem>
#include <random>
#include <string>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const std::string banner = "QAVSFXJR 3.10 - QAV Archive Self-Extractor.\r\n\r\n";
constexpr size_t window = 26624;

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string random_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string repetitive_data(size_t n, uint32_t seed)
{
    static const char *words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 5];
    s.resize(n);
    return s;
}

// One "Extracting" line: the name padded to 12 columns, a space, the
// progress marks and the verdict.
std::string extracting(const std::string &name, size_t dots = 0)
{
    std::string line = "Extracting " + name;
    if (name.size() < 12)
        line += std::string(12 - name.size(), ' ');
    return line + " " + std::string(dots, '.') + " OK\r\n";
}

struct file_spec {
    std::string name; // ending in '/' for a directory
    std::string content;
    time_t mtime;
};

class qavpack_cli : public ::testing::Test
{
  protected:
    tsup::TempDir dir;
    std::string src = dir / "src";
    std::string out = dir / "out";
    std::string sfx = dir / "sfx";

    void SetUp() override
    {
        fs::create_directory(src);
        fs::create_directory(out);
    }

    void put(const file_spec &f)
    {
        std::string path = src + "/" + f.name;
        fs::create_directories(fs::path(path).parent_path());
        if (f.name.back() == '/')
            fs::create_directories(path);
        else
            tsup::write_file(path, f.content);
        struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    tsup::Result pack(std::vector<std::string> args)
    {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack")};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = src;
        // A package build exports SOURCE_DATE_EPOCH, which clamps entry
        // times; the tests that want it set it themselves.
        cmd.unset_env = {"SOURCE_DATE_EPOCH"};
        return tsup::run(cmd);
    }

    tsup::Result extract(std::vector<std::string> args = {})
    {
        tsup::Command cmd;
        cmd.argv = {sfx};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = out;
        return tsup::run(cmd);
    }

    std::string head() const
    {
        return banner + "Processing archive: " + sfx + "\r\n";
    }

    // Every file and directory under src is under out with the same content;
    // files and empty directories have the same modification time.
    void expect_same_trees()
    {
        for (const auto &e : fs::recursive_directory_iterator(src)) {
            std::string rel = fs::relative(e.path(), src).string();
            fs::path copy = fs::path(out) / rel;
            SCOPED_TRACE(rel);
            ASSERT_TRUE(fs::exists(copy));
            ASSERT_EQ(e.is_directory(), fs::is_directory(copy));
            struct stat a, b;
            ASSERT_EQ(stat(e.path().c_str(), &a), 0);
            ASSERT_EQ(stat(copy.c_str(), &b), 0);
            if (e.is_directory() && !fs::is_empty(e.path()))
                continue;
            EXPECT_EQ(a.st_mtime, b.st_mtime);
            if (!e.is_directory()) {
                EXPECT_EQ(tsup::read_file(copy), tsup::read_file(e.path()));
            }
        }
    }
};

struct round_trip_case {
    const char *what;
    std::vector<std::string> options;
    std::vector<file_spec> files;
    std::string lines; // the expected "Extracting" lines
};

std::vector<round_trip_case> round_trip_cases()
{
    std::string several_mb = repetitive_data(3 << 20, 5) + random_data(1 << 20, 6);
    return {
        {"empty and one byte",
         {},
         {{"empty", "", 1000000000}, {"one", "x", 2000000000}},
         extracting("empty") + extracting("one", 1)},
        // Stored data prints a mark per window piece, the last partial one too.
        {"random data at the window size",
         {},
         {{"r26624", random_data(window, 1), 1200000000},
          {"r26625", random_data(window + 1, 2), 1200000001}},
         extracting("r26624", 1) + extracting("r26625", 2)},
        // Compressed data prints a mark per full window.
        {"repetitive data at the window size",
         {},
         {{"t26624", repetitive_data(window, 3), 1300000000},
          {"t26625", repetitive_data(window + 1, 4), 1300000001}},
         extracting("t26624", 1) + extracting("t26625", 1)},
        {"several megabytes",
         {},
         {{"big", several_mb, 1400000000}},
         extracting("big", several_mb.size() / window)},
        {"fastest level",
         {"-1"},
         {{"fast", repetitive_data(300000, 12), 1400000001}},
         extracting("fast", 300000 / window)},
        {"best level",
         {"-9"},
         {{"best", repetitive_data(100000, 13), 1400000002}},
         extracting("best", 100000 / window)},
        {"stored only",
         {"-0"},
         {{"text", repetitive_data(60000, 7), 1500000000}},
         extracting("text", 3)},
        {"nested directories in sorted order",
         {},
         {{"d/b/deep/f", repetitive_data(5000, 8), 1600000000},
          {"d/a", "aaa", 1600000001},
          {"d/empty/", "", 1600000002},
          {"d/b/g", random_data(100, 9), 1600000003}},
         extracting("d") + extracting("d/a", 1) + extracting("d/b") + extracting("d/b/deep") +
             extracting("d/b/deep/f") + extracting("d/b/g", 1) + extracting("d/empty")},
    };
}

TEST_F(qavpack_cli, round_trips_through_the_stub)
{
    for (const round_trip_case &c : round_trip_cases()) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::remove_all(out);
        SetUp();
        std::vector<std::string> names;
        for (const file_spec &f : c.files) {
            put(f);
            names.push_back(f.name.substr(0, f.name.find('/')));
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-s", tsup::bin("qavsfxjr"), "-o", sfx});
        args.insert(args.end(), names.begin(), names.end());
        tsup::Result p = pack(args);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");

        tsup::Result r = extract();
        size_t count = 0;
        for (size_t at = c.lines.find("Extracting"); at != std::string::npos;
             at = c.lines.find("Extracting", at + 1))
            count++;
        EXPECT_EQ(r.out, head() + c.lines + "Extracted " + std::to_string(count) + " file(s)\r\n");
        EXPECT_EQ(r.status, 0);
        expect_same_trees();
    }
}

TEST_F(qavpack_cli, compresses_what_shrinks_and_stores_what_does_not)
{
    put({"text", repetitive_data(200000, 10), 0});
    put({"noise", random_data(200000, 11), 0});
    struct row {
        std::string option, file;
        bool smaller;
    } rows[] = {
        {"-6", "text", true}, {"-1", "text", true}, {"-0", "text", false}, {"-9", "noise", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.option + " " + r.file);
        ASSERT_EQ(pack({r.option, "-o", sfx, r.file}).status, 0);
        uintmax_t size = fs::file_size(sfx);
        if (r.smaller)
            EXPECT_LT(size, 200000u / 3);
        else
            EXPECT_GT(size, 200000u);
    }
}

TEST_F(qavpack_cli, plain_archive_without_stub)
{
    put({"f", "data", 0});
    ASSERT_EQ(pack({"-o", sfx, "f"}).status, 0);
    std::string archive = tsup::read_file(sfx);
    EXPECT_EQ(archive.substr(0, 2), "\x60\xEA");
    EXPECT_EQ(archive.substr(archive.size() - 4), std::string("\x60\xEA\0\0", 4));
    EXPECT_EQ(fs::status(sfx).permissions() & fs::perms::owner_exec, fs::perms::none);

    fs::remove(sfx); // an existing output keeps its mode
    ASSERT_EQ(pack({"-s", tsup::bin("qavsfxjr"), "-o", sfx, "f"}).status, 0);
    std::string stub = tsup::read_file(tsup::bin("qavsfxjr"));
    EXPECT_EQ(tsup::read_file(sfx).substr(0, stub.size()), stub);
    EXPECT_NE(fs::status(sfx).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(qavpack_cli, names_are_relative_and_normalised)
{
    put({"d/f", "x", 0});
    put({"top", "y", 0});
    ASSERT_EQ(pack({"-s", tsup::bin("qavsfxjr"), "-o", sfx, ".//d/./f", "./top", "top"}).status, 0);
    EXPECT_EQ(extract().out,
              head() + extracting("d/f", 1) + extracting("top", 1) + "Extracted 2 file(s)\r\n");

    // "." packs what the directory holds, not the directory itself.
    fs::remove_all(out);
    fs::create_directory(out);
    ASSERT_EQ(pack({"-s", tsup::bin("qavsfxjr"), "-o", sfx, "."}).status, 0);
    EXPECT_EQ(extract().out, head() + extracting("d") + extracting("d/f", 1) +
                                 extracting("top", 1) + "Extracted 3 file(s)\r\n");
}

TEST_F(qavpack_cli, comment_is_shown_and_carries_stub_options)
{
    put({"f", "new", 0});
    ASSERT_EQ(pack({"-s", tsup::bin("qavsfxjr"), "-c", "Hello\nthere", "-o", sfx, "f"}).status, 0);
    EXPECT_EQ(extract().out,
              head() + "Hello\r\nthere\r\n" + extracting("f", 1) + "Extracted 1 file(s)\r\n");

    // An existing file is replaced only through the embedded "-o".
    tsup::write_file(out + "/f", "old");
    ASSERT_EQ(pack({"-s", tsup::bin("qavsfxjr"), "-c", "))-o}", "-o", sfx, "f"}).status, 0);
    tsup::Result r = extract();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tsup::read_file(out + "/f"), "new");
}

TEST_F(qavpack_cli, refuses_unsafe_and_missing_paths_writing_nothing)
{
    put({"f", "x", 0});
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);
    // 517 characters: more than the stub keeps of a name.
    std::string long_name =
        "long/" + std::string(250, 'a') + "/" + std::string(200, 'b') + "/" + std::string(60, 'c');
    put({long_name, "x", 0});
    struct row {
        std::string path, message;
    } rows[] = {
        {"long", "qavpack: " + long_name + ": name longer than 511 characters"},
        {"/etc/hostname", "qavpack: /etc/hostname: absolute path refused"},
        {"../src/f", "qavpack: ../src/f: path with a '..' component refused"},
        {"f/../f", "qavpack: f/../f: path with a '..' component refused"},
        {"missing", "qavpack: missing: No such file or directory"},
        {"fifo", "qavpack: fifo: not a regular file or directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        tsup::Result p = pack({"-o", sfx, "f", r.path});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err.substr(0, r.message.size()), r.message);
        EXPECT_FALSE(tsup::exists(sfx));
    }
    tsup::Result p = pack({"-o", dir / "none/sfx", "f"});
    EXPECT_EQ(p.status, 1);
    // The temporary file beside the output is what could not be made.
    EXPECT_EQ(p.err, "qavpack: " + dir / "none/sfx.XXXXXX" + ": No such file or directory\n");

    // An existing output is left as it was, and no temporary file remains.
    tsup::write_file(sfx, "before");
    EXPECT_EQ(pack({"-o", sfx, "missing"}).status, 1);
    EXPECT_EQ(tsup::read_file(sfx), "before");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// Every signal whose default action ends the run removes the temporary
// archive: a new output is never made, an existing one stays as it was.
TEST_F(qavpack_cli, stop_signals_leave_the_old_output_and_no_temporary)
{
    put({"big", repetitive_data(8 << 20, 14), 0});
    auto entries = [&] {
        return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (existing ? ", existing output" : ""));
            if (existing)
                tsup::write_file(sfx, "before");
            tsup::Command cmd;
            cmd.argv = {tsup::bin("qavpack"), "-9", "-T", "1", "-o", sfx, "big"};
            cmd.cwd = src;
            cmd.before_exec = [sig] {
                signal(sig, SIG_DFL);
                struct rlimit no_core = {0, 0}; // SIGQUIT's default dumps core
                setrlimit(RLIMIT_CORE, &no_core);
            };
            tsup::Background packer(cmd);
            // Stop it once the archive is being written: its temporary
            // file is there beside src, out and the old output.
            size_t before = existing ? 3 : 2;
            EXPECT_TRUE(tsup::eventually([&] { return size_t(entries()) == before + 1; }));
            EXPECT_EQ(packer.stop(sig), 128 + sig);
            EXPECT_EQ(size_t(entries()), before);
            EXPECT_EQ(existing ? tsup::read_file(sfx) : "", existing ? "before" : "");
            fs::remove(sfx);
        }
    }
}

// The archive replaces the output only when whole, by renaming a new file
// onto it: a regular file's mode is taken, its other names (hard links)
// keep the old archive. What is not a regular file (a FIFO, a link, a
// directory, a socket, a device) is refused and left as it was.
TEST_F(qavpack_cli, output_is_replaced_only_when_a_regular_file)
{
    put({"f", "x", 0});
    std::string other = dir / "other-name";
    tsup::write_file(sfx, "old", 0751);
    ASSERT_EQ(link(sfx.c_str(), other.c_str()), 0);
    ASSERT_EQ(pack({"-o", sfx, "f"}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(sfx.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(tsup::read_file(sfx).substr(0, 2), "\x60\xEA");
    EXPECT_EQ(tsup::read_file(other), "old");

    tsup::TempDir scratch;
    const std::string fifo = scratch / "fifo", link_to = scratch / "link",
                      dangling = scratch / "dangling", sub = scratch / "dir",
                      socket_path = scratch / "socket", device = scratch / "null";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(other.c_str(), link_to.c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    fs::create_directory(sub);
    ASSERT_EQ(mknod(socket_path.c_str(), S_IFSOCK | 0600, 0), 0);
    bool devices = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    for (const std::string &output : {fifo, link_to, dangling, sub, socket_path, device}) {
        SCOPED_TRACE(output);
        struct stat was;
        if (output == device && !devices)
            continue; // no device nodes without privilege
        ASSERT_EQ(lstat(output.c_str(), &was), 0);
        tsup::Result p = pack({"-o", output, "f"});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "qavpack: " + output + ": not a regular file\n");
        ASSERT_EQ(lstat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, was.st_mode);
        EXPECT_EQ(st.st_ino, was.st_ino);
    }
    // Nothing beside them, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()),
              devices ? 6 : 5);
    EXPECT_EQ(tsup::read_file(other), "old");
}

// In a directory that others may write (a sticky /tmp), a file another
// user made first at the output's name is replaced by the caller's own
// file, in the caller's mode: nothing of the archive stays in theirs.
TEST_F(qavpack_cli, output_another_user_made_first_is_replaced_by_ones_own)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to meet a file another user owns";
    put({"f", "x", 0});
    tsup::TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    std::string planted = shared / "setup.run";
    tsup::write_file(planted, "planted", 0666);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(chown(planted.c_str(), tsup::nobody_id, tsup::nobody_id), 0);
    struct stat was;
    ASSERT_EQ(stat(planted.c_str(), &was), 0);
    tsup::Command cmd;
    cmd.argv = {tsup::bin("qavpack"), "-S", "-o", planted, "f"};
    cmd.cwd = src;
    cmd.before_exec = [] { umask(022); };
    tsup::Result p = tsup::run(cmd);
    ASSERT_EQ(p.status, 0) << p.err;
    struct stat st;
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, was.st_ino);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The packer reads what it walked: a file put in place of a walked one
// after the walk (a FIFO, which would hold it for ever; a link to
// /dev/zero, which would give bytes without end) is never read. The packer
// is held by its read seam in the large file before the one replaced.
TEST_F(qavpack_cli, file_replaced_after_the_walk_gives_no_archive)
{
    struct row {
        const char *what;
        std::function<void(const std::string &)> replace;
    } rows[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"a longer file", [](const std::string &p) { tsup::write_file(p, "grown, not the same"); }},
    };
    put({"a-big", repetitive_data(1 << 20, 14), 0});
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        put({"b-victim", "walked", 0});
        // The packer, one thread, holds in its first read of a-big, after
        // the walk and before it opens b-victim.
        const std::string hold = dir / "hold";
        tsup::Command cmd;
        cmd.argv = {std::string(SYSKIT_TEST_DIR) + "/qavpack_held_read",
                    "-T",
                    "1",
                    "-o",
                    sfx,
                    "a-big",
                    "b-victim"};
        cmd.cwd = src;
        cmd.unset_env = {"SOURCE_DATE_EPOCH"};
        cmd.set_env = {"QAVPACK_HOLD=" + hold};
        tsup::Background packer(cmd, dir.path());
        auto entries = [&] {
            return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
        };
        ASSERT_TRUE(tsup::eventually([&] { return tsup::exists(hold) || packer.ended(); }));
        ASSERT_FALSE(packer.ended()) << packer.err();
        fs::remove(src + "/b-victim");
        r.replace(src + "/b-victim");
        fs::remove(hold);
        EXPECT_EQ(packer.wait(), 1);
        EXPECT_EQ(packer.err(), "qavpack: b-victim: changed while being packed\n");
        EXPECT_EQ(entries(), 4);
        fs::remove(src + "/b-victim");
    }
}

// A stub that is not a regular file is refused before anything is read:
// a FIFO would hold the packer for ever, /dev/zero give bytes without end.
TEST_F(qavpack_cli, stub_that_is_not_a_file_is_refused)
{
    put({"f", "x", 0});
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &stub : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(stub);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-s", stub, "-o", sfx, "f"};
        cmd.cwd = src;
        cmd.timeout_seconds = 10;
        tsup::Result p = tsup::run(cmd);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "qavpack: " + stub + ": not a regular file\n");
        EXPECT_FALSE(tsup::exists(sfx));
    }
}

// A file-size limit is a full disk: the write fails (EFBIG, not the default
// SIGXFSZ that would kill the packer), the temporary archive is removed and
// the old output stays as it was.
TEST_F(qavpack_cli, file_size_limit_leaves_no_partial_archive)
{
    put({"noise", random_data(100000, 30), 0});
    tsup::write_file(sfx, "before");
    tsup::Command cmd;
    cmd.argv = {tsup::bin("qavpack"), "-o", sfx, "noise"};
    cmd.cwd = src;
    cmd.before_exec = [] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {50000, 50000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    tsup::Result p = tsup::run(cmd);
    EXPECT_TRUE(p.exited) << p.signal;
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: " + sfx + ": File too large\n");
    EXPECT_EQ(tsup::read_file(sfx), "before");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST_F(qavpack_cli, usage_errors)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"f"},
                                          {"-o", sfx},
                                          {"-x", "-o", sfx, "f"},
                                          {"-T", "two", "-o", sfx, "f"},
                                          {"--threads=-1", "-o", sfx, "f"}}) {
        tsup::Result p = pack(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_NE(p.err.find("usage: qavpack"), std::string::npos);
        EXPECT_FALSE(tsup::exists(sfx));
    }
}

// The archive with the main header's time and CRC blanked: they change with
// the time of the run.
std::string without_pack_time(std::string archive)
{
    size_t basic = static_cast<uint8_t>(archive[2]) | static_cast<uint8_t>(archive[3]) << 8;
    archive.replace(4 + 8, 4, 4, '\0');
    archive.replace(4 + basic, 4, 4, '\0');
    return archive;
}

// Files larger than a piece are packed in pieces side by side; the archive
// must not depend on how many threads did the work, and must extract. The
// noise does not shrink, so its pieces are dropped and it is stored.
TEST_F(qavpack_cli, same_archive_on_any_number_of_threads)
{
    std::string big =
        repetitive_data(6 << 20, 15) + random_data(1 << 20, 16) + repetitive_data(2 << 20, 17);
    put({"big", big, 1700000000});
    put({"d/small", repetitive_data(70000, 18), 1700000001});
    put({"d/noise", random_data(9 << 20, 19), 1700000002});
    put({"d/empty", "", 1700000003});
    for (const char *level : {"-1", "-6", "-0"}) {
        SCOPED_TRACE(level);
        std::string first;
        for (const char *threads : {"1", "2", "5"}) {
            SCOPED_TRACE(threads);
            std::string plain = dir / "plain";
            tsup::Result p = pack({level, "-T", threads, "-o", plain, "big", "d"});
            ASSERT_EQ(p.status, 0) << p.err;
            std::string archive = without_pack_time(tsup::read_file(plain));
            fs::remove(plain);
            if (first.empty())
                first = archive;
            else
                EXPECT_TRUE(archive == first);
        }
    }
    ASSERT_EQ(pack({"--threads", "2", "-S", "-o", sfx, "big", "d"}).status, 0);
    tsup::Result r = extract();
    EXPECT_EQ(r.status, 0) << r.out;
    expect_same_trees();
}

// Inside a walked directory what cannot be packed is passed over with a
// warning; the archive holds the rest and the run ends with status 1.
TEST_F(qavpack_cli, passes_over_what_a_walked_directory_cannot_give)
{
    put({"d/f", "data", 1700000000});
    ASSERT_EQ(mkfifo((src + "/d/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", (src + "/d/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (src + "/d/loop").c_str()), 0);
    ASSERT_EQ(symlink("f", (src + "/d/link").c_str()), 0);
    tsup::Result p = pack({"-S", "-o", sfx, "d"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: warning: d/dangling: skipped: dangling symbolic link\n"
                     "qavpack: warning: d/fifo: skipped: a named pipe\n"
                     "qavpack: warning: d/loop: skipped: symbolic link loop\n");
    EXPECT_EQ(extract().out, head() + extracting("d") + extracting("d/f", 1) +
                                 extracting("d/link", 1) + "Extracted 3 file(s)\r\n");
}

// -S takes the stub that was built and installed with qavpack; -s another.
TEST_F(qavpack_cli, sfx_uses_the_stub_beside_qavpack)
{
    put({"f", "x", 0});
    std::string other = dir / "other-stub";
    tsup::write_file(other, "not the stub");
    struct row {
        std::vector<std::string> options;
        std::string stub;
    } rows[] = {
        {{"-S"}, tsup::bin("qavsfxjr")},
        {{"--sfx"}, tsup::bin("qavsfxjr")},
        {{"-S", "-s", other}, other},
        {{"-s", other, "-S"}, tsup::bin("qavsfxjr")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options[0]);
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-o", sfx, "f"});
        ASSERT_EQ(pack(args).status, 0);
        std::string stub = tsup::read_file(r.stub);
        EXPECT_EQ(tsup::read_file(sfx).substr(0, stub.size()), stub);
    }
    // A copy of qavpack with no stub beside it says where it looked.
    std::string lone = dir / "lone/qavpack";
    fs::create_directory(dir / "lone");
    fs::copy_file(tsup::bin("qavpack"), lone);
    fs::permissions(lone, fs::perms::owner_all);
    tsup::Command cmd;
    cmd.argv = {lone, "-S", "-o", sfx, "f"};
    cmd.cwd = src;
    tsup::Result p = tsup::run(cmd);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: " + dir / "lone/qavsfxjr" + ": No such file or directory\n");
}

// A large file is read piece by piece; one changed between two of those
// reads (here by the test's read seam, after the first) must not give an
// archive whose entry is none of its versions.
TEST_F(qavpack_cli, file_changed_while_packed_gives_no_archive)
{
    put({"big", repetitive_data(6 << 20, 20), 0});
    tsup::write_file(sfx, "before");
    for (const char *threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        tsup::Command cmd;
        cmd.argv = {std::string(SYSKIT_TEST_DIR) + "/qavpack_changing_file",
                    "-T",
                    threads,
                    "-o",
                    sfx,
                    "big"};
        cmd.cwd = src;
        tsup::Result p = tsup::run(cmd);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "qavpack: big: changed while being packed\n");
        EXPECT_EQ(tsup::read_file(sfx), "before"); // the old output stays
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
        put({"big", repetitive_data(6 << 20, 20), 0});
    }
}

// An input that is the output, named as it or met in a walked directory
// under another name (a hard link), is refused and left as it was; met in
// a walked directory under its own name, the output is left out.
TEST_F(qavpack_cli, input_that_is_the_output_is_refused)
{
    put({"f", "x", 0});
    put({"notes", "my notes", 0});
    ASSERT_EQ(link((src + "/notes").c_str(), (dir / "notes-link").c_str()), 0);
    struct row {
        std::vector<std::string> args;
        std::string output;
    } rows[] = {
        {{"notes"}, src + "/notes"},
        {{"f", "./notes"}, src + "/notes"}, // named by its archive name
        {{"."}, dir / "notes-link"},        // a hard link met in the walk
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.output);
        std::vector<std::string> args = {"-o", r.output};
        args.insert(args.end(), r.args.begin(), r.args.end());
        tsup::Result p = pack(args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "qavpack: notes: is the output file\n");
        EXPECT_EQ(tsup::read_file(src + "/notes"), "my notes");
    }
    tsup::write_file(src + "/own.qav", "");
    tsup::Result p = pack({"-o", "own.qav", "."});
    EXPECT_EQ(p.status, 0) << p.err;
    tsup::Command list;
    list.argv = {tsup::bin("qavpack"), "-l", src + "/own.qav"};
    EXPECT_EQ(tsup::run(list).out.find("own.qav"), std::string::npos);
}

// The stub looks for the archive no further than 4094303 bytes into its
// file: a longer stub is refused. A stub that holds an archive already would
// extract that one: the archive is made, with a warning and status 1.
TEST_F(qavpack_cli, stub_that_cannot_find_the_archive_is_refused_or_warned_about)
{
    put({"f", "x", 0});
    std::string long_stub = dir / "long-stub", old = dir / "old.run";
    tsup::write_file(long_stub, std::string(4094304, 's'));
    ASSERT_EQ(pack({"-S", "-o", old, "f"}).status, 0);

    tsup::Result p = pack({"-s", long_stub, "-o", sfx, "f"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: " + long_stub +
                         ": stub longer than 4094303 bytes: it would not find the archive after "
                         "it\n");
    EXPECT_FALSE(tsup::exists(sfx));

    tsup::write_file(long_stub, std::string(4094303, 's'));
    EXPECT_EQ(pack({"-s", long_stub, "-o", sfx, "f"}).status, 0);

    p = pack({"-s", old, "-o", sfx, "f"});
    EXPECT_EQ(p.status, 1);
    std::string offset = std::to_string(fs::file_size(tsup::bin("qavsfxjr")));
    EXPECT_EQ(p.err, "qavpack: warning: " + old + ": stub already holds an archive (at offset " +
                         offset + "); it will extract that one, not the one packed now\n");
    EXPECT_TRUE(tsup::exists(sfx));
}

// Names in messages come from whoever made the files: shown escaped.
TEST_F(qavpack_cli, names_in_messages_are_escaped)
{
    put({"d/f", "x", 0});
    ASSERT_EQ(mkfifo((src + "/d/p\x1b[2J\n").c_str(), 0600), 0);
    tsup::Result p = pack({"-o", sfx, "d", "gone\a\xc3\xa9"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: warning: d/p\\x1b[2J\\x0a: skipped: a named pipe\n"
                     "qavpack: gone\\x07\xc3\xa9: No such file or directory\n");
    // Arguments are shown the same way, in the complaints about options too.
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-\x1b"}, "qavpack: -\\x1b: unknown option\n"},
        {{"--\x1b]0;t"}, "qavpack: --\\x1b]0;t: bad option\n"},
        {{"-T", "\x1b[2J"}, "qavpack: -T: not a number of threads from 0 to 1024: \\x1b[2J\n"},
    };
    for (const row &r : rows) {
        p = pack(r.args);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.substr(0, p.err.find("usage:")), r.err);
    }
}

// The comment's limit counts what is stored, the line feed added included.
TEST_F(qavpack_cli, comment_limit_counts_what_is_stored)
{
    put({"f", "x", 0});
    EXPECT_EQ(pack({"-c", std::string(2046, 'c'), "-o", sfx, "f"}).status, 0);
    EXPECT_EQ(pack({"-c", std::string(2046, 'c') + "\n", "-o", sfx, "f"}).status, 0);
    tsup::Result p = pack({"-c", std::string(2047, 'c'), "-o", sfx, "f"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: comment: 2048 characters with the line feed added, more than the "
                     "2047 the stub keeps\n");
}

// With SOURCE_DATE_EPOCH the archive's time is that time, and later entry
// times are cut back to it: packs at different times, on any number of
// threads, are the same bytes.
TEST_F(qavpack_cli, source_date_epoch_makes_packs_reproducible)
{
    if (!tsup::faketime_installed())
        return;
    put({"old", repetitive_data(5 << 20, 21), 1400000000});
    put({"new", "from the future", 2000000000});
    struct row {
        const char *now, *threads;
    } rows[] = {{"@2021-01-01 00:00:00", "1"}, {"@2024-06-01 12:34:56", "2"}};
    std::string first;
    for (const row &r : rows) {
        SCOPED_TRACE(r.now);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-T", r.threads, "-S", "-o", sfx, "old", "new"};
        cmd.cwd = src;
        cmd.set_env = tsup::faketime_env(r.now);
        cmd.set_env.push_back("SOURCE_DATE_EPOCH=1500000000");
        tsup::Result p = tsup::run(cmd);
        ASSERT_EQ(p.status, 0) << p.err;
        std::string archive = tsup::read_file(sfx);
        if (first.empty())
            first = archive;
        else
            EXPECT_TRUE(archive == first);
    }
    ASSERT_EQ(extract().status, 0);
    struct stat st;
    ASSERT_EQ(stat((out + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    ASSERT_EQ(stat((out + "/old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1400000000);

    for (const char *bad : {"soon", "-1", "4294967296", ""}) {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-o", sfx, "old"};
        cmd.cwd = src;
        cmd.set_env = {std::string("SOURCE_DATE_EPOCH=") + bad};
        tsup::Result p = tsup::run(cmd);
        EXPECT_EQ(p.status, 1) << bad;
        EXPECT_EQ(p.err.substr(0, 29), "qavpack: SOURCE_DATE_EPOCH: n") << bad;
    }
}

// qavpack -l: one line per entry from the headers alone, names escaped, of a
// self-extracting file or a plain archive; a damaged one fails.
TEST_F(qavpack_cli, lists_an_archive_without_running_it)
{
    put({"d/f", "hello", 1600000000});
    put({"d/", "", 1500000000});
    put({"e\x1b[2J", "", 1700000000});
    std::string plain = dir / "plain";
    ASSERT_EQ(pack({"-0", "-S", "-o", sfx, "d", "e\x1b[2J"}).status, 0);
    ASSERT_EQ(pack({"-0", "-o", plain, "d"}).status, 0);
    const std::string heading =
        "type   size        packed      method  date       time      crc       name\n";
    const std::string
        d = "dir    0           0           stored  2017-07-14 02:40:00  00000000  d\n",
        f = "file   5           5           stored  2020-09-13 12:26:40  3610a686  d/f\n",
        e = "file   0           0           stored  2023-11-14 22:13:20  00000000  "
            "e\\x1b[2J\n";
    std::string cut = tsup::read_file(plain);
    tsup::write_file(dir / "cut", cut.substr(0, cut.size() - 4)); // no end marker
    // A script in front of the archive runs when the file is run.
    std::string script = "#!/bin/sh\necho something else\n", scripted = dir / "scripted";
    tsup::write_file(scripted, script + cut);
    tsup::write_file(dir / "script", script);
    const std::string stub = tsup::bin("qavsfxjr");
    const std::string same = "Program part: " + std::to_string(fs::file_size(stub)) +
                             " bytes, the same as the stub " + stub + ".\n",
                      plain_part = "No program part: a plain archive.\n",
                      other = "Program part: 30 bytes that are not the stub " + stub +
                              ": running this file runs them.\n";
    struct row {
        std::vector<std::string> args;
        std::string out;
        int status;
    } rows[] = {
        {{sfx}, same + heading + d + f + e + "3 entries, 5 bytes, 5 packed\n", 0},
        {{plain}, plain_part + heading + d + f + "2 entries, 5 bytes, 5 packed\n", 0},
        {{dir / "cut"},
         plain_part + heading + d + f + "\r\nCan't read file!  Damaged file?\r\n",
         1},
        {{dir / "missing"}, "", 1},
        {{scripted}, other + heading + d + f + "2 entries, 5 bytes, 5 packed\n", 0},
        {{"-s", dir / "script", scripted},
         "Program part: 30 bytes, the same as the stub " + dir / "script" + ".\n" + heading + d +
             f + "2 entries, 5 bytes, 5 packed\n",
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args.back());
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-l"};
        cmd.argv.insert(cmd.argv.end(), r.args.begin(), r.args.end());
        cmd.set_env = {"TZ=UTC"};
        tsup::Result p = tsup::run(cmd);
        EXPECT_EQ(p.out, r.out);
        EXPECT_EQ(p.status, r.status);
    }
}

// qavpack -t and -x read the archive as the stub would, through its code,
// and never run it: here its "stub" is a script that would leave a mark.
// The comment's options are the stub's, not qavpack's.
TEST_F(qavpack_cli, tests_and_extracts_without_running_it)
{
    put({"d/f", repetitive_data(100000, 22), 1500000000});
    put({"g", "gee", 1600000000});
    std::string script = dir / "script";
    tsup::write_file(script, "#!/bin/sh\ntouch " + dir / "ran" + "\n", 0755);
    ASSERT_EQ(pack({"-s", script, "-c", "))-o}", "-o", sfx, "d", "g"}).status, 0);
    auto qavpack = [&](std::vector<std::string> args) {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack")};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir.path();
        return tsup::run(cmd);
    };
    const std::string head = "Processing archive: " + sfx + "\r\n))-o}\r\n";
    const std::string lines =
        extracting("out/d") + extracting("out/d/f", 3) + extracting("out/g", 1);

    // -t first says what running the file would run.
    tsup::Result t = qavpack({"-t", sfx});
    std::string part = "Program part: " + std::to_string(fs::file_size(script)) +
                       " bytes that are not the stub " + tsup::bin("qavsfxjr") +
                       ": running this file runs them.\r\n";
    EXPECT_EQ(t.out, part + head + extracting("d") + extracting("d/f", 3) + extracting("g", 1) +
                         "Extracted 3 file(s)\r\n");
    EXPECT_EQ(t.status, 3); // sound entries, but not the stub's file
    EXPECT_EQ(qavpack({"-t", "-a", sfx}).status, 0);
    EXPECT_FALSE(fs::exists(out + "/d"));

    tsup::Result x = qavpack({"-x", sfx, "-d", "out"});
    EXPECT_EQ(x.out, head + lines + "Extracted 3 file(s)\r\n");
    EXPECT_EQ(x.status, 0);
    expect_same_trees();

    // Existing files stay: the comment's -o is not taken.
    tsup::write_file(out + "/g", "mine");
    x = qavpack({"-x", sfx, "-d", "out/"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(tsup::read_file(out + "/g"), "mine");
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // A report that cannot be written is a failure, said as qavpack's.
    tsup::Command full;
    full.argv = {tsup::bin("qavpack"), "-t", "-a", sfx};
    full.before_exec = tsup::stdout_to_full;
    t = tsup::run(full);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "qavpack: can't write standard output: No space left on device\n");

    // A changed byte of stored data is a data error.
    std::string bytes = tsup::read_file(sfx);
    size_t at = bytes.rfind("gee");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'G';
    tsup::write_file(sfx, bytes);
    t = qavpack({"-t", "-a", sfx});
    EXPECT_TRUE(ends_with(t.out, "Extracting g            . Data error!\r\nExtracted 3 file(s)\r\n"
                                 "\r\nFound error(s)!\r\n"))
        << t.out;
    EXPECT_EQ(t.status, 1);
}

// The first header of a plain archive, as a file: its basic size, its
// fixed size and a field its reader passes over (both 0 for the default).
std::string with_fields(std::string archive, size_t at, const std::string &bytes)
{
    size_t basic = uint8_t(archive[at + 2]) | uint8_t(archive[at + 3]) << 8;
    archive.replace(at + 4 + 16, 4, bytes);
    archive.replace(at + 4 + basic, 4,
                    qavtest::le32(qavtest::crc32(archive.substr(at + 4, basic))));
    return archive;
}

// -t passes only what any run writes as -l lists it: an entry whose data
// gives more (or fewer) bytes than its unpacked size fails, saying so.
TEST_F(qavpack_cli, test_fails_an_entry_that_writes_other_than_its_size)
{
    // A compressed entry that says 5 bytes, whose stream makes 257 (a
    // literal and a 256-byte match), its CRC made over those.
    put({"a257", std::string(257, 'a'), 1600000000});
    std::string compressed = dir / "compressed";
    ASSERT_EQ(pack({"-o", compressed, "a257"}).status, 0);
    std::string bytes = tsup::read_file(compressed);
    size_t entry_at = 4 + (uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8) + 6;
    ASSERT_EQ(bytes[entry_at + 4 + 5], 1); // compressed
    tsup::write_file(compressed, with_fields(bytes, entry_at, qavtest::le32(5)));
    qavtest::Header stored, directory;
    stored.name = "big";
    stored.unpacked_size = 5;
    directory.name = "d";
    directory.file_type = 3;
    directory.unpacked_size = 5;
    tsup::write_file(
        dir / "stored",
        qavtest::archive({qavtest::entry(stored, std::string(1000, 'y'), std::string(1000, 'y'))}));
    tsup::write_file(dir / "directory", qavtest::archive({qavtest::entry(directory, "", "")}));
    struct row {
        std::string archive, listed, said;
    } rows[] = {
        {compressed, "file   5           ", "Size error! a257: a run writes 257 bytes, not the 5"},
        {dir / "stored", "file   5           1000 ",
         "Size error! big: a run writes 1000 bytes, not the 5"},
        {dir / "directory", "dir    5           0 ",
         "Size error! d: a run writes 0 bytes, not the 5"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.archive);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-l", r.archive};
        tsup::Result l = tsup::run(cmd);
        EXPECT_EQ(l.status, 0);
        EXPECT_NE(l.out.find("\n" + r.listed), std::string::npos) << l.out;
        cmd.argv[1] = "-t";
        tsup::Result t = tsup::run(cmd);
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find(" OK\r\n" + r.said + " its header gives\r\n"), std::string::npos)
            << t.out;
        EXPECT_TRUE(ends_with(t.out, "\r\nFound error(s)!\r\n")) << t.out;
    }
}

// A plain archive whose first line holds no NUL is a script to sh: here its
// basic size puts a line feed at offset 2, its fixed size is the backquote
// that closes the one the header id opens, and fields no reader looks at
// hold a command. -l and -t say so, and -t fails; the file really is run.
// The packer's own plain archives never begin so, whatever their comment.
TEST_F(qavpack_cli, plain_archive_that_a_shell_runs_is_named)
{
    std::string basic(266, '\0');
    const std::string mark = dir / "ran";
    basic.replace(0, 4, "`;#x");
    basic[6] = 2;                     // the main header
    basic.replace(8, 4, "\n#xx");     // its time, the rest of a comment line
    basic.replace(24, 4, "\n\n\n\n"); // unused
    const std::string command = "touch " + mark + "\n";
    ASSERT_LE(command.size(), 96u - 28u);
    basic.replace(28, command.size(), command);
    basic.replace(96, 2, std::string("x\0", 2));
    std::string polyglot =
        qavtest::wrap_header(basic) + qavtest::stored("f", "hello") + qavtest::end_marker();
    ASSERT_EQ(polyglot[2], '\n');
    const std::string poly = dir / "poly.qav";
    tsup::write_file(poly, polyglot, 0644);

    put({"f", "hello", 0});
    std::string plain = dir / "plain";
    // 37 bytes of header and name, 228 of comment and its line feed: a basic
    // size of 266, whose low byte would be a line feed.
    ASSERT_EQ(pack({"-c", std::string(228, 'c'), "-o", plain, "f"}).status, 0);
    std::string head = tsup::read_file(plain).substr(0, 128);
    EXPECT_NE(head.substr(0, head.find('\n')).find('\0'), std::string::npos);

    const std::string script = "No program part, but a shell runs this file as a script.\n",
                      plain_part = "No program part: a plain archive.\n";
    auto inspect = [](std::vector<std::string> args) {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack")};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        return tsup::run(cmd);
    };
    struct row {
        std::string archive;
        mode_t mode;
        std::string part;
        int status;
    } rows[] = {
        {poly, 0644, script, 3},
        {plain, 0644, plain_part, 0},
        // The C library's execvp hands sh any file the kernel cannot run.
        {plain, 0755, script, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.archive + " " + std::to_string(r.mode));
        ASSERT_EQ(chmod(r.archive.c_str(), r.mode), 0);
        tsup::Result l = inspect({"-l", r.archive});
        EXPECT_EQ(l.out.substr(0, r.part.size()), r.part);
        EXPECT_EQ(l.status, 0);
        tsup::Result t = inspect({"-t", r.archive});
        EXPECT_EQ(t.out.substr(0, r.part.size() + 1), r.part.substr(0, r.part.size() - 1) + "\r\n");
        EXPECT_EQ(t.status, r.status);
        EXPECT_EQ(inspect({"-t", "-a", r.archive}).status, 0);
    }

    // What -t calls a script is one: each shell runs the command.
    ASSERT_EQ(chmod(poly.c_str(), 0755), 0);
    for (const char *shell : {"/bin/sh", "dash", "bash"}) {
        SCOPED_TRACE(shell);
        tsup::Command cmd;
        cmd.argv = {shell, "-c", poly};
        cmd.cwd = dir.path();
        tsup::run(cmd);
        EXPECT_TRUE(tsup::exists(mark));
        fs::remove(mark);
    }
}

// -t vouches for what running the file runs: a program part that is not
// the stub, or a stub that cannot be read to compare, gives status 3, said
// on the first line; -a passes any program part on purpose.
TEST_F(qavpack_cli, test_fails_a_program_part_that_is_not_the_stub)
{
    put({"f", "x", 0});
    ASSERT_EQ(pack({"-S", "-o", sfx, "f"}).status, 0);
    const std::string other = dir / "other",
                      n = std::to_string(fs::file_size(tsup::bin("qavsfxjr")));
    tsup::write_file(other, "#!/bin/sh\n");
    struct row {
        std::string stub, part;
        int status;
    } rows[] = {
        {tsup::bin("qavsfxjr"), "bytes, the same as the stub " + tsup::bin("qavsfxjr") + ".", 0},
        {other, "bytes that are not the stub " + other + ": running this file runs them.", 3},
        {"/nonexistent",
         "bytes; the stub /nonexistent cannot be read (No such file or directory): running this "
         "file runs them.",
         3},
        {dir.path(),
         "bytes; the stub " + dir.path() +
             " cannot be read (not a regular file): running this file runs them.",
         3},
        {"/dev/null",
         "bytes; the stub /dev/null cannot be read (not a regular file): running this file runs "
         "them.",
         3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.stub);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-t", "-s", r.stub, sfx};
        tsup::Result t = tsup::run(cmd);
        EXPECT_EQ(t.out.substr(0, t.out.find("\r\n")), "Program part: " + n + " " + r.part);
        EXPECT_EQ(t.status, r.status);
        cmd.argv.insert(cmd.argv.begin() + 2, "-a");
        EXPECT_EQ(tsup::run(cmd).status, 0);
    }
}

// -l shows the main comment, escaped, which a run shows, and the options it
// gives a run without arguments, as the stub takes them.
TEST_F(qavpack_cli, list_shows_the_comment_and_its_options)
{
    put({"f", "x", 0});
    struct row {
        std::string comment, shown;
    } rows[] = {
        {"))-o sub/}\nWelcome\x1b[2J",
         "Comment: ))-o sub/}\n"
         "         Welcome\\x1b[2J\n"
         "Options for a run without arguments: -o (existing files replaced), into sub/\n"},
        {"))-n -t}", "Comment: ))-n -t}\nOptions for a run without arguments: -n (existing "
                     "files kept without failing), -t (test only)\n"},
        {"))}hello", "Comment: ))}hello\nOptions for a run without arguments: none\n"},
        {"))-x}", "Comment: ))-x}\nOptions for a run without arguments: refused: such a run "
                  "stops with \"Bad parameter\"\n"},
        {"))../up/}", "Comment: ))../up/}\nOptions for a run without arguments: refused: such a "
                      "run stops with \"Bad parameter\"\n"},
        {"Just\ttext", "Comment: Just\\x09text\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.comment);
        ASSERT_EQ(pack({"-c", r.comment, "-o", sfx, "f"}).status, 0);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), "-l", sfx};
        tsup::Result l = tsup::run(cmd);
        EXPECT_EQ(l.status, 0);
        const std::string part = "No program part: a plain archive.\n";
        EXPECT_EQ(l.out.substr(0, part.size() + r.shown.size()), part + r.shown);
        EXPECT_EQ(l.out.substr(part.size() + r.shown.size(), 4), "type");
    }
}

// qavpack -v: each entry as it is written, then a summary.
TEST_F(qavpack_cli, verbose_shows_entries_and_a_summary)
{
    put({"d/f", repetitive_data(100000, 23), 0});
    put({"g", "gee", 0});
    tsup::Result p = pack({"-v", "-o", sfx, "d", "g"});
    EXPECT_EQ(p.status, 0);
    std::vector<std::string> lines = tsup::split_lines(p.out);
    ASSERT_EQ(lines.size(), 4u) << p.out;
    EXPECT_EQ(lines[0], "d: directory, 0 -> 0 bytes");
    EXPECT_EQ(lines[1].substr(0, 22), "d/f: packed, 100000 ->");
    EXPECT_EQ(lines[2], "g: stored, 3 -> 3 bytes");
    std::string size = std::to_string(fs::file_size(sfx));
    EXPECT_EQ(lines[3].substr(0, 40 + size.size()),
              "3 entries, 100003 bytes in, " + size + " bytes out (");

    // What -v cannot show fails the run before the archive takes the
    // output's place: the old output stays, and no temporary file.
    tsup::write_file(sfx, "before");
    tsup::Command cmd;
    cmd.argv = {tsup::bin("qavpack"), "-v", "-o", sfx, "d", "g"};
    cmd.cwd = src;
    cmd.before_exec = tsup::stdout_to_full;
    p = tsup::run(cmd);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "qavpack: standard output: No space left on device\n");
    EXPECT_EQ(tsup::read_file(sfx), "before");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// -v on a terminal: a large file shows its progress piece by piece on its
// line, which the finished entry's line then replaces.
TEST_F(qavpack_cli, verbose_on_a_terminal_shows_progress)
{
    put({"big", repetitive_data(9 << 20, 24), 0});
    int master, terminal;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    tsup::Command cmd;
    cmd.argv = {tsup::bin("qavpack"), "-v", "-1", "-T", "1", "-o", sfx, "big"};
    cmd.cwd = src;
    cmd.pass_fd = terminal; // as descriptor 3
    cmd.before_exec = [] { dup2(3, 1); };
    tsup::Result p = tsup::run(cmd);
    close(terminal);
    EXPECT_EQ(p.status, 0) << p.err;
    // Everything the program wrote, read until the terminal's last writer
    // has gone (EIO), not just what one read happens to return.
    std::string shown;
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            shown.append(chunk, size_t(n));
    EXPECT_TRUE(n == 0 || errno == EIO) << std::strerror(errno);
    close(master);
    const std::string start = "\rbig: 33%\rbig: 66%\r\x1b[Kbig: packed, 9437184 -> ";
    EXPECT_EQ(shown.substr(0, start.size()), start);
}

TEST_F(qavpack_cli, inspect_usage_errors)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"-l"},
                                          {"-l", "a", "b"},
                                          {"-x", "-o", sfx, "a"},
                                          {"-t", "-d", "dir", "a"},
                                          {"-S", "-l", "a"},
                                          {"-d", "dir", "-o", sfx, "f"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        tsup::Result p = pack(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_NE(p.err.find("usage: qavpack"), std::string::npos);
    }
}

TEST_F(qavpack_cli, help_and_version_on_standard_output)
{
    struct row {
        std::string option, starts;
    } rows[] = {
        {"-h", "usage: qavpack"},
        {"--help", "usage: qavpack"},
        {"--version", "qavpack (syskit) "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        tsup::Result p = pack({r.option});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out.substr(0, r.starts.size()), r.starts);
        EXPECT_EQ(p.err, "");

        // Output that cannot be written is a failure.
        tsup::Command cmd;
        cmd.argv = {tsup::bin("qavpack"), r.option};
        cmd.before_exec = tsup::stdout_to_full;
        p = tsup::run(cmd);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "qavpack: standard output: No space left on device\n");
    }
}

} // namespace
