// loadhub under faults, as a real process on real files: kills and
// crashes, a full disk and the file-size limit, a log that cannot be moved,
// a report that fails or is still running when the daemon is told to stop
// or is killed, standard output that cannot be written, and out-of-range
// numbers.
#include "collector.h"

#include <files.h>
#include <process.h>
#include <procstate.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace
{

// Replaces every "D" in a template by the date.
std::string dated(std::string text, const std::string &date)
{
    for (size_t at = text.find('D'); at != std::string::npos; at = text.find('D', at))
        text.replace(at, 1, date);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

// Waits until the file holds exactly `want`.
bool file_becomes(const std::string &path, const std::string &want, double seconds = 10)
{
    return tsup::eventually([&] { return tsup::read_file_or_empty(path) == want; }, seconds);
}

// The reports "m0 D 04:00:00 0.50" ... of one day, as log lines.
std::vector<std::string> numbered(const std::string &prefix, int from, int count,
                                  const std::string &date)
{
    std::vector<std::string> lines;
    for (int i = from; i < from + count; ++i)
        lines.push_back(prefix + std::to_string(i) + " " + date + " 04:00:00 0.50");
    return lines;
}

std::vector<std::string> datagrams_of(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        out.push_back(with_checksum(l));
    return out;
}

// A crash in the middle of a write leaves a last line without its newline;
// opening the log cuts it off, so the next report neither glues onto it
// nor is it read as a report with a cut load.
TEST(loadhub_log, line_cut_by_a_crash_is_dropped_on_opening)
{
    std::string d = today();
    const std::string whole = "a D 01:00:00 1.25\n";
    struct Case {
        std::string name, log, kept;
    } cases[] = {
        {"empty", "", ""},
        {"whole lines", whole + whole, whole + whole},
        {"cut date", whole + "m1 2026-12-1", whole},
        {"cut load", whole + "b D 01:00:00 1.2", whole},
        {"only a cut line", "m1 2026-12-1", ""},
        {"cut line longer than a read", whole + std::string(10000, 'x'), whole},
        {"no newline anywhere", std::string(10000, 'x'), ""},
    };
    const std::string text = "node2 " + d + " 23:00:00 9.99";
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::write_file(dir / "log", dated(c.log, d));
        Daemon daemon;
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}));
        send_datagrams(port, {with_checksum(text)});
        EXPECT_TRUE(file_becomes(dir / "log", dated(c.kept, d) + text + "\n")) << c.name;
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << c.name;
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(tsup::read_file(dir / "log"), dated(c.kept, d) + text + "\n") << c.name;
    }
}

// Reports on a quiet network reach the file as soon as the daemon has
// taken them all, so a SIGKILL afterwards loses none.
TEST(loadhub_log, kill_after_a_quiet_burst_loses_nothing)
{
    tsup::TempDir dir;
    std::string d = today();
    std::vector<std::string> sent = numbered("m", 0, 25, d);
    std::string want;
    for (const std::string &l : sent)
        want += l + "\n";
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}));
    send_datagrams(port, datagrams_of(sent));
    daemon.wait_drained();
    file_becomes(dir / "log", want, 5);
    kill(daemon.pid(), SIGKILL);
    EXPECT_EQ(daemon.wait_exit(), 128 + SIGKILL);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(tsup::read_file(dir / "log"), want);
}

