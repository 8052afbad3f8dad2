// execgate run as a real process on real executables and hand-made a.out
// headers.
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using tsup::TempDir;

namespace
{

const std::string fixtures = std::string(SYSKIT_TEST_DIR) + "/fixtures/";

// A separate copy of the program's own text, so a wording change there has to be repeated here; %s
// is the slot that usage_for() fills.
const char usage_text[] = "Usage: %s OPTION FILE...\n"
                          "Manage stack area executability flag for binaries\n"
                          "\n"
                          "  -e\tenable execution permission\n"
                          "  -d\tdisable execution permission\n"
                          "  -v\tview current flag state\n"
                          "\n"
                          "The flag only has effect when running the patched Linux kernel\n";

std::string usage_for(const std::string &prog)
{
    std::string u = usage_text;
    return u.replace(u.find("%s"), 2, prog);
}

// The program's full path goes in front as argv[0], which is why usage text from this helper is
// compared with usage_for(tsup::bin("execgate")).
tsup::Result execgate(std::vector<std::string> args)
{
    args.insert(args.begin(), tsup::bin("execgate"));
    return tsup::run(args);
}

// A file of the given size whose first bytes are an a.out exec header.
std::string aout_header(unsigned magic, unsigned char machine, unsigned char flags,
                        size_t size = 64)
{
    // The nonzero filler makes a stray write past the first four bytes show up in whole-file
    // comparisons. The size must be at least 4 for the stores below.
    std::string h(size, '\x5a');
    // The magic is stored low byte first, as get_u16() reads it: 0413 is 0x10b, giving 0x0b and
    // then 0x01.
    h[0] = static_cast<char>(magic & 0xff);
    h[1] = static_cast<char>(magic >> 8);
    h[2] = static_cast<char>(machine);
    h[3] = static_cast<char>(flags);
    return h;
}

// Tests that edit an executable work on such a copy, so the shared fixture keeps its flags; mode
// 0755 lets the copy be run afterwards.
std::string copy_fixture(const TempDir &dir, const std::string &name)
{
    std::string path = dir / name;
    tsup::write_file(path, tsup::read_file(fixtures + name), 0755);
    return path;
}

// Stores the field at offset 36 in little-endian order, so 10 becomes 0a 00 00 00. The whole file
// is rewritten, which also renews its modification time.
void set_elf_flags(const std::string &path, uint32_t flags)
{
    std::string data = tsup::read_file(path);
    for (int i = 0; i < 4; ++i)
        data[36 + i] = static_cast<char>(flags >> (8 * i));
    tsup::write_file(path, data, 0755);
}

struct timespec mtime_of(const std::string &path)
{
    struct stat st {
    };
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value; if stat
    // fails, the zeroed struct yields time 0, which matches no time set here.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// A failed ASSERT leaves just this helper, not the test that called it.
void set_old_mtime(const std::string &path)
{
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(execgate_cli, bad_command_lines_print_usage_and_exit_1)
{
    // The first two cases have too few arguments; the others fail the option check by length, by a
    // missing dash or by a letter outside e, d and v. That check precedes file handling, so "f"
    // need not exist.
    const std::vector<std::vector<std::string>> cases = {
        {},         {"-v"},     {"-ev", "f"}, {"-x", "f"},  {"-E", "f"},
        {"v", "f"}, {"-", "f"}, {"--", "f"},  {"-vv", "f"}, {"", "f"},
    };
    for (const auto &args : cases) {
        auto r = execgate(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, usage_for(tsup::bin("execgate"))) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
}

TEST(execgate_cli, usage_names_the_program_as_invoked)
{
    // The path that is executed and argv[0] are set apart here, to show that the usage text takes
    // its name from argv[0].
    tsup::Command cmd;
    cmd.exec_path = tsup::bin("execgate");
    cmd.argv = {"stackflag"};
    auto r = tsup::run(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_for("stackflag"));
}

TEST(execgate_elf, only_bit_0_of_e_flags_changes)
{
    TempDir dir;
    std::string exe = copy_fixture(dir, "hello32");
    auto r = execgate({"-v", exe});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, exe + ": Non-executable stack area\n");

    // 10 is binary 1010: bit 0 is clear while bits 1 and 3 are set, so the step to 11 also shows
    // that neighbouring bits survive.
    set_elf_flags(exe, 10);
    std::string before = tsup::read_file(exe);
    r = execgate({"-e", exe});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string after = tsup::read_file(exe);
    std::string expected = before;
    expected[36] = 11;
    EXPECT_EQ(after, expected);

    r = execgate({"-v", exe});
    EXPECT_EQ(r.out, exe + ": Executable stack area\n");
    r = execgate({"-d", exe});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tsup::read_file(exe), before);

    // The edited program still runs.
    EXPECT_EQ(tsup::run({exe}).out, "hello\n");
}

TEST(execgate_elf, unchanged_bit_writes_nothing)
{
    // In these cases bit 0 already has the requested state, with other bits set in two of them.
    // The new value equals the old one, so handle_file() skips the write.
    struct Case {
        const char *op;
        uint32_t flags;
    } cases[] = {{"-e", 1}, {"-d", 0}, {"-e", 0x8001}, {"-d", 0x10}};
    for (const auto &c : cases) {
        TempDir dir;
        std::string exe = copy_fixture(dir, "hello32");
        set_elf_flags(exe, c.flags);
        // Must follow set_elf_flags(), whose rewrite would replace the old time.
        set_old_mtime(exe);
        auto r = execgate({c.op, exe});
        EXPECT_EQ(r.status, 0) << c.op << " " << c.flags;
        EXPECT_EQ(mtime_of(exe).tv_sec, 1000000000) << c.op << " " << c.flags;
    }
}

// An executable past 2 GiB (its header, then a hole): shown and changed in
// the 32-bit build as in the native one.
TEST(execgate_elf, executable_past_2_gib)
{
    TempDir dir;
    std::string exe = copy_fixture(dir, "hello32");
    // 2^31 + 4096 is 2147487744, just above the largest signed 32-bit offset, 2147483647. The cast
    // comes before the shift so that it is done in off_t and not in int.
    ASSERT_EQ(truncate(exe.c_str(), (off_t(1) << 31) + 4096), 0);
    auto r = execgate({"-e", exe});
    EXPECT_EQ(r.status, 0) << r.err;
    r = execgate({"-v", exe});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, exe + ": Executable stack area\n");
}

TEST(execgate_types, files_that_are_not_i386_executables_are_refused)
{
    TempDir dir;
    std::string empty = dir / "empty", short_elf = dir / "short-elf", text = dir / "text";
    std::string aout40 = dir / "aout40", omagic = dir / "omagic", aout_sparc = dir / "aout-sparc";
    tsup::write_file(empty, "");
    // One byte short of the 52 that read_header() insists on.
    tsup::write_file(short_elf, tsup::read_file(fixtures + "hello32").substr(0, 51));
    tsup::write_file(text, std::string(100, 'x'));
    // 40 bytes would hold the 32-byte a.out header, but 52 are read before the format is looked
    // at, so this valid start still counts as unknown.
    tsup::write_file(aout40, aout_header(0413, 100, 0, 40));
    tsup::write_file(omagic, aout_header(0407, 100, 0));
    // The magic is accepted and the machine byte 3 is not 100, which separates a wrong
    // architecture from an unknown type.
    tsup::write_file(aout_sparc, aout_header(0413, 3, 0));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {fixtures + "hello64", "Wrong architecture"},
        {fixtures + "hello32.so", "Unknown file type"},
        {empty, "Unknown file type"},
        {short_elf, "Unknown file type"},
        {text, "Unknown file type"},
        {aout40, "Unknown file type"},
        {omagic, "Unknown file type"},
        {aout_sparc, "Wrong architecture"},
    };
    for (const auto &c : cases) {
        // -v opens read-only and -e read-write, so both modes are covered. The fixtures are used
        // in place here: they must be writable for the test's user, or -e would report a
        // permission error instead.
        for (const char *op : {"-v", "-e"}) {
            auto r = execgate({op, c.path});
            EXPECT_EQ(r.status, 1) << c.path;
            EXPECT_EQ(r.out, c.path + ": " + c.message + "\n") << op;
            EXPECT_EQ(r.err, "") << c.path;
        }
    }
}

