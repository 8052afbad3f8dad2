// update's daemon run as the superuser: the starting process returns and
// leaves detached processes behind, which the tests inspect through /proc
// and end with SIGKILL.  Each test runs its own copy of the program from a
// private directory and finds the processes by that copy, so that no other
// process is touched, whatever runs alongside.
#include "files.h"
#include "process.h"
#include "procstate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string fake_kernel = std::string(SYSKIT_TEST_DIR) + "/update_fakekernel";

std::string read_proc(pid_t pid, const char *name)
{
    return tsup::read_file_or_empty("/proc/" + std::to_string(pid) + "/" + name);
}

std::string link_of(pid_t pid, const char *name)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, n);
}

// What listings show for the process: its argument area up to the first NUL.
std::string title_of(pid_t pid)
{
    return read_proc(pid, "cmdline").c_str();
}

std::vector<std::string> split_nul(const std::string &data)
{
    std::vector<std::string> fields;
    for (size_t at = 0; at < data.size(); at += fields.back().size() + 1)
        fields.push_back(data.c_str() + at);
    return fields;
}

// Fields of /proc/PID/stat after the command name: state is [0], session [3],
// controlling terminal [4].
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string stat = read_proc(pid, "stat");
    std::vector<std::string> fields;
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return fields;
    std::string rest = stat.substr(at + 2);
    for (size_t end; !rest.empty(); rest.erase(0, end == std::string::npos ? end : end + 1)) {
        end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
    }
    return fields;
}

unsigned long long ignored_signals(pid_t pid)
{
    std::string status = read_proc(pid, "status");
    size_t at = status.find("SigIgn:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 16);
}

int open_descriptors(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *e = readdir(dir))
        count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

// A private copy of a program and the processes running it.
class Started
{
  public:
    explicit Started(const std::string &program) : copy_(dir_ / "update")
    {
        tsup::write_file(copy_, tsup::read_file(program), 0755);
    }

    ~Started()
    {
        kill_all();
    }

    const std::string &copy() const
    {
        return copy_;
    }
    std::string path(const char *name) const
    {
        return dir_ / name;
    }

    // Runs the copy under the name argv0 from the private directory, with a
    // descriptor open at the top of the range the program must close.
    tsup::Result start(const std::string &argv0, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}) const
    {
        tsup::Command cmd;
        cmd.argv = {argv0};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.exec_path = copy_;
        cmd.cwd = dir_.path();
        cmd.set_env = env;
        cmd.timeout_seconds = 10;
        cmd.before_exec = [] { dup2(2, 255); };
        return tsup::run(cmd);
    }

    // Running (not zombie) processes of the copy: its executable is the copy,
    // or, where i386 programs run through an emulator, the emulator's
    // arguments name it.
    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> found;
        DIR *proc = opendir("/proc");
        while (dirent *e = proc ? readdir(proc) : nullptr) {
            pid_t pid = atoi(e->d_name);
            if (pid > 0 && (link_of(pid, "exe") == copy_ || emulated_copy(pid)))
                found.push_back(pid);
        }
        if (proc)
            closedir(proc);
        return found;
    }

    // Whether the process runs the copy through an emulator, whose own
    // arguments listings show instead of the program's titles.
    bool emulated_copy(pid_t pid) const
    {
        std::vector<std::string> args = split_nul(read_proc(pid, "cmdline"));
        return args.size() > 1 && args[1] == copy_ && link_of(pid, "exe") != copy_;
    }

    void kill_all() const
    {
        tsup::eventually([this] {
            std::vector<pid_t> left = pids();
            for (pid_t pid : left)
                kill(pid, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return left.empty();
        });
    }

  private:
    tsup::TempDir dir_;
    std::string copy_;
};

// Ended children, for a test process that is the reaper of its orphans.
std::vector<int> reap_ended()
{
    std::vector<int> statuses;
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0)
        statuses.push_back(st);
    return statuses;
}

class Daemon : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: update leaves its daemons behind only for the superuser";
        // Orphans of the started program become this process's children, so
        // their exit statuses can be read; not every platform offers it.
        reaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }

    // Waits until exactly n processes run the copy.
    std::vector<pid_t> wait_for(const Started &s, size_t n)
    {
        std::vector<pid_t> pids;
        tsup::eventually([&] { return (pids = s.pids()).size() == n; });
        EXPECT_EQ(pids.size(), n);
        return pids;
    }

    bool reaper_ = false;
};