// A SIGKILL in the middle of a flood, then a restart and one more report:
// the log holds whole lines of the flood and then that report.
TEST(loadhub_log, restart_after_a_kill_during_a_flood_keeps_whole_lines)
{
    tsup::TempDir dir;
    std::string d = today();
    const std::string flood = "m1 " + d + " 03:00:00 1.25";
    const std::string after = "node2 " + d + " 23:00:00 9.99";
    int port = free_port();
    {
        Daemon first;
        ASSERT_NO_FATAL_FAILURE(first.start(dir.path(), port, {}));
        Flood traffic(port, with_checksum(flood));
        EXPECT_TRUE(tsup::eventually([&] { return tsup::file_size(dir / "log") > 0; }));
        kill(first.pid(), SIGKILL);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    Daemon second;
    ASSERT_NO_FATAL_FAILURE(second.start(dir.path(), port, {}));
    send_datagrams(port, {with_checksum(after)});
    EXPECT_TRUE(tsup::eventually(
        [&] {
            std::string log = tsup::read_file_or_empty(dir / "log");
            return log.size() > after.size() &&
                   log.compare(log.size() - after.size() - 1, std::string::npos, after + "\n") == 0;
        },
        10));
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    std::vector<std::string> lines = lines_of(tsup::read_file(dir / "log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), after);
    lines.pop_back();
    for (const std::string &l : lines)
        ASSERT_EQ(l, flood);
}

// A small tmpfs mounted for the length of a test, in a mount namespace of
// the test's own; `mounted` is false when the system refuses (no
// privilege).
struct SmallDisk {
    std::string path;
    bool mounted = false;
    int error = 0;
    SmallDisk(const std::string &dir, const char *size) : path(dir)
    {
        std::string options = std::string("size=") + size;
        mounted = (unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0);
        error = errno;
    }
    ~SmallDisk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

// The file-size limit of a shell's "ulimit -f 128", which root may raise.
void limit_file_size()
{
    struct rlimit limit = {64 << 10, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
}

// The log's file system fills, or the log reaches the file-size limit,
// while reports keep coming: the daemon says once, with the log's name and
// the system's reason, that it drops reports, and goes on receiving; once
// there is room again (a file erased, the limit raised) it logs again and
// says how many it dropped.  The log holds the reports in the order sent,
// each whole, with one gap of exactly that many.
TEST(loadhub_log, full_disk_or_size_limit_pauses_logging)
{
    struct Case {
        std::string name;
        bool small_disk;
        void (*before_exec)();
        std::string reason;
    } cases[] = {
        {"full disk", true, nullptr, "No space left on device"},
        {"file-size limit", false, limit_file_size, "File too large"},
    };
    std::string skipped;
    for (const Case &c : cases) {
        tsup::TempDir dir;
        mkdir((dir / "disk").c_str(), 0755);
        std::unique_ptr<SmallDisk> disk;
        const std::string filler = dir / "disk/filler";
        if (c.small_disk) {
            disk = std::make_unique<SmallDisk>(dir / "disk", "64k");
            if (!disk->mounted) {
                skipped = std::string("the full disk needs root and a mount namespace, to mount a "
                                      "small tmpfs (") +
                          strerror(disk->error) + "); only the file-size limit was tried";
                continue;
            }
            tsup::write_file(filler, std::string(32 << 10, 'x'));
        }
        std::string d = today();
        const std::string log = dir / "disk/log";
        Daemon daemon;
        daemon.before_exec = c.before_exec;
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-l", log}));
        std::vector<std::string> sent;
        int burst = 0;
        auto send_until = [&](const std::string &said, int extra) {
            for (int tries = 0; tries < 100; ++tries, ++burst) {
                bool done = daemon.err().find(said) != std::string::npos;
                if (done && extra-- <= 0)
                    return true;
                std::vector<std::string> lines = numbered("machine", burst * 200, 200, d);
                send_datagrams(port, datagrams_of(lines));
                sent.insert(sent.end(), lines.begin(), lines.end());
                daemon.wait_drained();
            }
            return false;
        };
        ASSERT_TRUE(send_until("dropping reports", 2)) << c.name << ": " << daemon.err();
        if (c.small_disk)
            unlink(filler.c_str());
        else {
            struct rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
            ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_FSIZE, &room, nullptr), 0) << strerror(errno);
        }
        ASSERT_TRUE(send_until("written again", 1)) << c.name << ": " << daemon.err();
        EXPECT_FALSE(daemon.ended()) << c.name;
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << c.name;
        std::vector<std::string> logged = lines_of(tsup::read_file(log));
        size_t gap = 0;
        while (gap < logged.size() && logged[gap] == sent[gap])
            ++gap;
        ASSERT_GT(gap, 0u) << c.name;
        ASSERT_LT(logged.size(), sent.size()) << c.name;
        size_t dropped = sent.size() - logged.size();
        EXPECT_EQ(daemon.err(), "can't write log file " + log + ": " + c.reason +
                                    "; dropping reports\nlog file " + log + " written again: " +
                                    std::to_string(dropped) + " reports dropped\n")
            << c.name;
        for (size_t i = gap; i < logged.size(); ++i)
            ASSERT_EQ(logged[i], sent[i + dropped]) << c.name << ", line " << i;
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// The port and the -n value are read alike in every build, 64 bits wide:
// a decimal number as far as the text forms one, and of the port its low
// 16 bits.  A port past 2^32 binds the same port in the 32-bit build as in
// the native one; a count past the int range is not cut to a small one.
TEST(loadhub_cli, numbers_read_alike_in_every_build)
{
    std::string d = today();
    const std::string text = "b " + d + " 02:00:00 2.00";
    int free = free_port();
    struct Case {
        std::string option, value;
        int port;    // the port bound
        int reports; // reports after which the daemon stops; -1: it runs on
    } cases[] = {
        {"-p", std::to_string(free), free, 1},
        {"-p", " " + std::to_string(free), free, 1},
        {"-p", "+" + std::to_string(free) + "junk", free, 1},
        {"-p", std::to_string(free + (1LL << 32)), free, 1},
        {"-p", std::to_string(free + (1LL << 40)), free, 1},
        {"-p", std::to_string(free - 65536), free, 1},
        {"-n", "2", free, 2},
        {"-n", " +2x", free, 2},
        {"-n", "0", free, 0},
        {"-n", "-1", free, 0},
        {"-n", "junk", free, 0},
        {"-n", "4294967298", free, -1},
        {"-n", "99999999999999999999", free, -1},
    };
    for (const Case &c : cases) {
        std::string what = c.option + " '" + c.value + "'";
        tsup::TempDir dir;
        std::vector<std::string> args = {c.option, c.value};
        if (c.option == "-p")
            args.insert(args.end(), {"-n", "1"});
        if (c.reports == 0) {
            // No pass: the daemon stops at once, before any wait for it.
            tsup::Command cmd;
            cmd.argv = {tsup::bin("loadhub"), "-pjunk"};
            cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
            cmd.cwd = dir.path();
            cmd.timeout_seconds = 20;
            EXPECT_EQ(tsup::run(cmd).status, 0) << what;
            continue;
        }
        Daemon daemon;
        // The port is given first (by start), and then this case's -p.
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), c.port, args)) << what;
        int sent = 0;
        for (; c.reports < 0 ? sent < 3 : sent < c.reports; ++sent) {
            EXPECT_FALSE(daemon.ended()) << what << " after " << sent;
            send_datagrams(c.port, {with_checksum(text)});
            daemon.wait_drained();
        }
        if (c.reports >= 0) {
            EXPECT_EQ(daemon.wait_exit(), 0) << what;
            continue;
        }
        EXPECT_TRUE(file_becomes(dir / "log", text + "\n" + text + "\n" + text + "\n")) << what;
        EXPECT_FALSE(daemon.ended()) << what;
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << what;
    }
}

// A log past 2 GiB, as a sparse file with a few lines at its end and a
// line cut by a crash after them: opened, cut back, moved, reported and
// erased by the stop after -n 0, in the 32-bit build as in the native one.
TEST(loadhub_log, log_past_2_gib_is_reported)
{
    tsup::TempDir dir;
    std::string d = today();
    const std::string lines = "a " + d + " 01:00:00 1.00\nb " + d + " 02:00:00 3.00\n";
    const off_t hole = off_t(1) << 31;
    {
        std::string tail = "\n" + lines + "cut " + d + " 0";
        int fd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), (ssize_t)tail.size())
            << strerror(errno);
        close(fd);
    }
    const std::string report = "\nSystem load averages for " + d +
                               ":\na  min=  1.00  max=  1.00  avg=  1.00\n"
                               "b  min=  3.00  max=  3.00  avg=  3.00\n";
    tsup::Command cmd;
    cmd.argv = {tsup::bin("loadhub"), "-n", "0", "-pjunk"};
    cmd.cwd = dir.path();
    cmd.timeout_seconds = 100;
    tsup::Result stop = tsup::run(cmd);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.err, "");
    ASSERT_GT(stop.out.size(), report.size());
    EXPECT_EQ(stop.out.substr(stop.out.size() - report.size()), report);
    EXPECT_FALSE(tsup::exists(dir / "log"));
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
}