TEST(execgate_aout, flag_byte_of_each_magic)
{
    for (unsigned magic : {0410u, 0413u, 0314u}) {
        TempDir dir;
        std::string f = dir / "a.out";
        // 0x40 leaves bit 0 clear with another bit set: -e must give 0x41, and -d must bring back
        // 0x40.
        std::string original = aout_header(magic, 100, 0x40);
        tsup::write_file(f, original);

        auto r = execgate({"-v", f});
        EXPECT_EQ(r.out, f + ": Non-executable stack area\n") << magic;
        r = execgate({"-e", f});
        EXPECT_EQ(r.status, 0) << magic;
        std::string expected = original;
        expected[3] = 0x41;
        EXPECT_EQ(tsup::read_file(f), expected) << magic;
        r = execgate({"-v", f});
        EXPECT_EQ(r.out, f + ": Executable stack area\n") << magic;
        r = execgate({"-d", f});
        EXPECT_EQ(tsup::read_file(f), original) << magic;
    }
}

TEST(execgate_errors, system_errors_name_the_file)
{
    TempDir dir;
    std::string missing = dir / "missing";
    auto r = execgate({"-v", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");

    // Opening a directory read-only succeeds, so this message comes from file_kind(), which sets
    // EISDIR itself; close_executable() keeps errno intact until perror() runs.
    r = execgate({"-v", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir.path() + ": Is a directory\n");
}

TEST(execgate_errors, read_only_file_can_be_viewed_but_not_changed)
{
    TempDir dir;
    std::string exe = copy_fixture(dir, "hello32");
    ASSERT_EQ(chmod(exe.c_str(), 0444), 0);
    std::string before = tsup::read_file(exe);

    // Run as an ordinary user because root is not held back by the 0444 mode.
    auto r = tsup::run(tsup::as_ordinary_user({tsup::bin("execgate"), "-v", exe}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, exe + ": Non-executable stack area\n");

    // -e asks for read-write access at the open, so the refusal comes before the header is read.
    r = tsup::run(tsup::as_ordinary_user({tsup::bin("execgate"), "-e", exe}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, exe + ": Permission denied\n");
    EXPECT_EQ(tsup::read_file(exe), before);
}

TEST(execgate_files, one_failure_does_not_stop_the_others)
{
    TempDir dir;
    std::string a = copy_fixture(dir, "hello32");
    std::string b = dir / "b.out";
    tsup::write_file(b, aout_header(0314, 100, 0));
    std::string missing = dir / "missing";

    // The good files stand first and last, around one failure reported on standard output and one
    // on standard error; b is reached only if both are passed over, and the later success must not
    // reset the status.
    auto r = execgate({"-e", a, fixtures + "hello64", missing, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fixtures + "hello64: Wrong architecture\n");
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");
    r = execgate({"-v", a, b});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a + ": Executable stack area\n" + b + ": Executable stack area\n");
}

// A FIFO or a device is refused without a wait and without a byte read or
// written; the other files are still handled.
TEST(execgate_files, only_regular_files_are_opened)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string exe = copy_fixture(dir, "hello32");
    // The regular file comes after the special one, so its output shows that the run went on.
    for (const std::string &special : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        for (const char *op : {"-v", "-e", "-d"}) {
            tsup::Command cmd;
            cmd.argv = {tsup::bin("execgate"), op, special, exe};
            // Turns a blocking open or read of the FIFO into a test failure instead of a hang.
            cmd.timeout_seconds = 5;
            auto r = tsup::run(cmd);
            EXPECT_FALSE(r.timed_out) << special << " " << op;
            EXPECT_EQ(r.status, 1) << special << " " << op;
            EXPECT_EQ(r.err, special + ": Not a regular file\n") << op;
            // A successful -e or -d prints nothing. The -v run finds bit 0 clear for each special
            // file because the preceding round ended with -d.
            if (std::string(op) == "-v") {
                EXPECT_EQ(r.out, exe + ": Non-executable stack area\n");
            }
        }
    }
    // The last run was -d, so the bit that -e set must be clear again.
    auto r = execgate({"-v", exe});
    EXPECT_EQ(r.out, exe + ": Non-executable stack area\n");
}

// Results that cannot be written are a failure, however the files went.
TEST(execgate_files, unwritable_output_is_an_error)
{
    TempDir dir;
    std::string exe = copy_fixture(dir, "hello32");
    // The two options reach finish_output() by different ways: -v after handling the file, with a
    // status that would otherwise be 0, and -x through usage().
    for (const char *option : {"-v", "-x"}) {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("execgate"), option, exe};
        tsup::expect_unwritable_stdout(cmd, 1, "");
    }
}
