// Child-process runner for tests: a fork, pipes for the three standard
// streams, and a poll loop that collects output until the child ends or its
// time is up, so that a hung program fails its test instead of the run.
// Background programs write to files instead, read whenever a test asks.
#include "process.h"
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs programs as forked children in two ways, which share ExecArgs and exec_child(). run() talks
// to its child over pipes: spawn() forks, pump() moves the data and reap() collects the status,
// the last two under one deadline. Background sends output to files and keeps the child's pid
// between calls, with -1 meaning that there is nothing to signal or wait for. The helpers for
// nobody and the ordinary user start nothing themselves; they return a changed Command for either
// way of running.
extern char **environ;

namespace tsup
{
namespace
{

// Removals come first, so a name in both lists ends up set. Each set entry drops earlier ones of
// its name: "A=1" followed by "A=2" leaves just "A=2".
std::vector<std::string> build_env(const Command &cmd)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    auto drop = [&env](const std::string &name) {
        std::erase_if(env, [&](const std::string &kv) {
            // The '=' is part of the comparison, so dropping "PATH" leaves "PATHS=x" alone.
            return kv.compare(0, name.size() + 1, name + "=") == 0;
        });
    };
    for (const auto &name : cmd.unset_env)
        drop(name);
    for (const auto &kv : cmd.set_env) {
        drop(kv.substr(0, kv.find('=')));
        env.push_back(kv);
    }
    return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged.
std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What execve needs, made before the fork: a child of a process with
// threads may call only async-signal-safe functions, and a malloc there can
// wait forever on a lock that another thread held at the fork (the
// sanitizers' allocator does).
struct ExecArgs {
    explicit ExecArgs(const Command &cmd)
        : args(cmd.argv), env(build_env(cmd)), argv(c_strings(args)), envp(c_strings(env)),
          path(cmd.exec_path.empty() ? cmd.argv.at(0) : cmd.exec_path)
    {
    }
    // A copy's argv and envp would still point into the strings of the object it was copied from.
    ExecArgs(const ExecArgs &) = delete;
    ExecArgs &operator=(const ExecArgs &) = delete;
    // Members are initialised in the order declared here, so args and env must stay ahead of argv
    // and envp, which point into them.
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    std::string path;
};

[[noreturn]] void exec_child(const Command &cmd, const ExecArgs &x, int in, int out, int err)
{
    // The descriptors dup2 makes lack the close-on-exec flag of the originals, so the three
    // streams survive the exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int first_closed = 3;
    if (cmd.pass_fd >= 0) {
        if (cmd.pass_fd != 3)
            dup2(cmd.pass_fd, 3);
        // When pass_fd is 3 already no copy was made, and a close-on-exec flag on it would close
        // it at the exec.
        fcntl(3, F_SETFD, 0);
        first_closed = 4;
    }
    for (int fd = first_closed; fd < 1024; ++fd)
        close(fd);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0)
        _exit(126);
    // An ignored signal stays ignored across exec, so the program would otherwise inherit a
    // SIGPIPE that the test process ignores.
    signal(SIGPIPE, SIG_DFL);
    // The hook comes after the streams and the working directory are set up: it can replace
    // descriptor 1, and a change of user does not affect the chdir.
    if (cmd.before_exec)
        cmd.before_exec();
    // A bare name is looked up along the PATH of the test process, not the one in envp.
    if (x.path.find('/') == std::string::npos)
        execvpe(x.path.c_str(), x.argv.data(), x.envp.data());
    else
        execve(x.path.c_str(), x.argv.data(), x.envp.data());
    // Reached only when the exec failed. _exit leaves out the exit handlers and stdio buffers
    // inherited from the test program.
    dprintf(2, "tsup: cannot run %s: %s\n", x.path.c_str(), strerror(errno));
    _exit(127);
}

int status_of(int st)
{
    // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

namespace
{

// The parent's ends of a running child's standard streams; -1 once closed.
struct Pipes {
    int in = -1, out = -1, err = -1;
};

pid_t spawn(const Command &cmd, Pipes &p)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        perror("tsup: pipe");
        abort();
    }
    ExecArgs x(cmd);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("tsup: fork");
        abort();
    }
    if (pid == 0)
        exec_child(cmd, x, in[0], out[1], err[1]);
    // The parent must drop the child's ends: while it held a write end itself, reading the output
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    p = {in[1], out[0], err[0]};
    if (cmd.input.empty()) {
        close(p.in);
        p.in = -1;
    } else {
        // A blocking write larger than the room in the pipe could stall the parent while the child
        // waits for its own output to be read.
        fcntl(p.in, F_SETFL, O_NONBLOCK);
    }
    return pid;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Moves input to the child and its output to `r` until both output pipes
// are closed or the deadline passes; whether they were closed in time.
bool pump(const Command &cmd, Pipes &p, Result &r, double deadline)
{
    size_t written = 0;
    while (p.out >= 0 || p.err >= 0) {
        // poll skips negative descriptors and reports no events for them, so a closed stream can
        // keep its place in the array.
        pollfd fds[3] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}, {p.in, POLLOUT, 0}};
        int left_ms = static_cast<int>((deadline - now()) * 1000);
        if (left_ms <= 0)
            return false;
        // After EINTR the events are still zero, so the pass below does nothing and the loop polls
        // again with the time left.
        if (poll(fds, 3, left_ms) < 0 && errno != EINTR)
            return true;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? p.out : p.err;
            // A closed pipe with no data left may report POLLHUP alone; the read then returns 0
            // and closes our end.
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, n);
            else if (n == 0 || errno != EINTR)
                close_fd(fd);
        }
        if (p.in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(p.in, cmd.input.data() + written, cmd.input.size() - written);
            if (n > 0)
                written += n;
            // Closing after the last byte gives the child its end of file. A failed write, such as
            // EPIPE from a child that stopped reading, ends the input without failing the run.
            if (n < 0 || written == cmd.input.size())
                close_fd(p.in);
        }
    }
    return true;
}