// A stop after -n whose move fails keeps the log, unreported, and says so.
TEST(loadhub_cli, failed_move_at_the_stop_keeps_the_log)
{
    tsup::TempDir dir;
    std::string d = today();
    const std::string text = "a " + d + " 01:00:00 1.00";
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-n", "1", "-o", "missing/old"}));
    send_datagrams(port, {with_checksum(text)});
    EXPECT_EQ(daemon.wait_exit(), 1);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(tsup::read_file(dir / "log"), text + "\n");
    EXPECT_NE(daemon.err().find("can't move log file: mv ended with status 1\n"), std::string::npos)
        << daemon.err();
    EXPECT_EQ(daemon.out().find("System load averages"), std::string::npos);
}

// Standard output that cannot be written is an error, whether full or
// closed, where it carries the result: the usage text and the reports.  A
// report that could not be printed keeps its log.  The banner is
// information, whose loss is a warning.
TEST(loadhub_cli, unwritable_output_is_an_error)
{
    const std::string d = today();
    const std::string log = "a " + d + " 01:00:00 1.00\n";
    for (const char *option : {"-h", "-a"}) {
        tsup::TempDir dir;
        tsup::write_file(dir / "log", log);
        tsup::Command cmd;
        cmd.argv = {tsup::bin("loadhub"), option};
        cmd.cwd = dir.path();
        cmd.timeout_seconds = 20;
        tsup::expect_unwritable_stdout(cmd, 1, "");
    }

    tsup::TempDir dir;
    tsup::write_file(dir / "log", log);
    tsup::Command cmd;
    cmd.argv = {tsup::bin("loadhub"), "-n", "0", "-pjunk"};
    cmd.cwd = dir.path();
    cmd.before_exec = tsup::stdout_to_full;
    cmd.timeout_seconds = 20;
    tsup::Result r = tsup::run(cmd);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "warning: standard output: No space left on device\n"
                     "standard output: No space left on device\n"
                     "error processing log file\n"
                     "log file of " +
                         d + " kept as log.old." + d + "\n");
    EXPECT_EQ(tsup::read_file(dir / ("log.old." + d)), log);
}