void expect_started(const tsup::Result &r)
{
    EXPECT_FALSE(r.timed_out) << "a process kept the starting process's output open";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

void expect_detached(pid_t pid)
{
    std::vector<std::string> stat = stat_fields(pid);
    ASSERT_GT(stat.size(), 4u);
    EXPECT_EQ(stat[3], std::to_string(pid)) << "not the leader of its own session";
    EXPECT_EQ(stat[4], "0") << "has a controlling terminal";
    EXPECT_EQ(link_of(pid, "cwd"), "/");
    EXPECT_EQ(open_descriptors(pid), 0);
    unsigned long long ignored = ignored_signals(pid);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD})
        EXPECT_TRUE(ignored & (1ull << (sig - 1))) << strsignal(sig) << " not ignored";
}

bool has_title(pid_t pid, const std::string &title)
{
    return tsup::eventually([&] { return title_of(pid) == title; });
}

int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

TEST_F(Daemon, refused_flush_switches_to_sync)
{
    // This machine's kernel refuses every call: the flush daemon's returns,
    // and the first flush request one second after the start.
    Started s(tsup::bin("update"));
    expect_started(s.start("update", {"-f", "1", "-s", "1"}));
    pid_t update = wait_for(s, 1).at(0);
    bool emulated = s.emulated_copy(update);
    if (!emulated) {
        EXPECT_TRUE(has_title(update, "update (bdflush)")) << title_of(update);
    }
    // The flush daemon has ended (only the sync daemon runs), but whether
    // its status reaches this process depends on a race: the starting
    // process ignores SIGCHLD, so a child that ends before it has exited is
    // reaped by the kernel, one that ends after is reparented here.  At most
    // one status then, and status 1 when there is one; the fake kernel's
    // test holds the call until the start has gone and demands exactly one.
    std::vector<int> ended = reap_ended();
    EXPECT_LE(ended.size(), 1u);
    if (!ended.empty()) {
        EXPECT_TRUE(WIFEXITED(ended[0]) && WEXITSTATUS(ended[0]) == 1)
            << "flush daemon status " << ended[0];
    }
    expect_detached(update);

    kill(update, SIGTERM);
    EXPECT_TRUE(tsup::eventually([&] { return tsup::signal_taken(update, SIGTERM); }));
    EXPECT_EQ(s.pids(), std::vector<pid_t>{update}) << "SIGTERM stopped it";

    if (emulated)
        GTEST_SKIP() << "i386 programs run through an emulator here; titles are not shown";
    EXPECT_TRUE(has_title(update, "update (sync)")) << title_of(update);
}

TEST_F(Daemon, accepting_kernel_keeps_both_processes_and_flushing)
{
    // The fake kernel keeps its flush daemon and accepts every flush request.
    Started s(fake_kernel);
    std::string log = s.path("calls");
    expect_started(s.start(s.copy(), {"-f", "1", "-s", "1"}, {"UPDATE_FAKE_LOG=" + log}));
    std::vector<pid_t> pids = wait_for(s, 2);
    EXPECT_TRUE(tsup::eventually([&] {
        return count_lines(tsup::read_file_or_empty(log), "1 0\n") >= 3;
    })) << tsup::read_file_or_empty(log);
    EXPECT_EQ(count_lines(tsup::read_file_or_empty(log), "0 0\n"), 1);
    for (pid_t pid : pids)
        expect_detached(pid);

    if (s.emulated_copy(pids.at(0)))
        GTEST_SKIP() << "i386 programs run through an emulator here; titles are not shown";
    std::set<std::string> titles;
    for (pid_t pid : pids)
        titles.insert(title_of(pid));
    EXPECT_EQ(titles, (std::set<std::string>{"bdflush (daemon)", "update (bdflush)"}));
}

TEST_F(Daemon, flush_daemon_ends_with_1_when_its_call_returns)
{
    if (!reaper_)
        GTEST_SKIP() << "orphans cannot be reaped by this process here";
    Started s(fake_kernel);
    expect_started(s.start("update", {"-f", "1"}, {"UPDATE_FAKE_DAEMON=returns"}));
    // The only process to end, after the starting one: the flush daemon.
    std::vector<int> ended;
    EXPECT_TRUE(tsup::eventually([&] { return !(ended = reap_ended()).empty(); }))
        << "no process ended";
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(WIFEXITED(ended[0]) && WEXITSTATUS(ended[0]) == 1)
        << "flush daemon status " << ended[0];
    std::vector<pid_t> left = wait_for(s, 1);
    EXPECT_TRUE(has_title(left.at(0), "update (bdflush)")) << title_of(left.at(0));
}

TEST_F(Daemon, delay_of_zero_or_less_does_not_pause)
{
    for (const char *delay : {"0", "-1"}) {
        Started s(fake_kernel);
        std::string log = s.path("calls");
        expect_started(s.start("update", {"-f", delay}, {"UPDATE_FAKE_LOG=" + log}));
        EXPECT_TRUE(tsup::eventually([&] {
            return count_lines(tsup::read_file_or_empty(log), "1 0\n") >= 50;
        })) << "-f "
            << delay;
    }
}

} // namespace