// Waits for the child's end, killing it once the deadline has passed: a
// child may close its output and go on running.
int reap(pid_t pid, double deadline, Result &r)
{
    int st = 0;
    for (;;) {
        // Before the kill this only looks, so that the deadline can be checked; after it, blocking
        // is fine because SIGKILL cannot be caught. A timeout found by pump() comes here already
        // killed.
        pid_t done = waitpid(pid, &st, r.timed_out ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return st;
        if (r.timed_out)
            continue;
        if (now() >= deadline) {
            kill(pid, SIGKILL);
            r.timed_out = true;
        } else {
            usleep(2000);
        }
    }
}

} // namespace

Result run(const Command &cmd)
{
    Pipes p;
    pid_t pid = spawn(cmd, p);
    Result r;
    const double deadline = now() + cmd.timeout_seconds;
    // With SIGPIPE ignored, writing to a child that closed its input returns EPIPE instead of
    // ending the test program.
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    if (!pump(cmd, p, r, deadline)) {
        kill(pid, SIGKILL);
        r.timed_out = true;
    }
    signal(SIGPIPE, old_pipe);
    close_fd(p.in);
    close_fd(p.out);
    close_fd(p.err);
    int st = reap(pid, deadline, r);
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return r;
}

Result run(const std::vector<std::string> &argv, const std::string &input)
{
    Command cmd;
    cmd.argv = argv;
    cmd.input = input;
    return run(cmd);
}

std::vector<std::string> output_lines(const std::vector<std::string> &argv)
{
    Result r = run(argv);
    // A failed expectation does not stop the function, so callers still get whatever lines were
    // printed.
    EXPECT_TRUE(r.exited && r.status == 0) << argv.at(0) << ": " << r.err;
    return split_lines(r.out);
}