// The -d echo to a standard output that fails: closed, where the log must
// never be taken for it, or a pipe whose reader has gone ("loadhub -d |
// head -3").  The lost echo is a warning, every report received is logged,
// and the stop on SIGTERM is a clean one all the same.
TEST(loadhub_cli, failing_echo_is_a_warning_and_loses_nothing)
{
    struct Case {
        const char *what;
        bool into_pipe;
        std::string warning;
    } cases[] = {
        {"closed", false, "warning: standard output: Bad file descriptor\n"},
        {"pipe without reader", true, "warning: standard output: Broken pipe\n"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string d = today();
        std::vector<std::string> sent = numbered("machine-with-a-long-name-", 0, 400, d);
        std::string want;
        for (const std::string &l : sent)
            want += l + "\n";
        int pipe_fds[2] = {-1, -1};
        Daemon daemon;
        daemon.before_exec = tsup::stdout_closed;
        if (c.into_pipe) {
            ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
            daemon.pass_fd = pipe_fds[1];
            daemon.before_exec = [] {
                if (dup2(3, 1) < 0)
                    _exit(126);
                close(3);
            };
        }
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-d"})) << c.what;
        for (int fd : pipe_fds)
            if (fd >= 0)
                close(fd);
        send_datagrams(port, datagrams_of(sent));
        daemon.wait_drained();
        EXPECT_TRUE(file_becomes(dir / "log", want)) << c.what;
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << c.what;
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(tsup::read_file(dir / "log"), want) << c.what;
        EXPECT_EQ(daemon.err(), c.warning) << c.what;
    }
}

// A stop signal during the last report after -n: the daemon lets the
// report end, then erases the log and stops with the termination message.
TEST(loadhub_cli, terminate_during_the_last_report)
{
    tsup::TempDir dir, files;
    std::string d = today();
    const std::string line = "a " + d + " 01:00:00 1.00";
    const std::string hold = files / "hold";
    tsup::write_file(hold, "");
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(
        daemon.start(dir.path(), port, {"-n", "1"},
                     {std::string("LD_PRELOAD=") + SYSKIT_TEST_DIR + "/$LIB/libreport_hold.so",
                      "REPORT_HOLD_FILE=" + hold, "ASAN_OPTIONS=verify_asan_link_order=0"}));
    send_datagrams(port, {with_checksum(line)});
    ASSERT_TRUE(tsup::eventually([&] { return tsup::exists(hold + ".held"); }, 20));
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(tsup::eventually([&] { return tsup::signal_taken(daemon.pid(), SIGTERM); }, 10));
    EXPECT_FALSE(daemon.ended());
    unlink(hold.c_str());
    EXPECT_EQ(daemon.wait_exit(), 0);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    const std::string stopped = "\nSystem load averages for " + d +
                                ":\na  min=  1.00  max=  1.00  avg=  1.00\n"
                                "system load collector received terminate signal 15, flushing "
                                "log file\n";
    std::string out = daemon.out();
    ASSERT_GT(out.size(), stopped.size());
    EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped) << out;
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
    EXPECT_EQ(daemon.err(), "");
}

// A pipe whose reader never reads, full: a standard output that blocks
// every write.
struct StuckPipe {
    int fds[2] = {-1, -1};
    StuckPipe()
    {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        std::string chunk(4096, 'x');
        while (write(fds[1], chunk.data(), chunk.size()) > 0)
            ;
        EXPECT_EQ(errno, EAGAIN);
        fcntl(fds[1], F_SETFL, 0); // the daemon's writes block
    }
    ~StuckPipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

// SIGTERM ends the daemon whatever standard output does: with it a full
// pipe nobody reads, the banner waiting to be written, or the -d echo
// blocked in the middle of a flood, the log is written out, the message
// given up, and the daemon gone well within the stop's time; every report
// the log holds is whole and in the order sent.
TEST(loadhub_cli, terminate_with_a_blocked_standard_output)
{
    for (bool echo : {false, true}) {
        tsup::TempDir dir;
        StuckPipe pipe;
        Daemon daemon;
        daemon.pass_fd = pipe.fds[1];
        daemon.before_exec = [] {
            dup2(3, 1);
            close(3);
        };
        int port = free_port();
        std::vector<std::string> args;
        if (echo)
            args.push_back("-d");
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, args));
        std::string d = today();
        std::vector<std::string> sent = numbered("m", 0, echo ? 2000 : 20, d);
        send_datagrams(port, datagrams_of(sent));
        if (echo) {
            EXPECT_TRUE(tsup::eventually(
                [&] {
                    return tsup::wait_channel(daemon.pid()).find("pipe_write") != std::string::npos;
                },
                10))
                << tsup::wait_channel(daemon.pid());
        } else {
            daemon.wait_drained();
        }
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(5), 0) << "with -d: " << echo << " " << daemon.err();
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        std::vector<std::string> logged = lines_of(tsup::read_file(dir / "log"));
        ASSERT_LE(logged.size(), sent.size());
        if (!echo) {
            EXPECT_EQ(logged.size(), sent.size());
        }
        for (size_t i = 0; i < logged.size(); ++i)
            ASSERT_EQ(logged[i], sent[i]) << "line " << i;
    }
}

// The headings of the reports printed, in order.
std::vector<std::string> report_dates(const std::string &out)
{
    const std::string heading = "System load averages for ";
    std::vector<std::string> dates;
    for (size_t at = out.find(heading); at != std::string::npos; at = out.find(heading, at + 1))
        dates.push_back(out.substr(at + heading.size(), 10));
    return dates;
}

// Under a clock set from a file, with report children held open: the
// clock and the hold that the rotation tests move by hand.
struct HeldClock {
    tsup::TempDir files;
    std::string clock = files / "clock";
    std::string hold = files / "hold";
    HeldClock(const std::string &when)
    {
        set(when);
        tsup::write_file(hold, "");
    }
    void set(const std::string &when)
    {
        tsup::write_file(clock + ".new", when + "\n");
        rename((clock + ".new").c_str(), clock.c_str());
    }
    void release()
    {
        unlink(hold.c_str());
    }
    std::vector<std::string> env() const
    {
        return held_report_env(clock, hold);
    }
};

// The report child of the daemon, once it is held: then it is the daemon's
// only child (the move before it has been waited for).
pid_t held_report_child(pid_t daemon, const HeldClock &clock)
{
    if (!tsup::eventually([&] { return tsup::exists(clock.hold + ".held"); }, 10))
        return -1;
    std::vector<pid_t> children = tsup::children_of(daemon);
    return children.size() == 1 ? children[0] : -1;
}

