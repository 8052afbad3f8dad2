// Runs the built stub as a real self-extracting file: the stub's bytes with
// an archive appended, started as its own process in a private directory.
#pragma once

#include "archive_writer.h"
#include "bytes.h"
#include "files.h"
#include "process.h"
#include "procstate.h"

#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qavtest
{

inline const std::string &stub_bytes()
{
    static const std::string bytes = tsup::read_file(tsup::bin("qavsfxjr"));
    return bytes;
}

inline const std::string banner = "QAVSFXJR 3.10 - QAV Archive Self-Extractor.\r\n\r\n";

// Writes stub + padding + archive as an executable file; returns its path.
inline std::string make_sfx(const std::string &path, const std::string &archive, size_t padding = 0)
{
    tsup::write_file(path, stub_bytes() + std::string(padding, '\0') + archive, 0755);
    return path;
}

// What looks into the archive: the self-extracting file run, or qavpack -t
// or -x on it, which go through the stub's own code and report as it does.
enum class Runner { sfx, qavpack };
inline const Runner runners[] = {Runner::sfx, Runner::qavpack};

// A run of a self-extracting file in dir/work, which the test finds empty.
struct Sfx {
    Runner runner = Runner::sfx;
    tsup::TempDir dir;
    std::string work = dir / "work";
    std::string sfx = dir / "sfx";
    std::function<void()> before_exec; // in the stub's process, before it starts
    bool as_nobody = false;            // run as an ordinary user (nobody, for root)
    mutable bool testing = false;      // the last run was qavpack -t

    Sfx()
    {
        mkdir(work.c_str(), 0755);
    }

    tsup::Result operator()(const std::string &archive, std::vector<std::string> args = {})
    {
        make_sfx(sfx, archive);
        return again(args);
    }

    // The stub's arguments as qavpack's: "-t" tests, "DIR/" is -d DIR/,
    // anything else extracts; -o and -n have no counterpart (false).
    static bool qavpack_args(const std::vector<std::string> &args, std::vector<std::string> &to)
    {
        std::string mode = "-x";
        std::vector<std::string> dir;
        for (const std::string &a : args) {
            if (a == "-t")
                mode = "-t";
            else if (!a.empty() && a.back() == '/')
                dir = {"-d", a};
            else if (a != "-*")
                return false;
        }
        to.push_back(mode);
        to.insert(to.end(), dir.begin(), dir.end());
        return true;
    }

    bool can_run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> ignored;
        return runner == Runner::sfx || qavpack_args(args, ignored);
    }

    // The stub's exit status as the runner gives it: qavpack fails with 1.
    int status(int stub_status) const
    {
        return runner == Runner::qavpack && stub_status == 2 ? 1 : stub_status;
    }

    // Runs the file already made, as it is now.
    tsup::Result again(std::vector<std::string> args = {})
    {
        tsup::Command cmd = command(args);
        return tsup::run(as_nobody ? tsup::as_ordinary_user(cmd) : cmd);
    }

    // The command that runs the file with the stub's arguments args.
    tsup::Command command(std::vector<std::string> args) const
    {
        tsup::Command cmd;
        cmd.argv = {sfx};
        if (runner == Runner::qavpack) {
            cmd.argv = {tsup::bin("qavpack")};
            qavpack_args(args, cmd.argv);
            testing = cmd.argv[1] == "-t";
            args = {sfx};
        }
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = work;
        cmd.timeout_seconds = 30;
        cmd.before_exec = before_exec;
        return cmd;
    }

    std::string at(const std::string &name) const
    {
        return work + "/" + name;
    }

    // Everything printed before the main comment: qavpack -t first says
    // what runs, here the built stub.
    std::string head() const
    {
        std::string program = "Program part: " + std::to_string(stub_bytes().size()) +
                              " bytes, the same as the stub " + tsup::bin("qavsfxjr") + ".\r\n";
        return (runner == Runner::sfx ? banner
                : testing             ? program
                                      : "") +
               "Processing archive: " + sfx + "\r\n";
    }
};

// The self-extracting file already made, run in the background with its
// standard output on a pipe of one page that the test has filled but for
// `room` bytes: once the stub has printed those, it sits in its write, mid
// run, until the test reads or closes the pipe.
struct HeldSfx {
    std::string fill; // what the test put into the pipe first
    int out = -1;     // the pipe's read end, -1 once closed
    tsup::Background stub;

    HeldSfx(const Sfx &run, size_t room, const std::vector<std::string> &args = {})
        : fill(4096 - room, '#')
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        EXPECT_EQ(write(fds[1], fill.data(), fill.size()), ssize_t(fill.size()));
        tsup::Command cmd = run.command(args);
        cmd.pass_fd = fds[1];
        cmd.before_exec = [before = cmd.before_exec] {
            if (before)
                before();
            dup2(3, 1);
            close(3);
        };
        stub.start(cmd);
        close(fds[1]);
        out = fds[0];
    }
    ~HeldSfx()
    {
        close_pipe();
    }

    // Everything in the pipe until the stub's end of it closes.
    std::string drain()
    {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
            got.append(buf, n);
        return got;
    }
    void close_pipe()
    {
        if (out >= 0)
            close(out);
        out = -1;
    }
};

// The names in dir, sorted.
inline std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The size of the largest regular file in dir: the file being written
// there, under whatever name it has until it is whole, or under none, held
// open by a process this test started (which /proc shows as dir/#INODE).
inline off_t largest_file(const std::string &dir)
{
    off_t largest = -1;
    struct stat st;
    for (const std::string &name : names_in(dir))
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            largest = std::max(largest, st.st_size);
    std::vector<pid_t> started = tsup::children_of(getpid());
    for (size_t i = 0; i < started.size(); i++) {
        for (pid_t child : tsup::children_of(started[i]))
            started.push_back(child);
        std::string fds = "/proc/" + std::to_string(started[i]) + "/fd";
        for (const std::string &fd : names_in(fds)) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
            std::string held(target, n > 0 ? n : 0);
            if (held.rfind(dir + "/#", 0) == 0 && stat((fds + "/" + fd).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode))
                largest = std::max(largest, st.st_size);
        }
    }
    return largest;
}

// The start of an "Extracting" line: the name padded to 12 columns, a space.
inline std::string started(const std::string &name)
{
    std::string line = "Extracting " + name;
    if (name.size() < 12)
        line += std::string(12 - name.size(), ' ');
    return line + " ";
}

// A whole "Extracting" line: its start, progress marks and verdict.
inline std::string extracting(const std::string &name, const std::string &marks = "",
                              const std::string &verdict = " OK")
{
    return started(name) + marks + verdict + "\r\n";
}

inline std::string extracted(int n)
{
    return "Extracted " + std::to_string(n) + " file(s)\r\n";
}

inline std::string fatal(const std::string &message)
{
    return "\r\n" + message + "\r\n";
}

inline bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace qavtest