namespace
{

const uid_t nobody = nobody_id;

// A private directory under /tmp, reachable by every user, removed when the
// test program ends.
struct ReachableDir {
    std::string path;
    int copies = 0;
    ReachableDir()
    {
        char tmpl[] = "/tmp/syskit-nobody.XXXXXX";
        if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0) {
            perror("tsup: a directory for programs run as nobody");
            abort();
        }
        path = tmpl;
    }
    ~ReachableDir()
    {
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

ReachableDir &reachable_dir()
{
    // Made on first use and removed at normal exit. Forked children leave through exec or _exit
    // and so do not run the destructor.
    static ReachableDir dir;
    return dir;
}

// The directory of reachable copies of the build's shared libraries, made
// once: the programs find them through LD_LIBRARY_PATH before their own
// run path into the build tree.
const std::string &reachable_libraries()
{
    static const std::string libs = [] {
        std::string copies = reachable_dir().path + "/lib";
        mkdir(copies.c_str(), 0755);
        if (DIR *d = opendir(SYSKIT_LIB_DIR)) {
            while (dirent *e = readdir(d)) {
                std::string name = e->d_name, from = std::string(SYSKIT_LIB_DIR) + "/" + name;
                struct stat st;
                // stat follows symbolic links, so a link such as libx.so.1 becomes a regular file
                // of that name, which is the name the loader asks for.
                if (name.find(".so") != std::string::npos && stat(from.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode))
                    write_file(copies + "/" + name, read_file(from), 0755);
            }
            closedir(d);
        }
        return copies;
    }();
    return libs;
}

// A copy of the program at `path` that every user can run.
std::string reachable_copy(const std::string &path)
{
    ReachableDir &dir = reachable_dir();
    // A numbered directory for each copy lets the file keep its base name without clashing with an
    // earlier copy.
    std::string sub = dir.path + "/" + std::to_string(++dir.copies);
    if (mkdir(sub.c_str(), 0755) != 0) {
        perror("tsup: mkdir");
        abort();
    }
    // The slash is kept: "/build/tool" as the first copy becomes "<dir>/1/tool". The path must
    // contain a slash, which as_nobody() checks.
    std::string copy = sub + path.substr(path.rfind('/'));
    write_file(copy, read_file(path), 0755);
    return copy;
}

} // namespace

Command as_nobody(Command cmd)
{
    const std::string &program = cmd.exec_path.empty() ? cmd.argv.at(0) : cmd.exec_path;
    if (program.find('/') != std::string::npos)
        cmd.exec_path = reachable_copy(program);
    // Added last, so build_env() lets it replace an LD_LIBRARY_PATH the caller had set.
    cmd.set_env.push_back("LD_LIBRARY_PATH=" + reachable_libraries());
    std::function<void()> before = cmd.before_exec;
    // The caller's own hook runs first, while the child still has its old rights.
    cmd.before_exec = [before] {
        if (before)
            before();
        become_nobody();
    };
    return cmd;
}

void become_nobody()
{
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Setting the saved ids too leaves no way back.
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0) {
        dprintf(2, "tsup: cannot become nobody: %s\n", strerror(errno));
        _exit(126);
    }
}

Command as_nobody(const std::vector<std::string> &argv)
{
    Command cmd;
    cmd.argv = argv;
    return as_nobody(cmd);
}

Command as_ordinary_user(const Command &cmd)
{
    return geteuid() == 0 ? as_nobody(cmd) : cmd;
}

Command as_ordinary_user(const std::vector<std::string> &argv)
{
    Command cmd;
    cmd.argv = argv;
    return as_ordinary_user(cmd);
}

void stdout_to_full()
{
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0)
        _exit(126);
    close(fd);
}

void stdout_closed()
{
    close(1);
}

void expect_unwritable_stdout(const Command &cmd, int status,
                              const std::function<std::string(const std::string &reason)> &err)
{
    struct Way {
        const char *name;
        void (*redirect)();
        int error;
    } ways[] = {
        {"standard output on /dev/full", stdout_to_full, ENOSPC},
        {"standard output closed", stdout_closed, EBADF},
    };
    for (const Way &way : ways) {
        std::string args;
        for (const std::string &a : cmd.argv)
            args += " " + a;
        SCOPED_TRACE(std::string(way.name) + ":" + args);
        Command c = cmd;
        // Capturing by reference is enough, since run(c) returns before cmd or way goes away.
        c.before_exec = [&cmd, &way] {
            if (cmd.before_exec)
                cmd.before_exec();
            way.redirect();
        };
        Result r = run(c);
        EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, err(strerror(way.error)));
    }
}

void expect_unwritable_stdout(const Command &cmd, int status, const std::string &prefix)
{
    // With prefix "tool: " a full device gives "tool: standard output: No space left on device"
    // and a newline.
    expect_unwritable_stdout(cmd, status, [&prefix](const std::string &reason) {
        return prefix + "standard output: " + reason + "\n";
    });
}