// A report of 2003-01-02 and then, with the clock past midnight, one of
// 2003-01-03, which starts the rotation.
void cross_midnight(const Daemon &daemon, int port, HeldClock &clock)
{
    send_datagrams(port, {with_checksum("a 2003-01-02 23:59:58 1.00")});
    daemon.wait_drained();
    clock.set("2003-01-03 00:00:05");
    send_datagrams(port, {with_checksum("b 2003-01-03 00:00:04 2.00")});
}

// The daemon in `dir`, past its first midnight, with that day's report
// child held.
void start_with_a_held_report(Daemon &daemon, const std::string &dir, int port, HeldClock &clock)
{
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir, port, {}, clock.env()));
    cross_midnight(daemon, port, clock);
    ASSERT_GT(held_report_child(daemon.pid(), clock), 0);
}

// A report child that outlives its SIGKILLed daemon does not hold the
// daemon's socket: a restarted daemon binds the same port at once.
TEST(loadhub_rotation, report_child_does_not_keep_the_port)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    HeldClock clock("2003-01-02 23:59:59");
    int port = free_port();
    pid_t child;
    {
        Daemon first;
        ASSERT_NO_FATAL_FAILURE(first.start(dir.path(), port, {}, clock.env()));
        cross_midnight(first, port, clock);
        child = held_report_child(first.pid(), clock);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(file_becomes(dir / "log", "b 2003-01-03 00:00:04 2.00\n"));
        kill(first.pid(), SIGKILL);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    // A child that had the socket would keep it bound after the daemon's
    // death, and the restarted daemon would fail with "bind: Address
    // already in use".  The restarted daemon reports the old log that the
    // killed one left.
    kill(child, SIGKILL);
    clock.release();
    Daemon second;
    ASSERT_NO_FATAL_FAILURE(second.start(dir.path(), port, {}, clock.env()));
    send_datagrams(port, {with_checksum("c 2003-01-03 00:00:06 3.00")});
    EXPECT_TRUE(file_becomes(dir / "log", "b 2003-01-03 00:00:04 2.00\n"
                                          "c 2003-01-03 00:00:06 3.00\n"))
        << second.err();
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.err(), "");
    EXPECT_NE(second.out().find("\nSystem load averages for 2003-01-02:\na  "), std::string::npos)
        << second.out();
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
}

// SIGTERM while a rotation waits for the previous day's report writes out
// the log at once, and the daemon stops once that report has ended and the
// rotation is done: both days are reported whole, the report taken with
// it is logged, and no old log is left.
TEST(loadhub_rotation, terminate_while_waiting_for_the_previous_report)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    HeldClock clock("2003-01-02 23:59:59");
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(start_with_a_held_report(daemon, dir.path(), port, clock));
    clock.set("2003-01-04 00:00:05");
    send_datagrams(port, {with_checksum("c 2003-01-04 00:00:04 3.00")});
    daemon.wait_drained();
    // The rotation waits for the held report in sigwaitinfo(), which the
    // kernel shows as do_sigtimedwait (with a suffix in some builds).
    EXPECT_TRUE(tsup::eventually(
        [&] { return tsup::wait_channel(daemon.pid()).rfind("do_sigtimedwait", 0) == 0; }, 10))
        << tsup::wait_channel(daemon.pid());

    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(tsup::eventually([&] { return tsup::signal_taken(daemon.pid(), SIGTERM); }, 10));
    EXPECT_FALSE(daemon.ended());
    EXPECT_EQ(tsup::read_file(dir / "log"), "b 2003-01-03 00:00:04 2.00\n");
    clock.release();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const std::string stopped =
        "system load collector received terminate signal 15, flushing log file\n";
    std::string out = daemon.out();
    EXPECT_NE(out.find(stopped), std::string::npos) << out;
    EXPECT_EQ(report_dates(out), (std::vector<std::string>{"2003-01-02", "2003-01-03"})) << out;
    EXPECT_NE(out.find("2003-01-03:\nb  "), std::string::npos) << out;
    EXPECT_EQ(tsup::read_file(dir / "log"), "c 2003-01-04 00:00:04 3.00\n");
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
    EXPECT_EQ(daemon.err(), "");
}

// A stop signal while a day's report is being printed: the termination
// message waits until the report has ended, so that it never lands inside
// the report's lines.
TEST(loadhub_rotation, terminate_message_after_a_running_report)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    HeldClock clock("2003-01-02 23:59:59");
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(start_with_a_held_report(daemon, dir.path(), free_port(), clock));
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(tsup::eventually([&] { return tsup::signal_taken(daemon.pid(), SIGTERM); }, 10));
    clock.release();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const std::string tail = "\nSystem load averages for 2003-01-02:\n"
                             "a  min=  1.00  max=  1.00  avg=  1.00\n"
                             "system load collector received terminate signal 15, flushing log "
                             "file\n";
    std::string out = daemon.out();
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(daemon.err(), "");
}

// A move that fails at midnight (-o in a missing directory) keeps the
// finished day's log and goes on appending to it; no report starts.
TEST(loadhub_rotation, failed_move_keeps_the_log)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    HeldClock clock("2003-01-02 23:59:59");
    clock.release();
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-o", "missing/log.old"}, clock.env()));
    cross_midnight(daemon, port, clock);
    EXPECT_TRUE(file_becomes(dir / "log", "a 2003-01-02 23:59:58 1.00\n"
                                          "b 2003-01-03 00:00:04 2.00\n"));
    EXPECT_TRUE(tsup::children_of(daemon.pid()).empty());
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_NE(daemon.err().find("can't move log file: mv ended with status 1\n"), std::string::npos)
        << daemon.err();
    EXPECT_EQ(daemon.out().find("System load averages"), std::string::npos);
}

// Each file in a directory with its contents ("<dir>" for a directory),
// but for the daemon's standard output and error.
std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "stdout" || name == "stderr")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        bool is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        files[name] = is_dir ? "<dir>" : tsup::read_file(path);
    }
    if (d)
        closedir(d);
    return files;
}

// A table case's daemon on the faked clock, which runs from a second before
// midnight: its own directory, port and redirection of standard output.
struct MidnightRun {
    tsup::TempDir dir;
    HeldClock clock{"2003-01-02 23:59:59"};
    Daemon daemon;
    int port = free_port();
    explicit MidnightRun(void (*redirect)())
    {
        clock.release();
        daemon.before_exec = redirect;
    }
    // How the case's run ended: its status, the days reported, the files left.
    template <typename Case> void expect_end(const Case &c)
    {
        EXPECT_EQ(daemon.wait_exit(), c.status) << c.name << ": " << daemon.err();
        EXPECT_EQ(report_dates(daemon.out()), c.reports) << c.name;
        EXPECT_EQ(files_in(dir.path()), c.files) << c.name << ": " << daemon.err();
    }
};

// Three days, one report each, and the stop after the third (-n 3), with
// a fault in the way of the rotations: each day ends reported or with its
// lines kept, and none is erased unreported.
TEST(loadhub_rotation, no_day_is_erased_unreported)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    const std::string a = "a 2003-01-02 23:59:58 1.00\n", b = "b 2003-01-03 00:00:04 2.00\n",
                      c = "c 2003-01-04 00:00:04 3.00\n";
    using Step = std::function<void(const std::string &dir, const Daemon &)>;
    auto make_dir = [](const std::string &path) { mkdir(path.c_str(), 0755); };
    Step nothing = [](const std::string &, const Daemon &) {};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        void (*redirect)();
        Step before_first_change, before_second_change;
        int status;
        std::vector<std::string> reports;
        std::map<std::string, std::string> files;
    } cases[] = {
        // The first move fails; the second takes both days, and its report
        // covers both.
        {"failed move, then a move",
         {"-o", "old/log.old"},
         nullptr,
         nothing,
         [&](const std::string &dir, const Daemon &daemon) {
             tsup::eventually([&] { return daemon.err().find("can't move") != std::string::npos; });
             make_dir(dir + "/old");
         },
         0,
         {"2003-01-02", "2003-01-03", "2003-01-04"},
         {{"old", "<dir>"}}},
        // A directory of the old log's name: every move fails, nothing is
        // moved into it, and the log keeps every day.
        {"old log name taken by a directory",
         {},
         nullptr,
         [&](const std::string &dir, const Daemon &) { make_dir(dir + "/log.old"); },
         nothing,
         1,
         {},
         {{"log", a + b + c}, {"log.old", "<dir>"}}},
        // Reports that cannot be printed: each day's log is kept under a
        // dated name, never replacing a file.
        {"failing reports",
         {},
         tsup::stdout_to_full,
         [](const std::string &dir, const Daemon &) {
             tsup::write_file(dir + "/log.old.2003-01-03", "earlier\n");
         },
         nothing,
         1,
         {},
         {{"log.old.2003-01-02", a},
          {"log.old.2003-01-03", "earlier\n"},
          {"log.old.2003-01-03.1", b},
          {"log.old.2003-01-04", c}}},
    };
    for (const Case &k : cases) {
        MidnightRun run(k.redirect);
        auto &[dir, clock, daemon, port] = run;
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"-n", "3"});
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, args, clock.env()));
        send_datagrams(port, {with_checksum(a.substr(0, a.size() - 1))});
        daemon.wait_drained();
        k.before_first_change(dir.path(), daemon);
        clock.set("2003-01-03 00:00:05");
        send_datagrams(port, {with_checksum(b.substr(0, b.size() - 1))});
        daemon.wait_drained();
        k.before_second_change(dir.path(), daemon);
        clock.set("2003-01-04 00:00:05");
        send_datagrams(port, {with_checksum(c.substr(0, c.size() - 1))});
        run.expect_end(k);
    }
}

// The machines each report printed for a date lists: date -> names.
std::multimap<std::string, std::vector<std::string>> reports_of(const std::string &out)
{
    std::multimap<std::string, std::vector<std::string>> reports;
    const std::string heading = "System load averages for ";
    std::vector<std::string> lines = lines_of(out);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(heading, 0) != 0)
            continue;
        std::vector<std::string> names;
        for (size_t j = i + 1; j < lines.size() && lines[j].find("  min=") != std::string::npos;
             ++j)
            names.push_back(lines[j].substr(0, lines[j].find(' ')));
        reports.emplace(lines[i].substr(heading.size(), 10), names);
    }
    return reports;
}