void Background::fork_with(const std::string &output_dir,
                           const std::function<void(int, int, int)> &run)
{
    output_dir_ = output_dir;
    auto open_output = [&](const char *name) {
        std::string path = output_dir.empty() ? "/dev/null" : output_dir + "/" + name;
        // Each start empties the file; with O_APPEND each write then lands at its current end,
        // even when several processes share it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            ADD_FAILURE() << "tsup: cannot open " << path << ": " << strerror(errno);
        return fd;
    };
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open_output("stdout");
    int err = open_output("stderr");
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        perror("tsup: fork");
        abort();
    }
    if (pid_ == 0)
        run(in, out, err);
    for (int fd : {in, out, err})
        close(fd);
}

void Background::start(const Command &cmd, const std::string &output_dir)
{
    argv0_ = cmd.argv.at(0);
    ExecArgs x(cmd);
    fork_with(output_dir,
              [&cmd, &x](int in, int out, int err) { exec_child(cmd, x, in, out, err); });
}

void Background::start(const Body &body, const std::string &output_dir)
{
    argv0_ = "the forked body";
    // The pipe tells two things apart: a byte means the body is ready, end of file means it ended
    // without saying so.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        perror("tsup: pipe");
        abort();
    }
    fork_with(output_dir, [&body, &ready](int in, int out, int err) {
        close(ready[0]);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        int status = 0;
        try {
            body([&ready] { (void)!write(ready[1], "x", 1); });
        } catch (const std::exception &e) {
            dprintf(2, "tsup: the forked body failed: %s\n", e.what());
            status = 1;
        } catch (...) {
            status = 1;
        }
        // _exit does not flush stdio, so the body's buffered output is written here; the test
        // program's exit handlers must not run in the copy.
        fflush(nullptr);
        _exit(status);
    });
    // While the parent held a write end, ready() could not see end of file from a body that ended
    // early.
    close(ready[1]);
    if (ready_fd_ >= 0)
        close(ready_fd_);
    ready_fd_ = ready[0];
}

bool Background::ready(double seconds)
{
    if (ready_fd_ < 0)
        return false;
    const double end = now() + seconds;
    for (;;) {
        pollfd p = {ready_fd_, POLLIN, 0};
        // The floor of 0 matters because poll takes a negative timeout as waiting without limit.
        int polled = poll(&p, 1, std::max(0, static_cast<int>((end - now()) * 1000)));
        if (polled == 0)
            return false; // the time has passed
        char c;
        // The byte is consumed, so a later call waits for another one or for the body's end.
        ssize_t n = polled < 0 ? -1 : read(ready_fd_, &c, 1);
        if (n >= 0 || errno != EINTR)
            return n == 1; // none: the body has ended
    }
}

Background::~Background()
{
    if (ready_fd_ >= 0)
        close(ready_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Background::ended() const
{
    siginfo_t info{};
    // WNOWAIT leaves the status for wait() to collect. With WNOHANG and a child still running,
    // waitid succeeds too, but si_pid stays 0.
    return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

int Background::wait(double seconds)
{
    if (pid_ <= 0) {
        ADD_FAILURE() << "tsup: " << argv0_ << " waited for, but not running";
        return -1;
    }
    if (!eventually([this] { return ended(); }, seconds)) {
        ADD_FAILURE() << argv0_ << " did not end within " << seconds << " s";
        // The wait below then collects the killed child, so a timeout normally returns 137.
        kill(pid_, SIGKILL);
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Once waited for, the pid may be given to another process, which the destructor or stop()
    // must not signal.
    pid_ = -1;
    return status_of(st);
}

int Background::stop(int sig, double seconds)
{
    // kill with -1 would signal every process it may reach, so the guard is needed; wait() then
    // reports that nothing is running.
    if (pid_ > 0)
        kill(pid_, sig);
    return wait(seconds);
}

std::string Background::out() const
{
    return output_dir_.empty() ? "" : read_file_or_empty(output_dir_ + "/stdout");
}

std::string Background::err() const
{
    return output_dir_.empty() ? "" : read_file_or_empty(output_dir_ + "/stderr");
}

} // namespace tsup