// The lines no printed report names and no file in `dir` holds.
std::vector<std::string> unaccounted(const std::vector<std::string> &lines, const std::string &out,
                                     const std::string &dir)
{
    auto reports = reports_of(out);
    std::string kept;
    for (const auto &[name, text] : files_in(dir))
        kept += "\n" + text;
    std::vector<std::string> lost;
    for (const std::string &line : lines) {
        std::string name = line.substr(0, line.find(' '));
        std::string date = line.substr(name.size() + 1, 10);
        bool reported = false;
        for (auto [at, end] = reports.equal_range(date); at != end && !reported; ++at)
            for (const std::string &n : at->second)
                reported = reported || n == name;
        if (!reported && kept.find("\n" + line + "\n") == std::string::npos)
            lost.push_back(line);
    }
    return lost;
}

// The daemon, and every process it started, ended by `sig`: SIGKILL for a
// crash or a power loss, SIGTERM as a stop that signals the whole group.
void kill_all(Daemon &daemon, int sig)
{
    std::vector<pid_t> children = tsup::children_of(daemon.pid());
    kill(daemon.pid(), sig);
    for (pid_t child : children)
        kill(child, sig);
    daemon.wait_exit();
    for (pid_t child : children)
        EXPECT_TRUE(tsup::eventually([&] { return tsup::process_ended(child); }, 10));
}

// A day's log, killed at each step of its rotation, then a restart and one
// more midnight: every report taken before the kill is in a whole printed
// report or a kept file, those of the next day as well.  Only the report
// that started the rotation is in flight at a SIGKILL; a SIGTERM logs it.
TEST(loadhub_rotation, kill_at_each_step_loses_no_day)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    struct Case {
        std::string name;
        bool hold_move; // else the report is held
        bool after_rename;
        int sig;
    } cases[] = {
        {"SIGKILL as the move starts", true, false, SIGKILL},
        {"SIGKILL after the move, before the report", true, true, SIGKILL},
        {"SIGKILL during the report", false, false, SIGKILL},
        {"SIGTERM to the group during the report", false, false, SIGTERM},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        HeldClock clock("2003-01-02 23:59:00");
        const std::string move_hold = clock.files / "move";
        std::vector<std::string> env = clock.env();
        if (c.hold_move) {
            clock.release();
            tsup::write_file(move_hold, "");
            env.push_back("MOVE_HOLD_FILE=" + move_hold);
            if (c.after_rename)
                env.push_back("MOVE_HOLD_AFTER=1");
        }
        std::vector<std::string> lines = numbered("m", 0, 50, "2003-01-02");
        std::string first_out;
        {
            Daemon daemon;
            int port = free_port();
            ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}, env));
            send_datagrams(port, datagrams_of(lines));
            daemon.wait_drained();
            clock.set("2003-01-03 00:00:05");
            std::vector<std::string> next = numbered("n", 0, 1, "2003-01-03");
            send_datagrams(port, datagrams_of(next));
            if (c.sig == SIGTERM)
                lines.insert(lines.end(), next.begin(), next.end());
            std::string held = (c.hold_move ? move_hold : clock.hold) + ".held";
            ASSERT_TRUE(tsup::eventually([&] { return tsup::exists(held); }, 10)) << c.name;
            kill_all(daemon, c.sig);
            first_out = daemon.out() + daemon.err();
        }
        unlink(move_hold.c_str());
        clock.release();
        clock.set("2003-01-03 00:00:10");
        Daemon daemon;
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}, clock.env()));
        std::vector<std::string> more = numbered("p", 0, 20, "2003-01-03");
        send_datagrams(port, datagrams_of(more));
        lines.insert(lines.end(), more.begin(), more.end());
        daemon.wait_drained();
        clock.set("2003-01-04 00:00:05");
        more = numbered("q", 0, 1, "2003-01-04");
        send_datagrams(port, datagrams_of(more));
        lines.insert(lines.end(), more.begin(), more.end());
        daemon.wait_drained();
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << c.name;
        std::string out = first_out + daemon.out();
        EXPECT_EQ(unaccounted(lines, out, dir.path()), std::vector<std::string>{})
            << c.name << ":\n"
            << out << daemon.err();
    }
}

// An old log found at start, left by a daemon killed after its move, is a
// finished day not yet reported: the start reports every day it holds and
// erases it, or, when that report fails, keeps it under the date of its
// first line.
TEST(loadhub_rotation, old_log_found_at_start_is_reported)
{
    const std::string old = "a 2003-01-02 23:59:58 1.00\nb 2003-01-03 00:00:04 2.00\n";
    struct Case {
        std::string name;
        void (*redirect)();
        int status;
        std::vector<std::string> reports;
        std::string err;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"reported", nullptr, 0, {"2003-01-02", "2003-01-03", "D"}, "", {}},
        {"report fails",
         tsup::stdout_to_full,
         1,
         {},
         "error processing log file\nlog file of 2003-01-02 kept as log.old.2003-01-02\n",
         {{"log.old.2003-01-02", old}}},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::write_file(dir / "log.old", old);
        std::string d = today();
        tsup::Command cmd;
        cmd.argv = {tsup::bin("loadhub"), "-p", "0", "-n", "0"};
        cmd.cwd = dir.path();
        if (c.redirect)
            cmd.before_exec = c.redirect;
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        std::vector<std::string> reports;
        for (const std::string &rd : c.reports)
            reports.push_back(dated(rd, d));
        EXPECT_EQ(report_dates(r.out), reports) << c.name;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        }
        std::map<std::string, std::string> files = files_in(dir.path());
        files.erase("log.old." + d); // the day's own report, failing with the same output
        EXPECT_EQ(files, c.files) << c.name << ": " << r.err;
    }
}

// An old log path that names the log itself ("-l log -o ./log", or a hard
// link of the log at the old log's name) is the live log, not a left-over
// old log: the start neither reports nor erases it, and the daemon logs to
// it.
TEST(loadhub_rotation, old_log_that_is_the_log_is_left_alone)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool link; // log.old a hard link of log
    } cases[] = {
        {"the same file by another path", {"-l", "log", "-o", "./log"}, false},
        {"a hard link of the log", {}, true},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string d = today();
        const std::string old = "old1 " + d + " 10:00:00 0.50\n",
                          line = "n1 " + d + " 10:00:01 0.25";
        tsup::write_file(dir / "log", old);
        if (c.link) {
            ASSERT_EQ(link((dir / "log").c_str(), (dir / "log.old").c_str()), 0);
        }
        Daemon daemon;
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, c.args));
        send_datagrams(port, {with_checksum(line)});
        daemon.wait_drained();
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << c.name;
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        std::map<std::string, std::string> files = {{"log", old + line + "\n"}};
        if (c.link)
            files["log.old"] = old + line + "\n";
        EXPECT_EQ(files_in(dir.path()), files) << c.name << ": " << daemon.err();
        EXPECT_EQ(report_dates(daemon.out()), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(daemon.err(), "") << c.name;
    }
}

// An old log that turns up while the daemon runs and no report is running
// (an erase that failed, a copy put back) is a day not yet reported: the
// next move, at midnight or at the stop after -n, reports it first, then
// goes ahead.  When that report fails, the file is kept under the first
// valid date it holds, never replacing another kept file.
TEST(loadhub_rotation, stray_old_log_is_reported_before_the_move)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    const std::string a = "a 2003-01-02 23:59:58 1.00", b = "b 2003-01-03 00:00:04 2.00",
                      stray = "junk\ns 2002-12-30 12:00:00 0.75\n";
    struct Case {
        std::string name;
        bool at_midnight; // else the stop after -n 2
        void (*redirect)();
        int status;
        std::vector<std::string> reports;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"at midnight", true, nullptr, 0, {"2002-12-30", "2003-01-02"}, {{"log", b + "\n"}}},
        {"at the stop after -n", false, nullptr, 0, {"2002-12-30", "2003-01-02"}, {}},
        {"at the stop after -n, reports failing",
         false,
         tsup::stdout_to_full,
         1,
         {},
         {{"log.old.2002-12-30", "earlier\n"},
          {"log.old.2002-12-30.1", stray},
          {"log.old.2003-01-02", a + "\n" + "c 2003-01-02 23:59:59 3.00\n"}}},
    };
    for (const Case &c : cases) {
        MidnightRun run(c.redirect);
        auto &[dir, clock, daemon, port] = run;
        std::vector<std::string> args;
        if (!c.at_midnight)
            args = {"-n", "2"};
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, args, clock.env()));
        send_datagrams(port, {with_checksum(a)});
        daemon.wait_drained(); // past the start's look for an old log
        tsup::write_file(dir / "log.old", stray);
        if (c.redirect)
            tsup::write_file(dir / "log.old.2002-12-30", "earlier\n");
        if (c.at_midnight) {
            clock.set("2003-01-03 00:00:05");
            send_datagrams(port, {with_checksum(b)});
            EXPECT_TRUE(tsup::eventually([&] { return report_dates(daemon.out()).size() == 2; }))
                << c.name << ": " << daemon.err();
            kill(daemon.pid(), SIGTERM);
        } else {
            send_datagrams(port, {with_checksum("c 2003-01-02 23:59:59 3.00")});
        }
        run.expect_end(c);
    }
}

// The move never replaces an old log: one whose report failed and which
// could not be kept (every dated name taken) stays, and the log stays in
// place beside it.
TEST(loadhub_rotation, move_never_replaces_an_old_log)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    HeldClock clock("2003-01-02 23:59:59");
    clock.release();
    const std::string stray = "s 2002-12-30 12:00:00 0.75\n", line = "a 2003-01-02 23:59:58 1.00";
    tsup::write_file(dir / "log.old.2002-12-30", "");
    for (int i = 1; i < 1000; ++i)
        tsup::write_file(dir / ("log.old.2002-12-30." + std::to_string(i)), "");
    Daemon daemon;
    daemon.before_exec = tsup::stdout_to_full;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-n", "2"}, clock.env()));
    send_datagrams(port, {with_checksum(line)});
    daemon.wait_drained();
    tsup::write_file(dir / "log.old", stray);
    send_datagrams(port, {with_checksum(line)});
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(tsup::read_file_or_empty(dir / "log.old"), stray) << daemon.err();
    EXPECT_EQ(tsup::read_file_or_empty(dir / "log"), line + "\n" + line + "\n");
    EXPECT_NE(daemon.err().find("can't move log file: log.old is still there"), std::string::npos)
        << daemon.err();
}

} // namespace
